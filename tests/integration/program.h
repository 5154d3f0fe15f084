// Test helper: the velmor program started as a separate process, with
// its standard output and standard error captured together.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace velmor {

using namespace std::chrono_literals;

// A started velmor with its standard error captured.
class Program {
 public:
  // binary: the program file to start (a copy, for the update test).
  Program(std::vector<std::string> args, std::vector<std::string> env,
          std::string binary = VELMOR_BINARY) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The built-in update server is never asked from a test: updating is
    // off unless the test sets up its own.
    bool update_env = false;
    for (const auto& e : env) update_env = update_env || e.starts_with("VELMOR_UPDATE_");
    if (!update_env) env.push_back("VELMOR_UPDATE_DISABLED=1");
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.starts_with("VELMOR_") || entry.starts_with("DISPLAY=") ||
          entry.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err_fd_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads standard error until `pattern` matches it or the program's
  // standard error closes; returns what was read.
  std::string ReadUntil(const std::regex& pattern, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(err_, pattern) && std::chrono::steady_clock::now() < end) {
      pollfd p{err_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      err_.append(buf, static_cast<size_t>(n));
    }
    return err_;
  }

  // The exit status, or -1 for a signal or a program still running after
  // the limit.
  int Wait(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

 private:
  // Reads what is left of standard error after the exit.
  // A program it started may still hold the stream open, so this stops
  // once nothing has come for a moment.
  void drain() {
    char buf[4096];
    pollfd p{err_fd_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      err_.append(buf, static_cast<size_t>(n));
    }
  }

 public:
  const std::string& Err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  std::string err_;
};

inline const std::regex kListening(R"(velmor backend listening on http://127\.0\.0\.1:(\d+)/)");

inline int ListeningPort(const std::string& err) {
  std::smatch m;
  return std::regex_search(err, m, kListening) ? std::stoi(m[1]) : 0;
}

// The page's address as the headless program prints it; the group is the
// launch secret.
inline const std::regex kPageAddress(
    R"(Откройте Velmor в браузере: http://127\.0\.0\.1:\d+/\?token=([0-9a-f]{64})\n)");

// The launch secret of the first page address in the output; empty when
// there is none.
inline std::string PageSecret(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, kPageAddress) ? m[1].str() : std::string();
}

}  // namespace velmor
