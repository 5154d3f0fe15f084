#include "server/http_server.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/url.h"
#include "log/logger.h"
#include "platform/memory.h"
#include "platform/socket_wait.h"
#include "server/takeover.h"

namespace velmor::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A pause before accepting again after a failed accept (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetryDelay{10};
// How long the server must stay without connections before the memory a
// burst of them left free goes back to the system. Long enough for the
// taken-over sockets to finish their clean-up on the I/O loop.
constexpr std::chrono::seconds kIdleReleaseDelay{1};
// Most bytes drained from a connection closed with an unread body.
constexpr std::size_t kMaxLingerBytes = 64 << 20;
// How long a handler runs before its connection is watched for the client
// going away. Quick answers, nearly all of them, never cost the I/O loop a
// watch.
constexpr std::chrono::milliseconds kWatchDelay{50};

using Clock = std::chrono::steady_clock;

struct Conn {
  explicit Conn(tcp::socket s) : ex(s.get_executor()), stream(std::move(s)) {}
  const net::any_io_executor ex;  // the connection's strand
  beast::tcp_stream stream;
  // Touched on the strand only.
  bool hijacked = false;
  bool closed = false;
  // Guards the descriptor between a shutdown from Close and its closing
  // (or hand-over to a taken-over connection), which sets `released`.
  std::mutex fdMu;
  bool released = false;
  // Set by the connection thread while a handler runs on a request read to
  // its end: since when, and what cancels the request.
  std::mutex watchMu;
  Clock::time_point watchableSince{};
  core::CancelFunc watchCancel;
};

// The connection thread's own reads and writes on its socket. The socket
// stays in non-blocking mode, as the I/O loop may wait on it meanwhile (see
// watchClose); a call that would block waits here, reads no later than the
// deadline when one is set. A beast synchronous stream.
class ConnIo {
 public:
  explicit ConnIo(tcp::socket& s) : s_(s) {}

  void ReadDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, error_code& ec) {
    return retry(false, ec, [&] { return s_.read_some(b, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, error_code& ec) {
    return retry(true, ec, [&] { return s_.write_some(b, ec); });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    error_code ec;
    return orThrow(read_some(b, ec), ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    error_code ec;
    return orThrow(write_some(b, ec), ec);
  }

 private:
  // Runs op until it no longer would block, waiting for the socket between.
  template <class Op>
  std::size_t retry(bool write, error_code& ec, Op op) {
    for (;;) {
      std::size_t n = op();
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!wait(write, ec)) return 0;
    }
  }
  static std::size_t orThrow(std::size_t n, const error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool wait(bool write, error_code& ec) {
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

  tcp::socket& s_;
  std::optional<Clock::time_point> deadline_;
};

using IoResult = std::pair<error_code, std::size_t>;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm g{};
  gmtime_r(&now, &g);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday],
                g.tm_mday, kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string DetectContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t start = head.find_first_not_of(" \t\r\n\f");
  std::string_view trimmed = start == std::string_view::npos ? "" : head.substr(start);
  if (startsWithFold(trimmed, "<!doctype html") || startsWithFold(trimmed, "<html")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char ch : head) {
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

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

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(HandlerFunc h, HttpOptions o)
      : handler(std::move(h)), opts(o), work(net::make_work_guard(ioc)) {
    auto [ctx, cancel] = core::WithCancel(opts.base);
    root = ctx;
    cancel_root = cancel;
  }

  HandlerFunc handler;
  const HttpOptions opts;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  net::steady_timer idleRelease{ioc};
  std::uint16_t port = 0;
  std::string host;
  core::Context root;
  core::CancelFunc cancel_root;

  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
  // Open connections by peer address (see max_conns_per_client), and
  // whether a refusal was logged since the count last was under the cap.
  struct PeerCount {
    std::size_t open = 0;
    bool warned = false;
  };
  std::map<std::string, PeerCount, std::less<>> peers;
  // The connection threads. Kept apart from this object: a thread counts
  // itself out only after it has let go of everything else it holds, and
  // is joined afterwards (by the next thread to count out, the next accept
  // or Close), so its thread-local clean-up has run too before Close
  // returns, and an ended thread's stack is not kept mapped for long.
  struct ThreadCount {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    std::map<std::thread::id, std::thread> live;
    std::vector<std::thread> finished;  // counted out, to be joined
    // Called under mu when the last running thread counts out; set while
    // the I/O loop serves.
    std::function<void()> onIdle;
  };
  const std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
  bool closed = false;
  bool serving = false;
  std::atomic<bool> io_stopped{false};
  // The scan for handlers that have run long enough to be watched; armed
  // while any may be running.
  net::steady_timer scanTimer{ioc};
  std::atomic<bool> scanArmed{false};

  // Starts an operation on the connection's strand and waits for it.
  // init(done) begins the operation; done(ec, n) completes it.
  template <class Init>
  IoResult run(Conn& c, Init init) {
    if (io_stopped.load()) return {net::error::operation_aborted, 0};
    std::promise<IoResult> p;
    auto f = p.get_future();
    net::dispatch(c.ex, [&c, &p, &init] {
      if (c.closed) {
        p.set_value({net::error::operation_aborted, 0});
        return;
      }
      init([&p](error_code ec, std::size_t n) { p.set_value({ec, n}); });
    });
    return f.get();
  }

  static void writeRaw(ConnIo& io, std::string_view data) {
    error_code ec;
    net::write(io, net::buffer(data), ec);
  }

  // Handlers on ioc hold a plain pointer: they run only inside Serve, which
  // keeps the object alive, and the ones left at shutdown are destroyed
  // with ioc, so they must not own it.
  void accept() {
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

  void start(tcp::socket sock) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    // Synchronous calls on the socket must never wait: the only one before
    // a take-over is the look for a closed connection (watchClose).
    sock.non_blocking(true, ec);
    std::uint16_t local_port = sock.local_endpoint(ec).port();
    std::string peer;
    std::string remote;
    if (auto ep = sock.remote_endpoint(ec); !ec) {
      peer = ep.address().to_string();
      remote = peer + ":" + std::to_string(ep.port());
    }
    if (!admit(peer)) {
      sock.close(ec);
      return;
    }
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lk(mu);
      if (closed) {
        releasePeer(peer);
        return;
      }
      conns.insert(c);
    }
    joinFinished();
    std::lock_guard lk(threads->mu);
    try {
      std::thread t([self = shared_from_this(), count = threads, c, local_port, remote,
                     peer]() mutable {
        // Waits until start has recorded this thread.
        { std::lock_guard started(count->mu); }
        self->connectionMain(c, local_port, remote);
        {
          std::lock_guard lk(self->mu);
          self->releasePeer(peer);
        }
        c.reset();
        self.reset();
        countOut(*count);
      });
      ++threads->running;
      threads->live.emplace(t.get_id(), std::move(t));
    } catch (const std::system_error& e) {
      log::ErrorCF("http", "connection thread failed", {{"error", e.what()}});
      forget(c);
      std::lock_guard peers_lk(mu);
      releasePeer(peer);
    }
  }

  // Counts a new connection from peer in, unless the peer holds as many as
  // it may; a refusal is logged once until the count is under the cap again.
  bool admit(const std::string& peer) {
    std::lock_guard lk(mu);
    PeerCount& p = peers[peer];
    if (p.open < opts.max_conns_per_client) {
      ++p.open;
      return true;
    }
    if (!p.warned) {
      p.warned = true;
      log::WarnCF("http", "too many connections from one address",
                  {{"remote", peer}, {"limit", opts.max_conns_per_client}});
    }
    return false;
  }

  // Under mu: a connection of peer has ended.
  void releasePeer(const std::string& peer) {
    auto it = peers.find(peer);
    if (it == peers.end()) return;
    if (it->second.open > 0) --it->second.open;
    if (it->second.open == 0) {
      peers.erase(it);
    } else if (it->second.open < opts.max_conns_per_client) {
      it->second.warned = false;
    }
  }

  // Joins the threads that have counted out (they are ending or ended).
  void joinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(threads->mu);
      done.swap(threads->finished);
    }
    for (auto& t : done) t.join();
  }

  void forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns.erase(c);
  }

  // Each thread joins the ones that counted out before it, so at most the
  // last one waits for a join.
  static void countOut(ThreadCount& count) {
    std::vector<std::thread> earlier;
    {
      std::lock_guard lk(count.mu);
      --count.running;
      earlier.swap(count.finished);
      auto it = count.live.find(std::this_thread::get_id());
      if (it != count.live.end()) {
        count.finished.push_back(std::move(it->second));
        count.live.erase(it);
      }
      if (count.running == 0 && count.onIdle) count.onIdle();
    }
    count.cv.notify_all();
    for (auto& t : earlier) t.join();
  }

  // On the I/O loop: once no connection has run for a while, hands the
  // memory a burst of them left free back to the system.
  void armIdleRelease() {
    idleRelease.expires_after(kIdleReleaseDelay);
    idleRelease.async_wait([this](error_code ec) {
      if (ec) return;
      {
        std::lock_guard lk(threads->mu);
        if (threads->running != 0) return;
      }
      if (opts.on_idle) opts.on_idle();
      platform::ReleaseFreeMemory();
    });
  }

  // On the strand, while a handler runs: the client closing the connection
  // (the page going away) cancels the request's context, so the work done
  // for it stops. Looks first, since the end may have arrived already,
  // then waits for the socket to become readable. A readable socket with
  // data is the client's next request and is left alone. The connection
  // thread may read and write the socket meanwhile: the wait and the look
  // do not take anything from it.
  static void watchClose(const std::shared_ptr<Conn>& c, const core::CancelFunc& cancel) {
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
  void markWatchable(Conn& c, core::CancelFunc cancel) {
    {
      std::lock_guard lk(c.watchMu);
      c.watchableSince = Clock::now();
      c.watchCancel = std::move(cancel);
    }
    if (!scanArmed.exchange(true)) net::post(ioc, [this] { armScan(); });
  }

  static void clearWatchable(Conn& c) {
    std::lock_guard lk(c.watchMu);
    c.watchableSince = {};
    c.watchCancel = nullptr;
  }

  // On the loop.
  void armScan() {
    scanTimer.expires_after(kWatchDelay);
    scanTimer.async_wait([this](error_code ec) {
      if (!ec) scan();
    });
  }

  // On the loop: starts watching the connections whose handler has run for
  // kWatchDelay, and comes back while others may still get there.
  void scan() {
    scanArmed.store(false);
    const auto now = Clock::now();
    bool pending = false;
    std::vector<std::pair<std::shared_ptr<Conn>, core::CancelFunc>> due;
    {
      std::lock_guard lk(mu);
      for (const auto& c : conns) {
        std::lock_guard w(c->watchMu);
        if (c->watchableSince == Clock::time_point{}) continue;
        if (now - c->watchableSince < kWatchDelay) {
          pending = true;
          continue;
        }
        due.emplace_back(c, std::move(c->watchCancel));
        c->watchableSince = {};
        c->watchCancel = nullptr;
      }
    }
    for (auto& [c, cancel] : due) {
      net::dispatch(c->ex, [c, cancel = std::move(cancel)] { watchClose(c, cancel); });
    }
    if (pending && !scanArmed.exchange(true)) armScan();
  }

  // The edge of a connection thread: nothing escapes it.
  void connectionMain(std::shared_ptr<Conn> c, std::uint16_t local_port, std::string remote) {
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
      std::lock_guard lk(c->fdMu);
      if (c->released) return;
      c->released = true;
      error_code ec;
      c->stream.socket().close(ec);
    });
  }

  // Shuts the sending side and reads what the client still sends, so it
  // sees the answer rather than a reset of the connection.
  void linger(Conn& c, ConnIo& io) {
    error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> scratch(64 << 10);
    std::size_t total = 0;
    // One deadline for the whole drain: a client that keeps sending a
    // little at a time does not keep the connection.
    io.ReadDeadline(Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(opts.linger_timeout));
    while (total < kMaxLingerBytes) {
      std::size_t n = io.read_some(net::buffer(scratch), ec);
      if (ec) break;
      total += n;
    }
  }

  void serveConn(const std::shared_ptr<Conn>& cp, const core::Context& ctx,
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
      io.ReadDeadline(Clock::now() +
                      std::chrono::duration_cast<Clock::duration>(opts.read_header_timeout));
      http::read_header(io, buffer, parser, ec);
      io.ReadDeadline(std::nullopt);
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
      auto [reqCtx, cancelReq] = core::WithCancel(ctx);
      struct CancelAtEnd {
        core::CancelFunc& cancel;
        ~CancelAtEnd() { cancel(); }
      } cancelAtEnd{cancelReq};
      req.ctx = reqCtx;
      // Watched for the client leaving once the whole request is read,
      // unless the next one is already there.
      auto watch = [&] {
        if (buffer.size() == 0) markWatchable(c, cancelReq);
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
          io.ReadDeadline(Clock::now() +
                          std::chrono::duration_cast<Clock::duration>(opts.read_body_timeout));
          http::read(io, buffer, parser, e);
          io.ReadDeadline(std::nullopt);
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
          std::lock_guard fd(c.fdMu);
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

  static bool writeResponse(ConnIo& io, const Request& req, Response& resp, unsigned version,
                            bool close) {
    const int status = resp.Status();
    http::response_header<> head;
    head.result(static_cast<unsigned>(status));
    head.version(version);
    for (const auto& [k, v] : resp.Header().All()) head.insert(k, v);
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
};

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
    self->threads->onIdle = [impl = self.get()] {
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
    auto listenerClosed = std::make_shared<std::promise<void>>();
    std::future<void> closedListener = listenerClosed->get_future();
    net::post(self->ioc, [impl = self.get(), listenerClosed] {
      error_code ec;
      impl->acceptor.close(ec);
      impl->retry.cancel();
      impl->idleRelease.cancel();
      impl->scanTimer.cancel();
      listenerClosed->set_value();
    });
    for (const auto& c : open) {
      {
        // Shut down, not closed: its thread may be reading or writing it,
        // and is woken by this; the thread's end closes it.
        std::lock_guard lk(c->fdMu);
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
    if (closedListener.wait_for(self->opts.shutdown_wait) != std::future_status::ready) {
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
    count.onIdle = nullptr;  // nothing more is posted to the loop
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
