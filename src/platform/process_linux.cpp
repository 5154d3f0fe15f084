#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/process.h"

namespace velmor::platform {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
  Status open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
    r = fds[0];
    w = fds[1];
    return {};
  }
};

std::vector<char*> argvOf(const SpawnOptions& options) {
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The PATH look-up of execvp, done before forking so the child only
// calls async-signal-safe functions; a name that is not found is left for
// exec to fail on.
std::string findProgram(const std::string& name) { return LookPath(name).value_or(name); }

// The child's signal state: nothing blocked, every catchable signal at its
// default action (the program blocks SIGINT/SIGTERM in headless mode and
// ignores SIGPIPE; a command must not inherit either).
void defaultSignals(sigset_t& all) {
  sigemptyset(&all);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&all, sig);
  }
}

// posix_spawn with the standard streams on the pipes; the child's pid.
Result<long> spawnPipes(const SpawnOptions& options, const Pipe& in, const Pipe& out,
                        const Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (options.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in.r, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  posix_spawn_file_actions_adddup2(&actions, err.w, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  defaultSignals(all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv = argvOf(options);
  pid_t pid = 0;
  std::vector<char*> env = ChildEnvironment();
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec", options.argv[0]));
  return static_cast<long>(pid);
}

}  // namespace

std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return std::nullopt;
}

std::vector<std::string> ShellCommand(const std::string& command) {
  return {"/bin/sh", "-c", command};
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pty_(std::move(other.pty_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    pty_ = std::move(other.pty_);
  }
  return *this;
}

void ChildProcess::CloseStdin() { in_.Reset(); }

void ChildProcess::CloseOutputs() {
  out_.Reset();
  err_.Reset();
}

Result<ExitStatus> ChildProcess::Wait() {
  if (pid_ <= 0) return Fail(Error::FromErrno(ECHILD, "wait"));
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (got >= 0) break;
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
  }
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.code = -1;
    st.signal = WTERMSIG(status);
  }
  return st;
}

Result<ExitStatus> ChildProcess::WaitEndingGroup(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return Fail(Error::FromErrno(ECHILD, "wait"));
  // The exit, with the process left unreaped: its id, and so its group's,
  // stays taken while the rest of the group is signalled.
  siginfo_t info {};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
  }
  const auto group = static_cast<pid_t>(-pid_);
  const bool others = ::kill(group, SIGTERM) == 0;
  if (others) (void)::kill(group, SIGCONT);
  auto status = Wait();
  // With the leader reaped, the group exists only while members remain
  // (and they keep its id taken).
  if (others) KillProcessGroup(pid_, grace);
  return status;
}

Result<ChildProcess> Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Fail("spawn: no program given");
  ChildProcess child;
  if (!options.pty) {
    Pipe in, out, err;
    if (options.stdin_pipe) {
      if (auto st = in.open(); !st) return Fail(st.error());
    }
    if (auto st = out.open(); !st) return Fail(st.error());
    if (auto st = err.open(); !st) return Fail(st.error());
    auto started = spawnPipes(options, in, out, err);
    if (!started) return Fail(started.error());
    child.pid_ = *started;
    child.in_.Reset(std::exchange(in.w, -1));
    child.out_.Reset(std::exchange(out.r, -1));
    child.err_.Reset(std::exchange(err.r, -1));
    return child;
  }

  // A pseudo-terminal: the child gets a new session with the terminal as
  // its controlling terminal, which posix_spawn cannot give, so fork.
  const std::string program = findProgram(options.argv[0]);
  std::vector<char*> argv = argvOf(options);
  sigset_t all;
  defaultSignals(all);
  Pipe report;  // the child writes its errno here when exec fails
  if (auto st = report.open(); !st) return Fail(st.error());
  std::vector<char*> env = ChildEnvironment();
  int master = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    return Fail(Error::Wrap("failed to create PTY: " + Error::FromErrno(errno, "forkpty").Message(),
                            ErrCreatePTY));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report.r);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) e = errno;
    if (e == 0) {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(program.c_str(), argv.data(), env.data());
      e = errno;
    }
    ssize_t ignored = ::write(report.w, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  closeFd(report.w);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report.r, &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  child.pid_ = pid;
  child.pty_.Reset(master);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    (void)child.Wait();
    child.pid_ = -1;
    return Fail(Error::FromErrno(child_err, "fork/exec", options.argv[0]));
  }
  return child;
}

