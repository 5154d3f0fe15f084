// The command line: `-headless` and `-port`, read the way the usual flag
// parsers of this kind of tool do (single or double dash, `name=value`,
// booleans bare or with `=`; parsing stops at the first positional
// argument, which is ignored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::app {

struct Flags {
  bool headless = false;
  std::int64_t port = 0;
};

struct FlagsResult {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  // For kError: the parse error line; for kHelp and kError the caller prints
  // `message` (if any) and `usage` to standard error and exits 0 (help) or 2.
  std::string message;
  std::string usage;
};

// args[0] is the program name as invoked.
FlagsResult ParseFlags(const std::vector<std::string>& args);

}  // namespace velmor::app
