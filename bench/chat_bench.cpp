// Figures for the chat connection end to end. The real backend runs in this
// process (Server and HttpServer on loopback, a real Agent over a temporary
// data folder with a stored sign-in and an API key, the model endpoint a
// fake), driven by plain blocking WebSocket clients. In the order run:
//
//  - Memory: the resident size after start-up, after 50 conversations of
//    20 turns each at once (the fake's echo reply, in 4-character pieces),
//    and 3 s later, before and after malloc_trim, with where it lies. The
//    fake model and the clients live in this process and are counted too.
//  - Throughput of one conversation: the model streams an answer of 2,000
//    pieces of 10 characters as fast as it can; the client sends one
//    "message.send" and reads until "typing.stop". Every "message.update"
//    carries the whole answer so far, so the frame bytes of one answer grow
//    with the square of its length (about 20 MB here).
//  - Latency added per piece: a paced event-stream endpoint of this file
//    writes a piece every 0.5 ms and notes the time just before each write;
//    the client notes when the first update holding that piece arrives.
//
// Prints figures; never fails on them (a broken turn ends the program with
// an error, a hung phase is ended by a watchdog). The CPU figures are for
// the whole process; on a shared machine they move less than the rates.
//
//   chat_bench [runs] [--skip-load] [--skip-latency]
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "approvals/store.h"
#include "config/config.h"
#include "config/store.h"
#include "credentials/store.h"
#include "fakes/model_fake.h"
#include "net/client.h"
#include "server/http_server.h"
#include "server/server.h"
#include "session/session_manager.h"
#include "testutil/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fakes = velmor::fakes;
namespace server = velmor::server;
namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr size_t kPieces = 2000;
constexpr size_t kPieceChars = 10;
constexpr auto kPaceGap = 500us;
constexpr int kLoadConversations = 50;
constexpr int kLoadTurns = 20;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "chat_bench: %s\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(1);  // other threads may still run: no exit handlers
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Piece i of every streamed answer: 10 letters, nothing JSON would escape.
std::string Piece(size_t i) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (size_t k = 0; k < kPieceChars; ++k) out += kLetters[(i + k) % kLetters.size()];
  return out;
}

std::string Answer() {
  std::string out;
  for (size_t i = 0; i < kPieces; ++i) out += Piece(i);
  return out;
}

// The number on a line of /proc/self/status ("VmRSS" and "VmHWM" in kB,
// "Threads"); -1 when absent.
long StatusValue(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// CPU time of the whole process (all threads, user and system) so far.
double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Where the resident memory is: the main heap, thread stacks (the 8 MiB
// anonymous mappings glibc gives threads and keeps cached after they end),
// other anonymous memory (thread arenas of malloc, large blocks), the rest
// (code, libraries). Plus what malloc itself says is in use and held free.
struct MemorySnapshot {
  long rssKB = 0;
  long threads = 0;
  long heapKB = 0;
  long stacksKB = 0;
  long anonKB = 0;
  long otherKB = 0;
  size_t mallocInUse = 0;
  size_t mallocFree = 0;
};

MemorySnapshot TakeMemorySnapshot() {
  MemorySnapshot m;
  m.rssKB = StatusValue("VmRSS");
  m.threads = StatusValue("Threads");
  std::ifstream in("/proc/self/smaps");
  std::string line;
  enum { kHeap, kStack, kAnon, kOther } kind = kOther;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      unsigned long start = std::strtoul(line.c_str(), nullptr, 16);
      unsigned long end = std::strtoul(line.c_str() + line.find('-') + 1, nullptr, 16);
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode >> path;
      if (path == "[heap]") {
        kind = kHeap;
      } else if (path.empty() && perms.starts_with("rw") && end - start == 8UL << 20) {
        kind = kStack;
      } else if (path.empty()) {
        kind = kAnon;
      } else {
        kind = kOther;
      }
      continue;
    }
    if (line.starts_with("Rss:")) {
      const long kb = std::strtol(line.c_str() + 4, nullptr, 10);
      switch (kind) {
        case kHeap: m.heapKB += kb; break;
        case kStack: m.stacksKB += kb; break;
        case kAnon: m.anonKB += kb; break;
        case kOther: m.otherKB += kb; break;
      }
    }
  }
  struct mallinfo2 mi = ::mallinfo2();
  m.mallocInUse = mi.uordblks + mi.hblkhd;
  m.mallocFree = mi.fordblks;
  return m;
}

