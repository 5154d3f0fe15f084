// The JSON conventions of the API handlers: reading a request body into a
// record and writing JSON answers.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "server/http.h"

namespace velmor::server {

// Largest JSON request body.
inline constexpr std::size_t kMaxJSONBody = 1 << 20;

inline constexpr std::string_view kTextBadRequest = "некорректный запрос";

// Content-Type application/json; charset=utf-8, the status, then the value
// ("<", ">", "&" escaped) and a newline. Maps come out with sorted keys,
// ordered_json keeps its order.
void writeJSON(Response& w, int status, const nlohmann::json& value);
void writeJSON(Response& w, int status, const nlohmann::ordered_json& value);
// writeJSON of {"error": message}.
void writeError(Response& w, int status, std::string_view message);

// Reads one JSON value from the body (at most kMaxJSONBody bytes; what
// follows the value is not looked at) into out, refusing keys the record
// lacks. On any failure answers 400 {"error":"некорректный запрос"} and
// returns false; the handler then writes nothing more.
template <class T>
bool decodeJSON(Request& r, Response& w, const core::json::Record<T>& record, T& out) {
  auto body = r.Body(kMaxJSONBody);
  if (!body) {
    writeError(w, 400, kTextBadRequest);
    return false;
  }
  core::Status st = record.Decode(*body, out, core::json::Mode::kStrict,
                                  core::json::ParseOptions{.first_value_only = true});
  if (!st) {
    writeError(w, 400, kTextBadRequest);
    return false;
  }
  return true;
}

}  // namespace velmor::server
