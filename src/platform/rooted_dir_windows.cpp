// Windows: a folder handle that confines every operation below its folder.
//
// A path is checked as text first: absolute and drive paths, UNC and device
// paths, alternate data streams (any ':'), reserved device names and ".."
// above the top are refused with ErrEscapesParent. It is then walked element
// by element with the native NtCreateFile, each element opened relative to
// the handle of the folder before it and never through a reparse point
// (FILE_OPEN_REPARSE_POINT): a symbolic link or junction anywhere on the way
// is refused too, and each handle opened must have the path its folder's
// path and its name make. The folders on the way are held open without
// FILE_SHARE_DELETE for the whole operation, so none of them can be renamed
// or replaced by a link while it runs; ".." steps back to the handle held
// before. Descriptors are the C runtime's, each owning one handle.
#include <windows.h>
#include <winternl.h>
#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/file_names.h"
#include "platform/rooted_dir.h"
#include "platform/wide.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc_routine,
                                               PVOID apc_context, PIO_STATUS_BLOCK io,
                                               PVOID info, ULONG length,
                                               FILE_INFORMATION_CLASS info_class,
                                               BOOLEAN single_entry, PUNICODE_STRING name,
                                               BOOLEAN restart);

namespace velmor::platform {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);   // STATUS_OBJECT_NAME_NOT_FOUND
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033);    // STATUS_OBJECT_NAME_INVALID
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);    // STATUS_NO_MORE_FILES

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders on the way: others may read and write in them, but not rename or
// delete them while the operation runs.
constexpr ULONG kShareKeep = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// Owns one system handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      if (h_ != nullptr) CloseHandle(h_);
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  HANDLE Get() const { return h_; }
  HANDLE Release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

Result<int> adoptHandle(Handle h, int flags, std::string_view op, std::string_view path) {
  HANDLE raw = h.Release();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(raw), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(raw);
    return Fail(Error::FromErrno(EMFILE, op, path));
  }
  return fd;
}

Error escapeError(std::string_view op, std::string_view path) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += ErrEscapesParent.Message();
  return Error::Wrap(std::move(message), ErrEscapesParent);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Splits a path given to the folder into its elements, refusing what names
// something outside it or something other than a file: a leading separator
// ("\x", "\\server\share", "\\?\", "\\.\"), any ':' (drives, "C:x", data
// streams), device names. "." and empty elements are dropped; ".." stays
// for the walk.
Result<std::vector<std::string>> parseRel(std::string_view rel, std::string_view op) {
  if (!rel.empty() && isSeparator(rel.front())) return Fail(escapeError(op, rel));
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = i;
    while (j < rel.size() && !isSeparator(rel[j])) ++j;
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      parts.emplace_back(part);
      continue;
    }
    if (part.find(':') != std::string_view::npos || IsReservedDeviceName(part)) {
      return Fail(escapeError(op, rel));
    }
    // Names the system would read as another name (trailing dots and
    // blanks are dropped by Windows) or cannot hold.
    if (part.back() == '.' || part.back() == ' ' ||
        part.find_first_of("<>\"|?*") != std::string_view::npos ||
        std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
      return Fail(Error::FromErrno(EINVAL, op, rel));
    }
    parts.emplace_back(part);
  }
  return parts;
}

// NtCreateFile of name relative to the folder handle dir ("" reopens dir
// itself), never following a reparse point at the last element.
NTSTATUS openRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, ULONG attributes, Handle& out) {
  // A counted name holds at most 32767 characters (no file system has
  // names near that long).
  if (name.size() > 32767) return kNameInvalid;
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr, attributes, share, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (NT_SUCCESS(status)) out = Handle(h);
  return status;
}

Result<DWORD> attributesOf(HANDLE h, std::string_view op, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(Win32Error(GetLastError(), op, path));
  return info.dwFileAttributes;
}

// The folders from the root down to the one the last element lies in, all
// held open while the operation runs, with the path the system gives each.
class Walk {
 public:
  explicit Walk(HANDLE root) : root_(root) {}
  HANDLE Current() const { return chain_.empty() ? root_ : chain_.back().Get(); }

