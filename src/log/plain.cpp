/*
 * Writes the plain, timestamped line log: PlainLog builds each line in full, then writes and
 * flushes it under the writer's lock. PlainFatal adds an immediate exit, and the test seam swaps
 * the shared stream under the same lock.
 */
#include "log/plain.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/timefmt.h"

namespace velmor::log {
namespace {

struct PlainWriter {
  std::mutex mu;
  std::FILE* out = stderr;  // guarded by mu
};

PlainWriter& plainWriter() {
  static PlainWriter w;
  return w;
}

}  // namespace

void PlainLog(std::string_view text) {
  std::string line = core::PlainLogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  // An empty text still gives a line holding the stamp and a blank.
  if (text.empty() || text.back() != '\n') line += '\n';

  PlainWriter& w = plainWriter();
  std::lock_guard lock(w.mu);
  std::fwrite(line.data(), 1, line.size(), w.out);
  std::fflush(w.out);
}

void PlainFatal(std::string_view text) {
  PlainLog(text);
  // std::_Exit runs no atexit handlers or destructors, so every open stream is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetPlainOutputForTesting(std::FILE* out) {
  PlainWriter& w = plainWriter();
  std::lock_guard lock(w.mu);
  w.out = out == nullptr ? stderr : out;
}

}  // namespace velmor::log
