// The application object: every long-lived store and service, built once in
// a fixed order and kept for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "approvals/store.h"
#include "config/store.h"
#include "core/error.h"
#include "credentials/store.h"

namespace velmor::assets {
class FileTree;
}
namespace velmor::server {
class Server;
}
namespace velmor::session {
class SessionManager;
}
namespace velmor::agent {
class Agent;
}

namespace velmor::app {

struct App {
  std::shared_ptr<config::Store> Config;
  std::shared_ptr<credentials::Store> Credentials;
  std::shared_ptr<approvals::Store> Approvals;
  std::shared_ptr<session::SessionManager> Sessions;
  std::shared_ptr<agent::Agent> Agent;
  std::shared_ptr<server::Server> Server;
};

// The variable that carries the page's secret over a restart after an
// update, so the open page keeps working with the new program.
inline constexpr char kLaunchSecretVariable[] = "VELMOR_LAUNCH_SECRET";

// The page's secret for this launch: the one handed down by the program
// this one replaced (kLaunchSecretVariable, when well formed), else a new
// one. It stays in this process's environment for a later restart, hidden
// from the processes started for the person. Call before any other thread
// starts.
core::Result<std::string> TakeLaunchSecret();

// Creates the data folder, writes a default config.json when there is none,
// loads the configuration, restores a stored API key, opens the stores and
// builds the backend over `web` (the embedded tree holding "dist"; it must
// outlive the application). The backend asks for launchSecret on every
// /api/ request; empty: one of its own.
core::Result<std::unique_ptr<App>> New(const assets::FileTree& web,
                                       std::string launchSecret = {});

}  // namespace velmor::app
