/*
 * Carries out the file-system layer with POSIX calls, turning each failure into an Error that
 * names the operation and path. ResolvePath walks a path one element at a time with lstat,
 * splicing each link's target into its queue of elements still to visit, and switches to plain
 * textual joining once an element is missing. WritableFile owns its descriptor through UniqueFd
 * and is opened by CreateExclusive with O_EXCL. CleanPath, JoinPath and PathElements work on text
 * alone, without touching the disk.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace velmor::platform {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string data;
  struct stat st {};
  // A folder can be opened read-only, but reading it fails, so it is reported here as EISDIR. When
  // fstat itself fails, st stays zeroed, nothing is reserved and reading goes on.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(Error::FromErrno(EISDIR, "read", path));
  }
  // The size only presizes the buffer; reading runs to end of file, so a file reported as size 0,
  // or one that grows, is still read whole.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An interrupted read is retried; for any other error the text is built from errno before
      // close can overwrite it.
      Error err = Error::FromErrno(errno, "read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> CurrentDir() {
  std::string buf(256, '\0');
  // getcwd fails with ERANGE when the buffer is too small; the buffer doubles (256, 512, 1024,
  // ...) until the path fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::FromErrno(errno, "getwd"));
    buf.resize(buf.size() * 2);
  }
  // The path is terminated inside the larger buffer; trimming at the first null leaves just the
  // path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return {};
}

namespace {

// The kernel's own limit on links followed in one look-up.
constexpr int kMaxLinks = 40;

// Inserting the range at the front keeps its order, so a link's target elements are visited next,
// first to last.
void appendElements(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string_view> parts = PathElements(path);
  out.insert(front ? out.begin() : out.end(), parts.begin(), parts.end());
}

// The elements are joined as an absolute path; none at all gives the root "/".
std::string joinElements(const std::vector<std::string>& elements) {
  if (elements.empty()) return "/";
  std::string out;
  for (const auto& e : elements) {
    out += '/';
    out += e;
  }
  return out;
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno(errno, "readlink", path));
    // readlink neither terminates nor reports truncation, so a result that fills the whole buffer
    // may be cut; the buffer doubles and the read repeats until the target fits with room to
    // spare.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<ResolvedPath> ResolvePath(std::string_view path) {
  // An empty path names nothing and fails the way a missing file does.
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "lstat", ""));
  std::deque<std::string> todo;
  // A relative path gets the current folder's elements in front, so every lstat below receives an
  // absolute path.
  if (path.front() != '/') {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::FromErrno(ec.value(), "getwd", ""));
    appendElements(cwd.string(), todo, false);
  }
  appendElements(path, todo, false);

  std::vector<std::string> done;  // the path reached, without links
  size_t missing = 0;             // trailing elements of done that do not exist
  bool folder = true;             // done names a folder (or one to be made)
  int links = 0;
  while (!todo.empty()) {
    std::string element = std::move(todo.front());
    todo.pop_front();
    // Something follows a name that is not a folder: for "/etc/passwd/x" the element x fails with
    // ENOTDIR at "/etc/passwd/x".
    if (!folder) {
      return Fail(Error::FromErrno(ENOTDIR, "lstat", joinElements(done) + "/" + element));
    }
    if (element == ".") continue;
    // ".." drops the last element reached, which is already free of links, so it climbs the real
    // parent and stays put at the root. Inside the missing tail it also uncounts one: "/a/new/.."
    // with new missing gives "/a" and missing 0.
    if (element == "..") {
      if (!done.empty()) done.pop_back();
      if (missing > 0) --missing;
      continue;
    }
    // Below a missing element nothing can exist, so the rest is appended without any look-up and
    // counted.
    if (missing > 0) {
      done.push_back(std::move(element));
      ++missing;
      continue;
    }
    done.push_back(element);
    const std::string here = joinElements(done);
    struct stat st {};
    // Only ENOENT starts the missing tail; any other lstat error ends the resolution.
    if (::lstat(here.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        missing = 1;
        continue;
      }
      return Fail(Error::FromErrno(errno, "lstat", here));
    }
    // A link is replaced by its target: its own element is removed, an absolute target also clears
    // everything reached, and the target is queued in front. With "/a/l" and l -> "../b", this
    // continues as "/a", "..", "b", giving "/b".
    if (S_ISLNK(st.st_mode)) {
      // Links are counted across the whole path, so a loop fails with ELOOP once more than
      // kMaxLinks have been followed.
      if (++links > kMaxLinks) return Fail(Error::FromErrno(ELOOP, "lstat", here));
      auto target = readLink(here);
      if (!target) return Fail(target.error());
      done.pop_back();
      if (target->starts_with('/')) done.clear();
      appendElements(*target, todo, true);
      continue;
    }
    // Only an existing non-link element sets folder, and the next element then requires it to be
    // true.
    folder = S_ISDIR(st.st_mode);
  }
  return ResolvedPath{joinElements(done), missing};
}

// Recurses toward the root so each parent is made before its child; each level stops as soon as
// stat finds an existing folder.
Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  // Create the parent first, skipping trailing separators.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // With trailing separators skipped, "/a/b/" finds its parent "/a". A slash at position 0 means
  // the parent is the root, which is never created.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto st_parent = MkdirAll(path.substr(0, slash), mode); !st_parent) {
      return st_parent;
    }
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // errno is saved before the stat below can overwrite it.
    int err = errno;
    // Another thread or process may have created it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(err, "mkdir", path));
  }
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", from + " " + to));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // unlink on a folder gives EISDIR on Linux and EPERM under POSIX, so either one tries rmdir. If
  // rmdir also fails, unlink's error is the one reported.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return Fail(Error::FromErrno(err, "remove", path));
}

// fsync on a descriptor opened with O_DIRECTORY writes the folder's entries; a sync error is
// returned only after the descriptor is closed.
Status SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  Status result;
  if (::fsync(fd) != 0) result = Fail(Error::FromErrno(errno, "sync", path));
  ::close(fd);
  return result;
}

Status Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail(Error::FromErrno(errno, "chmod", path));
  }
  return {};
}

void CloseFd(int fd) { ::close(fd); }

Status WritableFile::Write(std::string_view data) {
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "write", path_));
  while (!data.empty()) {
    ssize_t n = ::write(fd_.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WritableFile::Sync() {
  if (!fd_.Valid() || ::fsync(fd_.Get()) != 0) {
    return Fail(Error::FromErrno(fd_.Valid() ? errno : EBADF, "sync", path_));
  }
  return {};
}

Status WritableFile::Chmod(unsigned mode) {
  if (!fd_.Valid() || ::fchmod(fd_.Get(), static_cast<mode_t>(mode)) != 0) {
    return Fail(Error::FromErrno(fd_.Valid() ? errno : EBADF, "chmod", path_));
  }
  return {};
}

Status WritableFile::Close() {
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "close", path_));
  // Release empties fd_ before close runs, so the file counts as closed and its destructor never
  // closes the number again, whatever close returns.
  int fd = fd_.Release();
  // The descriptor is released even when close reports an error.
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(Error::FromErrno(errno, "close", path_));
  }
  return {};
}

Result<WritableFile> CreateExclusive(const std::string& path, unsigned mode) {
  // O_CREAT with O_EXCL fails with EEXIST when anything, a link included, has the name, so the
  // file returned was made by this call; mode is reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return WritableFile(fd, path);
}

std::string DirName(const std::string& path) {
  // A bare name has an empty parent, which becomes "."; "/a/b/" has parent "/a/b", because the
  // trailing separator leaves an empty last element, and BaseName gives "" for it.
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    // Each step moves i past the separator found; a separator at the end puts i past the size,
    // which ends the loop.
    i = j + 1;
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : PathElements(path)) {
    if (part == ".") continue;
    // ".." cancels the last kept element unless that is itself "..". With nothing left to cancel,
    // it is kept in a relative path ("../a" stays) and dropped in a rooted one ("/../a" gives
    // "/a").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A rooted path always yields at least "/"; only a relative path that cancels out, such as
  // "a/..", yields ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Both empty gives "" rather than CleanPath's "."; one empty part adds no separator, and an
  // absolute b after a non-empty a is joined under it: ("a", "/x") gives "a/x".
  if (a.empty() && b.empty()) return "";
  std::string joined(a);
  if (!joined.empty() && !b.empty()) joined += '/';
  joined += b;
  return CleanPath(joined);
}

}  // namespace velmor::platform
