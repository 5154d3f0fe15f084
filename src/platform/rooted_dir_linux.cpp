/*
 * Confines file work to one directory by resolving every relative path with openat2 under
 * RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS, so the kernel itself refuses a path that leads out,
 * and EXDEV is reported as ErrEscapesParent. RootedDir holds an O_PATH descriptor of the root, and
 * openBeneath is the one lookup most of its methods go through. Rename and Remove open the parent
 * folders beneath the root first, then act on the last name with renameat or unlinkat.
 * ReadableFile wraps a descriptor with EINTR-retrying reads, and listFd turns an open directory
 * descriptor into entries sorted by name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/rooted_dir.h"

namespace velmor::platform {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

// RESOLVE_BENEATH fails with EXDEV for an absolute path, a ".." above the root, or a symbolic link
// whose target lies outside it. RESOLVE_NO_MAGICLINKS refuses /proc-style links.
constexpr std::uint64_t kResolveFlags = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// The error of a failed call on a path beneath the root. EXDEV is the
// kernel's word for "this path leads out": it becomes ErrEscapesParent.
Error pathError(int errnum, std::string_view op, std::string_view path) {
  if (errnum != EXDEV) return Error::FromErrno(errnum, op, path);
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += ErrEscapesParent.Message();
  return Error::Wrap(std::move(message), ErrEscapesParent);
}

// Returns the new descriptor, or -1 with errno set. O_CLOEXEC is always added. The mode is passed
// only with O_CREAT, because openat2 rejects a nonzero mode otherwise.
int openat2Call(int dirfd, const std::string& path, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolveFlags;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to retry.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

// Splits "a/b/c" into its parent "a/b" ("." when none) and "c".
std::pair<std::string, std::string> splitParent(std::string_view rel) {
  // "a/b/c" gives slash 3, so "a/b" and "c"; "c" gives "." and "c"; "/c" gives parent "/", which
  // openat2 then refuses as leading out.
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(rel)};
  std::string parent(rel.substr(0, slash));
  return {parent.empty() ? "/" : parent, std::string(rel.substr(slash + 1))};
}

// Takes ownership of fd in every case: it is closed directly if fdopendir fails, and through
// closedir otherwise.
Result<std::vector<DirEntry>> listFd(int fd, std::string_view path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Error err = Error::FromErrno(errno, "open", path);
    ::close(fd);
    return Fail(err);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        Error err = Error::FromErrno(errno, "readdirent", path);
        ::closedir(dir);
        return Fail(err);
      }
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    // Some file systems leave d_type unset. fstatat without following links makes a link to a
    // folder count as not a folder. A failed stat also counts as not a folder.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), is_dir});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

// ---- ReadableFile ---------------------------------------------------------

Result<std::int64_t> ReadableFile::Size() const {
  struct stat st {};
  if (!fd_.Valid() || ::fstat(fd_.Get(), &st) != 0) {
    // With no descriptor errno means nothing, so EBADF is reported instead.
    return Fail(Error::FromErrno(fd_.Valid() ? errno : EBADF, "stat", path_));
  }
  return static_cast<std::int64_t>(st.st_size);
}

// May return fewer than n bytes. It returns 0 only at end of file, or when n is 0.
Result<size_t> ReadableFile::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_.Get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno(errno, "read", path_));
  }
}

Status ReadableFile::Seek(std::int64_t offset) {
  if (::lseek(fd_.Get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(Error::FromErrno(errno, "seek", path_));
  }
  return {};
}

Result<std::string> ReadableFile::ReadAll() {
  std::string data;
  struct stat st {};
  // Reserves only the bytes left from the current position of a regular file: size 10000 at
  // position 4000 reserves 6000. Pipes and other special files just grow as they are read.
  if (::fstat(fd_.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t pos = ::lseek(fd_.Get(), 0, SEEK_CUR);
    if (pos >= 0 && pos < st.st_size) data.reserve(static_cast<size_t>(st.st_size - pos));
  }
  char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time until Read reports 0.
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

Result<ReadableFile> OpenRead(const std::string& path) {
  // A plain path, resolved as the system resolves any path and not confined to any root.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return ReadableFile(fd, path);
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return listFd(fd, path);
}

// ---- RootedDir ------------------------------------------------------------

Result<RootedDir> RootedDir::Open(const std::string& dir) {
  // An O_PATH descriptor serves as the base for lookups but cannot be read or flushed itself. That
  // is why ReadDir and Sync open the root again.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", dir));
  return RootedDir(fd, dir);
}

Result<int> RootedDir::openBeneath(std::string_view rel, int flags, unsigned mode,
                                   std::string_view op) const {
  // An empty rel names the root itself.
  std::string path(rel.empty() ? std::string_view(".") : rel);
  int fd = openat2Call(fd_.Get(), path, flags, mode);
  if (fd < 0) return Fail(pathError(errno, op, path));
  return fd;
}

Result<ReadableFile> RootedDir::OpenRead(std::string_view rel) const {
  auto fd = openBeneath(rel, O_RDONLY, 0, "open");
  if (!fd) return Fail(fd.error());
  return ReadableFile(*fd, std::string(rel));
}

Result<std::string> RootedDir::ReadFile(std::string_view rel) const {
  auto file = OpenRead(rel);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

Result<std::vector<DirEntry>> RootedDir::ReadDir(std::string_view rel) const {
  auto fd = openBeneath(rel, O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return Fail(fd.error());
  return listFd(*fd, rel);
}

Status RootedDir::MkdirAll(std::string_view rel, unsigned mode) const {
  // Each prefix is looked up from the root, so a link anywhere along the
  // way is judged by the kernel like any other path.
  std::string prefix;
  size_t i = 0;
  // The bound is <= so the element after the last slash is handled: "a/b" yields "a" then "b".
  // Empty and "." elements are skipped, so "a//./b" does the same, and a leading slash is ignored.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    std::string parent = prefix.empty() ? "." : prefix;
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    int fd = openat2Call(fd_.Get(), prefix, O_PATH | O_DIRECTORY, 0);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // An existing non-folder shows up here as ENOTDIR, and a path leading out as EXDEV. Only a
    // missing element is created.
    if (errno != ENOENT) return Fail(pathError(errno, "mkdir", prefix));
    auto parent_fd = openBeneath(parent, O_PATH | O_DIRECTORY, 0, "mkdir");
    if (!parent_fd) return Fail(parent_fd.error());
    std::string name(part);
    // The mode given is still reduced by the process umask.
    int rc = ::mkdirat(*parent_fd, name.c_str(), static_cast<mode_t>(mode));
    // errno is saved before close can change it.
    int err = errno;
    ::close(*parent_fd);
    // EEXIST is accepted because another writer may create the folder between the probe and
    // mkdirat.
    if (rc != 0 && err != EEXIST) return Fail(pathError(err, "mkdir", prefix));
    // Whatever now has the name (ours, or another writer's) must be a
    // folder beneath the root.
    fd = openat2Call(fd_.Get(), prefix, O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return Fail(pathError(errno, "mkdir", prefix));
    ::close(fd);
  }
  return {};
}

Result<WritableFile> RootedDir::CreateExclusive(std::string_view rel, unsigned mode) const {
  // O_EXCL makes an existing name fail with EEXIST, even a dangling link, since O_CREAT with
  // O_EXCL does not follow links.
  auto fd = openBeneath(rel, O_WRONLY | O_CREAT | O_EXCL, mode, "open");
  if (!fd) return Fail(fd.error());
  return WritableFile(*fd, std::string(rel));
}

Status RootedDir::Rename(std::string_view from, std::string_view to) const {
  auto [fromDir, fromName] = splitParent(from);
  auto [toDir, toName] = splitParent(to);
  // The from parent is closed on every failure after it opens, so no descriptor leaks.
  auto from_fd = openBeneath(fromDir, O_PATH | O_DIRECTORY, 0, "rename");
  if (!from_fd) return Fail(from_fd.error());
  auto to_fd = openBeneath(toDir, O_PATH | O_DIRECTORY, 0, "rename");
  if (!to_fd) {
    ::close(*from_fd);
    return Fail(to_fd.error());
  }
  // The last elements are plain names inside folders already vetted; the
  // rename replaces whatever has the target name and follows no link.
  int rc = ::renameat(*from_fd, fromName.c_str(), *to_fd, toName.c_str());
  int err = errno;
  ::close(*from_fd);
  ::close(*to_fd);
  if (rc != 0) {
    // The error names both paths, separated by a blank.
    std::string both(from);
    both += ' ';
    both += to;
    return Fail(pathError(err, "rename", both));
  }
  return {};
}

Status RootedDir::Remove(std::string_view rel) const {
  auto [dir, name] = splitParent(rel);
  auto dir_fd = openBeneath(dir, O_PATH | O_DIRECTORY, 0, "remove");
  if (!dir_fd) return Fail(dir_fd.error());
  // Flags of 0 make unlinkat fail for a folder, so only non-folders are removed.
  int rc = ::unlinkat(*dir_fd, name.c_str(), 0);
  int err = errno;
  ::close(*dir_fd);
  if (rc != 0) return Fail(pathError(err, "remove", rel));
  return {};
}

Status RootedDir::Sync() const {
  // The root is reopened with O_RDONLY because fsync fails on the O_PATH descriptor.
  auto fd = openBeneath(".", O_RDONLY | O_DIRECTORY, 0, "open");
  if (!fd) return Fail(fd.error());
  Status result;
  if (::fsync(*fd) != 0) result = Fail(Error::FromErrno(errno, "sync", path_));
  ::close(*fd);
  return result;
}

}  // namespace velmor::platform
