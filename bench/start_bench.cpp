// Start-up figures of the program, side by side in one run:
//   - headless, empty data folder: from launch to the first 200 on /health;
//     the same program's -h; a C program that does nothing (the floor);
//   - the headless program's resident memory once idle: after its update
//     check (against a manifest on loopback that offers nothing newer, so
//     the check loads the outgoing client as a real one does) and with the
//     updater off, as the Debian package has it;
//   - headless with 1,000 conversations of 50 messages: launch to the first
//     200 on /health;
//   - with Xvfb installed, the window: launch to the web view's first
//     request to the backend, and the proportional set size of the program
//     and its WebKit processes once the page has settled.
// Prints the median and the best of several runs; never fails on them.
//
//   start_bench [runs] [window]    (window: only the window's figures, over
//                                   all the runs instead of half of them)
//
// VELMOR_BENCH_PROGRAM=<path> measures that build of the program instead of
// this build's, e.g. an older one side by side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/net_fake_server.h"
#include "session/session_manager.h"
#include "testutil/virtual_display.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  std::string text(const char* unit) const {
    if (values.empty()) return "n/a";
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return fmt::format("median {:8.1f} {}   best {:8.1f} {}", v[v.size() / 2], unit, v.front(),
                       unit);
  }
};

// Where the programs started here look for updates: set by main to a
// loopback manifest, so nothing leaves the machine.
std::string g_manifest;

