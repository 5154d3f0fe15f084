// Command figures, side by side in one run:
//  - a synchronous exec of `true` through the tool against `sh -c true`
//    started and waited for directly (the tool's own cost per call);
//  - a background session whose command writes 100 MB against `cat` of the
//    same data into /dev/null through a pipe, with the program's peak
//    memory (the session keeps at most 1 MiB of unread output).
// Prints figures; never fails on them.
//
//   exec_bench [runs]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"
#include "tools/exec.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double SpawnShellTrue() {
  auto start = Clock::now();
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return MillisSince(start);
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  velmor::testutil::TempDir dir;
  const std::string ws = std::filesystem::canonical(dir.path()).string();
  velmor::tools::SessionManager sessions(std::chrono::hours(1));
  velmor::tools::ExecTool tool(ws, false, {}, sessions);
  const auto bg = velmor::core::Context::Background();

  std::vector<double> toolMs, directMs;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto r = tool.Execute(bg, {{"action", "run"}, {"command", "true"}});
    toolMs.push_back(MillisSince(start));
    if (!r || r->IsError) fmt::print("unexpected result: {}\n", r ? r->ForLLM : "none");
    directMs.push_back(SpawnShellTrue());
  }
  std::sort(toolMs.begin(), toolMs.end());
  std::sort(directMs.begin(), directMs.end());
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  fmt::print("exec `true` through the tool: median {:.3f} ms over {} runs\n", median(toolMs), runs);
  fmt::print("sh -c true directly:          median {:.3f} ms  (the tool adds {:.3f} ms)\n",
             median(directMs), median(toolMs) - median(directMs));

  // 100 MB of output.
  const std::string data = ws + "/data.bin";
  {
    std::string block(1 << 20, 'v');
    FILE* f = std::fopen(data.c_str(), "wb");
    for (int i = 0; i < 100; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  long rssBefore = PeakRssKiB();
  auto start = Clock::now();
  auto r = tool.Execute(bg, {{"action", "run"}, {"command", "cat '" + data + "'"},
                             {"background", true}});
  auto id = nlohmann::json::parse(r->ForLLM).value("sessionId", "");
  // Polled as the model would; the output is read once at the end (the
  // session keeps the first 1 MiB and drops the rest).
  for (;;) {
    auto poll = tool.Execute(bg, {{"action", "poll"}, {"sessionId", id}});
    if (nlohmann::json::parse(poll->ForLLM).value("status", "") == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double sessionMs = MillisSince(start);
  auto last = tool.Execute(bg, {{"action", "read"}, {"sessionId", id}});
  size_t readBytes = nlohmann::json::parse(last->ForLLM).value("output", "").size();
  long rssAfter = PeakRssKiB();

  auto pipeStart = Clock::now();
  std::string cmd = "cat '" + data + "' | cat > /dev/null";
  int rc = std::system(cmd.c_str());
  double pipeMs = MillisSince(pipeStart);
  fmt::print("background session, 100 MB of output: {:8.1f} ms ({:.0f} MB/s; {} bytes kept and read back)\n",
             sessionMs, 100.0 / (sessionMs / 1000), readBytes);
  fmt::print("cat into /dev/null through a pipe:    {:8.1f} ms ({:.0f} MB/s, exit {})  "
             "session/pipe throughput {:.2f}\n",
             pipeMs, 100.0 / (pipeMs / 1000), rc, pipeMs / sessionMs);
  fmt::print("peak memory of this process: {} KiB before, {} KiB after\n", rssBefore, rssAfter);
  return 0;
}
