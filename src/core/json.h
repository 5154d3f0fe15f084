// JSON on top of nlohmann/json with output and error texts fixed byte for
// byte (clients and tests compare them): a writer that never throws, a
// parser whose error texts are listed at Parse, the type names of decoded
// values ("float64", "map[string]interface {}"), never-throwing argument
// getters and a declarative record decoder that decodes over defaults and
// can refuse unknown keys.
//
// Writing:
//   json::Dump(value)                    compact, "<" ">" "&" escaped
//   json::Dump(value, {.indent = 2})     two-space indentation ("key": value)
//   json::Dump(value, {.escape_html = false})
// nlohmann::json keeps its keys sorted (the order to write a map in: keys
// by bytes); nlohmann::ordered_json keeps insertion order (the order to
// write a record in: its members in declaration order).
//
// Reading:
//   auto v = json::Parse(text);          // Result<nlohmann::json>
//   if (!v) return Fail(Error::Prefix("parse config: ", v.error()));
//
// Records decoded over their defaults:
//   struct Agent { std::string access_level = "internet_only"; int max_tool_iterations = 5; };
//   struct Config { int version = 2; Agent agent; };
//
//   const auto kAgent = json::Record<Agent>("AgentConfig")
//       .Field("access_level", &Agent::access_level)
//       .Field("max_tool_iterations", &Agent::max_tool_iterations);
//   const auto kConfig = json::Record<Config>("Config")
//       .Field("version", &Config::version)
//       .Field("agent", &Config::agent, kAgent);   // nested: merged over defaults
//
//   Config cfg;                                   // the defaults
//   Status st = kConfig.Decode(text, cfg, json::Mode::kLenient);
//
// Absent keys and JSON null keep the current (default) value; a nested
// object is decoded over the nested record's current value. With
// Mode::kStrict a key the record does not have fails with
// `json: unknown field "x"`. A value of the wrong kind fails with
// `json: cannot unmarshal string into Go struct field Config.version of type int`.
// On any error `out` is left unchanged.
//
// Field kinds: std::string, bool, every integer type (fractions and values
// out of range are refused), float and double, std::vector<V> of any of
// these (replaced as a whole; null empties it), std::optional<V> (null
// resets it, which tells "absent or null" apart from a value), a nested
// Record, a std::vector of nested records, and nlohmann::json /
// nlohmann::ordered_json for a value kept as it is (null included).
// For anything else use Setter<V>(key, fn): fn(T&, V) may return void or
// Status; its error is returned unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velmor::core::json {

struct DumpOptions {
  // -1: compact. N >= 0: one member per line, N spaces per level, ": "
  // between key and value; empty objects and arrays stay "{}" and "[]".
  int indent = -1;
  // On by default: "<", ">", "&" written as \u003c \u003e \u0026, and U+2028,
  // U+2029 as \u2028 \u2029 (the two separators are escaped in this mode
  // only, so escape_html = false writes them as they are).
  bool escape_html = true;
  // Write every number as a double in the float form below: integers past
  // 2^53 lose precision then (12345678901234567890 is written
  // 12345678901234567000), as they do in any decoder that keeps every
  // number as a double.
  bool numbers_as_float64 = false;
};

// Serializes without ever throwing; the output is fixed byte for byte:
// - strings: \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00XX (lower-case
//   hex), DEL and non-ASCII text as they are; each invalid UTF-8 byte becomes
//   the escape \ufffd (one per invalid byte; nlohmann's `replace` handler
//   instead writes one raw U+FFFD per maximal invalid subsequence, so "\xe2\x82"
//   gives one replacement there and two here). Keys are written the same way.
// - integers as integers; floats with the fewest digits that read back as
//   the same double, in fixed notation (1.5, 0.000001, 1e20 as
//   100000000000000000000), in exponent notation when |x| < 1e-6 or
//   |x| >= 1e21 with the exponent written "e-7", "e+21". NaN and
//   infinities, which JSON has no form for, become null.
// - binary values as base64 text (standard alphabet, "=" padding);
//   discarded values as null.
std::string Dump(const nlohmann::json& value, DumpOptions options = {});
std::string Dump(const nlohmann::ordered_json& value, DumpOptions options = {});

// Appends s as a JSON string (quotes included) with the same rules as Dump:
// for writers that build a document by hand on a hot path.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

