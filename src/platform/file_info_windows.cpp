// Windows: status queries through the wide-character API. A link is
// followed by opening what it leads to; NameExists looks at the name alone.
#include "platform/file_info.h"

#include <windows.h>

#include "platform/wide.h"

namespace velmor::platform {

core::Result<FileInfo> StatFile(const std::string& path) {
  const std::wstring wide = Widen(path);
  // No access asked for: the handle only reads the attributes, and the
  // sharing mode lets others go on writing, renaming and deleting.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(Win32Error(GetLastError(), "stat", path));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return core::Fail(Win32Error(err, "stat", path));
  FileInfo out;
  out.is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.size = out.is_dir ? 0
                        : static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh)
                                                     << 32) |
                                                    info.nFileSizeLow);
  return out;
}

bool NameExists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

}  // namespace velmor::platform
