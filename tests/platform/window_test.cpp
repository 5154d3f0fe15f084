// The desktop window's navigation rules under a virtual display: the page
// stays on the window's own pages and the backend's origin, and addresses
// it tries to leave for go to the opener instead.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/virtual_display.h"

namespace velmor::platform {
namespace {

using namespace std::chrono_literals;

// The window's first page: a click anywhere opens a window (as only a
// person's action may) and then tries to leave the page in other ways, a
// quarter of a second apart; the last step reports, through the page's
// own channel, that the page is still there.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><body style="margin:0">
<button id="go" style="position:fixed;inset:0;width:100vw;height:100vh" onclick="tryToLeave()">go</button>
<a id="blank" href="https://127.0.0.1:54321/blank" target="_blank">new window</a>
<a id="same" href="https://127.0.0.1:54321/link">same window</a>
<script>
function tryToLeave() {
  window.open("https://127.0.0.1:54321/popup");
  const steps = [
    () => document.getElementById("blank").click(),
    () => { location.href = "file:///etc/hostname"; },
    () => { location.href = "mailto:someone@example.com"; },
    () => document.getElementById("same").click(),
    () => { location.href = "https://127.0.0.1:54321/away"; },
    () => window.webkit.messageHandlers.openURL.postMessage("still here: " + location.href),
  ];
  steps.forEach((step, i) => setTimeout(step, 250 * (i + 1)));
}
</script>
</body></html>)html";

// A real click of the first mouse button at (x, y) on the display, through
// the X test extension; false when the libraries or the display are missing.
bool clickAt(const std::string& display, int x, int y) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr || xtst == nullptr) return false;
  using OpenFn = void* (*)(const char*);
  using CloseFn = int (*)(void*);
  using FlushFn = int (*)(void*);
  using MotionFn = int (*)(void*, int, int, int, unsigned long);
  using ButtonFn = int (*)(void*, unsigned, int, unsigned long);
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
  auto flush = reinterpret_cast<FlushFn>(dlsym(x11, "XFlush"));
  auto motion = reinterpret_cast<MotionFn>(dlsym(xtst, "XTestFakeMotionEvent"));
  auto button = reinterpret_cast<ButtonFn>(dlsym(xtst, "XTestFakeButtonEvent"));
  if (!open || !close || !flush || !motion || !button) return false;
  void* dpy = open(display.c_str());
  if (dpy == nullptr) return false;
  motion(dpy, -1, x, y, 0);
  button(dpy, 1, 1, 0);
  button(dpy, 1, 0, 0);
  flush(dpy);
  close(dpy);
  return true;
}

TEST(WindowTest, ThePageCannotLeaveAndAddressesGoToTheOpener) {
  // As the program does: the libraries load on a thread of their own, and
  // everything after waits for them.
  PreloadWindow(/*gpu_never=*/true);
  std::string why;
  if (!WindowAvailable(&why)) GTEST_SKIP() << "WebKitGTK cannot be loaded: " << why;
  testutil::VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.Name().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  bool finished = false;

  WindowOptions options;
  options.title = "window test";
  options.width = 400;
  options.height = 300;
  options.gpu_never = true;
  options.asset = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "index.html") return kPage;
    return std::nullopt;
  };
  // The window's own pages play the backend here.
  options.trusted_origin = "velmor://app";
  bool ready = false;
  options.on_document_ready = [&] {
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  };
  options.on_open_url = [&](const std::string& url) {
    std::lock_guard lk(mu);
    opened.push_back(url);
    if (url.starts_with("still here: ")) {
      finished = true;
      cv.notify_all();
      CloseWindow();
    }
  };

  // Once the page is there, a person clicks into the window (placed at the
  // display's corner: no window manager runs). A window that never reports
  // back is closed, so the test cannot hang.
  bool clicked = false;
  std::thread person([&] {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 30s, [&] { return ready || finished; }) && !finished) {
      lk.unlock();
      std::this_thread::sleep_for(500ms);
      clicked = clickAt(display.Name(), 200, 150);
      lk.lock();
    }
    if (!cv.wait_for(lk, 30s, [&] { return finished; })) CloseWindow();
  });
  core::Status st = RunWindow(options);
  {
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  }
  person.join();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(clicked) << "no click through the X test extension";

  EXPECT_EQ(opened, (std::vector<std::string>{
                        "https://127.0.0.1:54321/popup",
                        "https://127.0.0.1:54321/blank",
                        "mailto:someone@example.com",
                        "https://127.0.0.1:54321/link",
                        "https://127.0.0.1:54321/away",
                        "still here: velmor://app/index.html",
                    }));
}

}  // namespace
}  // namespace velmor::platform
