#include "server/ws_conn.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/http.h"
#include "server/takeover.h"

namespace velmor::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

struct Outgoing {
  std::string text;
  // The reader's answer that starts its next read once written. A flag,
  // not a callback: the queue must not own the connection, or a write
  // dropped with a stopped I/O loop would keep it alive for good.
  bool resumes_read = false;
  // Counted against the senders' queue limit.
  bool counted = false;
};

}  // namespace

struct WsConn::Impl {
  Impl(beast::tcp_stream stream, WsOptions o)
      : ex(stream.get_executor()),
        ws(std::move(stream)),
        read_timer(ex),
        write_timer(ex),
        opts(o) {}

  const net::any_io_executor ex;  // the connection's strand
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer read_buf;
  net::steady_timer read_timer;
  net::steady_timer write_timer;
  const WsOptions opts;

  // Strand only.
  std::deque<Outgoing> queue;
  bool writing = false;
  bool ended = false;
  bool socket_closed = false;
  // The reader waits for an answer that closeNow dropped; whoever holds
  // the connection next on the strand restarts it, so it sees the end.
  bool read_dropped = false;
  MessageFunc on_message;
  std::function<void()> on_end;

  // Shared with senders on other threads.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queued_bytes = 0;
  std::atomic<bool> closed{false};

  void release(const Outgoing& o) {
    if (!o.counted) return;
    {
      std::lock_guard lk(mu);
      queued_bytes -= o.text.size();
    }
    cv.notify_all();
  }

  void markClosed() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }

  // Strand only: closes the socket at once and drops what waits unsent.
  void closeNow() {
    markClosed();
    if (!socket_closed) {
      socket_closed = true;
      error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(net::socket_base::shutdown_both, ec);
      beast::get_lowest_layer(ws).close();
    }
    read_timer.cancel();
    write_timer.cancel();
    std::deque<Outgoing> dropped;
    // A write in flight keeps its message until its handler runs.
    if (writing && !queue.empty()) {
      dropped.assign(std::make_move_iterator(queue.begin() + 1),
                     std::make_move_iterator(queue.end()));
      queue.erase(queue.begin() + 1, queue.end());
    } else {
      dropped.swap(queue);
    }
    for (const auto& o : dropped) {
      release(o);
      if (o.resumes_read) read_dropped = true;
    }
  }

  // Strand only: after closeNow, ends the read loop if it waited for an
  // answer that will never be written.
  static void resumeDroppedRead(const std::shared_ptr<WsConn>& self) {
    Impl& d = *self->impl_;
    if (!d.read_dropped || d.writing) return;  // the write's handler does it
    d.read_dropped = false;
    read(self);
  }

  static void read(const std::shared_ptr<WsConn>& self);
  static void enqueue(const std::shared_ptr<WsConn>& self, Outgoing o);
  static void write(const std::shared_ptr<WsConn>& self);

  void end() {
    if (ended) return;
    ended = true;
    closeNow();
    auto fn = std::move(on_end);
    on_message = nullptr;
    if (fn) fn();
  }
};

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() = default;

