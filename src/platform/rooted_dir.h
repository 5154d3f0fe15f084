// Files opened for reading, folder listings, and a folder handle that
// confines every operation below its folder.
//
// RootedDir is the confinement the assistant's file tools rely on: every
// path handed to it is resolved by the kernel beneath the folder (on Linux,
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so "..", absolute
// paths and symbolic links that lead out fail with an error wrapping
// ErrEscapesParent (its message ends "path escapes from parent"), even when
// a link is swapped in between two calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"

namespace velmor::platform {

// A path given to a RootedDir leads out of its folder.
inline const core::Error ErrEscapesParent = core::Error::New("path escapes from parent");

// A file open for reading. Closes itself on destruction.
class ReadableFile {
 public:
  ReadableFile() = default;

  // Size in bytes from the file's metadata.
  core::Result<std::int64_t> Size() const;
  // Reads up to n bytes at the current position; 0 at the end of the file.
  core::Result<size_t> Read(char* buf, size_t n);
  // Moves the position to offset bytes from the start.
  core::Status Seek(std::int64_t offset);
  // The rest of the file from the current position.
  core::Result<std::string> ReadAll();

 private:
  friend class RootedDir;
  friend core::Result<ReadableFile> OpenRead(const std::string& path);
  ReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// Opens a file for reading only.
core::Result<ReadableFile> OpenRead(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself: a link to a folder is not a folder
};

// The entries of a folder sorted by name ("." and ".." left out).
core::Result<std::vector<DirEntry>> ReadDirSorted(const std::string& path);

// A handle of one folder; every relative path given to it must stay beneath
// that folder. Paths use "/" and are relative to the folder ("." is the
// folder itself). Files opened through the handle outlive it.
class RootedDir {
 public:
  RootedDir() = default;

  static core::Result<RootedDir> Open(const std::string& dir);

  core::Result<ReadableFile> OpenRead(std::string_view rel) const;
  core::Result<std::string> ReadFile(std::string_view rel) const;
  core::Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  // Creates the folder and any missing parents beneath the root.
  core::Status MkdirAll(std::string_view rel, unsigned mode) const;
  // Creates a new file for writing only; fails when the name exists.
  core::Result<WritableFile> CreateExclusive(std::string_view rel, unsigned mode) const;
  // Renames within the root, replacing an existing file at `to`.
  core::Status Rename(std::string_view from, std::string_view to) const;
  // Removes a file.
  core::Status Remove(std::string_view rel) const;
  // Flushes the root folder's entries to stable storage.
  core::Status Sync() const;

 private:
  explicit RootedDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Opens rel beneath the root with the given flags (and mode for O_CREAT).
  core::Result<int> openBeneath(std::string_view rel, int flags, unsigned mode,
                                std::string_view op) const;
  UniqueFd fd_;
  std::string path_;
};

}  // namespace velmor::platform
