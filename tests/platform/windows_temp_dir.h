// Test helpers of the Windows file-system tests: a private folder under
// the system's temporary folder (with a Cyrillic name, so every call on the
// way goes through UTF-8 and back), and whole-file reads and writes that do
// not go through the code under test. testutil/temp_dir.h is POSIX-only.
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace velmor::testutil {

inline std::filesystem::path WinPath(const std::string& utf8) {
  return std::filesystem::path(platform::Widen(utf8));
}

class WinTempDir {
 public:
  WinTempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) std::abort();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring name = std::wstring(base, n) + L"velmor-тест-" +
                          std::to_wstring(GetCurrentProcessId()) + L"-" +
                          std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
      if (CreateDirectoryW(name.c_str(), nullptr)) {
        path_ = platform::Narrow(name);
        return;
      }
    }
    std::abort();
  }
  ~WinTempDir() {
    std::error_code ec;
    // Read-only files would stop the removal.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(WinPath(path_), ec)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(WinPath(path_), ec);
  }
  WinTempDir(const WinTempDir&) = delete;
  WinTempDir& operator=(const WinTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

inline std::string WinReadAll(const std::string& path) {
  std::ifstream in(WinPath(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WinWriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(WinPath(path), std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool WinExists(const std::string& path) {
  return GetFileAttributesW(platform::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Names in a folder (files and folders), sorted, in UTF-8.
inline std::vector<std::string> WinListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(WinPath(dir), ec)) {
    names.push_back(platform::Narrow(entry.path().filename().wstring()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A symbolic link at link leading to target, made the way a person without
// administrator rights can (developer mode); false when the system refuses.
// (Wine 8's CreateSymbolicLinkW reports success and makes nothing: the link
// counts as made only when the name then shows a reparse point.)
inline bool WinSymlink(const std::string& link, const std::string& target, bool folder) {
  const std::wstring wlink = platform::Widen(link);
  const std::wstring wtarget = platform::Widen(target);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags) &&
      !CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0)) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wlink.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A junction (mount point) at link leading to the folder target; false when
// the system refuses to make one.
inline bool WinJunction(const std::string& link, const std::string& target) {
  const std::wstring wlink = platform::Widen(link);
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(wlink.c_str());
    return false;
  }
  const std::wstring print = platform::Widen(target);
  const std::wstring substitute = L"\\??\\" + print;
  // REPARSE_DATA_BUFFER of a mount point: tag, length, reserved, then the
  // substitute and print names' offsets and lengths and both names.
  std::vector<WORD> words;
  auto push32 = [&](DWORD v) {
    words.push_back(static_cast<WORD>(v & 0xffff));
    words.push_back(static_cast<WORD>(v >> 16));
  };
  const WORD sub_bytes = static_cast<WORD>(substitute.size() * 2);
  const WORD print_bytes = static_cast<WORD>(print.size() * 2);
  const WORD data_length = static_cast<WORD>(8 + sub_bytes + 2 + print_bytes + 2);
  push32(IO_REPARSE_TAG_MOUNT_POINT);
  words.push_back(data_length);
  words.push_back(0);
  words.push_back(0);
  words.push_back(sub_bytes);
  words.push_back(static_cast<WORD>(sub_bytes + 2));
  words.push_back(print_bytes);
  for (wchar_t c : substitute) words.push_back(static_cast<WORD>(c));
  words.push_back(0);
  for (wchar_t c : print) words.push_back(static_cast<WORD>(c));
  words.push_back(0);
  DWORD returned = 0;
  const bool ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, words.data(),
                                  static_cast<DWORD>(words.size() * 2), nullptr, 0, &returned,
                                  nullptr) != 0;
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(wlink.c_str());
  return ok;
}

}  // namespace velmor::testutil

#endif
