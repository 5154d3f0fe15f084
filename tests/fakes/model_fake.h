// A fake OpenAI-compatible model endpoint for tests, benchmarks and local
// runs. It answers POST <anything>/chat/completions in the public
// chat-completions wire format: a "chat.completion" object for a plain
// request, "chat.completion.chunk" server-sent events ending in
// "data: [DONE]" for a request with "stream": true.
//
//   fakes::ModelFake fake;
//   fakes::FakeCompletion c;
//   c.content = "Hello";
//   c.chunk_chars = 3;                        // streamed as "Hel", "lo"
//   fake.Enqueue(fakes::FakeReply::Of(c));   // answers the next request
//   auto provider = NewOpenAICompatible("sk-test", fake.BaseURL(), "m");
//   ... fake.Requests()[0].body["model"]
//
// Scripted replies are used once each, in order; after that the default
// reply answers (an echo of the last user message unless SetDefault
// changed it). A reply can also be an error status with a JSON or HTML
// body, raw bytes sent as they are (comments, multi-line events, plain
// JSON to a streamed request), a wait before the status line, a pause
// between writes, a slow drip of a few bytes at a time, a stall after some
// events (the connection stays open until the client leaves or the fake
// stops) and a cut connection in the middle of a stream.
//
// Enough worker threads for load tests, TCP_NODELAY on, one request per
// connection so stopping never waits on an idle keep-alive connection.
// GET <anything>/models answers the models list (status and body settable
// with SetModelsReply) and is recorded in Requests() like the others.
// Header-only; cpp-httplib underneath.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmor::fakes {

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model sends it
  // Streamed: the arguments are sent in this many pieces after the
  // fragment that carries id and name.
  int pieces = 1;
  // Sent as "extra_content": {"google": {"thought_signature": ...}} (plain replies).
  std::string thought_signature;
};

struct FakeUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

// What the model answers, rendered as a plain reply or as a stream
// depending on the request.
struct FakeCompletion {
  std::string content;
  std::string reasoning_content;  // "reasoning_content" (DeepSeek's name)
  std::string reasoning;          // "reasoning" (OpenRouter's name)
  std::vector<FakeToolCall> tool_calls;
  // Empty: the reply carries no finish reason at all.
  std::string finish_reason = "stop";
  std::optional<FakeUsage> usage;
  // Streamed: content and reasoning are cut into pieces of this many
  // code points, one event each; 0 sends each in one event.
  size_t chunk_chars = 0;
};

struct FakeReply {
  int status = 200;
  // Empty: "application/json" for plain replies, "text/event-stream" for
  // streamed ones.
  std::string content_type;
  std::optional<FakeCompletion> completion;
  // Sent exactly as given instead of a rendered completion (plain body or
  // stream bytes); error pages and hand-made event streams use this.
  std::optional<std::string> raw_body;
  // Wait before answering at all (no status line yet).
  std::chrono::milliseconds header_delay{0};
  // Pause before each write of a streamed body.
  std::chrono::milliseconds write_delay{0};
  // Streamed body written in pieces of this many bytes (0: one write per
  // event, or the raw body at once).
  size_t drip_bytes = 0;
  // Streamed: after this many writes, stop writing: hold the connection
  // open (stall) or drop it without the closing chunk (cut).
  std::optional<size_t> stop_after_writes;
  bool cut = false;  // with stop_after_writes: drop instead of holding
  bool done_marker = true;  // streamed completions end with "data: [DONE]"
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply Of(FakeCompletion c) {
    FakeReply r;
    r.completion = std::move(c);
    return r;
  }
  static FakeReply Text(std::string content, size_t chunk_chars = 0) {
    FakeCompletion c;
    c.content = std::move(content);
    c.chunk_chars = chunk_chars;
    return Of(std::move(c));
  }
  static FakeReply Raw(int status, std::string content_type, std::string body) {
    FakeReply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.raw_body = std::move(body);
    return r;
  }
  // An error in the shape OpenAI-compatible endpoints send.
  static FakeReply Error(int status, const std::string& message,
                         const std::string& type = "invalid_request_error") {
    nlohmann::json body = {{"error", {{"message", message}, {"type", type}, {"code", nullptr}}}};
    return Raw(status, "application/json", body.dump());
  }
  // A proxy's or web server's page where JSON was expected.
  static FakeReply HTMLPage(int status, std::string content_type = "text/html; charset=utf-8") {
    return Raw(status, std::move(content_type),
               "<!DOCTYPE html>\n<html><head><title>Not the API</title></head>"
               "<body><h1>Welcome to nginx!</h1></body></html>\n");
  }
};

struct FakeModelRequest {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string accept;
  std::string user_agent;
  std::string raw_body;
  nlohmann::json body;  // parsed; null when the body was not JSON
};

