// The shared configuration: readers get consistent copies, changes are
// validated, saved and then published.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "config/config.h"

namespace velmor::config {

class Store {
 public:
  explicit Store(Config initial);

  // A copy of the current configuration, API key included.
  Config Get() const;

  // Applies `change` to a private copy, normalizes, validates and saves it,
  // and only then publishes it. An error from any step leaves the current
  // configuration and the file as they were.
  core::Status Update(const std::function<core::Status(Config&)>& change);

  // Replaces the in-memory API key (empty: signed out). Never saved.
  void SetAPIKey(std::string key);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Config> current_;
};

}  // namespace velmor::config
