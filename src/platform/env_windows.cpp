// Windows: the environment through the wide-character API, UTF-8 inside.
#include <windows.h>

#include <cstdlib>
#include <list>
#include <mutex>

#include "platform/env.h"

namespace velmor::platform {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::mutex g_own_mu;
// The names SetOwnVariable set, under g_own_mu.
std::vector<std::string>& ownNames() {
  static std::vector<std::string> names;
  return names;
}
// The UTF-8 copies ChildEnvironment handed out, under g_own_mu. A copy is
// kept for as long as the process runs, so the pointers given out stay
// valid; a new one is made only when the environment differs from the last.
std::list<std::vector<std::string>>& environmentCopies() {
  static std::list<std::vector<std::string>> copies;
  return copies;
}

// Names compare without regard to case on Windows.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CompareStringOrdinal(widen(a).c_str(), -1, widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

void SetOwnVariable(const char* name, const char* value, bool overwrite) {
  if (!overwrite && LookupEnv(name).has_value()) return;  // the person's value stays theirs
  // _wputenv_s sets both the C runtime's copy (getenv in the libraries) and
  // the process's (GetEnvironmentVariableW).
  if (_wputenv_s(widen(name).c_str(), widen(value).c_str()) != 0) return;
  std::lock_guard lk(g_own_mu);
  ownNames().emplace_back(name);
}

std::vector<char*> ChildEnvironment() {
  std::vector<std::string> entries;
  std::lock_guard lk(g_own_mu);
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::string entry = narrow(e);
      // Entries such as "=C:=C:\\dir" (the per-drive folders) start with '='.
      const size_t eq = entry.find('=', 1);
      bool own = false;
      if (eq != std::string::npos) {
        for (const std::string& name : ownNames()) {
          if (sameName(std::string_view(entry).substr(0, eq), name)) {
            own = true;
            break;
          }
        }
      }
      if (!own) entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  auto& copies = environmentCopies();
  if (copies.empty() || copies.back() != entries) copies.push_back(std::move(entries));
  std::vector<char*> out;
  for (std::string& entry : copies.back()) out.push_back(entry.data());
  out.push_back(nullptr);
  return out;
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const std::wstring wide = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer is short
  }
}

std::string Getenv(const std::string& name) {
  return LookupEnv(name).value_or(std::string());
}

bool SessionBusReachable() { return false; }

core::Result<std::string> UserHomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) return core::Fail("%userprofile% is not defined");
  return home;
}

std::string_view OSName() { return "windows"; }

long ProcessID() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace velmor::platform
