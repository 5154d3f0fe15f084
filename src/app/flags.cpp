/*
 * Reads the command line into Flags: ParseFlags walks the arguments from args[1], matches each
 * option by name and passes values to parseBool or parseInt. It stops at the first positional
 * argument or "--". Help and errors return at once with the outcome set, and the usage text is
 * filled in before the walk so both carry it.
 */
#include "app/flags.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace velmor::app {

namespace {

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -headless\n"
         "    \trun only the local HTTP server (for development/CI)\n"
         "  -port int\n"
         "    \tlisten port on 127.0.0.1 (0 = random)\n";
}

// Integer text as integer literals are written: an optional sign, an
// optional base prefix (0x, 0o, 0b, or a leading 0 for octal) and digits,
// with single underscores allowed between digits and after a prefix.
bool parseInt(std::string_view s, std::int64_t* out, bool* out_of_range) {
  *out_of_range = false;
  // The sign is taken off before the prefix, so "-0x10" reads as -16.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  char saw = '^';  // '^' start, '0' a digit or prefix, '_' an underscore
  // A leading "0" followed by anything but x, o or b still means octal and drops only the "0":
  // "017" is 15 and "08" fails. A lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    saw = '0';
  }
  unsigned __int128 value = 0;
  bool any_digit = false;
  // 2^63, the magnitude of the smallest int64. Only a negative number may reach it, so
  // "-9223372036854775808" parses, while the same digits without the sign are out of range.
  constexpr auto kLimit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (char c : s) {
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    const char lower = static_cast<char>(c | 0x20);
    // Letters map to 10..35 and anything else to 99, so the base check below rejects both stray
    // characters and digits too large for the base, such as 'g' in hex or '2' in binary.
    unsigned d = c >= '0' && c <= '9'       ? static_cast<unsigned>(c - '0')
                 : lower >= 'a' && lower <= 'z' ? static_cast<unsigned>(lower - 'a' + 10)
                                                : 99;
    if (d >= base) return false;
    saw = '0';
    any_digit = true;
    // Accumulation stops once past the limit, so a very long input cannot overflow the 128-bit
    // value; it stays above the limit and is reported as out of range.
    if (value <= kLimit) value = value * base + d;
  }
  // A trailing underscore, or a prefix with no digits such as "0x", is a parse error.
  if (saw == '_' || !any_digit) return false;
  if (value > kLimit || (!negative && value == kLimit)) {
    *out_of_range = true;
    return false;
  }
  *out = negative ? static_cast<std::int64_t>(-static_cast<__int128>(value))
                  : static_cast<std::int64_t>(value);
  return true;
}

bool parseBool(std::string_view s, bool* out) {
  // Exactly six spellings are accepted each way; anything else, such as "yes", fails.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

FlagsResult ParseFlags(const std::vector<std::string>& args) {
  FlagsResult result;
  result.usage = usageText(args.empty() ? std::string("velmor") : args[0]);
  auto fail = [&](std::string message) {
    result.outcome = FlagsResult::Outcome::kError;
    result.message = std::move(message);
    return result;
  };

  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument without a leading dash ends the options, and everything from it
    // on is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    // Three or more dashes, or "-=x", is a syntax error rather than an unknown flag.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help returns as soon as it is seen, even when later arguments would fail.
    if (name == "h" || name == "help") {
      result.outcome = FlagsResult::Outcome::kHelp;
      return result;
    }
    if (name == "headless") {
      bool b = true;
      // A bare -headless sets true without consuming the next argument; only the "=value" form
      // takes a value.
      if (has_value && !parseBool(value, &b)) {
        return fail("invalid boolean value \"" + std::string(value) +
                    "\" for -headless: parse error");
      }
      result.flags.headless = b;
      continue;
    }
    if (name == "port") {
      if (!has_value) {
        // Without "=", -port takes the following argument as its value, whatever it looks like.
        if (i + 1 >= args.size()) return fail("flag needs an argument: -port");
        value = args[++i];
      }
      bool out_of_range = false;
      std::int64_t port = 0;
      if (!parseInt(value, &port, &out_of_range)) {
        return fail("invalid value \"" + std::string(value) + "\" for flag -port: " +
                    (out_of_range ? "value out of range" : "parse error"));
      }
      result.flags.port = port;
      continue;
    }
    return fail("flag provided but not defined: -" + std::string(name));
  }
  return result;
}

}  // namespace velmor::app
