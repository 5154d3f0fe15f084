/*
 * Keeps one boolean preference in memory behind a shared mutex and mirrors it to a small JSON
 * file. NewStore reads the file once, AlwaysAllow reads under a shared lock, and SetAlwaysAllow
 * rewrites the whole file under the exclusive lock.
 */
#include "approvals/store.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "platform/fs.h"

namespace velmor::approvals {

core::Result<std::shared_ptr<Store>> NewStore(const std::string& path) {
  bool always = false;
  auto data = platform::ReadFile(path);
  if (!data) {
    if (!core::IsNotExist(data.error())) return core::Fail(data.error());
  } else {
    // Only an object whose "always_allow" is a boolean (or null/absent) is
    // a valid file; anything else counts as false.
    auto doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
    // Invalid JSON parses to a non-object here without throwing, so it also falls back to false.
    if (doc.is_object()) {
      auto it = doc.find("always_allow");
      if (it != doc.end() && it->is_boolean()) always = it->get<bool>();
    }
  }
  return std::make_shared<Store>(path, always);
}

bool Store::AlwaysAllow() const {
  std::shared_lock lock(mu_);
  return always_;
}

core::Status Store::SetAlwaysAllow(bool value) {
  std::unique_lock lock(mu_);
  if (always_ == value && saved_) return {};
  always_ = value;
  return saveLocked();
}

core::Status Store::saveLocked() {
  const std::string body =
      std::string("{\n  \"always_allow\": ") + (always_ ? "true" : "false") + "\n}";
  fileutil::ReplaceOptions options;
  options.temp_pattern = ".approvals-*";
  options.create_dir = true;
  options.dir_mode = 0700;
  options.sync_file = false;
  core::Status st = fileutil::ReplaceFile(path_, body, 0600, options);
  // saved_ follows the last write, which is what makes SetAlwaysAllow retry an unchanged value
  // after a failure.
  saved_ = st.has_value();
  return st;
}

}  // namespace velmor::approvals
