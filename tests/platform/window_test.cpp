// The desktop window under a virtual display: the page stays on the
// window's own pages and the backend's origin, and addresses it tries to
// leave for go to the opener instead; downloads ask where to save; the
// backend's pages may show notifications, and the window then asks for
// attention.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "testutil/temp_dir.h"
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

// A server on loopback that answers every request with `page`, playing the
// backend (a page from http://127.0.0.1 counts as secure, which the
// Notification API needs; the window's own scheme does not).
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(client, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                  "Content-Length: " + std::to_string(page_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + page_;
        (void)!::write(client, reply.data(), reply.size());
        ::close(client);
      }
    });
  }
  ~PageServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Whether the top-level window titled `title` on the display carries the
// urgency hint; nullopt when the window or the libraries are missing.
std::optional<bool> urgencyHint(const std::string& display, const std::string& title) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return std::nullopt;
  struct WMHints {
    long flags;
    int input, initial_state;
    unsigned long icon_pixmap, icon_window;
    int icon_x, icon_y;
    unsigned long icon_mask, window_group;
  };
  using OpenFn = void* (*)(const char*);
  using CloseFn = int (*)(void*);
  using RootFn = unsigned long (*)(void*);
  using TreeFn = int (*)(void*, unsigned long, unsigned long*, unsigned long*, unsigned long**,
                         unsigned*);
  using NameFn = int (*)(void*, unsigned long, char**);
  using HintsFn = WMHints* (*)(void*, unsigned long);
  using FreeFn = int (*)(void*);
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
  auto root = reinterpret_cast<RootFn>(dlsym(x11, "XDefaultRootWindow"));
  auto tree = reinterpret_cast<TreeFn>(dlsym(x11, "XQueryTree"));
  auto name = reinterpret_cast<NameFn>(dlsym(x11, "XFetchName"));
  auto hints = reinterpret_cast<HintsFn>(dlsym(x11, "XGetWMHints"));
  auto xfree = reinterpret_cast<FreeFn>(dlsym(x11, "XFree"));
  if (!open || !close || !root || !tree || !name || !hints || !xfree) return std::nullopt;
  void* dpy = open(display.c_str());
  if (dpy == nullptr) return std::nullopt;
  std::optional<bool> result;
  unsigned long root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (tree(dpy, root(dpy), &root_return, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count && !result; ++i) {
      char* window_name = nullptr;
      if (name(dpy, children[i], &window_name) == 0 || window_name == nullptr) continue;
      const bool match = title == window_name;
      xfree(window_name);
      if (!match) continue;
      constexpr long kUrgencyHint = 1L << 8;
      WMHints* h = hints(dpy, children[i]);
      result = h != nullptr && (h->flags & kUrgencyHint) != 0;
      if (h != nullptr) xfree(h);
    }
    if (children != nullptr) xfree(children);
  }
  close(dpy);
  return result;
}

// Runs the window on a page of the backend's origin that reads its
// notification permission and shows a notification; the window is not
// active (nothing gave it the focus). Prints what it saw on standard error,
// and returns 0 when the permission was there without asking and the
// window then asked for attention.
int notifyingWindow() {
  testutil::VirtualDisplay display;
  if (display.Name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 2;
  }
  ::setenv("DISPLAY", display.Name().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  PageServer server(R"html(<!doctype html><html><body><script>
const post = (text) => window.webkit.messageHandlers.openURL.postMessage(text);
post("permission: " + (window.Notification ? Notification.permission : "none"));
setTimeout(() => {
  try {
    new Notification("Velmor", { body: "Агент хочет выполнить действие. Разрешить?" });
    post("shown");
  } catch (e) {
    post("failed: " + e);
  }
}, 1000);
</script></body></html>)html");
  if (server.Port() == 0) return 2;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());
  const std::string title = "notification test";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> said;
  bool asked = false;
  bool shown = false;
  bool finished = false;
  WindowOptions options;
  options.title = title;
  options.width = 400;
  options.height = 300;
  options.gpu_never = true;
  const std::string first = "<!doctype html><script>location.href = '" + origin + "/';</script>";
  options.asset = [&](std::string_view path) -> std::optional<std::string_view> {
    if (path == "index.html") return first;
    return std::nullopt;
  };
  options.trusted_origin = origin;
  options.on_open_url = [&](const std::string& text) {
    std::lock_guard lk(mu);
    said.push_back(text);
    if (text.starts_with("permission")) {
      asked = true;
      cv.notify_all();
    }
    if (text == "shown" || text.starts_with("failed")) {
      shown = true;
      cv.notify_all();
    }
  };
  std::optional<bool> urgent;
  std::optional<bool> urgent_before;
  std::thread watcher([&] {
    std::unique_lock lk(mu);
    // Before any notification the window does not ask for attention.
    if (cv.wait_for(lk, 30s, [&] { return asked || finished; }) && !finished && !shown) {
      lk.unlock();
      urgent_before = urgencyHint(display.Name(), title);
      lk.lock();
    }
    if (cv.wait_for(lk, 30s, [&] { return shown || finished; }) && !finished) {
      lk.unlock();
      // The window hears of the notification a moment after the page made it.
      for (int i = 0; i < 100 && urgent != true; ++i) {
        urgent = urgencyHint(display.Name(), title);
        if (urgent != true) std::this_thread::sleep_for(100ms);
      }
      lk.lock();
    }
    CloseWindow();
  });
  core::Status st = RunWindow(options);
  {
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  }
  watcher.join();
  if (!st) {
    std::fprintf(stderr, "window: %s\n", st.error().Message().c_str());
    return 2;
  }
  std::string heard;
  for (const std::string& s : said) heard += (heard.empty() ? "" : "; ") + s;
  auto word = [](const std::optional<bool>& b) { return !b ? "unknown" : *b ? "yes" : "no"; };
  std::fprintf(stderr, "page: %s | urgent before: %s, after: %s\n", heard.c_str(),
               word(urgent_before), word(urgent));
  const bool ok = said == std::vector<std::string>{"permission: granted", "shown"} &&
                  urgent_before == false && urgent == true;
  return ok ? 0 : 1;
}