  // Steps into the folders of parts (".." steps back to the handle before).
  Status Enter(const std::vector<std::string>& parts, size_t count, std::string_view op,
               std::string_view rel) {
    for (size_t k = 0; k < count; ++k) {
      if (auto st = Step(parts[k], op, rel); !st) return st;
    }
    return {};
  }

  Status Step(const std::string& part, std::string_view op, std::string_view rel) {
    if (part == "..") {
      if (chain_.empty()) return Fail(escapeError(op, rel));
      chain_.pop_back();
      paths_.pop_back();
      return {};
    }
    const std::wstring name = Widen(part);
    Handle h;
    const NTSTATUS status =
        openRelative(Current(), name, kFolderAccess, kShareKeep, FILE_OPEN, 0, 0, h);
    if (!NT_SUCCESS(status)) return Fail(NtStatusError(status, op, rel));
    return Push(std::move(h), name, op, rel);
  }

  // Takes the folder just opened as name in the current one, after checking
  // it is a plain folder and is what the name says.
  Status Push(Handle h, const std::wstring& name, std::string_view op, std::string_view rel) {
    auto attrs = attributesOf(h.Get(), op, rel);
    if (!attrs) return Fail(attrs.error());
    if (*attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(escapeError(op, rel));
    if (!(*attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(Error::FromErrno(ENOTDIR, op, rel));
    auto path = Named(h.Get(), name, op, rel);
    if (!path) return Fail(path.error());
    chain_.push_back(std::move(h));
    paths_.push_back(std::move(*path));
    return {};
  }

  // Checks that h, just opened as name in the current folder (the folder
  // itself for an empty name), is what the name says, by the path the
  // system gives the open handle: the current folder's path and the name.
  // A second check after the reparse-point one, which also catches what
  // the attributes do not show (a Unix symbolic link under Wine reads as
  // the file or folder it leads to). A short 8.3 name fails it too.
  Result<std::wstring> Named(HANDLE h, const std::wstring& name, std::string_view op,
                             std::string_view rel) {
    if (root_path_.empty()) {
      auto root = pathOf(root_, ".");
      if (!root) return Fail(root.error());
      root_path_ = std::move(*root);
    }
    std::wstring expected = paths_.empty() ? root_path_ : paths_.back();
    if (!name.empty()) expected += L"\\" + name;
    auto got = pathOf(h, rel);
    if (!got) return Fail(got.error());
    if (got->size() != expected.size() ||
        CompareStringOrdinal(got->c_str(), static_cast<int>(got->size()), expected.c_str(),
                             static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL) {
      return Fail(escapeError(op, rel));
    }
    return expected;
  }

 private:
  // The handle's path without a trailing separator ("C:\" is "C:").
  static Result<std::wstring> pathOf(HANDLE h, std::string_view rel) {
    auto path = FinalPathOf(h, rel);
    if (!path) return Fail(path.error());
    std::wstring wide = Widen(*path);
    if (!wide.empty() && wide.back() == L'\\') wide.pop_back();
    return wide;
  }

  HANDLE root_;
  std::wstring root_path_;          // the root's path as the system names it
  std::vector<Handle> chain_;       // the folders below the root
  std::vector<std::wstring> paths_;  // and their paths
};

// Opens the last element of parts, in the folder walk stands in, or the
// folder itself when the path ends in ".." or has no element.
Result<Handle> openLast(Walk& walk, const std::vector<std::string>& parts, ACCESS_MASK access,
                        ULONG share, ULONG disposition, ULONG options, ULONG attributes,
                        std::string_view op, std::string_view rel) {
  std::wstring name;
  if (!parts.empty() && parts.back() != "..") {
    if (auto st = walk.Enter(parts, parts.size() - 1, op, rel); !st) return Fail(st.error());
    name = Widen(parts.back());
  } else {
    if (auto st = walk.Enter(parts, parts.size(), op, rel); !st) return Fail(st.error());
  }
  Handle h;
  const NTSTATUS status =
      openRelative(walk.Current(), name, access, share, disposition, options, attributes, h);
  if (!NT_SUCCESS(status)) {
    if (status == kNameCollision) return Fail(Error::FromErrno(EEXIST, op, rel));
    return Fail(NtStatusError(status, op, rel));
  }
  auto attrs = attributesOf(h.Get(), op, rel);
  if (!attrs) return Fail(attrs.error());
  if (*attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Fail(escapeError(op, rel));
  if (auto named = walk.Named(h.Get(), name, op, rel); !named) return Fail(named.error());
  return h;
}

Result<std::vector<DirEntry>> listHandle(HANDLE h, std::string_view path) {
  std::vector<DirEntry> entries;
  std::vector<char> buf(64 * 1024);
  bool restart = TRUE;
  for (;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.data(),
                             static_cast<ULONG>(buf.size()), FileDirectoryInformation, FALSE,
                             nullptr, restart);
    restart = FALSE;
    if (status == kNoMoreFiles) break;
    if (!NT_SUCCESS(status)) return Fail(NtStatusError(status, "readdirent", path));
    size_t offset = 0;
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buf.data() + offset);
      std::wstring_view wide(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (wide != L"." && wide != L"..") {
        // The entry itself: a link to a folder is not a folder.
        const bool is_dir = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                            !(info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        entries.push_back({Narrow(wide), is_dir});
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Whether h is a folder (reads of a folder fail as on other systems).
bool isFolder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// ---- ReadableFile ---------------------------------------------------------

Result<std::int64_t> ReadableFile::Size() const {
  LARGE_INTEGER size{};
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "stat", path_));
  if (!GetFileSizeEx(handleOf(fd_.Get()), &size)) {
    if (isFolder(handleOf(fd_.Get()))) return std::int64_t{0};
    return Fail(Win32Error(GetLastError(), "stat", path_));
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

Result<size_t> ReadableFile::Read(char* buf, size_t n) {
  if (!fd_.Valid()) return Fail(Error::FromErrno(EBADF, "read", path_));
  HANDLE h = handleOf(fd_.Get());
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(h, buf, want, &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    if (isFolder(h)) return Fail(Error::FromErrno(EISDIR, "read", path_));
    return Fail(Win32Error(err, "read", path_));
  }
  return static_cast<size_t>(got);
}

Status ReadableFile::Seek(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!fd_.Valid() || offset < 0 || !SetFilePointerEx(handleOf(fd_.Get()), to, nullptr, FILE_BEGIN)) {
    return Fail(fd_.Valid() && offset >= 0 ? Win32Error(GetLastError(), "seek", path_)
                                           : Error::FromErrno(fd_.Valid() ? EINVAL : EBADF,
                                                              "seek", path_));
  }
  return {};
}

Result<std::string> ReadableFile::ReadAll() {
  std::string data;
  if (fd_.Valid()) {
    HANDLE h = handleOf(fd_.Get());
    LARGE_INTEGER size{};
    LARGE_INTEGER pos{};
    const LARGE_INTEGER zero{};
    if (GetFileSizeEx(h, &size) && SetFilePointerEx(h, zero, &pos, FILE_CURRENT) &&
        pos.QuadPart < size.QuadPart) {
      data.reserve(static_cast<size_t>(size.QuadPart - pos.QuadPart));
    }
  }
  char buf[65536];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

Result<ReadableFile> OpenRead(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(Win32Error(GetLastError(), "open", path));
  auto fd = adoptHandle(Handle(h), _O_RDONLY, "open", path);
  if (!fd) return Fail(fd.error());
  return ReadableFile(*fd, path);
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& path) {
  Handle h(CreateFileW(Widen(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    h.Release();
    return Fail(Win32Error(GetLastError(), "open", path));
  }
  if (!isFolder(h.Get())) return Fail(Error::FromErrno(ENOTDIR, "open", path));
  return listHandle(h.Get(), path);
}

// ---- RootedDir ------------------------------------------------------------

Result<RootedDir> RootedDir::Open(const std::string& dir) {
  // The root itself is found as any path is (links followed); from here on
  // the handle stands for it. Others may still rename it.
  HANDLE raw = CreateFileW(Widen(dir).c_str(), kFolderAccess | SYNCHRONIZE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return Fail(Win32Error(GetLastError(), "open", dir));
  Handle h(raw);
  if (!isFolder(h.Get())) return Fail(Error::FromErrno(ENOTDIR, "open", dir));
  auto fd = adoptHandle(std::move(h), _O_RDONLY, "open", dir);
  if (!fd) return Fail(fd.error());
  return RootedDir(*fd, dir);
}

Result<int> RootedDir::openBeneath(std::string_view rel, int flags, unsigned mode,
                                   std::string_view op) const {
  const std::string_view path = rel.empty() ? std::string_view(".") : rel;
  auto parts = parseRel(path, op);
  if (!parts) return Fail(parts.error());
  Walk walk(handleOf(fd_.Get()));
  ACCESS_MASK access = GENERIC_READ;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;
  ULONG attributes = 0;
  int crt = _O_RDONLY;
  if ((flags & _O_ACCMODE) == _O_WRONLY) {
    access = GENERIC_WRITE;
    crt = _O_WRONLY;
  }
  if (flags & _O_CREAT) {
    disposition = (flags & _O_EXCL) ? FILE_CREATE : FILE_OPEN_IF;
    options = FILE_NON_DIRECTORY_FILE;
    attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  }
  auto h = openLast(walk, *parts, access, kShareAll, disposition, options, attributes, op, path);
  if (!h) return Fail(h.error());
  return adoptHandle(std::move(*h), crt, op, path);
}

Result<ReadableFile> RootedDir::OpenRead(std::string_view rel) const {
  auto fd = openBeneath(rel, _O_RDONLY, 0, "open");
  if (!fd) return Fail(fd.error());
  return ReadableFile(*fd, std::string(rel));
}

Result<std::string> RootedDir::ReadFile(std::string_view rel) const {
  auto file = OpenRead(rel);
  if (!file) return Fail(file.error());
  return file->ReadAll();
}

Result<std::vector<DirEntry>> RootedDir::ReadDir(std::string_view rel) const {
  const std::string_view path = rel.empty() ? std::string_view(".") : rel;
  auto parts = parseRel(path, "open");
  if (!parts) return Fail(parts.error());
  Walk walk(handleOf(fd_.Get()));
  auto h = openLast(walk, *parts, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                    FILE_DIRECTORY_FILE, 0, "open", path);
  if (!h) return Fail(h.error());
  return listHandle(h->Get(), path);
}

Status RootedDir::MkdirAll(std::string_view rel, unsigned /*mode*/) const {
  // Folders take their permissions from the parent's access list.
  auto parts = parseRel(rel, "mkdir");
  if (!parts) return Fail(parts.error());
  Walk walk(handleOf(fd_.Get()));
  for (const std::string& part : *parts) {
    if (part == "..") {
      if (auto st = walk.Step(part, "mkdir", rel); !st) return st;
      continue;
    }
    const std::wstring name = Widen(part);
    Handle h;
    NTSTATUS status =
        openRelative(walk.Current(), name, kFolderAccess, kShareKeep, FILE_OPEN, 0, 0, h);
    if (status == kNameNotFound) {
      status = openRelative(walk.Current(), name, kFolderAccess, kShareKeep, FILE_CREATE,
                            FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, h);
      // Another writer made it meanwhile: whatever has the name now must
      // be a plain folder.
      if (status == kNameCollision) {
        status = openRelative(walk.Current(), name, kFolderAccess, kShareKeep, FILE_OPEN, 0, 0, h);
      }
    }
    if (!NT_SUCCESS(status)) return Fail(NtStatusError(status, "mkdir", rel));
    if (auto st = walk.Push(std::move(h), name, "mkdir", rel); !st) return st;
  }
  return {};
}

Result<WritableFile> RootedDir::CreateExclusive(std::string_view rel, unsigned mode) const {
  auto fd = openBeneath(rel, _O_WRONLY | _O_CREAT | _O_EXCL, mode, "open");
  if (!fd) return Fail(fd.error());
  return WritableFile(*fd, std::string(rel));
}

Status RootedDir::Rename(std::string_view from, std::string_view to) const {
  std::string both(from);
  both += ' ';
  both += to;
  auto from_parts = parseRel(from, "rename");
  if (!from_parts) return Fail(from_parts.error());
  auto to_parts = parseRel(to, "rename");
  if (!to_parts) return Fail(to_parts.error());
  for (const auto* parts : {&*from_parts, &*to_parts}) {
    if (parts->empty() || parts->back() == "..") {
      // A folder on the way, not a name in one: leading out or not, it
      // cannot be renamed here.
      Walk walk(handleOf(fd_.Get()));
      if (auto st = walk.Enter(*parts, parts->size(), "rename", both); !st) return st;
      return Fail(Error::FromErrno(EBUSY, "rename", both));
    }
  }
  // Both folders stay open (and in place) until the rename is done.
  Walk to_walk(handleOf(fd_.Get()));
  if (auto st = to_walk.Enter(*to_parts, to_parts->size() - 1, "rename", to); !st) return st;
  Walk from_walk(handleOf(fd_.Get()));
  Handle source;
  {
    std::vector<std::string> parts = *from_parts;
    if (auto st = from_walk.Enter(parts, parts.size() - 1, "rename", from); !st) return st;
    // The last element itself is renamed, a link as a link.
    const NTSTATUS status =
        openRelative(from_walk.Current(), Widen(parts.back()), DELETE | FILE_READ_ATTRIBUTES,
                     kShareAll, FILE_OPEN, 0, 0, source);
    if (!NT_SUCCESS(status)) return Fail(NtStatusError(status, "rename", both));
    if (auto named = from_walk.Named(source.Get(), Widen(parts.back()), "rename", from); !named) {
      return Fail(named.error());
    }
  }
  const std::wstring name = Widen(to_parts->back());
  std::vector<char> buf(sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = to_walk.Current();
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(source.Get(), &io, info,
                                               static_cast<ULONG>(buf.size()),
                                               FileRenameInformation);
  if (!NT_SUCCESS(status)) return Fail(NtStatusError(status, "rename", both));
  return {};
}

Status RootedDir::Remove(std::string_view rel) const {
  auto parts = parseRel(rel, "remove");
  if (!parts) return Fail(parts.error());
  Walk walk(handleOf(fd_.Get()));
  if (parts->empty() || parts->back() == "..") {
    if (auto st = walk.Enter(*parts, parts->size(), "remove", rel); !st) return st;
    return Fail(Error::FromErrno(EISDIR, "remove", rel));
  }
  if (auto st = walk.Enter(*parts, parts->size() - 1, "remove", rel); !st) return st;
  // The last element itself goes, a link as a link; a folder is not a file.
  Handle h;
  const NTSTATUS status = openRelative(walk.Current(), Widen(parts->back()), DELETE, kShareAll,
                                       FILE_OPEN, FILE_NON_DIRECTORY_FILE, 0, h);
  if (!NT_SUCCESS(status)) return Fail(NtStatusError(status, "remove", rel));
  if (auto named = walk.Named(h.Get(), Widen(parts->back()), "remove", rel); !named) {
    return Fail(named.error());
  }
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h.Get(), FileDispositionInfo, &info, sizeof info)) {
    return Fail(Win32Error(GetLastError(), "remove", rel));
  }
  return {};
}

Status RootedDir::Sync() const {
  // The root reopened for writing, which flushing a folder asks for; where
  // the file system cannot flush a folder there is nothing more to do.
  Handle h;
  const NTSTATUS status = openRelative(handleOf(fd_.Get()), L"", GENERIC_READ | GENERIC_WRITE,
                                       kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, 0, h);
  if (!NT_SUCCESS(status)) return Fail(NtStatusError(status, "open", path_));
  if (!FlushFileBuffers(h.Get())) {
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_INVALID_FUNCTION && err != ERROR_NOT_SUPPORTED &&
        err != ERROR_INVALID_HANDLE) {
      return Fail(Win32Error(err, "sync", path_));
    }
  }
  return {};
}

}  // namespace velmor::platform
