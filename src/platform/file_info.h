// What the system says about a path without opening it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace velmor::platform {

struct FileInfo {
  bool is_dir = false;
  std::int64_t size = 0;  // bytes
};

// The file a path names, links followed. Fails with the system's error as
// "stat <path>: <reason>" (ENOENT: core::IsNotExist).
core::Result<FileInfo> StatFile(const std::string& path);

// Whether anything (a link itself included, whether or not it leads
// anywhere) has that name.
bool NameExists(const std::string& path);

}  // namespace velmor::platform