// In a process of its own (GTK opens its display once per process).
TEST(WindowTest, TheBackendsPagesMayNotifyAndTheWindowThenAsksForAttention) {
  PreloadWindow(/*gpu_never=*/true);
  std::string why;
  if (!WindowAvailable(&why)) GTEST_SKIP() << "WebKitGTK cannot be loaded: " << why;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(notifyingWindow()), ::testing::ExitedWithCode(0),
              "page: permission: granted; shown \\| urgent before: no, after: yes");
}

// One display for every test of the program: GTK opens its display once
// and ends the program when that display goes away.
const testutil::VirtualDisplay& sharedDisplay() {
  static testutil::VirtualDisplay display;
  return display;
}

TEST(WindowTest, ThePageCannotLeaveAndAddressesGoToTheOpener) {
  // As the program does: the libraries load on a thread of their own, and
  // everything after waits for them.
  PreloadWindow(/*gpu_never=*/true);
  std::string why;
  if (!WindowAvailable(&why)) GTEST_SKIP() << "WebKitGTK cannot be loaded: " << why;
  const testutil::VirtualDisplay& display = sharedDisplay();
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


// The backend's page: two downloads as it starts, one of an address that is
// not the backend's (refused without a question) and one of the backend's
// file, sent as an attachment of a type the view could show.
constexpr std::string_view kDownloadPage = R"html(<!doctype html>
<html><body>
<a id="other" href="data:text/plain,not%20ours" download="чужой.txt">other</a>
<a id="ours" href="/report.txt">ours</a>
<script>
document.getElementById("other").click();
setTimeout(() => document.getElementById("ours").click(), 250);
</script>
</body></html>)html";

constexpr std::string_view kReport = "строка отчёта\n";

TEST(WindowTest, ADownloadAsksWhereToSaveAndLandsThere) {
  PreloadWindow(/*gpu_never=*/true);
  std::string why;
  if (!WindowAvailable(&why)) GTEST_SKIP() << "WebKitGTK cannot be loaded: " << why;
  const testutil::VirtualDisplay& display = sharedDisplay();
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.Name().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  testutil::TempDir dir;
  const std::string target = dir / "сохранено.txt";

  // The backend on loopback.
  httplib::Server backend;
  backend.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kDownloadPage), "text/html; charset=utf-8");
  });
  backend.Get("/report.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.txt");
    res.set_content(std::string(kReport), "text/plain; charset=utf-8");
  });
  const int port = backend.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { backend.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string start =
      "<!doctype html><script>location.href = \"" + origin + "/\";</script>";

  std::mutex mu;
  std::vector<std::string> asked;
  WindowOptions options;
  options.title = "download test";
  options.width = 400;
  options.height = 300;
  options.gpu_never = true;
  options.asset = [&](std::string_view path) -> std::optional<std::string_view> {
    if (path == "index.html") return start;
    return std::nullopt;
  };
  options.trusted_origin = origin;
  options.choose_save_path = [&](const std::string& suggested) -> std::optional<std::string> {
    std::lock_guard lk(mu);
    asked.push_back(suggested);
    return target;
  };

  // The window closes once the file has arrived, or after a bound.
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    for (int i = 0; i < 300 && !done; ++i) {
      std::this_thread::sleep_for(100ms);
      std::error_code ec;
      if (std::filesystem::file_size(target, ec) == kReport.size()) break;
    }
    std::this_thread::sleep_for(300ms);
    CloseWindow();
  });
  core::Status st = RunWindow(options);
  done = true;
  watcher.join();
  backend.stop();
  serving.join();
  ASSERT_TRUE(st) << st.error().Message();

  std::ifstream in(target, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), kReport);
  std::lock_guard lk(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"отчёт.txt"});
}

}  // namespace
}  // namespace velmor::platform