struct ParseOptions {
  // Read one value and ignore whatever follows it (request bodies: `{"a":1}
  // trailing` reads as {"a":1}). Errors at the end of input then read "EOF"
  // (nothing but white space) and "unexpected EOF" (a value cut short).
  bool first_value_only = false;
  // Most levels of nesting; deeper input fails with "exceeded max depth".
  // 10000 by default.
  size_t max_depth = 10000;
};

// Parses one JSON value; never throws. Syntax is the RFC 8259 grammar with
// no extensions (no comments, trailing commas or leading zeros), white
// space is space, tab, CR and LF, at most max_depth levels of nesting.
// Invalid UTF-8 in strings and unpaired \u surrogate escapes become U+FFFD
// instead of failing ("\ud800x" reads as "\ufffdx"). Integer literals
// stay integers (int64, else uint64, else double); every other number is a
// double ("-0" reads as the integer 0, so its sign is lost; "-0.0" keeps it).
// Without first_value_only anything but white space after the
// value is an error. Error texts are fixed (callers and clients match on them):
//   "unexpected end of JSON input"
//   "invalid character 'x' looking for beginning of value"
//   "invalid character '}' after object key"
//   "invalid character 'a' after top-level value"
//   "invalid character 'x' in literal true (expecting 'r')"
//   "json: cannot unmarshal number 1e400 into Go value of type float64"
// (No byte offsets: they are not part of these texts.)
Result<nlohmann::json> Parse(std::string_view text, ParseOptions options = {});
// The same with object members kept in document order.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text,
                                            ParseOptions options = {});

// The type name of a decoded JSON value as error texts print it ("json:
// cannot unmarshal float64 into ...", "unsupported type string for ..."):
// "bool", "float64" (every number kind), "string", "[]interface {}",
// "map[string]interface {}", "<nil>" for null.
std::string KindName(const nlohmann::json& value);
std::string KindName(const nlohmann::ordered_json& value);

// Any number kind (integer, unsigned, float) as a double; nullopt otherwise.
std::optional<double> AsFloat64(const nlohmann::json& value);

// Tool-argument getters: the member `key` of an object when it has the
// wanted kind; nullopt when the input is not an object, the key is absent,
// null or of another kind. Never throw.
std::optional<std::string> GetString(const nlohmann::json& object, std::string_view key);
std::optional<bool> GetBool(const nlohmann::json& object, std::string_view key);
std::optional<double> GetFloat64(const nlohmann::json& object, std::string_view key);

// ---- Records ------------------------------------------------------------

enum class Mode {
  kLenient,  // keys the record does not have are ignored
  kStrict,   // they fail with `json: unknown field "x"`
};

namespace detail {

using Value = nlohmann::ordered_json;

// Where a value sits, for the error text ("into Go struct field
// AgentConfig.agent.max_tool_iterations" for the example at the top): the
// innermost record's name and the dotted key path from the outermost
// record.
struct Where {
  std::string_view record;
  std::string path;
};

// "string", "number", "bool", "array", "object": the kind names of
// "json: cannot unmarshal <kind> into ..." errors.
std::string_view JsonKind(const Value& v);
// The literal text of a number for "number 1.5" in errors.
std::string NumberText(const Value& v);
Error TypeError(std::string_view json_kind, const Where& where, std::string_view go_type);
Error UnknownField(std::string_view key);
// Finds the field for key: an exact match first, else one whose key equals
// it ignoring ASCII case ("Version" and "VERSION" both fill "version").
// -1 when none.
int MatchField(const std::vector<std::string>& keys, std::string_view key);

template <class V>
struct Codec;  // how a field of type V is decoded; one per supported type below

template <>
struct Codec<std::string> {
  static std::string GoType() { return "string"; }
  static Status Decode(const Value& v, std::string& out, const Where& w) {
    if (v.is_null()) return {};
    if (!v.is_string()) return std::unexpected(TypeError(JsonKind(v), w, GoType()));
    out = v.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static std::string GoType() { return "bool"; }
  static Status Decode(const Value& v, bool& out, const Where& w) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return std::unexpected(TypeError(JsonKind(v), w, GoType()));
    out = v.get<bool>();
    return {};
  }
};

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Codec<I> {
  static std::string GoType() {
    std::string name = std::is_signed_v<I> ? "int" : "uint";
    if constexpr (std::same_as<I, int> || std::same_as<I, unsigned>) return name;
    if constexpr (sizeof(I) == 1) return name + "8";
    if constexpr (sizeof(I) == 2) return name + "16";
    if constexpr (sizeof(I) == 4) return name + "32";
    return name + "64";
  }
  static Status Decode(const Value& v, I& out, const Where& w) {
    if (v.is_null()) return {};
    if (!v.is_number()) return std::unexpected(TypeError(JsonKind(v), w, GoType()));
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      auto n = v.get<std::int64_t>();
      if (std::in_range<I>(n)) {
        out = static_cast<I>(n);
        return {};
      }
    } else if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (std::in_range<I>(n)) {
        out = static_cast<I>(n);
        return {};
      }
    }
    // A fraction, an exponent or a value out of the target's range.
    return std::unexpected(TypeError("number " + NumberText(v), w, GoType()));
  }
};

