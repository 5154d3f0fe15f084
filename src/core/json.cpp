// Kind names, argument getters and the record decoder's helpers; the writer
// and the parser are in json_writer.cpp and json_parser.cpp.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt.h"
#include "core/json_internal.h"

namespace velmor::core::json {

namespace {

// Each nlohmann kind maps to a Go-style type name; every number kind, integer or float, reports
// "float64", and a discarded value falls through to "<nil>".
template <class J>
std::string KindNameImpl(const J& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_string()) return "string";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_binary()) return "[]uint8";
  return "<nil>";
}

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  return &*it;
}

}  // namespace

std::string KindName(const nlohmann::json& value) { return KindNameImpl(value); }
std::string KindName(const nlohmann::ordered_json& value) { return KindNameImpl(value); }

std::optional<double> AsFloat64(const nlohmann::json& value) {
  // Unsigned is tested first because nlohmann reports unsigned values as integers too; values
  // above 2^53 lose precision in the double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

std::optional<std::string> GetString(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> GetBool(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> GetFloat64(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = Member(object, key);
  // Unlike the other getters the kind check is left to AsFloat64, which returns nullopt for null
  // and non-numbers.
  if (v == nullptr) return std::nullopt;
  return AsFloat64(*v);
}

namespace detail {

std::string_view JsonKind(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string NumberText(const Value& v) {
  std::string out;
  // Unsigned first for the same reason as in AsFloat64, so a large unsigned value prints its exact
  // digits, e.g. 18446744073709551615, not a negative int64.
  if (v.is_number_unsigned()) {
    AppendInt(out, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    AppendInt(out, v.get<std::int64_t>());
  } else {
    AppendFloat(out, v.get<double>());
  }
  return out;
}

// Example: TypeError("string", {"Config", "version"}, "int") gives "json: cannot unmarshal string
// into Go struct field Config.version of type int".
Error TypeError(std::string_view json_kind, const Where& where, std::string_view go_type) {
  std::string msg = "json: cannot unmarshal ";
  msg += json_kind;
  msg += " into Go struct field ";
  msg += where.record;
  msg += '.';
  msg += where.path;
  msg += " of type ";
  msg += go_type;
  return Error::New(std::move(msg));
}

Error UnknownField(std::string_view key) {
  // Quote escapes the key so quotes or control bytes in it stay readable, e.g. a"b gives json:
  // unknown field "a\"b".
  return Error::New("json: unknown field " + Quote(key));
}

// Two passes: an exact match anywhere beats an earlier case-insensitive one, so with keys {"Id",
// "id"} the key "id" picks index 1 rather than 0.
int MatchField(const std::vector<std::string>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // Only ASCII A-Z are folded; other bytes, including UTF-8 sequences, must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) same = lower(k[j]) == lower(key[j]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail

}  // namespace velmor::core::json
