// Serving a connection on its thread: requests read one after another,
// each handed to the handler, its response written, until the connection
// ends.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include "core/url.h"
#include "log/logger.h"
#include "server/http_server_internal.h"
#include "server/takeover.h"

namespace velmor::server {

namespace http = beast::http;

namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Fills the request's path and query from its target. A target that starts
// with "/" is a path (origin form) and never names a host: "//x/y" is the
// path "//x/y". Other targets (absolute form, "*") are read as URLs.
bool parseTarget(Request& req) {
  std::string_view target = req.target;
  if (!target.starts_with('/')) {
    auto u = core::ParseURL(target);
    if (!u) return false;
    req.path = u->path;
    req.raw_path = u->EscapedPath();
    req.raw_query = u->raw_query;
    return true;
  }
  for (unsigned char ch : target) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  const size_t q = target.find('?');
  std::string_view raw = target.substr(0, q);
  auto path = core::PathUnescape(raw);
  if (!path) return false;
  req.path = std::move(*path);
  req.raw_path = std::string(raw);
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

}  // namespace

// The edge of a connection thread: nothing escapes it.
void HttpServer::Impl::connectionMain(std::shared_ptr<Conn> c, std::uint16_t local_port,
                                      std::string remote) {
  auto [ctx, cancel] = core::WithCancel(root);
  try {
    serveConn(c, ctx, local_port, remote);
  } catch (const std::exception& e) {
    log::ErrorCF("http", "connection failed", {{"error", e.what()}, {"remote", remote}});
  } catch (...) {
    log::ErrorCF("http", "connection failed", {{"error", "unknown exception"}, {"remote", remote}});
  }
  cancel();
  forget(c);
  // Done with the socket: closing it on its strand ends the watches still
  // waiting on it.
  net::post(c->ex, [c] {
    std::lock_guard lk(c->fd_mu);
    if (c->released) return;
    c->released = true;
    error_code ec;
    c->stream.socket().close(ec);
  });
}

void HttpServer::Impl::serveConn(const std::shared_ptr<Conn>& cp, const core::Context& ctx,
                                 std::uint16_t local_port, const std::string& remote) {
  Conn& c = *cp;
  ConnIo io(c.stream.socket());
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // The body limit is the handler's to choose (Request::Body); the
    // parser's default would refuse a long body already with the header.
    parser.body_limit(boost::none);
    error_code ec;
    io.ReadWithin(opts.read_header_timeout, [&] { http::read_header(io, buffer, parser, ec); });
    if (ec) {
      if (ec == http::error::header_limit) {
        writeRaw(io, kHeaderTooLarge);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        writeRaw(io, kBadRequest);
      }
      return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!parseTarget(req)) {
      writeRaw(io, kBadRequest);
      return;
    }
    for (const auto& field : msg) {
      req.header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto it = msg.find(http::field::host); it != msg.end()) {
      req.host = std::string(it->value());
      req.has_host = true;
    }
    req.remote_addr = remote;
    req.local_port = local_port;
    auto [req_ctx, cancel_req] = core::WithCancel(ctx);
    struct CancelAtEnd {
      core::CancelFunc& cancel;
      ~CancelAtEnd() { cancel(); }
    } cancel_at_end{cancel_req};
    req.ctx = req_ctx;
    // Watched for the client leaving once the whole request is read,
    // unless the next one is already there.
    auto watch = [&] {
      if (buffer.size() == 0) markWatchable(c, cancel_req);
    };

    const bool expect_continue =
        msg.version() >= 11 && EqualFold(req.header.Get("Expect"), "100-continue");
    bool body_failed = false;
    bool continue_sent = false;
    req.body_reader = [&](std::size_t limit) -> core::Result<std::string> {
      if (!parser.is_done()) {
        // A declared length over the limit is refused before any of the
        // body is read; a chunked body is counted by the parser.
        if (auto declared = parser.content_length(); declared && *declared > limit) {
          body_failed = true;
          return core::Fail(ErrBodyTooLarge);
        }
        if (expect_continue && !continue_sent) {
          continue_sent = true;
          writeRaw(io, kContinue);
        }
        parser.body_limit(limit);
        error_code e;
        io.ReadWithin(opts.read_body_timeout, [&] { http::read(io, buffer, parser, e); });
        if (e) {
          body_failed = true;
          if (e == http::error::body_limit) return core::Fail(ErrBodyTooLarge);
          return core::Fail("read request body: " + e.message());
        }
        watch();
      }
      return std::move(parser.get().body());
    };

    Response resp;
    resp.hijacker = [&]() -> std::unique_ptr<HijackedConn> {
      std::unique_ptr<HijackedConn> out;
      clearWatchable(c);
      run(c, [&](auto done) {
        std::lock_guard fd(c.fd_mu);
        c.released = true;
        c.hijacked = true;
        error_code ec;
        c.stream.socket().cancel(ec);  // the watches waiting on it
        c.stream.socket().non_blocking(false, ec);
        out.reset(new HijackedConn{std::move(c.stream), std::move(buffer), parser.release(),
                                   req.ctx});
        done(error_code{}, 0);
      });
      return out;
    };

    if (parser.is_done()) watch();
    try {
      handler(req, resp);
    } catch (...) {
      // The handler's own recovery normally answers; this is the last line.
      if (!resp.Hijacked()) {
        resp.Reset();
        WriteText(resp, 500, "Internal Server Error");
      }
    }
    clearWatchable(c);
    if (resp.Hijacked()) return;

    bool close = !parser.get().keep_alive() || body_failed ||
                 EqualFold(resp.Header().Get("Connection"), "close");
    bool unread = body_failed;
    if (!parser.is_done() && !body_failed) {
      if (expect_continue && !continue_sent) {
        // The client waits for our word before sending the body: end here.
        close = true;
      } else if (!close) {
        auto rest = req.Body(kMaxUnreadBody);
        if (!rest) {
          close = true;
          unread = true;
        }
      } else {
        unread = true;
      }
    }

    if (!writeResponse(io, req, resp, msg.version(), close)) return;
    if (close) {
      if (unread) {
        linger(c, io);
      } else {
        error_code e;
        c.stream.socket().shutdown(tcp::socket::shutdown_send, e);
      }
      return;
    }
  }
}

}  // namespace velmor::server
