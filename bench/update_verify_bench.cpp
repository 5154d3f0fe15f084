// Verifying a release file as the updater does (SHA-256 against the
// manifest's checksum, then the minisign signature with its trusted
// comment) against the command-line tools doing the same on the same file:
// `sha256sum` plus `minisign -V`. Both signature forms; the best of a few
// runs each. Prints figures; never fails on them.
//
//   update_verify_bench [megabytes=100] [runs=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testutil/temp_dir.h"
#include "updater/verify.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

template <class F>
double best(int runs, F&& f) {
  double b = 1e18;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    b = std::min(b, millisSince(start));
  }
  return b;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", cmd);
    std::exit(1);
  }
}

// The base64 line of a minisign public key file.
std::string publicKeyLine(const std::string& pub_file) {
  const std::string text = velmor::testutil::ReadAll(pub_file);
  const size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  velmor::testutil::TempDir dir;
  const std::string file = dir / "velmor";

  // Program-like bytes: not all the same, not compressible to nothing.
  std::string data(megabytes << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t j = 0; j < 8 && i + j < data.size(); ++j) data[i + j] = char(x >> (8 * j));
  }
  velmor::testutil::WriteAll(file, data);
  const std::string pub = dir / "release.pub";
  const std::string sec = dir / "release.key";
  run("minisign -G -f -W -p '" + pub + "' -s '" + sec + "' >/dev/null");
  const std::string checksum = hex(velmor::updater::SHA256(data));

  fmt::print("update_verify_bench: {} MiB file, best of {} runs\n", megabytes, runs);
  fmt::print("{:<32} {:>12} {:>12} {:>12}\n", "", "velmor ms", "tools ms", "velmor/tools");
  for (bool legacy : {false, true}) {
    const std::string sig_file = file + ".minisig";
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + sec + "' -m '" + file +
        "' -x '" + sig_file + "' -t 'velmor 9.9.9 linux/amd64' >/dev/null");
    const std::string sig = velmor::testutil::ReadAll(sig_file);
    double ours = best(runs, [&] {
      auto st = velmor::updater::verify(checksum, sig, data, publicKeyLine(pub), "9.9.9",
                                        "linux/amd64");
      if (!st) {
        fmt::print(stderr, "verify failed: {}\n", st.error().Message());
        std::exit(1);
      }
    });
    double sha_tool = best(runs, [&] { run("sha256sum '" + file + "' >/dev/null"); });
    double sig_tool = best(runs, [&] {
      run("minisign -V -q -p '" + pub + "' -m '" + file + "' -x '" + sig_file + "'");
    });
    const double tools = sha_tool + sig_tool;
    fmt::print("{:<32} {:>12.1f} {:>12.1f} {:>12.2f}\n",
               legacy ? "legacy \"Ed\" signature" : "prehashed \"ED\" signature", ours, tools,
               ours / tools);
    fmt::print("{:<32} {:>12} {:>12.1f}\n", "  of which sha256sum", "", sha_tool);
    fmt::print("{:<32} {:>12} {:>12.1f}\n", "  of which minisign -V", "", sig_tool);
  }
  // The two halves of ours apart, for the prehashed form.
  double ours_sha = best(runs, [&] { (void)velmor::updater::SHA256(data); });
  fmt::print("{:<32} {:>12.1f}\n", "velmor SHA-256 alone", ours_sha);
  return 0;
}