void KillProcessGroup(long pgid, std::chrono::milliseconds grace) {
  KillProcessGroups({pgid}, grace);
}

void KillProcessGroups(const std::vector<long>& pgids, std::chrono::milliseconds grace) {
  std::vector<pid_t> groups;
  for (long pgid : pgids) {
    if (pgid <= 1) continue;
    const auto group = static_cast<pid_t>(-pgid);
    if (::kill(group, SIGTERM) != 0) continue;  // nobody left
    (void)::kill(group, SIGCONT);               // a stopped member must see the TERM
    groups.push_back(group);
  }
  const auto end = std::chrono::steady_clock::now() + grace;
  // Members that obeyed are gone (the leader may stay as a zombie until it
  // is reaped, which keeps the group alive, so this only shortens the wait
  // when the whole group, leader included, was already reaped).
  while (!groups.empty() && std::chrono::steady_clock::now() < end) {
    std::erase_if(groups, [](pid_t group) { return ::kill(group, 0) != 0; });
    if (groups.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (pid_t group : groups) (void)::kill(group, SIGKILL);
}

Result<size_t> ReadFd(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EIO) return size_t{0};
    return Fail(Error::FromErrno(errno, "read"));
  }
}

Status WriteFd(int fd, std::string_view data) {
  if (fd < 0) return Fail(Error::FromErrno(EBADF, "write"));
  // A reader that is gone must give EPIPE, not a SIGPIPE that ends the
  // program: the signal is blocked for this thread while writing and a
  // pending one is taken back before unblocking.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  Status result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
        timespec zero{};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
      }
      result = Fail(Error::FromErrno(err, "write"));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

Waker::Waker() { fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Notify() {
  std::uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

bool PtyAvailable() { return true; }

void ReadStreams(int fd_a, int fd_b, size_t chunk,
                 const std::function<void(int, std::string_view)>& on_chunk,
                 const std::function<void(int)>& on_end) {
  pollfd fds[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
  int open = 0;
  for (auto& p : fds) {
    if (p.fd < 0) continue;
    ++open;
    // Non-blocking, so each wake-up takes everything there is.
    ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
  }
  std::vector<char> buf(chunk);
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      for (;;) {
        ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n > 0) {
          on_chunk(i, std::string_view(buf.data(), static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fds[i].fd = -1;  // the end, or an error that ends it
        --open;
        on_end(i);
        break;
      }
    }
  }
}

std::string ExitText(const ExitStatus& st) {
  if (st.signal != 0) {
    switch (st.signal) {
      case SIGKILL: return "signal: killed";
      case SIGTERM: return "signal: terminated";
      case SIGINT: return "signal: interrupt";
      case SIGHUP: return "signal: hangup";
      case SIGPIPE: return "signal: broken pipe";
      default: {
        std::string name = ::strsignal(st.signal);
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
        return "signal: " + name;
      }
    }
  }
  return "exit status " + std::to_string(st.code);
}

std::pair<std::string, std::string> DrainBoth(int fd_a, int fd_b, const Waker* stop) {
  std::string a, b;
  pollfd fds[3] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
  char buf[65536];
  int open = (fd_a >= 0) + (fd_b >= 0);
  while (open > 0) {
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = ReadFd(fds[i].fd, buf, sizeof buf);
      if (!n || *n == 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? a : b).append(buf, *n);
    }
  }
  return {std::move(a), std::move(b)};
}

}  // namespace velmor::platform
