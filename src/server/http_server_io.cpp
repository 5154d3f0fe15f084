// The connection thread's own reads and writes: waiting on the non-blocking
// socket, raw answers, and draining a connection closed with an unread body.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "platform/socket_wait.h"
#include "server/http_server_internal.h"

namespace velmor::server {

namespace {

// Most bytes drained from a connection closed with an unread body.
constexpr std::size_t kMaxLingerBytes = 64 << 20;

}  // namespace

namespace detail {

bool ConnIo::wait(bool write, error_code& ec) {
  std::chrono::milliseconds left{-1};
  if (!write && deadline_) {
    left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) {
      ec = beast::error::timeout;
      return false;
    }
  }
  switch (platform::WaitSocket(s_.native_handle(), write, left)) {
    case platform::SocketReady::kReady:
      return true;
    case platform::SocketReady::kTimeout:
      ec = beast::error::timeout;
      return false;
    case platform::SocketReady::kError:
      break;
  }
  ec = net::error::bad_descriptor;
  return false;
}

}  // namespace detail

void HttpServer::Impl::writeRaw(ConnIo& io, std::string_view data) {
  error_code ec;
  net::write(io, net::buffer(data), ec);
}

// Shuts the sending side and reads what the client still sends, so it
// sees the answer rather than a reset of the connection.
void HttpServer::Impl::linger(Conn& c, ConnIo& io) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> scratch(64 << 10);
  std::size_t total = 0;
  // One deadline for the whole drain: a client that keeps sending a
  // little at a time does not keep the connection.
  io.ReadWithin(opts.linger_timeout, [&] {
    while (total < kMaxLingerBytes) {
      std::size_t n = io.read_some(net::buffer(scratch), ec);
      if (ec) break;
      total += n;
    }
  });
}

}  // namespace velmor::server