template <std::floating_point F>
struct Codec<F> {
  static std::string GoType() { return sizeof(F) == 4 ? "float32" : "float64"; }
  static Status Decode(const Value& v, F& out, const Where& w) {
    if (v.is_null()) return {};
    if (!v.is_number()) return std::unexpected(TypeError(JsonKind(v), w, GoType()));
    double d = v.get<double>();
    if (sizeof(F) < sizeof(double) &&
        (d > std::numeric_limits<F>::max() || d < -std::numeric_limits<F>::max())) {
      return std::unexpected(TypeError("number " + NumberText(v), w, GoType()));
    }
    out = static_cast<F>(d);
    return {};
  }
};

template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
struct Codec<J> {
  static std::string GoType() { return "json.RawMessage"; }
  static Status Decode(const Value& v, J& out, const Where&) {
    out = J(v);  // null included: a raw value keeps "null" as it is
    return {};
  }
};

template <class V>
struct Codec<std::optional<V>> {
  static std::string GoType() { return Codec<V>::GoType(); }
  static Status Decode(const Value& v, std::optional<V>& out, const Where& w) {
    if (v.is_null()) {
      out.reset();  // null empties the optional (unlike absent, which keeps it)
      return {};
    }
    V value = out.has_value() ? *out : V{};
    Status st = Codec<V>::Decode(v, value, w);
    if (!st) return st;
    out = std::move(value);
    return {};
  }
};

template <class V>
struct Codec<std::vector<V>> {
  static std::string GoType() { return "[]" + Codec<V>::GoType(); }
  static Status Decode(const Value& v, std::vector<V>& out, const Where& w) {
    if (v.is_null()) {
      out.clear();  // null empties the list
      return {};
    }
    if (!v.is_array()) return std::unexpected(TypeError(JsonKind(v), w, GoType()));
    std::vector<V> items;
    items.reserve(v.size());
    for (const Value& item : v) {
      V value{};
      Status st = Codec<V>::Decode(item, value, w);
      if (!st) return st;
      items.push_back(std::move(value));
    }
    out = std::move(items);
    return {};
  }
};

// What a field decoder gets besides the value: the mode and where it sits.
struct Ctx {
  Mode mode;
  Where where;
};

}  // namespace detail

template <class T>
class Record {
 public:
  // `name` is the record's type name in error texts ("Config").
  explicit Record(std::string name) : name_(std::move(name)) {}

  // A field stored in a member of a supported kind.
  template <class V>
  Record& Field(std::string key, V T::*member) {
    return Add(std::move(key),
               [member](T& rec, const detail::Value& v, const detail::Ctx& c) -> Status {
                 return detail::Codec<V>::Decode(v, rec.*member, c.where);
               });
  }

  // A nested record, decoded over the member's current value.
  template <class N>
  Record& Field(std::string key, N T::*member, const Record<N>& nested) {
    return Add(std::move(key), [member, nested](T& rec, const detail::Value& v,
                                                const detail::Ctx& c) -> Status {
      if (v.is_null()) return {};
      if (!v.is_object()) {
        return std::unexpected(detail::TypeError(detail::JsonKind(v), c.where, nested.Name()));
      }
      return nested.DecodeMembers(v, rec.*member, c.mode, c.where.path);
    });
  }

