// Windows: the file-system primitives through the wide-character API, with
// UTF-8 paths inside the program. Both "/" and "\" separate elements; the
// paths made here use "\". Descriptors are the C runtime's, each owning one
// system handle (_open_osfhandle), so UniqueFd works as on other systems.
#include <windows.h>
#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/file_info.h"
#include "platform/fs.h"
#include "platform/wide.h"

namespace velmor::platform {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The volume a path starts with: "C:" or "\\host\share" (either slash),
// empty when none.
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    // \\host\share: the host, then the share.
    size_t i = 2;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    if (i >= path.size()) return path.size();
    ++i;
    if (i >= path.size() || isSeparator(path[i])) return i - 1;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    return i;
  }
  return 0;
}

std::string volumeOf(std::string_view path) {
  std::string vol(path.substr(0, volumeLength(path)));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  return vol;
}

std::vector<std::string> splitElements(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string joinUnder(const std::string& vol, const std::vector<std::string>& elements) {
  std::string out = vol;
  if (elements.empty()) return out + "\\";
  for (const auto& e : elements) {
    out += '\\';
    out += e;
  }
  return out;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A CRT descriptor owning h (closed when the descriptor is), or an error.
Result<int> adoptHandle(HANDLE h, int flags, std::string_view op, std::string_view path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    return Fail(Error::FromErrno(EMFILE, op, path));
  }
  return fd;
}

// The attributes of what path leads to, links followed.
Result<BY_HANDLE_FILE_INFORMATION> statFollow(const std::string& path, std::string_view op) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(Win32Error(GetLastError(), op, path));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail(Win32Error(err, op, path));
  return info;
}

// Sets or clears the read-only attribute, the one permission bit Windows
// keeps in a file's attributes: a mode without the owner's write bit makes
// the file read-only.
DWORD withMode(DWORD attributes, unsigned mode) {
  attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  if (mode & 0200) {
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A folder cannot be opened as a file: say so as the other systems do.
    if (err == ERROR_ACCESS_DENIED && IsDir(path)) {
      return Fail(Error::FromErrno(EISDIR, "read", path));
    }
    return Fail(Win32Error(err, "open", path));
  }
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error err = Win32Error(GetLastError(), "read", path);
      CloseHandle(h);
      return Fail(err);
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

bool IsDir(const std::string& path) {
  auto info = statFollow(path, "stat");
  return info && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const std::string& path) { return statFollow(path, "stat").has_value(); }

Status StatPath(const std::string& path) {
  auto info = statFollow(path, "stat");
  if (!info) return Fail(info.error());
  return {};
}

Result<ResolvedPath> ResolvePath(std::string_view path) {
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "lstat", ""));
  std::string vol = volumeOf(path);
  std::string_view rest = path.substr(volumeLength(path));
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  std::string start;  // the absolute folder a relative path starts in
  if (vol.empty() || !rooted) {
    // The current folder, or the current folder of the path's drive ("C:x").
    const std::wstring which = vol.empty() ? L"." : Widen(vol);
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetFullPathNameW(which.c_str(), static_cast<DWORD>(buf.size()), buf.data(),
                                       nullptr);
      if (n == 0) return Fail(Win32Error(GetLastError(), "getwd", ""));
      if (n < buf.size()) {
        buf.resize(n);
        break;
      }
      buf.resize(n + 1);
    }
    start = Narrow(buf);
    if (vol.empty() && rooted) {
      start = volumeOf(start);  // "\x": the root of the current drive
    }
  }
  std::vector<std::string> todo;
  if (!start.empty()) {
    vol = volumeOf(start);
    todo = splitElements(std::string_view(start).substr(volumeLength(start)));
  }
  for (auto& e : splitElements(rest)) todo.push_back(std::move(e));

  std::vector<std::string> done;  // the path reached, without links
  size_t missing = 0;             // trailing elements of done that do not exist
  bool folder = true;             // done names a folder (or one to be made)
  for (size_t k = 0; k < todo.size(); ++k) {
    std::string& element = todo[k];
    if (!folder) {
      return Fail(Error::FromErrno(ENOTDIR, "lstat", joinUnder(vol, done) + "\\" + element));
    }
    if (element == ".") continue;
    if (element == "..") {
      if (!done.empty()) done.pop_back();
      if (missing > 0) --missing;
      continue;
    }
    done.push_back(element);
    if (missing > 0) {
      ++missing;
      continue;
    }
    const std::string here = joinUnder(vol, done);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Widen(here).c_str(), GetFileExInfoStandard, &data)) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        missing = 1;
        continue;
      }
      return Fail(Win32Error(err, "lstat", here));
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A symbolic link or junction: the system resolves it where it stands
      // (links inside its target included), and the rest goes on from there.
      HANDLE h = CreateFileW(Widen(here).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) return Fail(Win32Error(GetLastError(), "lstat", here));
      auto target = FinalPathOf(h, here);
      BY_HANDLE_FILE_INFORMATION info{};
      const bool got = GetFileInformationByHandle(h, &info) != 0;
      CloseHandle(h);
      if (!target) return Fail(target.error());
      vol = volumeOf(*target);
      done = splitElements(std::string_view(*target).substr(volumeLength(*target)));
      folder = !got || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      continue;
    }
    folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  return ResolvedPath{joinUnder(vol, done), missing};
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (auto info = statFollow(path, "mkdir")) {
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  // Create the parent first, skipping trailing separators; a volume and its
  // root exist or fail on their own.
  const size_t vol = volumeLength(path);
  size_t end = path.size();
  while (end > vol + 1 && isSeparator(path[end - 1])) --end;
  size_t slash = end;
  while (slash > vol && !isSeparator(path[slash - 1])) --slash;
  if (slash > vol + 1) {
    if (auto st = MkdirAll(path.substr(0, slash - 1), mode); !st) return st;
  }
  // Folders take their permissions from the parent's access list: mode has
  // nothing to set on Windows.
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // Another thread or process may have created it meanwhile.
    if (IsDir(path)) return {};
    return Fail(Win32Error(err, "mkdir", path));
  }
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  // Replaces an existing file at `to` in one step, as rename(2) does;
  // MOVEFILE_WRITE_THROUGH returns once the change is on disk.
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(Win32Error(GetLastError(), "rename", from + " " + to));
  }
  return {};
}