void PrintSnapshot(const char* label, const MemorySnapshot& m, const MemorySnapshot& base) {
  std::printf("   %-24s %7ld kB (%.3f x base)  threads %3ld | heap %6ld, stacks %6ld, "
              "other anon %6ld, files %6ld kB | malloc in use %6zu kB, free %6zu kB\n",
              label, m.rssKB, static_cast<double>(m.rssKB) / static_cast<double>(base.rssKB),
              m.threads, m.heapKB, m.stacksKB, m.anonKB, m.otherKB, m.mallocInUse >> 10,
              m.mallocFree >> 10);
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The p-quantile (0..1), interpolated between the two nearest ranks.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Ends the program when a phase runs far past any reasonable time: the
// clients below read without time limits.
class Watchdog {
 public:
  Watchdog()
      : thread_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            std::this_thread::sleep_for(100ms);
            std::lock_guard lk(mu_);
            if (armed_ && Clock::now() > deadline_) {
              std::fprintf(stderr, "chat_bench: %s did not finish in time\n", phase_.c_str());
              std::fflush(stderr);
              std::_Exit(2);
            }
          }
        }) {}
  void Arm(Clock::duration limit, std::string phase) {
    std::lock_guard lk(mu_);
    armed_ = true;
    deadline_ = Clock::now() + limit;
    phase_ = std::move(phase);
  }
  void Disarm() {
    std::lock_guard lk(mu_);
    armed_ = false;
  }

 private:
  std::mutex mu_;
  bool armed_ = false;
  Clock::time_point deadline_;
  std::string phase_;
  std::jthread thread_;
};

