// File-system primitives with error texts in the "<op> <path>: <reason>"
// form. Everything above this layer is portable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace velmor::platform {

// Reads a whole file.
core::Result<std::string> ReadFile(const std::string& path);

// True when a status query on the path succeeds and reports a folder.
bool IsDir(const std::string& path);
// True when a status query on the path succeeds (following links).
bool Exists(const std::string& path);
// Status query: fails with the system's error (ENOENT: core::IsNotExist).
core::Status StatPath(const std::string& path);

// The process's current folder, absolute.
core::Result<std::string> CurrentDir();

// Where a path leads: its elements looked up one after another as the
// system does, each symbolic link followed where it stands, and each ".."
// taken from the folder reached so far (never cancelled as text against
// the element before it, which may be a link). The result is absolute,
// without links, "." or ".." elements. From the first element that does
// not exist on, the rest stands for folders and a file still to be made
// and is joined on as written ("new/../x" climbs back out of "new");
// `missing` counts those trailing elements. A relative path starts in the
// current folder. Fails when an element lies below something that is not a
// folder (ENOTDIR), links loop (ELOOP) or a look-up fails otherwise.
struct ResolvedPath {
  std::string path;
  size_t missing = 0;
};
core::Result<ResolvedPath> ResolvePath(std::string_view path);

// Creates the folder and any missing parents with `mode` (less the umask).
// An existing folder is fine; an existing non-folder fails with ENOTDIR.
core::Status MkdirAll(const std::string& path, unsigned mode);

core::Status Rename(const std::string& from, const std::string& to);
// Removes a file or an empty folder.
core::Status Remove(const std::string& path);
// Flushes a folder's entries to disk (makes a rename durable).
core::Status SyncDir(const std::string& path);
// Sets the permission bits of a path.
core::Status Chmod(const std::string& path, unsigned mode);

// A file open for writing. Closes itself on destruction if still open.
class WritableFile {
 public:
  WritableFile() = default;

  const std::string& Path() const { return path_; }
  bool IsOpen() const { return fd_.Valid(); }

  // Writes all of data, retrying short writes.
  core::Status Write(std::string_view data);
  core::Status Sync();
  core::Status Chmod(unsigned mode);
  core::Status Close();

 private:
  friend core::Result<WritableFile> CreateExclusive(const std::string&, unsigned);
  friend class RootedDir;
  WritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Creates a new file for writing only, failing when the path exists.
core::Result<WritableFile> CreateExclusive(const std::string& path, unsigned mode);

// Parent folder of a path ("." for a bare name) and its last element.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);
// The elements of a path between its separators, empty ones left out:
// "/a//b/" gives "a", "b". The views point into path.
std::vector<std::string_view> PathElements(std::string_view path);
// The shortest lexically equal path: repeated and trailing separators, "."
// elements and resolvable ".." elements removed; "." for an empty result.
std::string CleanPath(std::string_view path);
// Joins two path parts with the system separator and cleans the result
// (empty parts are skipped; both empty gives "").
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace velmor::platform
