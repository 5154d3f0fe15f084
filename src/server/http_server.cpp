// The HTTP listener: opening it, the accept loop, Serve and Close. Serving a
// connection, its thread, the close-watch and the writing of responses are in
// the other http_server_*.cpp files.
#include "server/http_server.h"

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "log/logger.h"
#include "server/http_server_internal.h"

namespace velmor::server {

namespace {

using detail::Conn;

// A pause before accepting again after a failed accept (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};

}  // namespace

HttpServer::Impl::Impl(HandlerFunc h, HttpOptions o)
    : handler(std::move(h)), opts(o), work(net::make_work_guard(ioc)) {
  auto [ctx, cancel] = core::WithCancel(opts.base);
  root = ctx;
  cancel_root = cancel;
}

// Handlers on ioc hold a plain pointer: they run only inside Serve, which
// keeps the object alive, and the ones left at shutdown are destroyed
// with ioc, so they must not own it.
void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket sock) {
    if (!acceptor.is_open()) return;
    if (ec) {
      log::WarnCF("http", "accept failed", {{"error", ec.message()}});
      retry.expires_after(kAcceptRetryDelay);
      retry.async_wait([this](error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    start(std::move(sock));
    accept();
  });
}

HttpServer::HttpServer(HandlerFunc handler, HttpOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() { Close(); }

namespace {

// "<where>: <step>: <reason>", with the system's errno kept when there is one.
core::Error listenError(const std::string& where, std::string_view step, const error_code& ec) {
  const std::string op = where + ": " + std::string(step);
  if (ec.category() == boost::system::system_category()) {
    return core::Error::FromErrno(ec.value(), op);
  }
  return core::Error::New(op + ": " + ec.message());
}

}  // namespace

core::Status HttpServer::Listen(const std::string& host, std::uint16_t port) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return core::Fail(where + ": invalid address");
  if (!addr.is_loopback()) return core::Fail(where + ": not a loopback address");
  tcp::endpoint ep(addr, port);
  auto& acc = impl_->acceptor;
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return core::Fail(ErrServerClosed);
  if (acc.is_open()) return core::Fail(where + ": already listening");
  if (acc.open(ep.protocol(), ec); ec) return core::Fail(listenError(where, "socket", ec));
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (acc.bind(ep, ec); ec) {
    error_code ignored;
    acc.close(ignored);
    return core::Fail(listenError(where, "bind", ec));
  }
  if (acc.listen(net::socket_base::max_listen_connections, ec); ec) {
    error_code ignored;
    acc.close(ignored);
    return core::Fail(listenError(where, "listen", ec));
  }
  impl_->port = acc.local_endpoint(ec).port();
  impl_->host = addr.to_string();
  return {};
}

std::string HttpServer::Addr() const {
  return impl_->host + ":" + std::to_string(impl_->port);
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

core::Status HttpServer::Serve() {
  auto self = impl_;
  {
    std::lock_guard lk(self->mu);
    if (self->closed) return core::Fail(ErrServerClosed);
    if (!self->acceptor.is_open()) return core::Fail("http: Serve called before Listen");
    if (self->serving) return core::Fail("http: Serve called twice");
    self->serving = true;
  }
  net::post(self->ioc, [impl = self.get()] { impl->accept(); });
  {
    std::lock_guard lk(self->threads->mu);
    self->threads->on_idle = [impl = self.get()] {
      net::post(impl->ioc, [impl] { impl->armIdleRelease(); });
    };
  }
  for (;;) {
    try {
      self->ioc.run();
      break;
    } catch (const std::exception& e) {
      log::ErrorCF("http", "I/O loop failed", {{"error", e.what()}});
    } catch (...) {
      log::ErrorCF("http", "I/O loop failed", {{"error", "unknown exception"}});
    }
    if (self->io_stopped.load()) break;
  }
  return core::Fail(ErrServerClosed);
}

void HttpServer::Close() {
  auto self = impl_;
  std::vector<std::shared_ptr<Conn>> open;
  bool serving = false;
  {
    std::lock_guard lk(self->mu);
    if (self->closed) return;
    self->closed = true;
    open.assign(self->conns.begin(), self->conns.end());
    serving = self->serving;
  }
  // Sockets are shut down before the contexts are cancelled, so a handler
  // woken by the cancellation finds its connection closed rather than
  // answering on it.
  if (serving) {
    // The listener is closed on the loop, where its accepts run, and Close
    // waits for that: the loop is stopped below, and a close still queued
    // then would never run, leaving the port taken for a program started
    // next (the restart after an update).
    auto listener_closed = std::make_shared<std::promise<void>>();
    std::future<void> closed_listener = listener_closed->get_future();
    net::post(self->ioc, [impl = self.get(), listener_closed] {
      error_code ec;
      impl->acceptor.close(ec);
      impl->retry.cancel();
      impl->idle_release.cancel();
      impl->scan_timer.cancel();
      listener_closed->set_value();
    });
    for (const auto& c : open) {
      {
        // Shut down, not closed: its thread may be reading or writing it,
        // and is woken by this; the thread's end closes it.
        std::lock_guard lk(c->fd_mu);
        if (!c->released) {
          error_code ec;
          c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        }
      }
      net::post(c->ex, [c] {
        c->closed = true;
        if (c->hijacked) return;
        error_code ec;
        c->stream.socket().cancel(ec);  // the watches waiting on it
      });
    }
    if (closed_listener.wait_for(self->opts.shutdown_wait) != std::future_status::ready) {
      log::WarnCF("http", "listener not closed at shutdown", {});
    }
  } else {
    error_code ec;
    self->acceptor.close(ec);
  }
  self->cancel_root();
  {
    Impl::ThreadCount& count = *self->threads;
    std::unique_lock lk(count.mu);
    count.on_idle = nullptr;  // nothing more is posted to the loop
    if (!count.cv.wait_for(lk, self->opts.shutdown_wait, [&] { return count.running == 0; })) {
      log::WarnCF("http", "connections still busy at shutdown", {{"count", count.running}});
    }
    // Threads still busy now are left to end on their own.
    for (auto& [id, t] : count.live) t.detach();
    count.live.clear();
  }
  self->joinFinished();
  self->io_stopped.store(true);
  self->work.reset();
  self->ioc.stop();
}

}  // namespace velmor::server
