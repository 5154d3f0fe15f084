/*
 * Starts the system's default handler for an address or a local path and returns without waiting.
 * On Windows the widened address goes to ShellExecuteW with the "open" verb. Elsewhere xdg-open is
 * spawned through PATH with the address as its only argument, in a new session with an empty
 * signal mask and its standard streams on /dev/null, and a detached thread reaps it.
 */
#include "platform/opener.h"

#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/wide.h"

namespace velmor::platform {

core::Status OpenURL(const std::string& address) {
  std::wstring target = Widen(address);
  HINSTANCE rc = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW reports through its return value, where 32 or less is an error code; the failure
  // text carries no system message.
  if (reinterpret_cast<INT_PTR>(rc) <= 32) {
    return core::Fail("open " + address + ": ShellExecute failed");
  }
  return {};
}

}  // namespace velmor::platform

#else

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/env.h"

namespace velmor::platform {

core::Status OpenURL(const std::string& address) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return core::Fail(core::Error::FromErrno(rc, "exec", "xdg-open"));
  }
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    // actions is already initialized at this point and must be freed.
    posix_spawn_file_actions_destroy(&actions);
    return core::Fail(core::Error::FromErrno(rc, "exec", "xdg-open"));
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own session: a signal to our process group does not reach it. And
  // no blocked signals inherited from a headless run that waits for them.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  std::string arg = address;
  // posix_spawnp wants non-const char*, so the strings are local copies that outlive the call.
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  std::vector<char*> env = ChildEnvironment();
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(core::Error::FromErrno(rc, "exec", program));

  // xdg-open hands the address over and exits; reap it so no zombie stays.
  std::thread([pid] {
    int status = 0;
    // Only EINTR restarts the wait; the child's exit or any other error ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace velmor::platform

#endif

namespace velmor::platform {

core::Status OpenPath(const std::string& path) {
  // A leading '-' would be read by xdg-open as an option. Empty and dash-led paths are the only
  // ones refused here.
  if (path.empty() || path.front() == '-') return core::Fail("open " + path + ": not an absolute path");
  return OpenURL(path);
}

}  // namespace velmor::platform