// The current environment without the program's own settings and the
// display, plus the update manifest and extra.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("VELMOR_") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env.push_back(entry);
  }
  if (!g_manifest.empty()) env.push_back("VELMOR_UPDATE_MANIFEST=" + g_manifest);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t Spawn(const std::string& path, std::vector<std::string> args,
            std::vector<std::string> env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One GET /health; true for a 200.
// The whole answer to a GET of path ("" when the program does not answer).
std::string Get(int port, std::string_view path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      ssize_t n = 0;
      while (poll(&p, 1, 5000) > 0 && (n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
    }
  }
  close(fd);
  return answer;
}

bool HealthOK(int port) { return Get(port, "/health").starts_with("HTTP/1.1 200"); }

// Waits (up to 30 s) until the program's update check has ended.
void WaitForUpdateCheck(int port) {
  for (int i = 0; i < 3000; ++i) {
    if (Get(port, "/api/update").find("\"checking\":false") != std::string::npos) return;
    std::this_thread::sleep_for(10ms);
  }
  fmt::print("(the update check did not end)\n");
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Launch to exit, in milliseconds.
double TimeToExit(const std::string& path, std::vector<std::string> args,
                  const std::vector<std::string>& env) {
  const auto start = Clock::now();
  pid_t pid = Spawn(path, std::move(args), env);
  if (pid < 0) return -1;
  waitpid(pid, nullptr, 0);
  return MillisSince(start);
}

// Launch to the first 200 on /health; the program is left running.
std::optional<double> TimeToHealth(const std::string& program, const std::string& home,
                                   int port, pid_t& pid,
                                   std::vector<std::string> extra = {}) {
  const auto start = Clock::now();
  extra.push_back("VELMOR_HOME=" + home);
  pid = Spawn(program, {"-headless", "-port", std::to_string(port)}, Environment(extra));
  if (pid < 0) return std::nullopt;
  while (MillisSince(start) < 30000) {
    if (HealthOK(port)) return MillisSince(start);
    if (waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

// A field of /proc/<pid>/status or smaps_rollup, in KiB (-1 if absent).
long ProcKiB(pid_t pid, const char* file, const char* field) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// pid and every process below it.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  return tree;
}

std::string ProcessName(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Loopback connections whose far end is port: the web view's requests.
int ConnectionsTo(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  const std::string want = fmt::format(":{:04X}", port);
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    if (remote.ends_with(want)) ++count;
  }
  return count;
}

void WriteConversations(const std::string& dir, int conversations, int messages) {
  std::filesystem::create_directories(dir);
  const auto created = std::chrono::system_clock::now();
  for (int c = 0; c < conversations; ++c) {
    velmor::session::Session s;
    s.Key = fmt::format("u:user{}@mail.ru:conv-{}", c % 7, c);
    s.Created = created;
    s.Updated = created;
    for (int m = 0; m < messages; ++m) {
      velmor::message::Message msg;
      msg.Role = m % 2 == 0 ? "user" : "assistant";
      msg.Content = fmt::format("Сообщение {} — текст about files and commands, ", m);
      while (msg.Content.size() < 300) msg.Content += "текст about files and commands, ";
      msg.CreatedAt = created + std::chrono::milliseconds(m);
      s.Messages.push_back(std::move(msg));
    }
    std::ofstream(dir + "/" + velmor::session::sanitizeFilename(s.Key) + ".json")
        << velmor::session::EncodeSession(s);
  }
}

// Headless start-up and memory against -h and the empty program.
void HeadlessFigures(const std::string& program, const std::string& empty,
                     const std::string& work, int runs) {
  const std::vector<std::string> plain = Environment({"VELMOR_HOME=" + work + "/h"});
  Figures nothing, help, headless, loaded;
  long rss = -1, pss = -1;
  for (int i = 0; i < runs; ++i) {
    nothing.add(TimeToExit(empty, {}, plain));
    help.add(TimeToExit(program, {"-h"}, plain));
    const std::string home = fmt::format("{}/empty-{}", work, i);
    pid_t pid = -1;
    const int port = FreePort();
    if (auto ms = TimeToHealth(program, home, port, pid)) headless.add(*ms);
    if (i == 0 && pid > 0) {
      WaitForUpdateCheck(port);
      std::this_thread::sleep_for(1500ms);
      rss = ProcKiB(pid, "status", "VmRSS");
      pss = ProcKiB(pid, "smaps_rollup", "Pss");
    }
    if (pid > 0) Stop(pid);
    std::filesystem::remove_all(home);
  }
  fmt::print("{:<46} {}\n", "empty C program, launch to exit", nothing.text("ms"));
  fmt::print("{:<46} {}\n", "velmor -h, launch to exit", help.text("ms"));
  fmt::print("{:<46} {}\n", "velmor -headless, launch to first 200 /health", headless.text("ms"));
  fmt::print("{:<46} RSS {} KiB, PSS {} KiB\n", "velmor -headless, idle, update checked", rss,
             pss);
  {
    const std::string home = work + "/no-updates";
    pid_t pid = -1;
    if (TimeToHealth(program, home, FreePort(), pid, {"VELMOR_UPDATE_DISABLED=1"}) && pid > 0) {
      std::this_thread::sleep_for(1500ms);
      fmt::print("{:<46} RSS {} KiB, PSS {} KiB\n", "velmor -headless, idle, updater off",
                 ProcKiB(pid, "status", "VmRSS"), ProcKiB(pid, "smaps_rollup", "Pss"));
    }
    if (pid > 0) Stop(pid);
    std::filesystem::remove_all(home);
  }

  const std::string full = work + "/full";
  WriteConversations(full + "/sessions", 1000, 50);
  for (int i = 0; i < runs; ++i) {
    pid_t pid = -1;
    if (auto ms = TimeToHealth(program, full, FreePort(), pid)) loaded.add(*ms);
    if (pid > 0) Stop(pid);
  }
  fmt::print("{:<46} {}\n", "1,000 conversations x 50, launch to first 200", loaded.text("ms"));
}

// The window under Xvfb: launch to the web view's first request, and the
// PSS of the program and its WebKit processes once the page has settled.
void WindowFigures(const std::string& program, const std::string& work, int runs) {
  velmor::testutil::VirtualDisplay display;  // empty name when Xvfb is missing
  if (display.Name().empty()) {
    fmt::print("window: Xvfb not found, skipped\n");
    return;
  }
  Figures firstRequest;
  std::vector<long> totals;
  std::string detail;
  for (int i = 0; i < runs; ++i) {
    const int port = FreePort();
    const std::string home = fmt::format("{}/window-{}", work, i);
    const auto start = Clock::now();
    pid_t pid = Spawn(program, {"-port", std::to_string(port)},
                      Environment({"VELMOR_HOME=" + home, "DISPLAY=" + display.Name()}));
    bool seen = false;
    while (pid > 0 && MillisSince(start) < 60000) {
      if (ConnectionsTo(port) > 0) {
        seen = true;
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (seen) {
      firstRequest.add(MillisSince(start));
      // The interface loads and asks for the sign-in state; then it rests.
      std::this_thread::sleep_for(4s);
      long total = 0;
      detail.clear();
      for (pid_t p : ProcessTree(pid)) {
        const long kib = ProcKiB(p, "smaps_rollup", "Pss");
        if (kib <= 0) continue;
        total += kib;
        detail += fmt::format(" {} {:.0f}", ProcessName(p), kib / 1024.0);
      }
      totals.push_back(total);
    }
    if (pid > 0) Stop(pid);
    std::filesystem::remove_all(home);
  }
  fmt::print("{:<46} {}\n", "window, launch to the web view's first request",
             firstRequest.text("ms"));
  if (!totals.empty()) {
    std::sort(totals.begin(), totals.end());
    fmt::print("{:<46} median {:.0f} MB (last run:{} MB)\n",
               "window, PSS of the program and WebKit", totals[totals.size() / 2] / 1024.0,
               detail);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const bool windowOnly = argc > 2 && std::string_view(argv[2]) == "window";
  const char* other = std::getenv("VELMOR_BENCH_PROGRAM");
  const std::string program = other != nullptr && *other != '\0' ? other : VELMOR_BINARY;
  const std::string work =
      (std::filesystem::temp_directory_path() / fmt::format("velmor-start-{}", getpid())).string();
  std::filesystem::create_directories(work);
  velmor::testfakes::NetFakeServer manifest(
      [](const velmor::testfakes::NetFakeRequest&, velmor::testfakes::NetFakeConn& conn) {
        conn.Respond(200, {{"Content-Type", "application/json"}},
                     R"({"version":"0.0.1","notes":"","artifacts":{}})");
      });
  g_manifest = manifest.URL("/update.json");

  fmt::print("start_bench: {} runs each; {} cores; {}\n", runs,
             std::thread::hardware_concurrency(), program);
  if (!windowOnly) HeadlessFigures(program, EMPTY_PROGRAM, work, runs);
  WindowFigures(program, work, windowOnly ? runs : std::max(1, runs / 2));

  std::filesystem::remove_all(work);
  return 0;
}
