// Declarations shared by the files of the HTTP listener (http_server.cpp,
// http_server_threads.cpp, http_server_watch.cpp, http_server_serve.cpp,
// http_server_io.cpp, http_server_response.cpp); not for other modules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/context.h"
#include "server/http.h"
#include "server/http_server.h"

namespace velmor::server {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace detail {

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
  std::mutex fd_mu;
  bool released = false;
  // Set by the connection thread while a handler runs on a request read to
  // its end: since when, and what cancels the request.
  std::mutex watch_mu;
  Clock::time_point watchable_since{};
  core::CancelFunc watch_cancel;
};

// The connection thread's own reads and writes on its socket. The socket
// stays in non-blocking mode, as the I/O loop may wait on it meanwhile (see
// watchClose); a call that would block waits here, reads no later than the
// deadline when one is set. A beast synchronous stream.
class ConnIo {
 public:
  explicit ConnIo(tcp::socket& s) : s_(s) {}

  // Runs read (one read or a run of them) with a deadline timeout from
  // now; the reads after it have none.
  template <class Read>
  void ReadWithin(std::chrono::nanoseconds timeout, Read read) {
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    read();
    deadline_ = std::nullopt;
  }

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

  bool wait(bool write, error_code& ec);

  tcp::socket& s_;
  std::optional<Clock::time_point> deadline_;
};

using IoResult = std::pair<error_code, std::size_t>;

}  // namespace detail

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  using Conn = detail::Conn;
  using ConnIo = detail::ConnIo;
  using Clock = detail::Clock;
  using IoResult = detail::IoResult;

  Impl(HandlerFunc h, HttpOptions o);

  HandlerFunc handler;
  const HttpOptions opts;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  net::steady_timer idle_release{ioc};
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
    std::function<void()> on_idle;
  };
  const std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
  bool closed = false;
  bool serving = false;
  std::atomic<bool> io_stopped{false};
  // The scan for handlers that have run long enough to be watched; armed
  // while any may be running.
  net::steady_timer scan_timer{ioc};
  std::atomic<bool> scan_armed{false};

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

  // The listener (http_server.cpp).
  void accept();

  // Connections and their threads (http_server_threads.cpp).
  void start(tcp::socket sock);
  bool admit(const std::string& peer);
  void releasePeer(const std::string& peer);
  void joinFinished();
  void forget(const std::shared_ptr<Conn>& c);
  static void countOut(ThreadCount& count);
  void armIdleRelease();

  // The watch for clients that go away (http_server_watch.cpp).
  static void watchClose(const std::shared_ptr<Conn>& c, const core::CancelFunc& cancel);
  void markWatchable(Conn& c, core::CancelFunc cancel);
  static void clearWatchable(Conn& c);
  void armScan();
  void scan();

  // Serving a connection (http_server_serve.cpp).
  void connectionMain(std::shared_ptr<Conn> c, std::uint16_t local_port, std::string remote);
  void serveConn(const std::shared_ptr<Conn>& cp, const core::Context& ctx,
                 std::uint16_t local_port, const std::string& remote);

  // The connection thread's raw writes and the drain (http_server_io.cpp).
  static void writeRaw(ConnIo& io, std::string_view data);
  void linger(Conn& c, ConnIo& io);

  // Writing a response (http_server_response.cpp).
  static bool writeResponse(ConnIo& io, const Request& req, Response& resp, unsigned version,
                            bool close);
};

}  // namespace velmor::server
