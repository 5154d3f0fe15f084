// The application object: every long-lived store and service, built once in
// a fixed order and kept for the life of the process, and the program's run
// over them: the local backend on 127.0.0.1, then the window (or, headless,
// a wait for a termination signal).
//
//   std::unique_ptr<app::App> application = app::Launch(flags);
//   return application->Run(flags);
#pragma once

#include <memory>
#include <string>

#include "app/flags.h"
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

  // Starts the update check, serves the backend on 127.0.0.1:flags.port and
  // prints "velmor backend listening on <address>" on the plain log. Headless:
  // prints the page's address with its secret to standard output and waits
  // for SIGINT or SIGTERM; otherwise runs the window over the embedded
  // bootstrap page until it closes. A failure to listen or to open the
  // window ends the process with its reason on the plain log. Returns the
  // exit status.
  int Run(const Flags& flags);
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
// outlive the application). The backend asks for launch_secret on every
// /api/ request; empty: one of its own.
core::Result<std::unique_ptr<App>> New(const assets::FileTree& web,
                                       std::string launch_secret = {});

// The program's start: what must come before any other thread (the
// allocator's heaps, the termination signals when headless, the page's
// secret from TakeLaunchSecret), the window's libraries loading meanwhile
// unless headless, then New over the embedded web folders. A failure ends
// the process with "startup: <reason>" on the plain log.
std::unique_ptr<App> Launch(const Flags& flags);

}  // namespace velmor::app