  // A list of nested records; each element starts from N{}. Null empties it.
  template <class N>
  Record& Field(std::string key, std::vector<N> T::*member, const Record<N>& nested) {
    return Add(std::move(key), [member, nested](T& rec, const detail::Value& v,
                                                const detail::Ctx& c) -> Status {
      if (v.is_null()) {
        (rec.*member).clear();
        return {};
      }
      if (!v.is_array()) {
        return std::unexpected(
            detail::TypeError(detail::JsonKind(v), c.where, "[]" + nested.Name()));
      }
      std::vector<N> items;
      items.reserve(v.size());
      for (const detail::Value& item : v) {
        N value{};
        if (!item.is_null() && !item.is_object()) {
          return std::unexpected(detail::TypeError(detail::JsonKind(item), c.where, nested.Name()));
        }
        if (item.is_object()) {
          if (Status st = nested.DecodeMembers(item, value, c.mode, c.where.path); !st) return st;
        }
        items.push_back(std::move(value));
      }
      rec.*member = std::move(items);
      return {};
    });
  }

  // A field handed to a function after its value has been decoded as V.
  // Null does not call it. fn(T&, V) returns void or Status.
  template <class V, class F>
  Record& Setter(std::string key, F fn) {
    return Add(std::move(key), [fn = std::move(fn)](T& rec, const detail::Value& v,
                                                    const detail::Ctx& c) -> Status {
      if (v.is_null()) return {};
      V value{};
      if (Status st = detail::Codec<V>::Decode(v, value, c.where); !st) return st;
      if constexpr (std::is_void_v<std::invoke_result_t<const F&, T&, V&&>>) {
        fn(rec, std::move(value));
        return {};
      } else {
        return fn(rec, std::move(value));
      }
    });
  }

  // Parses `text` (Parse rules; see ParseOptions for request bodies) and
  // decodes it over `out`. `out` changes only on success.
  Status Decode(std::string_view text, T& out, Mode mode, ParseOptions options = {}) const {
    auto parsed = ParseOrdered(text, options);
    if (!parsed) return std::unexpected(parsed.error());
    return DecodeValue(*parsed, out, mode);
  }

  // Decodes an already parsed value over `out`. The first error in member
  // order is returned (document order for ordered_json, sorted keys for
  // json); `out` changes only on success.
  Status DecodeValue(const nlohmann::ordered_json& value, T& out, Mode mode) const {
    if (value.is_null()) return {};
    if (!value.is_object()) {
      return std::unexpected(Error::New("json: cannot unmarshal " +
                                        std::string(detail::JsonKind(value)) +
                                        " into Go value of type " + name_));
    }
    T copy = out;
    if (Status st = DecodeMembers(value, copy, mode, ""); !st) return st;
    out = std::move(copy);
    return {};
  }
  Status DecodeValue(const nlohmann::json& value, T& out, Mode mode) const {
    return DecodeValue(nlohmann::ordered_json(value), out, mode);
  }

  const std::string& Name() const { return name_; }

 private:
  template <class>
  friend class Record;

  using Decoder = std::function<Status(T&, const detail::Value&, const detail::Ctx&)>;

  Record& Add(std::string key, Decoder fn) {
    keys_.push_back(std::move(key));
    decoders_.push_back(std::move(fn));
    return *this;
  }

  // Decodes the members of the object v over out; `prefix` is the key path
  // of v itself ("" at the top).
  Status DecodeMembers(const detail::Value& v, T& out, Mode mode,
                       const std::string& prefix) const {
    for (auto it = v.begin(); it != v.end(); ++it) {
      int idx = detail::MatchField(keys_, it.key());
      if (idx < 0) {
        if (mode == Mode::kStrict) return std::unexpected(detail::UnknownField(it.key()));
        continue;
      }
      const std::string& key = keys_[static_cast<size_t>(idx)];
      detail::Ctx ctx{mode, {name_, prefix.empty() ? key : prefix + "." + key}};
      if (Status st = decoders_[static_cast<size_t>(idx)](out, it.value(), ctx); !st) return st;
    }
    return {};
  }

  std::string name_;
  std::vector<std::string> keys_;
  std::vector<Decoder> decoders_;
};

}  // namespace velmor::core::json
