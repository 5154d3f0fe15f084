// The watch for clients that go away while their request is handled: a
// request whose handler runs long enough has its connection watched on the
// I/O loop, and the client closing it cancels the request's context.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "server/http_server_internal.h"

namespace velmor::server {

namespace {

// How long a handler runs before its connection is watched for the client
// going away. Quick answers, nearly all of them, never cost the I/O loop a
// watch.
constexpr std::chrono::milliseconds kWatchDelay{50};

}  // namespace

// On the strand, while a handler runs: the client closing the connection
// (the page going away) cancels the request's context, so the work done
// for it stops. Looks first, since the end may have arrived already,
// then waits for the socket to become readable. A readable socket with
// data is the client's next request and is left alone. The connection
// thread may read and write the socket meanwhile: the wait and the look
// do not take anything from it.
void HttpServer::Impl::watchClose(const std::shared_ptr<Conn>& c,
                                  const core::CancelFunc& cancel) {
  if (c->closed || c->hijacked) return;
  char byte;
  error_code ec;
  std::size_t n = c->stream.socket().receive(net::buffer(&byte, 1),
                                             tcp::socket::message_peek, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    c->stream.socket().async_wait(tcp::socket::wait_read, [c, cancel](error_code e) {
      if (e) return;  // the socket was closed or its waits cancelled
      watchClose(c, cancel);
    });
    return;
  }
  if (!ec && n > 0) return;
  cancel();  // the end of the stream, or a reset
}

// On the connection thread, once its request is read to the end and no
// next one is waiting: from now on the handler's request may be watched.
void HttpServer::Impl::markWatchable(Conn& c, core::CancelFunc cancel) {
  {
    std::lock_guard lk(c.watch_mu);
    c.watchable_since = Clock::now();
    c.watch_cancel = std::move(cancel);
  }
  if (!scan_armed.exchange(true)) net::post(ioc, [this] { armScan(); });
}

void HttpServer::Impl::clearWatchable(Conn& c) {
  std::lock_guard lk(c.watch_mu);
  c.watchable_since = {};
  c.watch_cancel = nullptr;
}

// On the loop.
void HttpServer::Impl::armScan() {
  scan_timer.expires_after(kWatchDelay);
  scan_timer.async_wait([this](error_code ec) {
    if (!ec) scan();
  });
}

// On the loop: starts watching the connections whose handler has run for
// kWatchDelay, and comes back while others may still get there.
void HttpServer::Impl::scan() {
  scan_armed.store(false);
  const auto now = Clock::now();
  bool pending = false;
  std::vector<std::pair<std::shared_ptr<Conn>, core::CancelFunc>> due;
  {
    std::lock_guard lk(mu);
    for (const auto& c : conns) {
      std::lock_guard w(c->watch_mu);
      if (c->watchable_since == Clock::time_point{}) continue;
      if (now - c->watchable_since < kWatchDelay) {
        pending = true;
        continue;
      }
      due.emplace_back(c, std::move(c->watch_cancel));
      c->watchable_since = {};
      c->watch_cancel = nullptr;
    }
  }
  for (auto& [c, cancel] : due) {
    net::dispatch(c->ex, [c, cancel = std::move(cancel)] { watchClose(c, cancel); });
  }
  if (pending && !scan_armed.exchange(true)) armScan();
}

}  // namespace velmor::server
