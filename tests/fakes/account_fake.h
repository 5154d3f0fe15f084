// A fake account service speaking the sign-in exchange of the real one:
// POST /api/v1/app/auth with {"email","password"} answers {"api_key": ...}
// for a known account, 401 for a wrong password. Tests can force an answer
// and read what was received. Header-only; cpp-httplib underneath.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmor::fakes {

class FakeAccountService {
 public:
  struct Received {
    std::string body;
    std::string content_type;
    std::string accept;
    std::string user_agent;
  };
  struct Forced {
    int status = 200;
    std::string body;
  };

  // Listens on 127.0.0.1 at `port` (0: a free port).
  explicit FakeAccountService(int port = 0) {
    // One request per connection, so stopping never waits on an idle one.
    server_.set_keep_alive_max_count(1);
    server_.Post("/api/v1/app/auth", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : port;
    if (port != 0 && !server_.bind_to_port("127.0.0.1", port)) port_ = -1;
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      // stop() is lost on a server that has not entered its loop yet.
      while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeAccountService() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void AddAccount(const std::string& email, const std::string& password,
                  const std::string& api_key) {
    std::lock_guard lock(mu_);
    accounts_[email] = {password, api_key};
  }
  // Every later request gets this answer, whatever it holds.
  void Force(int status, std::string body) {
    std::lock_guard lock(mu_);
    forced_ = Forced{status, std::move(body)};
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    received_.push_back({req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("Accept"), req.get_header_value("User-Agent")});
    if (forced_) {
      res.status = forced_->status;
      res.set_content(forced_->body, "application/json");
      return;
    }
    auto doc = nlohmann::json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc["email"].is_string() || !doc["password"].is_string()) {
      res.status = 400;
      res.set_content(R"({"message":"bad request"})", "application/json");
      return;
    }
    auto it = accounts_.find(doc["email"].get<std::string>());
    if (it == accounts_.end() || it->second.first != doc["password"].get<std::string>()) {
      res.status = 401;
      res.set_content(R"({"message":"invalid credentials"})", "application/json");
      return;
    }
    nlohmann::json answer = {{"api_key", it->second.second}, {"email", it->first}};
    res.status = 200;
    res.set_content(answer.dump(), "application/json");
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> accounts_;
  std::optional<Forced> forced_;
  std::vector<Received> received_;
};

}  // namespace velmor::fakes
