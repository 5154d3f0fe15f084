// Process environment and the user's folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::platform {

// The variable's value, or nullopt when it is not set.
std::optional<std::string> LookupEnv(const std::string& name);
// The variable's value, empty when it is not set.
std::string Getenv(const std::string& name);

// Sets a variable for this process's own libraries; with overwrite false a
// value already there is kept. Call before any other thread starts (setting
// the environment is not thread-safe). The processes started for the person
// (commands, the opener) do not see what is set here: see ChildEnvironment.
void SetOwnVariable(const char* name, const char* value, bool overwrite);

// The environment for a process started for the person: this process's,
// without the variables SetOwnVariable set. Null-terminated; the pointers
// stay valid while the environment is not changed.
std::vector<char*> ChildEnvironment();

// Whether a D-Bus session bus can be reached or started the way GLib and
// libdbus look for one: DBUS_SESSION_BUS_ADDRESS set (not empty), a "bus"
// socket in $XDG_RUNTIME_DIR (GLib's fallback without it: $XDG_CACHE_HOME,
// else ~/.cache), or dbus-launch on PATH to start one. Always false on
// Windows, which has no session bus.
bool SessionBusReachable();

// The current user's home folder: $HOME on Unix (%USERPROFILE% on Windows).
// Fails when the variable is unset or empty.
core::Result<std::string> UserHomeDir();

// The operating system and processor architecture of this build in the
// lower-case short forms ("linux", "windows"; "amd64", "arm64").
std::string_view OSName();
std::string_view ArchName();

// The process id.
long ProcessID();

}  // namespace velmor::platform
