// Test helpers of the Windows file-system tests: a private folder under
// the system's temporary folder (with a Cyrillic name, so every call on the
// way goes through UTF-8 and back), and whole-file reads and writes that do
// not go through the code under test. testutil/temp_dir.h is POSIX-only.
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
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

// Under Wine, the Unix path of a Windows one ("" elsewhere or when none).
inline std::string WineUnixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto to_unix = kernel == nullptr ? nullptr
                                   : reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
                                         GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (to_unix == nullptr) return "";
  char* unix_path = to_unix(platform::Widen(path).c_str());
  if (unix_path == nullptr) return "";
  std::string out = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

class WinTempDir {
 public:
  WinTempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0) std::abort();
    for (const wchar_t* prefix : {L"velmor-тест-", L"velmor-test-"}) {
      for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = std::wstring(base, n) + prefix +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
        if (CreateDirectoryW(name.c_str(), nullptr)) {
          path_ = platform::Narrow(name);
          return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
      }
      // Under Wine, a name outside ASCII needs the Unix locale LANG names
      // to exist (locale -a); the tests of such names then fail on their own.
      static bool told = false;
      if (!told) {
        std::fputs("WinTempDir: no folder with a Cyrillic name can be made here; "
                   "under Wine, is the locale in LANG installed?\n",
                   stderr);
        told = true;
      }
    }
    std::abort();
  }
  ~WinTempDir() {
    const std::wstring wide = platform::Widen(path_);
    RemoveTree(wide);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    // Under Wine, Unix links the tests made (WinSymlink) may be beyond the
    // Windows calls, those leading nowhere above all: /bin/rm takes the
    // rest (it follows no link).
    const std::string unix_path = WineUnixPath(path_);
    if (unix_path.empty()) return;
    std::wstring line = L"rm -rf \"" + platform::Widen(unix_path) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(L"Z:\\bin\\rm", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
    }
  }

  // Removes a folder and what it holds; links (reparse points) are removed
  // as links, never followed, and read-only files too.
  static void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        const bool folder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          if (!RemoveDirectoryW(path.c_str())) DeleteFileW(path.c_str());
        } else if (folder) {
          RemoveTree(path);
        } else {
          DeleteFileW(path.c_str());
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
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
// Wine 8's CreateSymbolicLinkW reports success and makes nothing; there the
// link is a Unix symbolic link made by /bin/ln (Wine runs Unix programs),
// which Wine shows to Windows programs as a reparse point, as it would any
// such link the program meets. A link made by CreateSymbolicLinkW counts
// as made only when the name then shows a reparse point.
inline bool WinSymlink(const std::string& link, const std::string& target, bool folder) {
  const std::wstring wlink = platform::Widen(link);
  const std::wstring wtarget = platform::Widen(target);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), flags)) {
    CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(), folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  }
  DWORD attributes = GetFileAttributesW(wlink.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const std::string unix_target = WineUnixPath(target);
    const size_t slash = link.find_last_of("\\/");
    const std::string unix_folder = WineUnixPath(link.substr(0, slash));
    if (unix_target.empty() || unix_folder.empty() || slash == std::string::npos) return false;
    std::wstring line = L"ln -s \"" + platform::Widen(unix_target) + L"\" \"" +
                        platform::Widen(unix_folder + "/" + link.substr(slash + 1)) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
      return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // A Unix process cannot be waited for from here: wait (bounded) for the
    // name to be listed in its folder. Wine shows a Unix link to a folder
    // as a reparse point, and one to a file as the file itself.
    for (int i = 0; i < 100; ++i) {
      WIN32_FIND_DATAW found{};
      HANDLE search = FindFirstFileW(wlink.c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return true;
      }
      Sleep(20);
    }
    return false;
  }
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
