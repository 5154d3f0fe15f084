/*
 * Carries out the request and response halves of one exchange. Request::Body reads the body once
 * through body_reader and caches the result, errors included. Response keeps the first status it
 * is given and holds a body either as owned text or as borrowed static bytes.
 */
#include "server/http.h"

#include <algorithm>

#include "server/takeover.h"

namespace velmor::server {

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

core::Result<std::string_view> Request::Body(std::size_t limit) {
  if (!body_) {
    if (body_reader) {
      body_ = body_reader(limit);
    } else {
      body_ = std::string();
    }
  }
  // The cached size is checked against each call's own limit, so a later call with a smaller limit
  // fails on the same body.
  if (!*body_) return std::unexpected(body_->error());
  if ((*body_)->size() > limit) return core::Fail(ErrBodyTooLarge);
  return std::string_view(**body_);
}

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::Write(std::string_view data) {
  WriteHeader(200);
  // Appending after WriteStatic first copies the static bytes, so they stay ahead of the new data.
  if (static_) {
    body_.assign(*static_);
    static_.reset();
  }
  body_.append(data);
}

void Response::WriteStatic(std::string_view data) {
  WriteHeader(200);
  body_.clear();
  static_ = data;
}

void Response::Reset() {
  header_ = Headers();
  status_ = 0;
  body_.clear();
  static_.reset();
}

std::unique_ptr<HijackedConn> Response::Hijack() {
  // Once a status exists an answer has begun, so the connection can no longer be handed over.
  if (hijacked_ || status_ != 0 || !hijacker) return nullptr;
  auto conn = hijacker();
  if (conn) hijacked_ = true;
  return conn;
}

void WriteText(Response& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace velmor::server
