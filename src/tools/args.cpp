/*
 * Reads typed values out of the JSON object of a tool call's arguments. getInt64Arg accepts a
 * whole JSON number or a signed decimal text, and falls back to a default when the key is missing.
 * Text goes through parseInt64, whose error messages follow the strconv format quoted below.
 * getRequiredString turns a missing or non-text value into a "<key> is required" error.
 */
#include "tools/args.h"

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json.h"

namespace velmor::tools {

using core::Error;
using core::Fail;

namespace {

// A decimal 64-bit integer with an optional sign, failing the way the model
// is used to read ("strconv.ParseInt: parsing \"x\": invalid syntax").
core::Result<std::int64_t> parseInt64(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // Only one sign is stripped. In "+-5" the remaining "-5" makes the unsigned from_chars match
  // nothing, so it fails as invalid syntax.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&](std::string_view why) {
    return Fail(Error::New(fmt::format("strconv.ParseInt: parsing {}: {}", core::Quote(text), why)));
  };
  if (digits.empty()) return syntax("invalid syntax");
  std::uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude, 10);
  // Syntax is checked before range. On overflow, from_chars still consumes every digit, so ptr
  // equals end and the range check below reports it.
  if (ptr != end) return syntax("invalid syntax");
  if (ec == std::errc::result_out_of_range) return syntax("value out of range");
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMaxPositive) return syntax("value out of range");
  // The negative side allows one more, so "-9223372036854775808" (magnitude 2^63) is accepted.
  if (negative && magnitude > kMaxPositive + 1) return syntax("value out of range");
  // Unsigned negation wraps to the two's-complement bit pattern, so a magnitude of 2^63 becomes
  // INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

core::Result<std::int64_t> getInt64Arg(const nlohmann::json& args, std::string_view key,
                                       std::int64_t def) {
  // A non-object args value, like a missing key, gives the default rather than an error.
  if (!args.is_object()) return def;
  auto it = args.find(std::string(key));
  if (it == args.end()) return def;
  const nlohmann::json& value = *it;
  // Every JSON number counts as a double, as the model's numbers are.
  if (std::optional<double> number = core::json::AsFloat64(value)) {
    double d = *number;
    // NaN fails here because trunc(NaN) != NaN. Infinity passes this test and is caught by the
    // range check.
    if (std::trunc(d) != d) {
      return Fail(fmt::format("{} must be an integer, got float {}", key, core::FormatFloat(d)));
    }
    // [-2^63, 2^63): both bounds are exact doubles.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return Fail(fmt::format("{} value {} overflows int64", key, core::FormatFloat(d)));
    }
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    auto parsed = parseInt64(value.get<std::string>());
    if (!parsed) {
      // The parse error keeps its own message after this prefix, e.g. "invalid integer format for
      // offset parameter: strconv.ParseInt: ...".
      return Fail(Error::Prefix(fmt::format("invalid integer format for {} parameter: ", key),
                                parsed.error()));
    }
    return parsed;
  }
  // Booleans, null, arrays and objects all end here.
  return Fail(fmt::format("unsupported type {} for {} parameter", core::json::KindName(value), key));
}

core::Result<std::string> getRequiredString(const nlohmann::json& args, std::string_view key) {
  std::optional<std::string> value = core::json::GetString(args, key);
  if (!value) return Fail(Error::New(std::string(key) + " is required"));
  return std::move(*value);
}

}  // namespace velmor::tools
