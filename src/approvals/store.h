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
  // Changes the preference and saves it. An unchanged value writes nothing
  // once the file holds it; after a failed save it is written again (and
  // fails again while the file cannot be written). The in-memory value
  // stays changed even when saving fails.
  core::Status SetAlwaysAllow(bool value);

 private:
  core::Status saveLocked();

  mutable std::shared_mutex mu_;
  const std::string path_;
  bool always_;
  bool saved_ = true;  // the file holds always_ (a missing file holds false)
};

// Opens the store on `path`. A missing file means false; a file with broken
// content is ignored (false, replaced at the next change); any other read
// error is returned.
core::Result<std::shared_ptr<Store>> NewStore(const std::string& path);

}  // namespace velmor::approvals
