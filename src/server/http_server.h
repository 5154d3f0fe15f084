// The HTTP/1.1 listener: accepts on a loopback address, reads requests and
// hands each to the handler on the connection's own thread (handlers may
// block), keeps connections alive between requests.
//
//   HttpServer srv(handler);
//   if (auto st = srv.Listen("127.0.0.1", 0); !st) ...   // "listen tcp ...: ..."
//   std::jthread serving([&] { srv.Serve(); });          // ErrServerClosed after Close
//   ...
//   srv.Close();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "server/http.h"

namespace velmor::server {

// Time allowed for a request header to arrive, counted from the start of
// reading it (also on a kept-alive connection waiting for its next request).
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// Time allowed for a request body to arrive, counted from the start of
// reading it: when a handler asks for the body, and when a body the handler
// left unread is skipped to keep the connection. A client that stops
// sending part-way loses its connection then instead of holding its thread.
inline constexpr std::chrono::seconds kReadBodyTimeout{30};
// How long Close waits for connection threads to finish.
inline constexpr std::chrono::seconds kShutdownWait{5};
// How long, in all, a connection closed with an unread body is drained so
// the client sees the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{5};
// Most connections open at once from one peer address. Each holds a thread
// while it lasts; past this a new connection from that address is closed as
// soon as it is accepted. Every local client comes from 127.0.0.1, the
// page's own connections included: a browser keeps a handful of them, so
// the cap is generous.
inline constexpr std::size_t kMaxConnsPerClient = 256;
// Largest request header accepted (431 beyond).
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// A body the handler did not read is skipped up to this size to keep the
// connection; a longer one closes it.
inline constexpr std::size_t kMaxUnreadBody = 256 << 10;

struct HttpOptions {
  // Every request's context is a child of this one: cancelling it cancels
  // the work of all connections.
  core::Context base;
  std::chrono::nanoseconds read_header_timeout = kReadHeaderTimeout;
  std::chrono::nanoseconds read_body_timeout = kReadBodyTimeout;
  std::chrono::nanoseconds shutdown_wait = kShutdownWait;
  std::chrono::nanoseconds linger_timeout = kLingerTimeout;
  std::size_t max_conns_per_client = kMaxConnsPerClient;
  // Runs on the I/O loop a second after the last connection ended, just
  // before the memory left free goes back to the system. It holds up new
  // connections while it runs.
  std::function<void()> on_idle;
};

// The result of Serve after Close.
inline const core::Error ErrServerClosed = core::Error::New("http: Server closed");

class HttpServer {
 public:
  explicit HttpServer(HandlerFunc handler, HttpOptions options = {});
  ~HttpServer();  // Close()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on host (a loopback IP address) and port (0: a free
  // port). Errors read "listen tcp 127.0.0.1:80: bind: <reason>".
  core::Status Listen(const std::string& host, std::uint16_t port);
  // "127.0.0.1:54321" once listening.
  std::string Addr() const;
  std::uint16_t Port() const;

  // Accepts connections until Close; returns ErrServerClosed then. The
  // calling thread runs the I/O of the listener and of every connection.
  core::Status Serve();

  // Closes the listener (the port is free when it returns) and every open
  // connection at once, cancels the requests' contexts and waits (up to
  // shutdown_wait) for the connection threads. Safe to call more than once
  // and before Serve; not from a handler.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmor::server