// The backend as the application builds it, over a temporary data folder,
// served on 127.0.0.1 at a free port.
class Backend {
 public:
  explicit Backend(const std::string& modelBaseURL) {
    auto creds = velmor::credentials::NewStore(dir_.path());
    if (!creds) Die("credentials: " + creds.error().Message());
    if (auto st = (*creds)->Save(velmor::credentials::Data{"bench@example.com", "sk-bench"}); !st) {
      Die("credentials: " + st.error().Message());
    }
    velmor::config::Config cfg = velmor::config::DefaultConfig();
    cfg.LLM.BaseURL = modelBaseURL;
    cfg.LLM.Model = "bench-model";
    auto store = std::make_shared<velmor::config::Store>(cfg);
    store->SetAPIKey("sk-bench");
    auto approvals = velmor::approvals::NewStore(dir_ / "approvals.json");
    if (!approvals) Die("approvals: " + approvals.error().Message());
    std::filesystem::create_directories(dir_ / "workspace");
    sessions_ = velmor::session::NewSessionManager(dir_ / "sessions");
    velmor::agent::AgentOptions options;
    options.workspace = dir_ / "workspace";
    auto agent = std::make_shared<velmor::agent::Agent>(store, sessions_, std::move(options));

    server::Deps deps;
    deps.cfg = store;
    deps.creds = *creds;
    deps.approvals = *approvals;
    deps.sessions = sessions_;
    deps.agent = agent;
    srv_ = server::Server::New(std::move(deps));
    http_ = std::make_unique<server::HttpServer>(srv_->Handler());
    if (auto st = http_->Listen("127.0.0.1", 0); !st) Die(st.error().Message());
    serving_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~Backend() {
    http_->Close();
    serving_.join();
  }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::uint16_t Port() const { return http_->Port(); }
  const velmor::session::SessionManager& Sessions() const { return *sessions_; }

 private:
  velmor::testutil::TempDir dir_;
  std::shared_ptr<velmor::session::SessionManager> sessions_;
  std::shared_ptr<server::Server> srv_;
  std::unique_ptr<server::HttpServer> http_;
  std::thread serving_;
};

// A blocking WebSocket client on one conversation.
class ChatClient {
 public:
  ChatClient(std::uint16_t port, const std::string& sessionID) : ws_(ioc_) {
    boost::system::error_code ec;
    tcp::socket& sock = ws_.next_layer();
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) Die("connect: " + ec.message());
    sock.set_option(tcp::no_delay(true), ec);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/chat/ws?session_id=" + sessionID, ec);
    if (ec) Die("upgrade: " + ec.message());
    ws_.read_message_max(64 << 20);
    ws_.text(true);
  }
  ~ChatClient() {
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  void SendMessage(const std::string& id, const std::string& content) {
    std::string frame =
        nlohmann::json{{"type", "message.send"}, {"id", id}, {"payload", {{"content", content}}}}
            .dump();
    boost::system::error_code ec;
    ws_.write(asio::buffer(frame), ec);
    if (ec) Die("send: " + ec.message());
  }

  // The next message; valid until the next call.
  std::string_view Read() {
    buf_.clear();
    boost::system::error_code ec;
    ws_.read(buf_, ec);
    if (ec) Die("read: " + ec.message());
    auto data = buf_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

 private:
  asio::io_context ioc_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

size_t CountMessages(const velmor::session::SessionManager& sessions) {
  size_t n = 0;
  for (const std::string& key : sessions.ListSessions()) n += sessions.GetHistory(key).size();
  return n;
}

// Frames of the backend begin with their type: {"type":"<type>",...
bool IsType(std::string_view frame, std::string_view type) {
  constexpr std::string_view kHead = R"({"type":")";
  if (!frame.starts_with(kHead)) return false;
  frame.remove_prefix(kHead.size());
  return frame.starts_with(type) && frame.size() > type.size() && frame[type.size()] == '"';
}

// The length of the payload's "content" text (the first payload key); the
// texts of this program hold nothing JSON escapes. -1 when absent.
long ContentLength(std::string_view frame) {
  constexpr std::string_view kKey = R"("payload":{"content":")";
  size_t at = frame.find(kKey);
  if (at == std::string_view::npos) return -1;
  at += kKey.size();
  size_t end = frame.find('"', at);
  if (end == std::string_view::npos) return -1;
  return static_cast<long>(end - at);
}

struct Arrival {
  Clock::time_point at;
  long length;
};

struct Turn {
  size_t updates = 0;
  size_t updateBytes = 0;
  long finalLength = -1;
  Clock::time_point sent, firstUpdate, lastUpdate, stopped;
};

// One turn: sends text and reads until "typing.stop". Arrival times of the
// updates go to arrivals when given.
Turn RunTurn(ChatClient& c, const std::string& id, const std::string& text,
             std::vector<Arrival>* arrivals = nullptr) {
  Turn t;
  t.sent = Clock::now();
  c.SendMessage(id, text);
  for (;;) {
    std::string_view frame = c.Read();
    const Clock::time_point now = Clock::now();
    if (IsType(frame, "message.update")) {
      if (t.updates == 0) t.firstUpdate = now;
      t.lastUpdate = now;
      ++t.updates;
      t.updateBytes += frame.size();
      t.finalLength = ContentLength(frame);
      if (arrivals) arrivals->push_back({now, t.finalLength});
    } else if (IsType(frame, "typing.stop")) {
      t.stopped = now;
      return t;
    } else if (IsType(frame, "error")) {
      Die("turn failed: " + std::string(frame));
    }
  }
}

// An OpenAI-style event-stream endpoint on a raw loopback socket that writes
// the pieces of its answer at a fixed pace and notes the time just before
// each write. Serves one request at a time; answers with Connection: close.
class PacedModel {
 public:
  PacedModel(size_t pieces, std::chrono::microseconds gap) : gap_(gap) {
    for (size_t i = 0; i < pieces; ++i) {
      events_.push_back(R"(data: {"choices":[{"index":0,"delta":{"content":")" + Piece(i) +
                        "\"}}]}\n\n");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Die("paced model: socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      Die("paced model: bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~PacedModel() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  PacedModel(const PacedModel&) = delete;
  PacedModel& operator=(const PacedModel&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // The write times of the pieces of the last answer.
  std::vector<Clock::time_point> LastWrites() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  // How late each of those writes was against its schedule, in ms: the
  // pacing thread's own wait for a CPU, a sign of a busy machine.
  std::vector<double> LastSlips() {
    std::lock_guard lk(mu_);
    return slips_;
  }

 private:
  void loop(const std::stop_token& st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(c, st);
      ::close(c);
    }
  }

  static bool sendAll(int c, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads the request (header, then a Content-Length or chunked body).
  static bool readRequest(int c, std::string& head) {
    std::string in;
    char buf[16384];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      headEnd = in.find("\r\n\r\n");
    }
    head = in.substr(0, headEnd);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    size_t length = 0;
    if (size_t at = lower.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    std::string body = in.substr(headEnd + 4);
    auto complete = [&] {
      return chunked ? body.ends_with("0\r\n\r\n") : body.size() >= length;
    };
    while (!complete()) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int c, const std::stop_token& st) {
    std::string head;
    if (!readRequest(c, head)) return;
    if (!head.starts_with("POST ") || head.find("/chat/completions") == std::string::npos) {
      sendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                    "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")) {
      return;
    }
    std::vector<Clock::time_point> writes;
    std::vector<double> slips;
    writes.reserve(events_.size());
    slips.reserve(events_.size());
    const Clock::time_point start = Clock::now() + 1ms;
    for (size_t i = 0; i < events_.size() && !st.stop_requested(); ++i) {
      const Clock::time_point due = start + gap_ * i;
      std::this_thread::sleep_until(due);
      writes.push_back(Clock::now());
      slips.push_back(Millis(writes.back() - due));
      if (!sendAll(c, events_[i])) return;
    }
    sendAll(c, "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
               "data: [DONE]\n\n");
    ::shutdown(c, SHUT_WR);
    std::lock_guard lk(mu_);
    writes_ = std::move(writes);
    slips_ = std::move(slips);
  }

  const std::chrono::microseconds gap_;
  std::vector<std::string> events_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Clock::time_point> writes_;
  std::vector<double> slips_;
  std::jthread thread_;
};

// One conversation, the answer streamed as fast as the fake can.
void Throughput(int runs, Watchdog& dog) {
  const std::string answer = Answer();
  fakes::ModelFake fake;
  if (!fake.ok()) Die("cannot start the fake model");
  fake.RecordRequests(false);
  fake.SetDefault(fakes::FakeReply::Text(answer, kPieceChars));
  Backend backend(fake.BaseURL());

  std::vector<double> rates, mbps, turnMs, cpuPerUpdate;
  size_t updates = 0;
  size_t bytes = 0;
  for (int run = -1; run < runs; ++run) {  // run -1 warms up
    dog.Arm(60s, "throughput run");
    ChatClient c(backend.Port(), fmt::format("tp-{}", run + 1));
    const double cpu = CPUSeconds();
    Turn t = RunTurn(c, "m1", "Напиши длинный ответ");
    const double cpuUsed = CPUSeconds() - cpu;
    dog.Disarm();
    if (t.finalLength != static_cast<long>(answer.size())) {
      Die(fmt::format("throughput: the last update holds {} characters", t.finalLength));
    }
    if (run < 0) continue;
    const double window = Seconds(t.lastUpdate - t.firstUpdate);
    rates.push_back(static_cast<double>(t.updates) / window);
    mbps.push_back(static_cast<double>(t.updateBytes) / window / 1e6);
    turnMs.push_back(Millis(t.stopped - t.sent));
    cpuPerUpdate.push_back(cpuUsed / static_cast<double>(t.updates) * 1e6);
    updates = t.updates;
    bytes = t.updateBytes;
  }
  std::printf("throughput, one conversation: an answer of %zu pieces of %zu characters, %d runs\n",
              kPieces, kPieceChars, runs);
  std::printf("   %zu updates per answer, %.1f MB of update frames\n", updates,
              static_cast<double>(bytes) / 1e6);
  std::printf("   median %.0f updates/s (min %.0f, max %.0f)   target >= 20000\n",
              Percentile(rates, 0.5), *std::min_element(rates.begin(), rates.end()),
              *std::max_element(rates.begin(), rates.end()));
  std::printf("   median %.1f MB/s of update frames; median turn %.1f ms (send to typing.stop)\n",
              Percentile(mbps, 0.5), Percentile(turnMs, 0.5));
  std::printf("   CPU per update, whole process (backend, fake model, client): median %.1f us\n",
              Percentile(cpuPerUpdate, 0.5));
}

// The time from the model's write of a piece to the client's receipt of
// the first update that holds it.
void Latency(int runs, Watchdog& dog) {
  PacedModel model(kPieces, kPaceGap);
  Backend backend(model.BaseURL());

  std::vector<double> all, slips;
  size_t updates = 0;
  double cpu = 0;
  for (int run = -1; run < runs; ++run) {  // run -1 warms up
    dog.Arm(60s, "latency run");
    ChatClient c(backend.Port(), fmt::format("lat-{}", run + 1));
    std::vector<Arrival> arrivals;
    arrivals.reserve(kPieces + 1);
    const double cpuBefore = CPUSeconds();
    Turn t = RunTurn(c, "m1", "Отвечай по кусочку", &arrivals);
    const double cpuUsed = CPUSeconds() - cpuBefore;
    dog.Disarm();
    std::vector<Clock::time_point> writes = model.LastWrites();
    if (writes.size() != kPieces || t.finalLength != static_cast<long>(kPieces * kPieceChars)) {
      Die("latency: incomplete answer");
    }
    if (run < 0) continue;
    cpu += cpuUsed;
    updates += t.updates;
    std::vector<double> s = model.LastSlips();
    slips.insert(slips.end(), s.begin(), s.end());
    size_t covered = 0;
    for (const Arrival& a : arrivals) {
      const size_t holds =
          std::min(static_cast<size_t>(std::max(a.length, 0L)) / kPieceChars, kPieces);
      for (; covered < holds; ++covered) all.push_back(Millis(a.at - writes[covered]));
    }
  }
  std::printf("added latency per piece: %d runs of %zu pieces, one every %.1f ms "
              "(%zu updates for %zu pieces)\n",
              runs, kPieces, std::chrono::duration<double, std::milli>(kPaceGap).count(), updates,
              all.size());
  std::printf("   p50 %.3f ms, p99 %.3f ms, max %.3f ms   target p99 < 2 ms\n",
              Percentile(all, 0.5), Percentile(all, 0.99),
              *std::max_element(all.begin(), all.end()));
  std::printf("   the pacing thread's own lateness: p50 %.3f ms, p99 %.3f ms, max %.3f ms; "
              "process CPU %.0f%% of one core\n",
              Percentile(slips, 0.5), Percentile(slips, 0.99),
              *std::max_element(slips.begin(), slips.end()),
              cpu / (runs * Seconds(kPaceGap * kPieces)) * 100);
}

// Resident memory around a load of concurrent conversations.
void Memory(Watchdog& dog) {
  fakes::ModelFake fake(0, 64);
  if (!fake.ok()) Die("cannot start the fake model");
  fake.RecordRequests(false);  // the default reply: an echo in 4-character pieces
  Backend backend(fake.BaseURL());
  const MemorySnapshot started = TakeMemorySnapshot();
  {
    dog.Arm(30s, "warm-up turn");
    ChatClient c(backend.Port(), "warm");
    RunTurn(c, "m1", "Привет");
    dog.Disarm();
  }
  const MemorySnapshot base = TakeMemorySnapshot();

  // One load round: kLoadConversations at once, kLoadTurns turns each.
  std::atomic<size_t> peakInUse{0};
  std::atomic<size_t> turns{0};
  auto loadRound = [&](const std::string& prefix) {
    dog.Arm(300s, "load run");
    // The most malloc held in use during the load, sampled.
    std::jthread sampler([&](std::stop_token st) {
      while (!st.stop_requested()) {
        struct mallinfo2 mi = ::mallinfo2();
        size_t inUse = mi.uordblks + mi.hblkhd;
        if (inUse > peakInUse.load()) peakInUse.store(inUse);
        std::this_thread::sleep_for(5ms);
      }
    });
    turns = 0;
    std::latch ready(kLoadConversations);
    const Clock::time_point begin = Clock::now();
    {
      std::vector<std::jthread> clients;
      for (int k = 0; k < kLoadConversations; ++k) {
        clients.emplace_back([&, k] {
          ChatClient c(backend.Port(), fmt::format("{}-{}", prefix, k));
          ready.arrive_and_wait();
          for (int i = 0; i < kLoadTurns; ++i) {
            const std::string text =
                fmt::format("Сообщение {} из разговора {}: расскажи что-нибудь", i, k);
            Turn t = RunTurn(c, fmt::format("m{}", i), text);
            if (t.updates == 0) Die("load: a turn without updates");
            turns.fetch_add(1);
          }
        });
      }
    }
    const double seconds = Seconds(Clock::now() - begin);
    sampler.request_stop();
    sampler.join();
    dog.Disarm();
    return seconds;
  };

  const double loadSeconds = loadRound("load");
  const MemorySnapshot after = TakeMemorySnapshot();
  const long peak = StatusValue("VmHWM");
  std::this_thread::sleep_for(3s);
  const MemorySnapshot settled = TakeMemorySnapshot();
  ::malloc_trim(0);
  const MemorySnapshot trimmed = TakeMemorySnapshot();
  // The same load once more, over fresh conversations: what a second run
  // costs once the first has set up the threads' allocator arenas.
  const size_t storedBefore = CountMessages(backend.Sessions());
  loadRound("again");
  std::this_thread::sleep_for(3s);
  const MemorySnapshot second = TakeMemorySnapshot();
  const size_t storedAfter = CountMessages(backend.Sessions());

  std::printf("memory (VmRSS of the whole process: backend, fake model and clients)\n");
  std::printf("   load: %d conversations x %d turns at once, %zu turns in %.2f s (%.0f turns/s)\n",
              kLoadConversations, kLoadTurns, turns.load(), loadSeconds,
              static_cast<double>(turns.load()) / loadSeconds);
  PrintSnapshot("servers started", started, base);
  PrintSnapshot("one turn later (base)", base, base);
  PrintSnapshot("right after the load", after, base);
  PrintSnapshot("3 s later", settled, base);
  PrintSnapshot("after malloc_trim(0)", trimmed, base);
  std::printf("   peak %ld kB resident; malloc in use at most %zu kB (sampled every 5 ms)\n", peak,
              peakInUse.load() >> 10);
  std::printf("   the conversation store holds %zu conversations, %zu messages\n",
              backend.Sessions().ListSessions().size(), CountMessages(backend.Sessions()));
  std::printf("   3 s after / base %.3f, after trim / base %.3f   target <= 1.10\n",
              static_cast<double>(settled.rssKB) / static_cast<double>(base.rssKB),
              static_cast<double>(trimmed.rssKB) / static_cast<double>(base.rssKB));
  PrintSnapshot("second load, 3 s later", second, trimmed);
  std::printf("   second load / after the first %.3f (the store gained %zu messages)   "
              "target <= 1.10\n",
              static_cast<double>(second.rssKB) / static_cast<double>(trimmed.rssKB),
              storedAfter - storedBefore);
}

}  // namespace

int main(int argc, char** argv) {
  velmor::net::GlobalInit();
  int runs = 5;
  bool skipLoad = false;
  bool skipLatency = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--skip-load") {
      skipLoad = true;
    } else if (arg == "--skip-latency") {
      skipLatency = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  std::printf("chat_bench: load average %s at start\n", LoadAverage().c_str());
  Watchdog dog;
  // Memory first, before the large answers below grow the heap.
  if (!skipLoad) Memory(dog);
  Throughput(runs, dog);
  if (!skipLatency) Latency(runs, dog);
  std::printf("chat_bench: load average %s at the end\n", LoadAverage().c_str());
  return 0;
}