Status Remove(const std::string& path) {
  const std::wstring wide = Widen(path);
  if (DeleteFileW(wide.c_str())) return {};
  const DWORD file_err = GetLastError();
  if (RemoveDirectoryW(wide.c_str())) return {};
  const DWORD dir_err = GetLastError();
  // Report the error of the call that fits what the name is.
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  const bool is_dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  return Fail(Win32Error(is_dir ? dir_err : file_err, "remove", path));
}

Status SyncDir(const std::string& path) {
  // A folder's entries are flushed through a handle to it opened for
  // writing. Where the file system cannot flush a folder (the call is
  // refused, or not supported), there is nothing more to do: the renames
  // this program makes wait for the disk themselves (MOVEFILE_WRITE_THROUGH).
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED) return Fail(Win32Error(err, "open", path));
    h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(Win32Error(GetLastError(), "open", path));
    CloseHandle(h);
    return {};
  }
  Status result;
  if (!FlushFileBuffers(h)) {
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_INVALID_FUNCTION &&
        err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_HANDLE) {
      result = Fail(Win32Error(err, "sync", path));
    }
  }
  CloseHandle(h);
  return result;
}

Status Chmod(const std::string& path, unsigned mode) {
  const std::wstring wide = Widen(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !SetFileAttributesW(wide.c_str(), withMode(attrs, mode))) {
    return Fail(Win32Error(GetLastError(), "chmod", path));
  }
  return {};
}

void CloseFd(int fd) { _close(fd); }

Status WritableFile::Write(std::string_view data) {
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "write", path_));
  HANDLE h = handleOf(fd_.Get());
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) {
      return Fail(Win32Error(GetLastError(), "write", path_));
    }
    data.remove_prefix(n);
  }
  return {};
}

Status WritableFile::Sync() {
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "sync", path_));
  if (!FlushFileBuffers(handleOf(fd_.Get()))) {
    return Fail(Win32Error(GetLastError(), "sync", path_));
  }
  return {};
}

Status WritableFile::Chmod(unsigned mode) {
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "chmod", path_));
  HANDLE h = handleOf(fd_.Get());
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    return Fail(Win32Error(GetLastError(), "chmod", path_));
  }
  // Times left at zero stay as they are.
  FILE_BASIC_INFO change{};
  change.FileAttributes = withMode(info.FileAttributes, mode);
  if (!SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) {
    return Fail(Win32Error(GetLastError(), "chmod", path_));
  }
  return {};
}

Status WritableFile::Close() {
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "close", path_));
  // The descriptor is released even when close reports an error.
  if (_close(fd_.Release()) != 0) return Fail(Error::FromErrno(errno, "close", path_));
  return {};
}

Result<WritableFile> CreateExclusive(const std::string& path, unsigned mode) {
  // Others may read, and rename or delete the name (the atomic writers
  // rename the file while it is still open here).
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         withMode(0, mode), nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(Win32Error(GetLastError(), "open", path));
  auto fd = adoptHandle(h, _O_WRONLY, "open", path);
  if (!fd) return Fail(fd.error());
  return WritableFile(*fd, path);
}

std::string DirName(const std::string& path) {
  const size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1])) --i;
  std::string dir = CleanPath(std::string_view(path).substr(vol, i - vol));
  const std::string volume = volumeOf(path);
  if (dir == "." && volume.size() > 2) return volume;  // \\host\share
  return volume + dir;
}

std::string BaseName(const std::string& path) {
  const size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1])) --i;
  return path.substr(i);
}

std::string CleanPath(std::string_view path) {
  const std::string vol = volumeOf(path);
  std::string_view rest = path.substr(volumeLength(path));
  const bool rooted = !rest.empty() && isSeparator(rest.front());
  std::vector<std::string> parts;
  for (auto& part : splitElements(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(std::move(part));
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (parts.empty() && !rooted && vol.size() <= 2) out += '.';
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  std::string joined(a);
  if (!joined.empty() && !b.empty()) joined += '\\';
  joined += b;
  return CleanPath(joined);
}

}  // namespace velmor::platform
