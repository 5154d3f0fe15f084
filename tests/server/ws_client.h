// Test helper: a WebSocket client for the chat connection, with a time
// limit on every read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "server/live_server.h"

namespace velmor::server {

class WsClient {
 public:
  // Connects and upgrades; Ok() tells whether the server said 101, and
  // Status()/Body() hold its answer otherwise.
  WsClient(std::uint16_t port, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {})
      : ws_(ioc_) {
    namespace http = boost::beast::http;
    boost::beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [headers = WithTestSecret(std::move(headers))](boost::beast::websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    boost::system::error_code ec;
    ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), target, ec);
    ok_ = !ec;
    ws_.read_message_max(64 << 20);
  }

  bool Ok() const { return ok_; }
  unsigned Status() const { return res_.result_int(); }
  std::string Body() const { return res_.body(); }

  bool SendText(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  bool Send(const nlohmann::json& frame) { return SendText(frame.dump()); }

  // The next message as text; nullopt when the connection ends or nothing
  // comes within the limit (TimedOut() tells which).
  std::optional<std::string> ReadText(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    boost::beast::flat_buffer buf;
    std::optional<boost::system::error_code> result;
    ws_.async_read(buf, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!result) {
      timedOut_ = true;
      boost::beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    timedOut_ = false;
    if (*result) return std::nullopt;
    return boost::beast::buffers_to_string(buf.data());
  }

  // The next frame parsed; a null value when none came.
  nlohmann::json Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto text = ReadText(limit);
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }

  // Frames until one of type `type` (included); empty when it never came.
  std::vector<nlohmann::json> ReadUntil(const std::string& type,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<nlohmann::json> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto f = Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (f.is_null()) return {};
      out.push_back(f);
      if (f.value("type", "") == type) return out;
    }
    return {};
  }

  bool TimedOut() const { return timedOut_; }

  void Close() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::websocket::response_type res_;
  bool ok_ = false;
  bool timedOut_ = false;
};

}  // namespace velmor::server
