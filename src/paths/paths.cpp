/*
 * Derives every data path from Home(), which reads VELMOR_HOME and the user's home folder again on
 * each call. EnsureDirs creates the folders with owner-only permissions.
 */
#include "paths/paths.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace velmor::paths {

std::string Home() {
  std::string home = platform::Getenv("VELMOR_HOME");
  if (!home.empty()) return home;
  auto user_home = platform::UserHomeDir();
  // A failed or empty home lookup falls back to a path relative to the working directory.
  if (!user_home || user_home->empty()) return ".velmor";
  return platform::JoinPath(*user_home, ".velmor");
}

std::string ConfigPath() { return platform::JoinPath(Home(), "config.json"); }
std::string SessionsDir() { return platform::JoinPath(Home(), "sessions"); }
std::string WorkspaceDir() { return platform::JoinPath(Home(), "workspace"); }
std::string MediaDir() { return platform::JoinPath(Home(), "media"); }

core::Status EnsureDirs() {
  // MediaDir is not created here.
  for (const std::string& dir : {Home(), SessionsDir(), WorkspaceDir()}) {
    if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  }
  return {};
}

}  // namespace velmor::paths
