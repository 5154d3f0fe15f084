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
  bool resumesRead = false;
  // Counted against the senders' queue limit.
  bool counted = false;
};

}  // namespace

struct WsConn::Impl {
  Impl(beast::tcp_stream stream, WsOptions o)
      : ex(stream.get_executor()),
        ws(std::move(stream)),
        readTimer(ex),
        writeTimer(ex),
        opts(o) {}

  const net::any_io_executor ex;  // the connection's strand
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer readBuf;
  net::steady_timer readTimer;
  net::steady_timer writeTimer;
  const WsOptions opts;

  // Strand only.
  std::deque<Outgoing> queue;
  bool writing = false;
  bool ended = false;
  bool socketClosed = false;
  // The reader waits for an answer that closeNow dropped; whoever holds
  // the connection next on the strand restarts it, so it sees the end.
  bool readDropped = false;
  MessageFunc onMessage;
  std::function<void()> onEnd;

  // Shared with senders on other threads.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queuedBytes = 0;
  std::atomic<bool> closed{false};

  void release(const Outgoing& o) {
    if (!o.counted) return;
    {
      std::lock_guard lk(mu);
      queuedBytes -= o.text.size();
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
    if (!socketClosed) {
      socketClosed = true;
      error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(net::socket_base::shutdown_both, ec);
      beast::get_lowest_layer(ws).close();
    }
    readTimer.cancel();
    writeTimer.cancel();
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
      if (o.resumesRead) readDropped = true;
    }
  }

  // Strand only: after closeNow, ends the read loop if it waited for an
  // answer that will never be written.
  static void resumeDroppedRead(const std::shared_ptr<WsConn>& self) {
    Impl& d = *self->impl_;
    if (!d.readDropped || d.writing) return;  // the write's handler does it
    d.readDropped = false;
    read(self);
  }

  static void read(const std::shared_ptr<WsConn>& self);
  static void enqueue(const std::shared_ptr<WsConn>& self, Outgoing o);
  static void write(const std::shared_ptr<WsConn>& self);

  void end() {
    if (ended) return;
    ended = true;
    closeNow();
    auto fn = std::move(onEnd);
    onMessage = nullptr;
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
  d.readTimer.expires_after(d.opts.read_timeout);
  d.readTimer.async_wait([self](error_code ec) {
    Impl& d = *self->impl_;
    if (!ec && d.readTimer.expiry() <= net::steady_timer::clock_type::now()) d.closeNow();
  });
  d.ws.async_read(d.readBuf, [self](error_code ec, std::size_t) {
    Impl& d = *self->impl_;
    d.readTimer.cancel();
    if (ec || d.closed) {
      d.end();
      return;
    }
    std::string msg = beast::buffers_to_string(d.readBuf.data());
    d.readBuf.consume(d.readBuf.size());
    bool replied = false;
    Reply reply = [&](std::string text) {
      // The first answer carries the next read.
      Outgoing o{std::move(text), !replied, false};
      replied = true;
      enqueue(self, std::move(o));
    };
    if (d.onMessage) d.onMessage(std::move(msg), reply);
    if (!replied) read(self);
  });
}

void WsConn::Impl::enqueue(const std::shared_ptr<WsConn>& self, Outgoing o) {
  Impl& d = *self->impl_;
  if (d.closed) {
    d.release(o);
    if (o.resumesRead) read(self);  // the reader then sees the closed connection
    return;
  }
  d.queue.push_back(std::move(o));
  if (!d.writing) write(self);
}

void WsConn::Impl::write(const std::shared_ptr<WsConn>& self) {
  Impl& d = *self->impl_;
  d.writing = true;
  d.writeTimer.expires_after(d.opts.write_timeout);
  d.writeTimer.async_wait([self](error_code ec) {
    Impl& d = *self->impl_;
    if (!ec && d.writeTimer.expiry() <= net::steady_timer::clock_type::now()) {
      d.closeNow();
      resumeDroppedRead(self);
    }
  });
  d.ws.text(true);
  d.ws.async_write(net::buffer(d.queue.front().text), [self](error_code ec, std::size_t) {
    Impl& d = *self->impl_;
    d.writeTimer.cancel();
    d.writing = false;
    if (d.queue.empty()) return;
    Outgoing done = std::move(d.queue.front());
    d.queue.pop_front();
    d.release(done);
    if (ec) d.closeNow();
    if (done.resumesRead) {
      read(self);
    } else if (d.closed) {
      resumeDroppedRead(self);
    }
    if (!d.closed && !d.writing && !d.queue.empty()) write(self);
  });
}

void WsConn::Start(MessageFunc onMessage, std::function<void()> onEnd) {
  auto self = shared_from_this();
  net::dispatch(impl_->ex, [self, onMessage = std::move(onMessage),
                            onEnd = std::move(onEnd)]() mutable {
    Impl& d = *self->impl_;
    d.onMessage = std::move(onMessage);
    d.onEnd = std::move(onEnd);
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
      return d.closed.load() || d.queuedBytes <= d.opts.max_queued_bytes;
    });
    if (d.closed || d.queuedBytes > d.opts.max_queued_bytes) return false;
    d.queuedBytes += text.size();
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
