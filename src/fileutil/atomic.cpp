/*
 * Writes files by way of a temporary file in the target's folder, which is then renamed over the
 * target. WriteFileAtomic names its temporary from the process ID and the clock, and wraps each
 * error with the step that failed. ReplaceFile draws a random name through CreateTemp and returns
 * errors unwrapped. WriteSmallFileAtomic is ReplaceFile with default options.
 */
#include "fileutil/atomic.h"

#include <cerrno>
#include <chrono>

#include "core/random.h"
#include "platform/env.h"

namespace velmor::fileutil {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

Status Wrapped(std::string_view what, const Error& cause) {
  return Fail(Error::Prefix(what, cause));
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = platform::DirName(path);
  if (auto st = platform::MkdirAll(dir, 0755); !st) {
    return Wrapped("failed to create directory: ", st.error());
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string tmp = platform::JoinPath(
      dir, ".tmp-" + std::to_string(platform::ProcessID()) + "-" + std::to_string(nanos));

  auto file = platform::CreateExclusive(tmp, mode);
  if (!file) return Wrapped("failed to create temp file: ", file.error());

  // Closes the file if it is still open and removes the temporary, so no failure after creation
  // leaves it behind; the step's name prefixes the cause.
  auto fail = [&](std::string_view what, const Error& cause) -> Status {
    if (file->IsOpen()) (void)file->Close();
    (void)platform::Remove(tmp);
    return Wrapped(what, cause);
  };
  if (auto st = file->Write(data); !st) return fail("failed to write temp file: ", st.error());
  if (auto st = file->Sync(); !st) return fail("failed to sync temp file: ", st.error());
  if (auto st = file->Chmod(mode); !st) return fail("failed to set permissions: ", st.error());
  if (auto st = file->Close(); !st) return fail("failed to close temp file: ", st.error());
  if (auto st = platform::Rename(tmp, path); !st) {
    return fail("failed to rename temp file: ", st.error());
  }
  (void)platform::SyncDir(dir);
  return {};
}

Result<platform::WritableFile> CreateTemp(const std::string& dir, std::string_view pattern) {
  // Only the first '*' splits the pattern, and a later one stays in the suffix. Without a '*' the
  // digits are appended: "x" gives "x<digits>", while ".tmp-*" gives ".tmp-<digits>".
  const size_t star = pattern.find('*');
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix =
      star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  for (int attempt = 0;; ++attempt) {
    auto digits = core::RandomDecimalUint32();
    if (!digits) return Fail(digits.error());
    std::string name(prefix);
    name += *digits;
    name += suffix;
    auto file = platform::CreateExclusive(platform::JoinPath(dir, name), 0600);
    // Only a name collision (EEXIST) retries, with new digits. Success, any other error, or a
    // collision on attempt 10000 is returned as it is.
    if (file || file.error().Errno() != EEXIST || attempt >= 10000) return file;
  }
}

Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                   const ReplaceOptions& options) {
  const std::string dir = platform::DirName(path);
  if (options.create_dir) {
    if (auto st = platform::MkdirAll(dir, options.dir_mode); !st) return st;
  }
  auto file = CreateTemp(dir, options.temp_pattern);
  if (!file) return Fail(file.error());
  const std::string tmp = file->Path();

  // Each step runs only while result is still good, so the first error is kept. The file is still
  // closed after a failure, and its close error is reported only when nothing failed before.
  Status result = file->Write(data);
  if (result) result = file->Chmod(mode);
  if (result && options.sync_file) result = file->Sync();
  if (file->IsOpen()) {
    Status closed = file->Close();
    if (result) result = closed;
  }
  if (result) result = platform::Rename(tmp, path);
  // After a successful rename the name is gone and this is a no-op.
  if (!result) (void)platform::Remove(tmp);
  return result;
}

Status WriteSmallFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  return ReplaceFile(path, data, mode, ReplaceOptions{});
}

}  // namespace velmor::fileutil
