// File tool figures, side by side with the standard programs in one run:
//  - read_file of a 20 MiB file through the workspace sandbox against
//    `cat` of the same file into a pipe;
//  - edit_file on a 2,000-line file with a change every 50 lines, diff
//    preview included, against `diff -u` of the same pair of files.
// Prints the best of several runs; never fails on the figures.
//
//   file_tools_bench [runs]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"
#include "tools/diff.h"
#include "tools/file_tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmor::tools::ToolResult;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a shell command, reading (and dropping) its output through a pipe.
double TimeCommand(const std::string& cmd) {
  auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  static char buf[1 << 16];
  while (std::fread(buf, 1, sizeof buf, p) > 0) {
  }
  ::pclose(p);
  return MillisSince(start);
}

template <typename F>
double Best(int runs, F f) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  velmor::testutil::TempDir dir;
  const std::string ws = std::filesystem::canonical(dir.path()).string();

  // 20 MiB of text lines.
  std::string big;
  big.reserve(20 << 20);
  for (int i = 0; big.size() < (20u << 20); ++i) {
    big += fmt::format("{:08d} the quick brown fox jumps over the lazy dog, строка\n", i);
  }
  big.resize(20u << 20);
  velmor::testutil::WriteAll(ws + "/big.txt", big);

  auto read = velmor::tools::NewReadFileTool(ws, true, velmor::tools::kDefaultReadFileMaxSize);
  size_t got = 0;
  double readMs = Best(runs, [&] {
    auto start = Clock::now();
    std::optional<ToolResult> r =
        read->Execute(velmor::core::Context::Background(), {{"path", "big.txt"}});
    got = r ? r->ContentForLLM().size() : 0;
    return MillisSince(start);
  });
  double catMs = Best(runs, [&] { return TimeCommand("cat '" + ws + "/big.txt'"); });
  fmt::print("read_file 20 MiB (sandbox): {:8.2f} ms  ({} bytes for the model)\n", readMs, got);
  fmt::print("cat 20 MiB into a pipe:     {:8.2f} ms  ratio {:.2f}x\n", catMs, readMs / catMs);

  // 2,000 lines, a change every 50 lines.
  std::string before;
  // Short lines keep the file under the preview's 64 KB, so the diff is made.
  for (int i = 0; i < 2000; ++i) before += fmt::format("line {} with words\n", i);
  std::string after;
  for (int i = 0; i < 2000; ++i) {
    after += i % 50 == 25 ? fmt::format("line {} CHANGED here\n", i)
                          : fmt::format("line {} with words\n", i);
  }
  velmor::testutil::WriteAll(ws + "/before.txt", before);
  velmor::testutil::WriteAll(ws + "/after.txt", after);

  // The edit itself: forty single-line changes from one old/new pair need
  // forty calls, so the tool's cost is measured on the whole change at
  // once (old_text = the whole file), which is the diff's worst case here.
  auto edit = velmor::tools::NewEditFileTool(ws, true);
  size_t diffBytes = 0;
  double editMs = Best(runs, [&] {
    velmor::testutil::WriteAll(ws + "/edit.txt", before);
    auto start = Clock::now();
    std::optional<ToolResult> r = edit->Execute(velmor::core::Context::Background(),
                                                {{"path", "edit.txt"}, {"old_text", before},
                                                 {"new_text", after}});
    double ms = MillisSince(start);
    diffBytes = r ? r->ForUser.size() : 0;
    return ms;
  });
  double diffOnlyMs = Best(runs, [&] {
    auto start = Clock::now();
    auto d = velmor::tools::buildUnifiedDiff("edit.txt", before, after);
    (void)d;
    return MillisSince(start);
  });
  double gnuMs = Best(runs, [&] {
    return TimeCommand("diff -u '" + ws + "/before.txt' '" + ws + "/after.txt'");
  });
  fmt::print("edit_file 2,000 lines, 40 changes (read, write, diff): {:7.2f} ms  ({} bytes shown)\n",
             editMs, diffBytes);
  fmt::print("  of which the unified diff alone:                      {:7.2f} ms\n", diffOnlyMs);
  fmt::print("diff -u on the same pair (process included):           {:7.2f} ms  ratio {:.2f}x\n",
             gnuMs, editMs / gnuMs);
  return 0;
}
