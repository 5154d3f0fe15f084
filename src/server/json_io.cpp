/*
 * Writes JSON answers for the API handlers: both writeJSON overloads and writeError serialize with
 * core::json::Dump and end in writeBody, which sets the JSON content type and status and appends a
 * newline.
 */
#include "server/json_io.h"

namespace velmor::server {

namespace {

void writeBody(Response& w, int status, std::string text) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  text.push_back('\n');
  w.Write(text);
}

}  // namespace

void writeJSON(Response& w, int status, const nlohmann::json& value) {
  writeBody(w, status, core::json::Dump(value));
}

void writeJSON(Response& w, int status, const nlohmann::ordered_json& value) {
  writeBody(w, status, core::json::Dump(value));
}

void writeError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::json{{"error", std::string(message)}});
}

}  // namespace velmor::server
