// Atomic file replacement: the new content goes to a temporary file in the
// target's folder, which then takes the target's place in one rename, so a
// crash or a full disk never leaves a half-written file behind.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fs.h"

namespace velmor::fileutil {

// Writer for user files: creates the folder (0755), temporary name
// ".tmp-<pid>-<unix nanoseconds>", flushes the file and (best effort) the
// folder. Errors read "failed to <step>: <cause>" with the cause kept.
core::Status WriteFileAtomic(const std::string& path, std::string_view data,
                             unsigned mode);

// Creates a new file "<dir>/<prefix><random decimal><suffix>" with mode 0600,
// retrying on name collisions. `pattern` holds one '*' where the digits go.
core::Result<platform::WritableFile> CreateTemp(const std::string& dir,
                                                std::string_view pattern);

struct ReplaceOptions {
  std::string temp_pattern = ".tmp-*";  // '*' becomes random digits
  bool create_dir = false;               // create the folder and parents first
  unsigned dir_mode = 0700;
  bool sync_file = true;                 // flush the file before the rename
};

// The store writer: temporary file from `temp_pattern`, write, set `mode`,
// optionally flush, close, rename over the target. The temporary name is
// removed whatever happens. Errors are the file system's, unwrapped.
core::Status ReplaceFile(const std::string& path, std::string_view data, unsigned mode,
                         const ReplaceOptions& options);

// The writer of small private files (configuration, credentials, device key):
// ".tmp-" + random digits, no folder creation, flushed before the rename.
core::Status WriteSmallFileAtomic(const std::string& path, std::string_view data,
                                  unsigned mode);

}  // namespace velmor::fileutil
