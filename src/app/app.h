// The application object: every long-lived store and service, built once in
// a fixed order and kept for the life of the process.
#pragma once

#include <memory>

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

// Creates the data folder, writes a default config.json when there is none,
// loads the configuration, restores a stored API key, opens the stores and
// builds the backend over `web` (the embedded tree holding "dist"; it must
// outlive the application).
core::Result<std::unique_ptr<App>> New(const assets::FileTree& web);

}  // namespace velmor::app
