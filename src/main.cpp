// Entry point: reads the command line, builds the application, serves the
// local backend on 127.0.0.1 and then runs the window, or waits for a
// signal in headless mode.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/flags.h"
#include "assets/assets.h"
#include "core/context.h"
#include "core/gofmt.h"
#include "log/plain.h"
#include "platform/memory.h"
#include "platform/opener.h"
#include "platform/signals.h"
#include "platform/window.h"
#include "server/http_server.h"
#include "server/launch_secret.h"
#include "server/server.h"
#include "session/session_manager.h"

namespace {

using namespace velmor;

// Allocator heaps for the whole process: enough for two cores' worth of
// concurrent work; more only spread a burst of connections thinner.
constexpr int kAllocatorHeaps = 2;

// Set by the first document-ready event of the window.
std::atomic_flag g_redirected = ATOMIC_FLAG_INIT;

std::string redirectScript(const std::string& address) {
  return "(function(){try{if(window.location.hostname!==\"127.0.0.1\"){window.location.replace(" +
         core::Quote(address) + ");}}catch(e){}})()";
}

}  // namespace

int main(int argc, char** argv) {
  const app::FlagsResult parsed = app::ParseFlags(std::vector<std::string>(argv, argv + argc));
  if (parsed.outcome == app::FlagsResult::Outcome::kHelp) {
    std::fputs(parsed.usage.c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == app::FlagsResult::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), parsed.usage.c_str());
    return 2;
  }
  const app::Flags flags = parsed.flags;

  // Before any thread starts: the allocator's heaps, signals for headless
  // mode, the page's secret (it goes into the environment). libcurl is
  // loaded by the first outgoing request.
  platform::LimitAllocatorHeaps(kAllocatorHeaps);
  if (flags.headless) platform::BlockTerminationSignals();
  auto secret = app::TakeLaunchSecret();
  if (!secret) log::PlainFatal("startup: " + secret.error().Message());
  // The window's libraries load while the backend starts.
  constexpr bool kGpuNever = true;
  if (!flags.headless) platform::PreloadWindow(kGpuNever);

  auto application = app::New(assets::Dist(), *secret);
  if (!application) log::PlainFatal("startup: " + application.error().Message());
  app::App& a = **application;

  auto [root, cancel] = core::WithCancel(core::Context::Background());
  a.Server->StartUpdateCheck(root);

  server::HttpOptions http_options;
  http_options.base = root;
  // Conversations written during a burst of chats are gathered in fresh
  // memory, so the pages the burst used can be handed back.
  http_options.on_idle = [sessions = a.Sessions] {
    if (sessions) sessions->Compact();
  };
  server::HttpServer http(a.Server->Handler(), http_options);
  // A restart after an update lets go of the port (and the chat connections)
  // before the new program starts, so it can listen on the same port.
  a.Server->OnBeforeRestart([&http] { http.Close(); });
  if (flags.port < 0 || flags.port > 65535) {
    log::PlainFatal("listen: listen tcp: address " + std::to_string(flags.port) +
                    ": invalid port");
  }
  if (auto st = http.Listen("127.0.0.1", static_cast<std::uint16_t>(flags.port)); !st) {
    log::PlainFatal("listen: " + st.error().Message());
  }
  std::thread serving([&http] {
    auto st = http.Serve();
    if (!st && !st.error().Is(server::ErrServerClosed)) {
      log::PlainLog("http server stopped: " + st.error().Message());
    }
  });

  const std::string address = "http://" + http.Addr() + "/";
  log::PlainLog("velmor backend listening on " + address);
  // The page's address with its secret: handed to the window, or printed
  // for the person (never logged).
  const std::string pageAddress = address + "?" + std::string(server::kLaunchSecretQueryKey) +
                                  "=" + *secret;

  if (flags.headless) {
    std::printf("Откройте Velmor в браузере: %s\n", pageAddress.c_str());
    std::fflush(stdout);
    platform::WaitForTerminationSignal();
    cancel();
    http.Close();
    serving.join();
    return 0;
  }

  const assets::FileTree& bootstrap = assets::Bootstrap();
  if (bootstrap.Empty()) log::PlainFatal("assets: open web/bootstrap: file does not exist");

  const std::string script = redirectScript(pageAddress);
  platform::WindowOptions options;
  options.title = "Velmor";
  options.width = 1100;
  options.height = 780;
  options.min_width = 820;
  options.min_height = 600;
  options.background_rgba[0] = 250;
  options.background_rgba[1] = 250;
  options.background_rgba[2] = 250;
  options.background_rgba[3] = 255;
  options.program_name = "Velmor";
  options.gpu_never = kGpuNever;
  options.asset = [&bootstrap](std::string_view path) { return bootstrap.Open(path); };
  options.on_document_ready = [&script] {
    if (g_redirected.test_and_set()) return;
    platform::EvaluateScript(script);
  };
  options.on_shutdown = [&cancel, &http] {
    cancel();
    http.Close();
  };
  options.trusted_origin = "http://" + http.Addr();
  options.on_open_url = [](const std::string& url) {
    if (auto address = server::OpenableAddress(url)) (void)platform::OpenURL(*address);
  };

  if (auto st = platform::RunWindow(options); !st) {
    log::PlainFatal(std::string(platform::WindowShellName()) + ": " + st.error().Message());
  }
  cancel();
  http.Close();
  serving.join();
  return 0;
}
