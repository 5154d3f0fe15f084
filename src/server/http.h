// The server's view of one HTTP exchange: the request as parsed, the
// response as the handler builds it, and the handler type. Free of Boost so
// handler code and callers need not compile Beast; takeover.h holds the
// Beast side of a connection that a handler takes over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/headers.h"
#include "core/strings.h"

namespace velmor::server {

// A request body over the limit given to Request::Body.
inline const core::Error ErrBodyTooLarge = core::Error::New("http: request body too large");

using Headers = core::Headers;

using core::EqualFold;

struct HijackedConn;  // takeover.h

class Request {
 public:
  std::string method;     // "GET", as sent
  std::string target;     // the request line's target: "/api/x?y=1"
  std::string path;       // the decoded path: "/api/x"
  std::string raw_path;   // the path as sent (still escaped)
  std::string raw_query;  // without "?"
  std::string host;       // the Host header
  bool has_host = false;  // a Host header was sent
  Headers header;
  std::string remote_addr;      // "127.0.0.1:54321"
  std::uint16_t local_port = 0;  // the port the request arrived on
  // Cancelled when the server closes; a child of the server's root context.
  core::Context ctx;
  // Values of the route's "{name}" segments, URL-decoded.
  std::map<std::string, std::string, std::less<>> path_values;

  std::string PathValue(std::string_view name) const;

  // The body, read on the first call: at most limit bytes, ErrBodyTooLarge
  // when it is longer (the connection is then closed after the answer).
  // Later calls return the same result.
  core::Result<std::string_view> Body(std::size_t limit);

  // Set by the connection: reads the whole body, failing past limit.
  std::function<core::Result<std::string>(std::size_t limit)> body_reader;

 private:
  std::optional<core::Result<std::string>> body_;
};

class Response {
 public:
  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  // Sets the status; only the first call counts.
  void WriteHeader(int status);
  // Appends to the body (status 200 unless set before).
  void Write(std::string_view data);
  // Makes data the whole body without copying it (status 200 unless set
  // before). data must stay valid until the answer is sent: the embedded
  // files, which live as long as the program.
  void WriteStatic(std::string_view data);

  int Status() const { return status_ == 0 ? 200 : status_; }
  bool Written() const { return status_ != 0; }
  std::string_view Body() const { return static_ ? *static_ : std::string_view(body_); }
  // True when the body is the bytes given to WriteStatic.
  bool StaticBody() const { return static_.has_value(); }
  // Moves a written body out (the connection, when sending it).
  std::string TakeBody() { return std::move(body_); }
  // Forgets the status, header fields and body written so far.
  void Reset();

  // Takes the connection over (a WebSocket upgrade): the socket, the bytes
  // read past the header and the parsed request move to the caller, and the
  // server writes nothing more on it. nullptr when the connection cannot be
  // taken (an answer was already started, or no connection behind it).
  std::unique_ptr<HijackedConn> Hijack();
  bool Hijacked() const { return hijacked_; }

  // Set by the connection.
  std::function<std::unique_ptr<HijackedConn>()> hijacker;

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  std::optional<std::string_view> static_;
  bool hijacked_ = false;
};

using HandlerFunc = std::function<void(Request&, Response&)>;

// The type of a body whose handler named none, told apart by its first
// bytes: HTML, plain text or binary data.
std::string DetectContentType(std::string_view body);

// A plain-text answer: status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the text followed by a newline.
void WriteText(Response& w, int status, std::string_view text);

}  // namespace velmor::server
