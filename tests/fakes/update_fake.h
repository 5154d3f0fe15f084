// A fake update server: the manifest at /update.json and release files
// under /files/<name>, plus the ways a real one goes wrong:
//   /half/<name>      announces the whole file, sends half, hangs up
//   /redirect?to=URL  302 to URL
//   /status/<code>    answers that status
// While held (Hold(true)), the manifest and the files wait for Hold(false)
// (at most ten seconds). Header-only; cpp-httplib underneath.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::fakes {

// Every handler records its request before answering, and all state the test changes is guarded by
// mu_. After the constructor returns, the server is bound to a loopback port and already
// listening.
class FakeUpdateServer {
 public:
  struct Received {
    std::string path;
    std::string user_agent;
    std::string cache_control;
  };

  FakeUpdateServer() {
    // Each connection serves at most one request, so every client request arrives on a new
    // connection.
    server_.set_keep_alive_max_count(1);
    server_.Get("/update.json", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Waits with mu_ released, so Hold, SetManifest and SetFile can run meanwhile; the manifest
      // served is the one current when the wait ends.
      waitWhileHeld();
      std::lock_guard lock(mu_);
      if (manifest_status_ != 200) {
        res.status = manifest_status_;
        return;
      }
      res.set_content(manifest_, "application/json");
    });
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      waitWhileHeld();
      std::lock_guard lock(mu_);
      // matches[1] is the name after /files/; a name never set with SetFile gets a 404.
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Get(R"(/half/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::string data;
      {
        std::lock_guard lock(mu_);
        // operator[] yields empty data for an unknown name and also adds that name to files_, so
        // /files/ of that name then answers 200 with an empty body.
        data = files_[req.matches[1]];
      }
      res.set_content_provider(
          data.size(), "application/octet-stream",
          [data](size_t offset, size_t, httplib::DataSink& sink) {
            // For a 10-byte file, Content-Length is 10 and the first call writes 5 bytes. The next
            // call, at offset 5, returns false, the response is cut off, and the client sees a
            // short body.
            if (offset == 0) sink.write(data.data(), data.size() / 2);
            return offset == 0 ? true : false;
          });
    });
    server_.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect(req.get_param_value("to"), 302);
    });
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening runs on thread_; the spin below makes requests sent right after construction find
    // the server accepting.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeUpdateServer() {
    // Releasing the hold first lets handlers blocked in waitWhileHeld return at once instead of
    // after up to ten seconds, so stop and join finish.
    Hold(false);
    server_.stop();
    thread_.join();
  }
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void SetManifest(std::string json, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(json);
    manifest_status_ = status;
  }
  void SetFile(const std::string& name, std::string data) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(data);
  }
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    // Notifies after the lock is released; waiters re-check held_ under mu_.
    cv_.notify_all();
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers can read it while handlers keep appending.
    return received_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    received_.push_back(
        {req.path, req.get_header_value("User-Agent"), req.get_header_value("Cache-Control")});
  }
  void waitWhileHeld() {
    std::unique_lock lock(mu_);
    // After ten seconds the wait ends even if still held, and the handler then answers normally.
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
  }

  httplib::Server server_;
  std::thread thread_;
  // Set by bind_to_any_port in the constructor.
  int port_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string manifest_;
  int manifest_status_ = 200;
  std::map<std::string, std::string> files_;
  std::vector<Received> received_;
};

}  // namespace velmor::fakes
