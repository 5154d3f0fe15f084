// The process-wide structured logger.
//
// Every diagnostic entry of the program goes through logMessage: a level, a
// component naming the subsystem that speaks, a fixed message and named
// fields. Data belongs in the fields, never in the message:
//
//   log::WarnCF("agent", "LLM call failed",
//               {{"error", err}, {"iteration", 3}, {"model", model}});
//
// Each entry becomes one line on standard output:
//
//   15:04:05 WRN agent agent/loop.cpp:120 > LLM call failed error="Status: 400" iteration=3
//
// that is the local time (24-hour clock), the level (DBG INF WRN ERR FTL),
// the component, the call site as "<package>/<file>:<line>", the message and
// the fields ordered by name. The package is the last folder of the calling
// source file; it stands in for the component when the component is empty.
// The component is yellow when standard output is a terminal.
//
// Entries below INFO are dropped before any work is done. A FATAL entry is
// written and flushed, then the process ends with exit status 1.
//
// The logger is safe to use from any thread: each line is written whole
// under one lock, so lines never interleave.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error.h"

namespace velmor::log {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// The lowest level that is written; it never changes during a run.
inline constexpr Level kMinLevel = Level::kInfo;

// One field value: a boolean, an integer, a floating-point number, a text,
// an error (shown as its message) or a generic structured value given as
// its JSON text (see Field::Json).
class Field {
 public:
  // A JSON document's text, kept apart from plain text so the console
  // writer can treat it as structured data.
  struct JsonText {
    std::string text;
  };
  using Value = std::variant<bool, std::int64_t, std::uint64_t, double,
                             std::string, core::Error, JsonText>;

  Field(bool v) : value_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Field(T v) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(v);
    } else {
      value_ = static_cast<std::uint64_t>(v);
    }
  }
  template <typename T>
    requires std::is_floating_point_v<T>
  Field(T v) : value_(static_cast<double>(v)) {}
  Field(const char* v) : value_(std::string(v == nullptr ? "" : v)) {}
  Field(std::string_view v) : value_(std::string(v)) {}
  Field(std::string v) : value_(std::move(v)) {}
  Field(const core::Error& err) : value_(err) {}
  // Other pointers would silently become booleans.
  Field(const void*) = delete;

  // A generic structured value, given as its compact JSON text
  // (for example the output of core::json::Dump).
  static Field Json(std::string text) { return Field(JsonText{std::move(text)}); }

  const Value& value() const { return value_; }

 private:
  explicit Field(JsonText json) : value_(std::move(json)) {}
  Value value_;
};

// Named fields. A map keyed by name, so the order of the console writer
// (by name) is the map's own.
using Fields = std::map<std::string, Field, std::less<>>;

// Writes one entry when level is at least kMinLevel. The component may be
// empty; the caller's package is shown in its place then. A FATAL entry ends
// the process with exit status 1 after it has been written.
void logMessage(Level level, std::string_view component,
                std::string_view message, const Fields& fields = {},
                std::source_location loc = std::source_location::current());

void DebugCF(std::string_view component, std::string_view message,
             const Fields& fields = {},
             std::source_location loc = std::source_location::current());
void InfoCF(std::string_view component, std::string_view message,
            const Fields& fields = {},
            std::source_location loc = std::source_location::current());
void WarnCF(std::string_view component, std::string_view message,
            const Fields& fields = {},
            std::source_location loc = std::source_location::current());
void ErrorCF(std::string_view component, std::string_view message,
             const Fields& fields = {},
             std::source_location loc = std::source_location::current());
[[noreturn]] void FatalCF(
    std::string_view component, std::string_view message,
    const Fields& fields = {},
    std::source_location loc = std::source_location::current());

// The console form of a text value as it reaches the writer: unquoted first
// when it is itself a quoted literal ("\"...\"", `...` or '.'); then a text
// holding a line break starts on a new line ("\n" put before it); a text
// holding a blank that is not enclosed in {} or [] is written quoted with
// escapes; anything else is written unchanged.
std::string formatFieldValue(std::string_view value);

// The console form of a field value: texts and error messages follow the
// text rule above (a text the writer itself would have quoted for transport
// is taken as it is, never unquoted), JSON text follows it as given, and
// the other kinds are written in their default text form (true/false,
// decimal integers, the shortest form of a floating-point number).
std::string formatFieldValue(const Field& field);

// The package of a source file name: the last folder of the path (back
// slashes count as slashes); "<main>" when that folder is "." or the name
// has no folder at all; "<unknown>" when the name is empty or the folder has
// no name (a file at the root).
std::string PackageOf(std::string_view file_name);

// Test seams. SetOutputForTesting redirects entries to out (nullptr:
// standard output again) and recomputes the colour decision from out.
// SetColorForTesting forces colours on or off (nullopt: decided by whether
// the output is a terminal).
void SetOutputForTesting(std::FILE* out);
void SetColorForTesting(std::optional<bool> color);

}  // namespace velmor::log
