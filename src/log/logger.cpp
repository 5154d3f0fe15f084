#include "log/logger.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "core/timefmt.h"
#include "core/strings.h"
#include "platform/terminal.h"

namespace velmor::log {
namespace {

// ---- Process-wide writer state ---------------------------------------------

struct Writer {
  std::mutex mu;
  std::FILE* out = stdout;  // guarded by mu
  std::optional<bool> forced_color;  // guarded by mu
  // Read while formatting, outside the lock; only the test seams change it.
  std::atomic<bool> color{false};

  Writer() { color.store(platform::IsTerminal(stdout)); }

  void RecomputeColorLocked() {
    color.store(forced_color.value_or(platform::IsTerminal(out)));
  }
};

Writer& writer() {
  static Writer w;
  return w;
}

constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

[[noreturn]] void ExitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    case Level::kFatal: return "FTL";
  }
  return "???";
}

// ---- Quoted texts and their layout -------------------------------------------

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character of a quoted literal's body: a plain byte, a UTF-8
// sequence or an escape. Appends it to out and consumes it from s. False on
// a syntax error (an unescaped quote, an unknown or short escape).
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  const char c = s[0];
  if (c == quote) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    const core::DecodedRune d = core::DecodeRune(s);
    core::AppendRune(out, d.rune);
    s.remove_prefix(d.size);
    return true;
  }
  if (c != '\\') {
    out += c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() < 2) return false;
  const char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < digits) return false;
      char32_t v = 0;
      for (size_t i = 0; i < digits; ++i) {
        const int h = HexValue(s[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<char32_t>(h);
      }
      s.remove_prefix(digits);
      if (e == 'x') {
        out += static_cast<char>(v);  // a single byte, possibly not UTF-8
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      core::AppendRune(out, v);
      return true;
    }
    default:
      if (e >= '0' && e <= '7') {
        if (s.size() < 2) return false;
        unsigned v = static_cast<unsigned>(e - '0');
        for (size_t i = 0; i < 2; ++i) {
          if (s[i] < '0' || s[i] > '7') return false;
          v = (v << 3) | static_cast<unsigned>(s[i] - '0');
        }
        if (v > 255) return false;
        s.remove_prefix(2);
        out += static_cast<char>(v);
        return true;
      }
      return false;
  }
}

// The content of a quoted literal, or nullopt when s is not one: double
// quotes with the escapes Quote writes (\a \b \f \n \r \t \v \\ \" \xhh
// \uhhhh \Uhhhhhhhh) and octal \ooo, no raw newline (`"a\tb"` gives a, a
// tab and b); back quotes with no escapes, carriage returns dropped; single
// quotes around exactly one character.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  const char quote = s.front();
  if (quote != s.back()) return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);

  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      if (c != '\r') out += c;  // raw literals drop carriage returns
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  if (body.find('\n') != std::string_view::npos) return std::nullopt;

  if (body.find('\\') == std::string_view::npos &&
      body.find(quote) == std::string_view::npos) {
    if (quote == '"' && core::IsValidUTF8(body)) return std::string(body);
    if (quote == '\'' && !body.empty()) {
      const core::DecodedRune d = core::DecodeRune(body);
      if (d.size == body.size() && !(d.rune == core::kRuneError && d.size == 1)) {
        return std::string(body);
      }
    }
  }

  std::string out;
  while (!body.empty()) {
    if (!UnquoteChar(body, quote, out)) return std::nullopt;
    if (quote == '\'') break;  // exactly one character
  }
  if (!body.empty()) return std::nullopt;
  if (quote == '\'' && out.empty()) return std::nullopt;
  return out;
}

// Whether the console writer carries a text in quoted form: any control
// byte, byte outside printable ASCII, blank, backslash or double quote.
bool NeedsTransportQuote(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

// The layout rule for a text that is already unquoted.
std::string LayoutText(std::string_view s) {
  if (s.find('\n') != std::string_view::npos) {
    std::string out = "\n";
    out += s;
    return out;
  }
  if (s.find(' ') != std::string_view::npos) {
    const bool braces = s.size() >= 2 && s.front() == '{' && s.back() == '}';
    const bool brackets = s.size() >= 2 && s.front() == '[' && s.back() == ']';
    if (!braces && !brackets) return core::Quote(s);
  }
  return std::string(s);
}

std::string FormatText(std::string_view s) {
  // A text the writer carries quoted reaches formatFieldValue as Quote(s),
  // whose unquoting gives s back: such a text is laid out as it is.
  if (NeedsTransportQuote(s)) return LayoutText(s);
  return formatFieldValue(s);
}

// ---- Call site ---------------------------------------------------------------

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string CallSite(const std::string& package, const std::source_location& loc) {
  const std::string_view base = BaseName(loc.file_name());
  if (!package.empty() && package.front() == '<') {
    return fmt::format("{}:{}", base, loc.line());
  }
  return fmt::format("{}/{}:{}", package, base, loc.line());
}

}  // namespace

