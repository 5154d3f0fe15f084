// Test helpers: a backend served on a real loopback listener and a minimal
// client over plain sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "server/http_server.h"

namespace velmor::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Reply = http::response<http::string_body>;

// The launch secret the test backends are built with (Deps::launch_secret)
// and that DoRequest and WsClient present unless a test sends its own
// Authorization header (an empty value: none at all).
inline constexpr char kTestSecret[] = "test-launch-secret";

// The same as a header line, for requests a test writes by hand.
inline const std::string kTestSecretLine = std::string("Authorization: Bearer ") + kTestSecret + "\r\n";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// headers with the test secret's Authorization added when the test gave
// none; an Authorization with an empty value is dropped.
inline HeaderList WithTestSecret(HeaderList headers) {
  bool given = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (beast::iequals(it->first, "Authorization")) {
      given = true;
      if (it->second.empty()) {
        it = headers.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!given) headers.emplace_back("Authorization", std::string("Bearer ") + kTestSecret);
  return headers;
}

class Live {
 public:
  explicit Live(HandlerFunc handler, HttpOptions options = {})
      : http_(std::move(handler), options) {
    auto st = http_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    serving_ = std::thread([this] { result_ = http_.Serve(); });
  }
  ~Live() {
    http_.Close();
    serving_.join();
  }
  std::uint16_t Port() const { return http_.Port(); }
  HttpServer& Http() { return http_; }
  const core::Status& Result() const { return result_; }

 private:
  HttpServer http_;
  std::thread serving_;
  core::Status result_;
};

inline tcp::socket Connect(std::uint16_t port) {
  static net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return sock;
}

// Reads one answer from sock.
inline Reply ReadReply(tcp::socket& sock, beast::flat_buffer& buf, bool head = false) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  parser.skip(head);
  http::read(sock, buf, parser);
  return parser.release();
}

// Reads until the peer closes; returns what came.
inline std::string ReadToEnd(tcp::socket& sock) {
  std::string out;
  boost::system::error_code ec;
  char chunk[4096];
  for (;;) {
    size_t n = sock.read_some(net::buffer(chunk), ec);
    if (ec) break;
    out.append(chunk, n);
  }
  return out;
}

// One request on a new connection; the answer.
inline Reply DoRequest(std::uint16_t port, std::string_view method, std::string_view target,
                       std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  tcp::socket sock = Connect(port);
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : WithTestSecret(std::move(headers))) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  return ReadReply(sock, buf, method == "HEAD");
}

// A peer on loopback standing in for an outside service that never
// answers: it takes one connection, reads whatever comes, and tells when
// the other side hangs up.
class SilentPeer {
 public:
  SilentPeer()
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), sock_(ioc_) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept(sock_, [this](boost::system::error_code ec) {
      if (ec) return;
      mark(accepted_);
      read();
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SilentPeer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Waits up to limit for the connection; true once it is there.
  bool WaitAccepted(std::chrono::milliseconds limit) { return wait(accepted_, limit); }
  // Waits up to limit for the other side to close it.
  bool WaitHangUp(std::chrono::milliseconds limit) { return wait(hungUp_, limit); }

 private:
  void read() {
    sock_.async_read_some(net::buffer(buf_), [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        mark(hungUp_);
        return;
      }
      read();
    });
  }
  void mark(bool& flag) {
    std::lock_guard lk(mu_);
    flag = true;
    cv_.notify_all();
  }
  bool wait(bool& flag, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return flag; });
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::socket sock_;
  std::uint16_t port_ = 0;
  char buf_[4096];
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepted_ = false;
  bool hungUp_ = false;
  std::thread thread_;
};

}  // namespace velmor::server
