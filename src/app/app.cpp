#include "app/app.h"

#include "account/client.h"
#include "agent/agent.h"
#include "buildinfo/build_info.h"
#include "media/store.h"
#include "paths/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/self_replace.h"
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

core::Result<std::unique_ptr<App>> New(const assets::FileTree& web, std::string launchSecret) {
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
  agent::AgentOptions agentOptions;
  agentOptions.media = media;
  out->Agent = std::make_shared<agent::Agent>(out->Config, out->Sessions, std::move(agentOptions));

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
  deps.launch_secret = std::move(launchSecret);
  deps.dev_origins = buildinfo::kDevOrigins;
  deps.media = media;
  deps.workspace = paths::WorkspaceDir();
  // A restart after an update ends this process at once, past the static
  // objects: the commands still running in the background end first, as
  // they do with the session table at a normal exit.
  updater::Options updaterOptions;
  updaterOptions.exit = [](int status) {
    tools::EndAllSessions();
    platform::ExitNow(status);
  };
  deps.updater = std::make_shared<const updater::Updater>(std::move(updaterOptions));
  deps.update_check_delay = kUpdateCheckDelay;
  out->Server = server::Server::New(std::move(deps));
  return out;
}

}  // namespace velmor::app
