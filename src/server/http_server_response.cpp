// Writing a response: the status line and header, then the body. Fields the
// handler did not set are filled in: Date (now, as "Thu, 17 Dec 2026
// 20:50:54 GMT"); Content-Type (DetectContentType of a non-empty body) and
// Content-Length, except for 1xx, 204 and 304; Connection "close" when the
// connection closes, "keep-alive" for an HTTP/1.0 client otherwise.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http.hpp>

#include "core/html_sniff.h"
#include "core/timefmt.h"
#include "server/http_server_internal.h"

namespace velmor::server {

namespace http = beast::http;

namespace {

std::string httpDate() { return core::HTTPDate(std::chrono::system_clock::now()); }

// The starts that make a body HTML: a document's beginning only.
constexpr std::string_view kDocumentStarts[] = {"<!doctype html", "<html"};

}  // namespace

std::string DetectContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t start = head.find_first_not_of(" \t\r\n\f");
  std::string_view trimmed = start == std::string_view::npos ? "" : head.substr(start);
  // Only these blanks are skipped: a vertical tab is a binary byte here.
  if (core::StartsWithAnyFold(trimmed, kDocumentStarts, /*skip_blanks=*/false)) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char ch : head) {
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool HttpServer::Impl::writeResponse(ConnIo& io, const Request& req, Response& resp,
                                     unsigned version, bool close) {
  const int status = resp.Status();
  http::response_header<> head;
  head.result(static_cast<unsigned>(status));
  head.version(version);
  for (const auto& [k, v] : resp.Header().Fields()) head.insert(k, v);
  if (head.find(http::field::date) == head.end()) head.set(http::field::date, httpDate());
  const bool bodyless_status = status / 100 == 1 || status == 204 || status == 304;
  const std::string_view body = resp.Body();
  if (!bodyless_status && !resp.Header().Has("Content-Type") && !body.empty()) {
    head.set(http::field::content_type, DetectContentType(body));
  }
  if (!bodyless_status && !resp.Header().Has("Content-Length")) {
    head.set(http::field::content_length, std::to_string(body.size()));
  }
  if (close) {
    head.set(http::field::connection, "close");
  } else if (version < 11) {
    head.set(http::field::connection, "keep-alive");
  }

  error_code ec;
  if (req.method == "HEAD" || bodyless_status) {
    http::response<http::empty_body> res(std::move(head));
    http::serializer<false, http::empty_body> sr(res);
    http::write(io, sr, ec);
  } else if (resp.StaticBody()) {
    // Sent from where the bytes lie: no copy per answer.
    http::response<http::span_body<const char>> res(
        std::move(head), http::span_body<const char>::value_type(body.data(), body.size()));
    http::serializer<false, http::span_body<const char>> sr(res);
    http::write(io, sr, ec);
  } else {
    http::response<http::string_body> res(std::move(head), resp.TakeBody());
    http::serializer<false, http::string_body> sr(res);
    http::write(io, sr, ec);
  }
  return !ec;
}

}  // namespace velmor::server
