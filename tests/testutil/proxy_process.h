// Real proxies for tests, started from Debian's packages (scripts/setup.sh
// installs them): tinyproxy (HTTP) and dante (SOCKS5), each listening on a
// free port of 127.0.0.1, stopped with their process group.
//
//   auto proxy = ProxyProcess::Tinyproxy(dir);
//   ASSERT_TRUE(proxy) << ...;
//   client options .proxy = proxy->URL("http");
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Passed unchanged to posix_spawnp in Start, so the proxy inherits the test's environment,
// including PATH.
extern char** environ;

namespace velmor::testutil {

// Built only through Tinyproxy or Dante, which call Start. A non-null result is a proxy already
// accepting connections on port_.
class ProxyProcess {
 public:
  // The negative pid signals the whole process group that Start created (group id equals the
  // child's pid), so any children the proxy forked are stopped too. waitpid then reaps the leader.
  // pid_ is 0 when the spawn failed or the child was already reaped.
  ~ProxyProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  uint16_t port() const { return port_; }
  std::string URL(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  // What the proxy wrote to its standard output and error.
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::unique_ptr<ProxyProcess> Tinyproxy(const std::string& dir) {
    uint16_t port = FreePort();
    std::string conf = dir + "/tinyproxy.conf";
    // The temporary stream is flushed and closed at the end of this statement, before Start spawns
    // the proxy that reads the file.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nLogLevel Error\n";
    return Start({"tinyproxy", "-d", "-c", conf}, port, dir + "/tinyproxy.log");
  }

  static std::unique_ptr<ProxyProcess> Dante(const std::string& dir) {
    uint16_t port = FreePort();
    std::string conf = dir + "/danted.conf";
    // user acts only as a flag: as root, both dante user settings are written as root, and
    // otherwise those lines are left out.
    std::string user = ::geteuid() == 0 ? "root" : "";
    std::ofstream out(conf);
    out << "logoutput: stderr\ninternal: 127.0.0.1 port = " << port
        << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n";
    if (!user.empty()) out << "user.privileged: root\nuser.unprivileged: root\n";
    out << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
        << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
    // Closing flushes the config before danted opens it.
    out.close();
    return Start({"danted", "-f", conf, "-N", "1"}, port, dir + "/danted.log");
  }

 private:
  ProxyProcess() = default;

  // Binding loopback port 0 lets the kernel choose a port, and getsockname reads it back. The
  // socket is closed before the proxy binds that number.
  static uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  // Readiness probe: true when a TCP connect to the loopback port succeeds. The connection is
  // closed at once.
  static bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // Starts argv in its own process group; null when it does not listen
  // within ten seconds.
  static std::unique_ptr<ProxyProcess> Start(std::vector<std::string> argv, uint16_t port,
                                             std::string log) {
    std::unique_ptr<ProxyProcess> p(new ProxyProcess());
    p->port_ = port;
    p->log_ = log;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on the log, truncated, with mode 0600. The dup2 after it points
    // stderr at the same file, so the open must come first.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child a new group leader, which the destructor's kill(-pid_) relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // On spawn failure pid_ is still 0, so destroying p signals nothing.
    if (rc != 0) return nullptr;
    p->pid_ = pid;
    // 200 rounds of 50 ms is about ten seconds. WNOHANG returns the pid only once the child has
    // exited; it is then already reaped, so pid_ is cleared to skip the kill.
    for (int i = 0; i < 200; ++i) {
      if (Accepts(port)) return p;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        p->pid_ = 0;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout p is destroyed with pid_ set, so its destructor stops and reaps the still-running
    // proxy.
    return nullptr;
  }

  pid_t pid_ = 0;
  uint16_t port_ = 0;
  std::string log_;
};

}  // namespace velmor::testutil