core::Result<std::shared_ptr<WsConn>> WsConn::Accept(Response& w, WsOptions options) {
  std::unique_ptr<HijackedConn> conn = w.Hijack();
  if (!conn) return core::Fail("websocket: the connection cannot be taken over");
  std::shared_ptr<WsConn> self(
      new WsConn(std::make_unique<Impl>(std::move(conn->stream), options)));
  auto req = std::make_shared<decltype(conn->request)>(std::move(conn->request));
  // Shared with the handler: should the I/O loop stop first, dropping the
  // handler breaks the promise instead of leaving this thread waiting.
  auto done = std::make_shared<std::promise<error_code>>();
  auto fut = done->get_future();
  net::dispatch(self->impl_->ex, [self, req, done] {
    Impl& d = *self->impl_;
    beast::get_lowest_layer(d.ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = d.opts.write_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    d.ws.set_option(t);
    d.ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    d.ws.read_message_max(d.opts.max_message);
    // Each message goes out as one frame in one write: splitting the large
    // answer updates into 4 KiB fragments tripled the system calls.
    d.ws.auto_fragment(false);
    d.ws.async_accept(*req, [self, req, done](error_code ec) { done->set_value(ec); });
  });
  error_code ec;
  try {
    ec = fut.get();
  } catch (const std::future_error&) {
    return core::Fail("websocket: server closed");
  }
  if (ec) return core::Fail("websocket: " + ec.message());
  return self;
}

void WsConn::Impl::read(const std::shared_ptr<WsConn>& self) {
  Impl& d = *self->impl_;
  if (d.closed) {
    d.end();
    return;
  }
  d.read_timer.expires_after(d.opts.read_timeout);
  d.read_timer.async_wait([self](error_code ec) {
    Impl& d = *self->impl_;
    if (!ec && d.read_timer.expiry() <= net::steady_timer::clock_type::now()) d.closeNow();
  });
  d.ws.async_read(d.read_buf, [self](error_code ec, std::size_t) {
    Impl& d = *self->impl_;
    d.read_timer.cancel();
    if (ec || d.closed) {
      d.end();
      return;
    }
    std::string msg = beast::buffers_to_string(d.read_buf.data());
    d.read_buf.consume(d.read_buf.size());
    bool replied = false;
    Reply reply = [&](std::string text) {
      // The first answer carries the next read.
      Outgoing o{std::move(text), !replied, false};
      replied = true;
      enqueue(self, std::move(o));
    };
    if (d.on_message) d.on_message(std::move(msg), reply);
    if (!replied) read(self);
  });
}

void WsConn::Impl::enqueue(const std::shared_ptr<WsConn>& self, Outgoing o) {
  Impl& d = *self->impl_;
  if (d.closed) {
    d.release(o);
    if (o.resumes_read) read(self);  // the reader then sees the closed connection
    return;
  }
  d.queue.push_back(std::move(o));
  if (!d.writing) write(self);
}

void WsConn::Impl::write(const std::shared_ptr<WsConn>& self) {
  Impl& d = *self->impl_;
  d.writing = true;
  d.write_timer.expires_after(d.opts.write_timeout);
  d.write_timer.async_wait([self](error_code ec) {
    Impl& d = *self->impl_;
    if (!ec && d.write_timer.expiry() <= net::steady_timer::clock_type::now()) {
      d.closeNow();
      resumeDroppedRead(self);
    }
  });
  d.ws.text(true);
  d.ws.async_write(net::buffer(d.queue.front().text), [self](error_code ec, std::size_t) {
    Impl& d = *self->impl_;
    d.write_timer.cancel();
    d.writing = false;
    if (d.queue.empty()) return;
    Outgoing done = std::move(d.queue.front());
    d.queue.pop_front();
    d.release(done);
    if (ec) d.closeNow();
    if (done.resumes_read) {
      read(self);
    } else if (d.closed) {
      resumeDroppedRead(self);
    }
    if (!d.closed && !d.writing && !d.queue.empty()) write(self);
  });
}

void WsConn::Start(MessageFunc on_message, std::function<void()> on_end) {
  auto self = shared_from_this();
  net::dispatch(impl_->ex, [self, on_message = std::move(on_message),
                            on_end = std::move(on_end)]() mutable {
    Impl& d = *self->impl_;
    d.on_message = std::move(on_message);
    d.on_end = std::move(on_end);
    Impl::read(self);
  });
}

bool WsConn::Send(std::string text) {
  Impl& d = *impl_;
  {
    std::unique_lock lk(d.mu);
    // A stuck peer closes the socket at the write deadline, which wakes
    // this wait; the bound only guards against a stopped I/O loop.
    d.cv.wait_for(lk, d.opts.write_timeout * 2, [&] {
      return d.closed.load() || d.queued_bytes <= d.opts.max_queued_bytes;
    });
    if (d.closed || d.queued_bytes > d.opts.max_queued_bytes) return false;
    d.queued_bytes += text.size();
  }
  net::post(d.ex, [self = shared_from_this(), text = std::move(text)]() mutable {
    Impl::enqueue(self, Outgoing{std::move(text), false, true});
  });
  return true;
}

void WsConn::Close() {
  impl_->markClosed();
  net::post(impl_->ex, [self = shared_from_this()] {
    self->impl_->closeNow();
    Impl::resumeDroppedRead(self);
  });
}

bool WsConn::Closed() const { return impl_->closed.load(); }

}  // namespace velmor::server