std::string formatFieldValue(std::string_view value) {
  if (auto unquoted = Unquote(value)) return LayoutText(*unquoted);
  return LayoutText(value);
}

std::string formatFieldValue(const Field& field) {
  struct Visitor {
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return core::FormatFloat(v); }
    std::string operator()(const std::string& v) const { return FormatText(v); }
    std::string operator()(const core::Error& v) const {
      return FormatText(v.Message());
    }
    std::string operator()(const Field::JsonText& v) const {
      return formatFieldValue(std::string_view(v.text));
    }
  };
  return std::visit(Visitor{}, field.value());
}

std::string PackageOf(std::string_view file_name) {
  if (file_name.empty()) return "<unknown>";
  std::string path(file_name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "<main>";

  // The folder part, cleaned the way a path library would: empty and "."
  // segments dropped, ".." taking back the previous segment.
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> segments;
  std::string_view dir(path.data(), slash);
  while (!dir.empty()) {
    const size_t next = dir.find('/');
    std::string_view seg = dir.substr(0, next);
    dir = next == std::string_view::npos ? std::string_view() : dir.substr(next + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
      continue;
    }
    if (seg == ".." && absolute) continue;
    segments.push_back(seg);
  }
  if (segments.empty()) return absolute ? "<unknown>" : "<main>";
  return std::string(segments.back());
}

void logMessage(Level level, std::string_view component,
                std::string_view message, const Fields& fields,
                std::source_location loc) {
  if (static_cast<int>(level) < static_cast<int>(kMinLevel)) return;
  const auto now = std::chrono::system_clock::now();
  Writer& w = writer();

  const std::string package = PackageOf(loc.file_name());
  const std::string_view shown = component.empty() ? std::string_view(package) : component;

  std::string line = core::LocalClock(now);
  line += ' ';
  line += LevelName(level);
  line += ' ';
  if (w.color.load(std::memory_order_relaxed)) {
    line += kYellow;
    line += shown;
    line += kReset;
  } else {
    line += shown;
  }
  line += ' ';
  line += CallSite(package, loc);
  line += " >";
  if (!message.empty()) {
    line += ' ';
    line += message;
  }
  for (const auto& [name, value] : fields) {
    if (name == "component") continue;  // shown in its own place only
    line += ' ';
    line += name;
    line += '=';
    line += formatFieldValue(value);
  }
  line += '\n';

  {
    std::lock_guard lock(w.mu);
    std::fwrite(line.data(), 1, line.size(), w.out);
    std::fflush(w.out);
  }
  if (level == Level::kFatal) ExitFatal();
}

void DebugCF(std::string_view component, std::string_view message,
             const Fields& fields, std::source_location loc) {
  logMessage(Level::kDebug, component, message, fields, loc);
}

void InfoCF(std::string_view component, std::string_view message,
            const Fields& fields, std::source_location loc) {
  logMessage(Level::kInfo, component, message, fields, loc);
}

void WarnCF(std::string_view component, std::string_view message,
            const Fields& fields, std::source_location loc) {
  logMessage(Level::kWarn, component, message, fields, loc);
}

void ErrorCF(std::string_view component, std::string_view message,
             const Fields& fields, std::source_location loc) {
  logMessage(Level::kError, component, message, fields, loc);
}

void FatalCF(std::string_view component, std::string_view message,
             const Fields& fields, std::source_location loc) {
  logMessage(Level::kFatal, component, message, fields, loc);
  ExitFatal();
}

void SetOutputForTesting(std::FILE* out) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.out = out == nullptr ? stdout : out;
  w.RecomputeColorLocked();
}

void SetColorForTesting(std::optional<bool> color) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.forced_color = color;
  w.RecomputeColorLocked();
}

}  // namespace velmor::log
