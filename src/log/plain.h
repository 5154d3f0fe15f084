// The plain line log on standard error: start-up messages and fatal errors,
// apart from the structured logger. Each line reads
//
//   2006/01/02 15:04:05 velmor backend listening on http://127.0.0.1:4321/
//
// (local date and time, a blank, the text). Callers format the text first:
//   log::PlainLog(fmt::format("velmor backend listening on {}", address));
#pragma once

#include <cstdio>
#include <string_view>

namespace velmor::log {

// Writes the date and time, a blank and text, adding a line break when text
// does not already end with one. One write per line, under a lock.
void PlainLog(std::string_view text);

// PlainLog, then ends the process with exit status 1.
[[noreturn]] void PlainFatal(std::string_view text);

// Test seam: redirects the plain log to out (nullptr: standard error again).
void SetPlainOutputForTesting(std::FILE* out);

}  // namespace velmor::log
