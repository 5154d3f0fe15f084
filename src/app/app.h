// The application object: every long-lived store and service, built once in
// a fixed order and kept for the life of the process.
#pragma once

#include <memory>

#include "approvals/store.h"
#include "config/store.h"
#include "core/error.h"
#include "credentials/store.h"

namespace velmor::app {

struct App {
  std::shared_ptr<config::Store> Config;
  std::shared_ptr<credentials::Store> Credentials;
  std::shared_ptr<approvals::Store> Approvals;
};

// Creates the data folder, writes a default config.json when there is none,
// loads the configuration, restores a stored API key and opens the stores.
core::Result<std::unique_ptr<App>> New();

}  // namespace velmor::app