class ModelFake {
 public:
  // Listens on 127.0.0.1 at `port` (0: a free port).
  explicit ModelFake(int port = 0, size_t threads = 32) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1);
    server_.Post(R"(.*/chat/completions)",
                 [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
    server_.Get(R"(.*/models)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (record_) {
        received_.push_back({req.path, req.get_header_value("Authorization"), "", "",
                             req.get_header_value("User-Agent"), "", nullptr});
      }
      res.status = models_status_;
      res.set_content(models_body_, "application/json");
    });
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : port;
    if (port != 0 && !server_.bind_to_port("127.0.0.1", port)) port_ = -1;
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      // stop() is lost on a server that has not entered its loop yet.
      while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ModelFake() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ModelFake(const ModelFake&) = delete;
  ModelFake& operator=(const ModelFake&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The base URL to configure: requests go to BaseURL() + "/chat/completions".
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  void Enqueue(FakeReply reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
  }
  // The reply used once the script is empty; nullopt: echo the last user message.
  void SetDefault(std::optional<FakeReply> reply) {
    std::lock_guard lock(mu_);
    default_ = std::move(reply);
  }
  // Decides the reply from the request body when the script is empty;
  // returning nullopt falls through to the default (or the echo).
  void SetResponder(std::function<std::optional<FakeReply>(const nlohmann::json& body)> fn) {
    std::lock_guard lock(mu_);
    responder_ = std::move(fn);
  }
  // The answer of GET .../models (200 with an empty list by default).
  void SetModelsReply(int status, std::string body) {
    std::lock_guard lock(mu_);
    models_status_ = status;
    models_body_ = std::move(body);
  }
  // Keep request bodies for Requests() (on by default; benchmarks turn it off).
  void RecordRequests(bool on) {
    std::lock_guard lock(mu_);
    record_ = on;
  }
  std::vector<FakeModelRequest> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Requests answered or being answered so far.
  size_t RequestCount() const { return count_.load(); }

  // The wire forms, public so benchmarks and tests can build byte streams
  // without a server.
  static std::string RenderPlain(const FakeCompletion& c, const std::string& model) {
    nlohmann::json message = {{"role", "assistant"}};
    if (c.content.empty() && !c.tool_calls.empty()) {
      message["content"] = nullptr;
    } else {
      message["content"] = c.content;
    }
    if (!c.reasoning_content.empty()) message["reasoning_content"] = c.reasoning_content;
    if (!c.reasoning.empty()) message["reasoning"] = c.reasoning;
    if (!c.tool_calls.empty()) {
      nlohmann::json calls = nlohmann::json::array();
      for (const auto& tc : c.tool_calls) {
        nlohmann::json call = {{"id", tc.id},
                               {"type", "function"},
                               {"function", {{"name", tc.name}, {"arguments", tc.arguments}}}};
        if (!tc.thought_signature.empty()) {
          call["extra_content"] = {{"google", {{"thought_signature", tc.thought_signature}}}};
        }
        calls.push_back(std::move(call));
      }
      message["tool_calls"] = std::move(calls);
    }
    nlohmann::json choice = {{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr}};
    choice["finish_reason"] =
        c.finish_reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.finish_reason);
    nlohmann::json out = {{"id", "chatcmpl-fake"},
                          {"object", "chat.completion"},
                          {"created", 1700000000},
                          {"model", model},
                          {"choices", nlohmann::json::array({std::move(choice)})}};
    if (c.usage) out["usage"] = UsageJSON(*c.usage);
    return out.dump();
  }

  // The events of a streamed completion, each a complete "data: ...\n\n".
  static std::vector<std::string> RenderStream(const FakeCompletion& c, const std::string& model,
                                               bool done_marker = true) {
    std::vector<std::string> events;
    auto chunk = [&](nlohmann::json delta, const nlohmann::json& finish) {
      nlohmann::json choice = {{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr},
                               {"finish_reason", finish}};
      nlohmann::json ev = {{"id", "chatcmpl-fake"},
                           {"object", "chat.completion.chunk"},
                           {"created", 1700000000},
                           {"model", model},
                           {"choices", nlohmann::json::array({std::move(choice)})}};
      events.push_back("data: " + ev.dump() + "\n\n");
    };
    chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
    for (const auto& piece : Pieces(c.reasoning_content, c.chunk_chars)) {
      chunk({{"reasoning_content", piece}}, nullptr);
    }
    for (const auto& piece : Pieces(c.reasoning, c.chunk_chars)) {
      chunk({{"reasoning", piece}}, nullptr);
    }
    for (const auto& piece : Pieces(c.content, c.chunk_chars)) {
      chunk({{"content", piece}}, nullptr);
    }
    for (size_t i = 0; i < c.tool_calls.size(); ++i) {
      const auto& tc = c.tool_calls[i];
      chunk({{"tool_calls",
              {{{"index", i},
                {"id", tc.id},
                {"type", "function"},
                {"function", {{"name", tc.name}, {"arguments", ""}}}}}}},
            nullptr);
      size_t n = static_cast<size_t>(std::max(tc.pieces, 1));
      size_t step = (tc.arguments.size() + n - 1) / n;
      for (size_t at = 0; at < tc.arguments.size(); at += std::max<size_t>(step, 1)) {
        chunk({{"tool_calls",
                {{{"index", i}, {"function", {{"arguments", tc.arguments.substr(at, step)}}}}}}},
              nullptr);
      }
    }
    if (!c.finish_reason.empty()) chunk(nlohmann::json::object(), c.finish_reason);
    if (c.usage) {
      nlohmann::json ev = {{"id", "chatcmpl-fake"},
                           {"object", "chat.completion.chunk"},
                           {"created", 1700000000},
                           {"model", model},
                           {"choices", nlohmann::json::array()},
                           {"usage", UsageJSON(*c.usage)}};
      events.push_back("data: " + ev.dump() + "\n\n");
    }
    if (done_marker) events.push_back("data: [DONE]\n\n");
    return events;
  }

 private:
  static nlohmann::json UsageJSON(const FakeUsage& u) {
    return {{"prompt_tokens", u.prompt_tokens},
            {"completion_tokens", u.completion_tokens},
            {"total_tokens", u.total_tokens}};
  }

  // text cut into pieces of n code points (n == 0: one piece); none for "".
  static std::vector<std::string> Pieces(const std::string& text, size_t n) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (n == 0) return {text};
    size_t start = 0;
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
      if (lead && count == n) {
        out.push_back(text.substr(start, i - start));
        start = i;
        count = 0;
      }
      if (lead) ++count;
    }
    out.push_back(text.substr(start));
    return out;
  }

  // Waits d unless the fake is stopping; false when stopping.
  bool Wait(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }
  void WaitForStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
  }

 public:
  static std::string LastUserText(const nlohmann::json& body) {
    return LastText(body, "user");
  }
  // The text of the last message of the role; empty when none.
  static std::string LastText(const nlohmann::json& body, std::string_view role) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
    const auto& msgs = body["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (!it->is_object() || it->value("role", "") != role) continue;
      const auto& content = (*it)["content"];
      if (content.is_string()) return content.get<std::string>();
      if (content.is_array()) {
        for (const auto& part : content) {
          if (part.is_object() && part.value("type", "") == "text") return part.value("text", "");
        }
      }
      return {};
    }
    return {};
  }

 private:

  void Handle(const httplib::Request& req, httplib::Response& res) {
    count_.fetch_add(1);
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    FakeReply reply;
    {
      std::lock_guard lock(mu_);
      if (record_) {
        received_.push_back({req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.get_header_value("Accept"),
                             req.get_header_value("User-Agent"), req.body, body});
      }
      std::optional<FakeReply> decided;
      if (script_.empty() && responder_) decided = responder_(body);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else if (decided) {
        reply = std::move(*decided);
      } else if (default_) {
        reply = *default_;
      } else {
        reply = FakeReply::Text("fake reply: " + LastUserText(body), 4);
      }
    }
    if (!Wait(reply.header_delay)) {
      res.status = 503;
      return;
    }
    bool streamed = body.is_object() && body.value("stream", false);
    std::string model =
        body.is_object() && body.contains("model") && body["model"].is_string()
            ? body["model"].get<std::string>()
            : std::string("fake-model");
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);

    if (!streamed) {
      std::string text = reply.raw_body ? *reply.raw_body
                         : reply.completion ? RenderPlain(*reply.completion, model)
                                            : std::string();
      res.set_content(text, reply.content_type.empty() ? "application/json" : reply.content_type);
      return;
    }

    // Streamed: the pieces to write, one write each.
    std::vector<std::string> writes;
    if (reply.raw_body) {
      if (!reply.raw_body->empty()) writes.push_back(*reply.raw_body);
    } else if (reply.completion) {
      writes = RenderStream(*reply.completion, model, reply.done_marker);
    }
    if (reply.drip_bytes > 0) {
      std::string all;
      for (const auto& w : writes) all += w;
      writes.clear();
      for (size_t at = 0; at < all.size(); at += reply.drip_bytes) {  // never an empty piece
        writes.push_back(all.substr(at, reply.drip_bytes));
      }
    }
    std::string type = reply.content_type.empty() ? "text/event-stream" : reply.content_type;
    res.set_header("Cache-Control", "no-cache");
    auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(writes), 0);
    res.set_chunked_content_provider(
        type, [this, state, reply](size_t, httplib::DataSink& sink) {
          auto& [pieces, next] = *state;
          if (reply.stop_after_writes && next >= *reply.stop_after_writes) {
            if (reply.cut) return false;  // no closing chunk: the client sees a broken body
            WaitForStop();
            return false;
          }
          if (next >= pieces.size()) {
            sink.done();
            return true;
          }
          if (!Wait(reply.write_delay)) return false;
          const std::string& piece = pieces[next++];
          return sink.write(piece.data(), piece.size());
        });
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool record_ = true;
  std::atomic<size_t> count_{0};
  std::deque<FakeReply> script_;
  std::optional<FakeReply> default_;
  std::function<std::optional<FakeReply>(const nlohmann::json&)> responder_;
  std::vector<FakeModelRequest> received_;
  int models_status_ = 200;
  std::string models_body_ = R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})";
};

}  // namespace velmor::fakes
