/*
 * Reads the process environment through getenv and records the names SetOwnVariable sets, so
 * ChildEnvironment can give started processes the environment without them. The recorded names and
 * the scan of environ both run under g_own_mu, and the pointers ChildEnvironment returns point
 * straight into environ. It also answers where the home folder is, whether a session bus can be
 * found, and which system and process this is.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/env.h"
#include "platform/process.h"

extern char** environ;

namespace velmor::platform {

namespace {

std::mutex g_own_mu;
// The names SetOwnVariable set, under g_own_mu.
std::vector<std::string>& ownNames() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void SetOwnVariable(const char* name, const char* value, bool overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return;  // the person's value stays theirs
  // The name is recorded only after setenv succeeds; overwrite 1 is passed because the check above
  // has already decided.
  if (::setenv(name, value, 1) != 0) return;
  std::lock_guard lk(g_own_mu);
  ownNames().emplace_back(name);
}

std::vector<char*> ChildEnvironment() {
  std::vector<char*> out;
  std::lock_guard lk(g_own_mu);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool own = false;
    for (const std::string& name : ownNames()) {
      // Only whole names match: with PATH recorded, "PATHEXT=..." is kept because the character
      // after "PATH" is 'E', not '='.
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        own = true;
        break;
      }
    }
    if (!own) out.push_back(*e);
  }
  // The trailing null lets the vector's data serve directly as an envp array.
  out.push_back(nullptr);
  return out;
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string Getenv(const std::string& name) {
  return LookupEnv(name).value_or(std::string());
}

bool SessionBusReachable() {
#ifdef _WIN32
  return false;
#else
  if (!Getenv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string runtime = Getenv("XDG_RUNTIME_DIR");
  if (runtime.empty()) runtime = Getenv("XDG_CACHE_HOME");
  // Only the first non-empty candidate folder is tried: with XDG_RUNTIME_DIR set,
  // $XDG_CACHE_HOME/bus is never looked at.
  if (runtime.empty() && !Getenv("HOME").empty()) runtime = Getenv("HOME") + "/.cache";
  struct stat st {};
  if (!runtime.empty() && ::stat((runtime + "/bus").c_str(), &st) == 0) return true;
  return LookPath("dbus-launch").has_value();
#endif
}

core::Result<std::string> UserHomeDir() {
#ifdef _WIN32
  std::string home = Getenv("USERPROFILE");
  if (home.empty()) return core::Fail("%userprofile% is not defined");
#else
  std::string home = Getenv("HOME");
  if (home.empty()) return core::Fail("$HOME is not defined");
#endif
  return home;
}

std::string_view OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

long ProcessID() { return static_cast<long>(::getpid()); }

}  // namespace velmor::platform
