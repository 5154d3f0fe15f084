#include "app/app.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "account/client.h"
#include "agent/agent.h"
#include "assets/assets.h"
#include "buildinfo/build_info.h"
#include "core/context.h"
#include "core/gofmt.h"
#include "log/plain.h"
#include "media/store.h"
#include "paths/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/opener.h"
#include "platform/self_replace.h"
#include "platform/signals.h"
#include "platform/window.h"
#include "server/http_server.h"
#include "server/launch_secret.h"
#include "server/server.h"
#include "session/session_manager.h"
#include "tools/exec.h"
#include "updater/updater.h"

namespace velmor::app {

namespace {

// The update check starts this long after the program: by then the window
// has usually shown its first screen, and a check that loads the network
// libraries meanwhile would only slow that down.
constexpr std::chrono::milliseconds kUpdateCheckDelay{3000};

// Allocator heaps for the whole process: enough for two cores' worth of
// concurrent work; more only spread a burst of connections thinner.
constexpr int kAllocatorHeaps = 2;

// The web view draws without the GPU; the preload and the window agree.
constexpr bool kGpuNever = true;

std::string redirectScript(const std::string& address) {
  return "(function(){try{if(window.location.hostname!==\"127.0.0.1\"){window.location.replace(" +
         core::Quote(address) + ");}}catch(e){}})()";
}

}  // namespace

core::Result<std::string> TakeLaunchSecret() {
  std::string secret = platform::Getenv(kLaunchSecretVariable);
  if (!server::IsLaunchSecretShape(secret)) {
    auto fresh = server::NewLaunchSecret();
    if (!fresh) return core::Fail(fresh.error());
    secret = std::move(*fresh);
  }
  platform::SetOwnVariable(kLaunchSecretVariable, secret.c_str(), true);
  return secret;
}

core::Result<std::unique_ptr<App>> New(const assets::FileTree& web, std::string launch_secret) {
  if (auto st = paths::EnsureDirs(); !st) return core::Fail(st.error());

  // Only a file that is known to be missing gets the defaults; any other
  // look-up problem surfaces when the file is loaded.
  if (auto st = platform::StatPath(paths::ConfigPath()); !st && core::IsNotExist(st.error())) {
    if (auto saved = config::DefaultConfig().Save(); !saved) return core::Fail(saved.error());
  }

  auto loaded = config::Load();
  if (!loaded) return core::Fail(loaded.error());

  auto out = std::make_unique<App>();
  out->Config = std::make_shared<config::Store>(std::move(*loaded));

  auto creds = credentials::NewStore(paths::Home());
  if (!creds) return core::Fail(creds.error());
  out->Credentials = *creds;

  // A damaged or missing record only means that no one is signed in.
  if (auto record = out->Credentials->Load(); record && record->has_value() &&
                                              !(*record)->api_key.empty()) {
    out->Config->SetAPIKey((*record)->api_key);
  }

  auto approvals = approvals::NewStore(platform::JoinPath(paths::Home(), "approvals.json"));
  if (!approvals) return core::Fail(approvals.error());
  out->Approvals = *approvals;

  // Every stored conversation is read now.
  out->Sessions = session::NewSessionManager(paths::SessionsDir());

  // Files the assistant hands to the person, copied into media/.
  auto media = std::make_shared<media::FileStore>(paths::MediaDir());
  agent::AgentOptions agent_options;
  agent_options.media = media;
  out->Agent = std::make_shared<agent::Agent>(out->Config, out->Sessions, std::move(agent_options));

  // An empty VELMOR_API_BASE means the built-in account service.
  auto api = std::make_shared<const account::Client>(
      account::Client::New(platform::Getenv("VELMOR_API_BASE")));

  server::Deps deps;
  deps.cfg = out->Config;
  deps.creds = out->Credentials;
  deps.approvals = out->Approvals;
  deps.api = std::move(api);
  deps.static_files = &web;
  deps.sessions = out->Sessions;
  deps.agent = out->Agent;
  deps.launch_secret = std::move(launch_secret);
  deps.dev_origins = buildinfo::kDevOrigins;
  deps.media = media;
  deps.workspace = paths::WorkspaceDir();
  // A restart after an update ends this process at once, past the static
  // objects: the commands still running in the background end first, as
  // they do with the session table at a normal exit.
  updater::Options updater_options;
  updater_options.exit = [](int status) {
    tools::EndAllSessions();
    platform::ExitNow(status);
  };
  deps.updater = std::make_shared<const updater::Updater>(std::move(updater_options));
  deps.update_check_delay = kUpdateCheckDelay;
  out->Server = server::Server::New(std::move(deps));
  return out;
}

std::unique_ptr<App> Launch(const Flags& flags) {
  // Before any thread starts: the allocator's heaps, signals for headless
  // mode, the page's secret (it goes into the environment). libcurl is
  // loaded by the first outgoing request.
  platform::LimitAllocatorHeaps(kAllocatorHeaps);
  // The file an earlier update replaced, where the system could not delete
  // it while that program ran (Windows).
  if (auto self = platform::ExecutablePath()) (void)platform::RemoveReplacedExecutable(*self);
  if (flags.headless) platform::BlockTerminationSignals();
  auto secret = TakeLaunchSecret();
  if (!secret) log::PlainFatal("startup: " + secret.error().Message());
  // The window's libraries load while the backend starts.
  if (!flags.headless) platform::PreloadWindow(kGpuNever);

  auto application = New(assets::Dist(), std::move(*secret));
  if (!application) log::PlainFatal("startup: " + application.error().Message());
  return std::move(*application);
}

int App::Run(const Flags& flags) {
  auto [root, cancel] = core::WithCancel(core::Context::Background());
  Server->StartUpdateCheck(root);

  server::HttpOptions http_options;
  http_options.base = root;
  // Conversations written during a burst of chats are gathered in fresh
  // memory, so the pages the burst used can be handed back.
  http_options.on_idle = [sessions = Sessions] {
    if (sessions) sessions->Compact();
  };
  server::HttpServer http(Server->Handler(), http_options);
  // A restart after an update lets go of the port (and the chat connections)
  // before the new program starts, so it can listen on the same port.
  Server->OnBeforeRestart([&http] { http.Close(); });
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
  const std::string page_address = address + "?" + std::string(server::kLaunchSecretQueryKey) +
                                  "=" + Server->LaunchSecret();

  if (flags.headless) {
    std::printf("Откройте Velmor в браузере: %s\n", page_address.c_str());
    std::fflush(stdout);
    platform::WaitForTerminationSignal();
    cancel();
    http.Close();
    serving.join();
    return 0;
  }

  const assets::FileTree& bootstrap = assets::Bootstrap();
  if (bootstrap.Empty()) log::PlainFatal("assets: open web/bootstrap: file does not exist");

  const std::string script = redirectScript(page_address);
  // Set by the first document-ready event of the window.
  std::atomic_flag redirected = ATOMIC_FLAG_INIT;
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
  options.on_document_ready = [&script, &redirected] {
    if (redirected.test_and_set()) return;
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

}  // namespace velmor::app
