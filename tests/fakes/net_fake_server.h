// A scripted HTTP/1.1 server on 127.0.0.1 for the outgoing client's tests.
// Plain sockets rather than a server library, because the tests need what a
// well-behaved server never does: answer half a body and go quiet, never
// answer, act as a proxy that records the absolute-form request line, speak
// SOCKS5, and report how many connections it accepted.
//
//   NetFakeServer server([](const NetFakeRequest& req, NetFakeConn& conn) {
//     conn.Respond(200, {{"Content-Type", "text/plain"}}, "hello " + req.body);
//   });
//   client.Do(ctx, {.url = server.URL("/x")});
//
// Each accepted connection runs on its own thread and serves requests in a
// loop (keep-alive) until the handler closes or holds it, or the peer goes.
// The destructor shuts every connection down and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmor::testfakes {

struct NetFakeRequest {
  std::string method;
  std::string target;  // as on the request line: "/x?y" or "http://host/x" through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The first value of name (letter case ignored), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(k[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return v;
    }
    return std::nullopt;
  }
};

// The handler's side of one connection.
class NetFakeConn {
 public:
  explicit NetFakeConn(int fd) : fd_(fd) {}

  // Writes all of bytes; false when the peer is gone.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A complete answer with Content-Length.
  bool Respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return Write(out);
  }

  // The status line and headers of a chunked answer; then WriteChunk.
  bool StartChunked(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Transfer-Encoding: chunked\r\n\r\n";
    return Write(out);
  }
  bool WriteChunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return Write(std::string(size) + std::string(data) + "\r\n");
  }
  bool EndChunked() { return Write("0\r\n\r\n"); }

  // Keeps the connection open without sending anything until the peer
  // closes it or the server stops; the connection is closed afterwards.
  void Hold() {
    held_ = true;
    char buf[512];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

  // Closes the connection after this handler returns.
  void Close() { close_ = true; }

  int fd() const { return fd_; }
  bool closing() const { return close_ || held_; }

  static std::string Reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 303:
        return "See Other";
      case 307:
        return "Temporary Redirect";
      case 308:
        return "Permanent Redirect";
      case 404:
        return "Not Found";
      default:
        return "Status";
    }
  }

 private:
  int fd_;
  bool close_ = false;
  bool held_ = false;
};

// Accepts connections on 127.0.0.1 and hands each to a connection routine.
class NetFakeListener {
 public:
  using ConnFunc = std::function<void(int fd, int connection)>;

  // address: a loopback address to listen on (127.0.0.1 unless given).
  explicit NetFakeListener(ConnFunc on_conn, const char* address = "127.0.0.1")
      : on_conn_(std::move(on_conn)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) std::abort();
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~NetFakeListener() { Stop(); }
  NetFakeListener(const NetFakeListener&) = delete;
  NetFakeListener& operator=(const NetFakeListener&) = delete;

  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopped_.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int number = ++connections_;
      std::lock_guard lock(mu_);
      if (stopped_.load()) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd, number] {
        on_conn_(fd, number);
        {
          std::lock_guard inner(mu_);
          std::erase(open_fds_, fd);
        }
        ::close(fd);
      });
    }
  }

  ConnFunc on_conn_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
};

// Reads one HTTP/1.1 request (Content-Length bodies only) from fd;
// nullopt when the peer closed the connection first.
inline std::optional<NetFakeRequest> NetFakeReadRequest(int fd, std::string& buffer) {
  auto fill = [&]() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  NetFakeRequest req;
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  size_t length = 0;
  if (auto cl = req.Header("Content-Length")) length = std::stoul(*cl);
  while (buffer.size() < length) {
    if (!fill()) return std::nullopt;
  }
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return req;
}

// The HTTP server: every request goes to the handler, which answers
// through its NetFakeConn. Requests are recorded.
class NetFakeServer {
 public:
  using Handler = std::function<void(const NetFakeRequest&, NetFakeConn&)>;

  explicit NetFakeServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)),
        address_(address),
        listener_([this](int fd, int number) { Serve(fd, number); }, address) {}

  uint16_t port() const { return listener_.port(); }
  std::string Origin() const { return "http://" + address_ + ":" + std::to_string(port()); }
  std::string URL(std::string_view path) const { return Origin() + std::string(path); }
  int connections() const { return listener_.connections(); }

  std::vector<NetFakeRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Blocks until at least n requests have arrived.
  void WaitForRequests(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }

  void Stop() { listener_.Stop(); }

 private:
  void Serve(int fd, int number) {
    std::string buffer;
    for (;;) {
      auto req = NetFakeReadRequest(fd, buffer);
      if (!req) return;
      req->connection = number;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      cv_.notify_all();
      NetFakeConn conn(fd);
      handler_(*req, conn);
      if (conn.closing()) return;
    }
  }

  Handler handler_;
  std::string address_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<NetFakeRequest> requests_;
  NetFakeListener listener_;  // last: its threads use the members above
};

// A SOCKS5 proxy (no authentication, CONNECT only) that records the
// destination it is asked for and then answers HTTP itself with `reply`
// (a whole response) instead of relaying.
class NetFakeSocks5 {
 public:
  explicit NetFakeSocks5(std::string reply)
      : reply_(std::move(reply)), listener_([this](int fd, int) { Serve(fd); }) {}

  uint16_t port() const { return listener_.port(); }

  // Destinations asked for, as "host:port" (a name when the client let the
  // proxy resolve it, an address otherwise).
  std::vector<std::string> destinations() const {
    std::lock_guard lock(mu_);
    return destinations_;
  }

 private:
  static bool ReadN(int fd, unsigned char* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void Serve(int fd) {
    unsigned char hello[2];
    if (!ReadN(fd, hello, 2) || hello[0] != 5) return;
    std::vector<unsigned char> methods(hello[1]);
    if (!ReadN(fd, methods.data(), methods.size())) return;
    const unsigned char choose[2] = {5, 0};
    ::send(fd, choose, 2, MSG_NOSIGNAL);
    unsigned char req[4];
    if (!ReadN(fd, req, 4) || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char a[4];
      if (!ReadN(fd, a, 4)) return;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      unsigned char len;
      if (!ReadN(fd, &len, 1)) return;
      host.resize(len);
      if (!ReadN(fd, reinterpret_cast<unsigned char*>(host.data()), len)) return;
    } else {
      return;
    }
    unsigned char port[2];
    if (!ReadN(fd, port, 2)) return;
    {
      std::lock_guard lock(mu_);
      destinations_.push_back(host + ":" + std::to_string(port[0] << 8 | port[1]));
    }
    const unsigned char ok[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    ::send(fd, ok, sizeof ok, MSG_NOSIGNAL);
    std::string buffer;
    if (!NetFakeReadRequest(fd, buffer)) return;
    NetFakeConn(fd).Write(reply_);
    NetFakeConn(fd).Hold();
  }

  std::string reply_;
  mutable std::mutex mu_;
  std::vector<std::string> destinations_;
  NetFakeListener listener_;
};

}  // namespace velmor::testfakes
