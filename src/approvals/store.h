// The persistent "allow actions always" preference (approvals.json).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.h"

namespace velmor::approvals {

class Store {
 public:
  explicit Store(std::string path, bool always) : path_(std::move(path)), always_(always) {}

  bool AlwaysAllow() const;
  // Changes the preference and saves it; an unchanged value writes nothing.
  // The in-memory value stays changed even when saving fails.
  core::Status SetAlwaysAllow(bool value);

 private:
  core::Status saveLocked() const;

  mutable std::shared_mutex mu_;
  const std::string path_;
  bool always_;
};

// Opens the store on `path`. A missing file means false; a file with broken
// content is ignored (false, replaced at the next change); any other read
// error is returned.
core::Result<std::shared_ptr<Store>> NewStore(const std::string& path);

}  // namespace velmor::approvals
