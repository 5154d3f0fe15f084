/*
 * Answers status queries with stat, which follows links, and lstat, which reports the link itself,
 * so a dangling link exists for NameExists yet fails StatFile.
 */
#include "platform/file_info.h"

#include <sys/stat.h>

#include <cerrno>

namespace velmor::platform {

core::Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Fail(core::Error::FromErrno(errno, "stat", path));
  }
  return FileInfo{S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size)};
}

bool NameExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace velmor::platform
