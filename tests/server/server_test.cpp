// The backend driven over loopback: a real listener, real sockets, the
// handler chain of Server with an in-memory web tree and a fake opener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "approvals/store.h"
#include "assets/assets.h"
#include "buildinfo/build_info.h"
#include "config/store.h"
#include "core/context.h"
#include "credentials/store.h"
#include "log/logger.h"
#include "server/http_server.h"
#include "server/server.h"
#include "server/takeover.h"
#include "server/live_server.h"

namespace velmor::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Reply = http::response<http::string_body>;

constexpr std::string_view kIndex = "<!DOCTYPE html><html lang=\"ru\"><p>index</p></html>";
constexpr std::string_view kAppJS = "console.log('app');";
// Stands for the gzip form of app.js: the server sends it as it is.
constexpr std::string_view kAppJSGzip = "\x1f\x8b packed app.js";

// A listener serving a handler on a thread of its own until destroyed.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor-server-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    creds_ = credentials::NewStore(dir_).value();
    approvals_ = approvals::NewStore(dir_ + "/approvals.json").value();
    cfg_ = std::make_shared<config::Store>(config::DefaultConfig());
    tree_ = assets::FileTree::FromFiles({
        {"dist/index.html", std::string(kIndex)},
        {"dist/assets/app.js", std::string(kAppJS)},
        {"dist/assets/mod.mjs", "export {};"},
        {"dist/style.css", "body{}"},
        {"dist/digits.txt", "0123456789"},
        {"dist/blob.bin", std::string("\x00\x01\x02", 3)},
        {"dist/sub/index.html", "<p>sub</p>"},
    }, {{"dist/assets/app.js", std::string(kAppJSGzip)}});
    srv_ = Server::New({.cfg = cfg_,
                        .creds = creds_,
                        .approvals = approvals_,
                        .api = nullptr,
                        .static_files = &tree_,
                        .open_url = [this](const std::string& address) -> core::Status {
                          std::lock_guard lk(mu_);
                          opened_.push_back(address);
                          if (!open_error_.empty()) return core::Fail(open_error_);
                          return {};
                        },
                        .launch_secret = kTestSecret,
                        .dev_origins = true});
    AddTestRoutes(*srv_);
    live_ = std::make_unique<Live>(srv_->Handler());
    port_ = live_->Port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override {
    live_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Routes that exist only here.
  void AddTestRoutes(Server& s) {
    s.Handle("GET", "/test/items/{id}", [](Request& r, Response& w) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write(r.PathValue("id"));
    });
    s.Handle("GET", "/test/panic", [](Request&, Response& w) {
      w.Write("half an answer");
      throw std::runtime_error("boom");
    });
    s.Handle("GET", "/test/wait", [this](Request& r, Response& w) {
      waiting_.set_value();
      auto slept = core::SleepFor(r.ctx, std::chrono::hours(1));
      waitEnded_.set_value(slept ? std::string("slept") : slept.error().Message());
      w.Write("late");
    });
    // Takes the socket over once the gate has let the request through.
    s.Handle(
        "GET", "/test/upgrade",
        [](Request& r, Response& w) {
          auto conn = w.Hijack();
          if (!conn) throw std::runtime_error("no take-over");
          auto account = Account(r);
          std::string text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\nhello " +
                             (account ? account->email : std::string("?")) + " " +
                             std::string(conn->request.target());
          conn->stream.socket().send(net::buffer(text));
          conn->stream.socket().shutdown(tcp::socket::shutdown_both);
        },
        Access::kSignedIn);
  }

  Reply Do(std::string_view method, std::string_view target, std::string body = {},
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    return DoRequest(port_, method, target, std::move(body), std::move(headers));
  }

  std::vector<std::string> Opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }

  std::string dir_;
  std::shared_ptr<credentials::Store> creds_;
  std::shared_ptr<approvals::Store> approvals_;
  std::shared_ptr<config::Store> cfg_;
  assets::FileTree tree_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
  std::uint16_t port_ = 0;
  std::string host_;

  std::promise<void> waiting_;  // set when /test/wait starts waiting
  std::promise<std::string> waitEnded_;  // how its wait ended

  std::mutex mu_;
  std::vector<std::string> opened_;
  std::string open_error_;
};

std::string Header(const Reply& r, std::string_view name) {
  auto it = r.find(name);
  return it == r.end() ? std::string("<none>") : std::string(it->value());
}

TEST_F(ServerTest, HealthAnswersStatusAndUtcTime) {
  Reply r = Do("GET", "/health");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_match(
      r.body(), std::regex(R"(\{"status":"ok","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)")))
      << r.body();

  Reply head = Do("HEAD", "/health");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(r.body().size()));
}

TEST_F(ServerTest, RouteTableAndMethods) {
  const std::string update =
      std::string(R"({"enabled":false,"current_version":")") + buildinfo::kVersion +
      R"(","checking":false,"available":false,"applying":false,"applied":false})" + "\n";
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact
  };
  const std::vector<Case> cases = {
      {"GET", "/api/update", 200, update},
      {"HEAD", "/api/update", 200, ""},
      {"POST", "/api/update/apply", 400, "{\"error\":\"нет доступного обновления\"}\n"},
      // Known API paths with another method reach the static handler.
      {"GET", "/api/update/apply", 404, "404 page not found\n"},
      {"PUT", "/api/update", 404, "404 page not found\n"},
      {"GET", "/api/open-url", 404, "404 page not found\n"},
      {"POST", "/api/sessions", 404, "404 page not found\n"},
      {"GET", "/api/update/", 404, "404 page not found\n"},
      {"GET", "/api/nothing", 404, "404 page not found\n"},
      // Outside /api/ a wrong method gets the interface.
      {"POST", "/health", 200, std::string(kIndex)},
      // {id} is one decoded segment; anything else falls through.
      {"GET", "/test/items/a%20b", 200, "a b"},
      {"GET", "/test/items/a%2Fb", 200, "a/b"},
      {"HEAD", "/test/items/x", 200, ""},
      {"GET", "/test/items/", 200, std::string(kIndex)},
      {"GET", "/test/items/a/b", 200, std::string(kIndex)},
      {"POST", "/test/items/x", 200, std::string(kIndex)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Do(c.method, c.target);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    if (c.status == 404) {
      EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, UpdateCheckKeepsTheDisabledState) {
  srv_->StartUpdateCheck(core::Context::Background());
  srv_->StartUpdateCheck(core::Context::Background());
  Reply r = Do("GET", "/api/update");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_THAT(r.body(), StartsWith(R"({"enabled":false,"current_version":")"));
  EXPECT_THAT(r.body(), HasSubstr(R"("checking":false,"available":false)"));
}

TEST_F(ServerTest, HostCheckRefusesForeignAndMissingHosts) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;  // empty: no Host header at all
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"evil.example:" + port, 403},
      {"127.0.0.1:" + std::to_string(port_ == 1 ? 2 : port_ - 1), 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    tcp::socket sock = Connect(port_);
    std::string req = "GET /health HTTP/1.1\r\n";
    if (!c.host.empty()) req += "Host: " + c.host + "\r\n";
    req += "Connection: close\r\n\r\n";
    net::write(sock, net::buffer(req));
    beast::flat_buffer buf;
    Reply r = ReadReply(sock, buf);
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body(), "{\"error\":\"запрос отклонён\"}\n");
    }
  }
}

TEST_F(ServerTest, CorsHeadersOnlyForDevOriginsAndOptionsAlways204) {
  struct Case {
    std::string method, origin;
    int status;
    bool cors;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "http://localhost:5173", 204, true},
      {"OPTIONS", "http://127.0.0.1:5173", 204, true},
      {"OPTIONS", "http://evil.example", 204, false},
      {"OPTIONS", "", 204, false},
      {"GET", "http://localhost:5173", 200, true},
      {"GET", "http://localhost:5174", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " Origin: " + c.origin);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    // The OPTIONS answer does not depend on the path or on a handler.
    Reply r = Do(c.method, c.method == "OPTIONS" ? "/api/sessions/x" : "/health", "", headers);
    EXPECT_EQ(r.result_int(), c.status);
    if (c.method == "OPTIONS") {
      EXPECT_EQ(r.body(), "");
    }
    if (c.cors) {
      EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(Header(r, "Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(Header(r, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
      EXPECT_EQ(Header(r, "Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
      EXPECT_EQ(Header(r, "Vary"), "Origin");
    } else {
      EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), "<none>");
      EXPECT_EQ(Header(r, "Vary"), "<none>");
    }
  }
}

TEST_F(ServerTest, OriginRuleGuardsChangingApiRequests) {
  const std::string self = "http://" + host_;
  const std::string rejected = "{\"error\":\"запрос отклонён\"}\n";
  struct Case {
    std::string method, target, origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/update/apply", "http://evil.example", 403},
      {"POST", "/api/update/apply", "null", 403},
      {"POST", "/api/update/apply", self, 400},
      {"POST", "/api/update/apply", "http://localhost:5173", 400},
      {"DELETE", "/api/sessions/x", "http://evil.example", 403},
      {"PUT", "/api/settings", "http://evil.example", 403},
      {"DELETE", "/api/sessions/x", self, 401},  // passes the rule, stops at the sign-in gate
      // Reading requests and paths outside /api/ are not changed by it.
      {"GET", "/api/update", "http://evil.example", 200},
      {"POST", "/x", "http://evil.example", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " Origin: " + c.origin);
    Reply r = Do(c.method, c.target, "", {{"Origin", c.origin}});
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body(), rejected);
    }
  }
  // Host and Origin compare without regard to case.
  const std::string port = std::to_string(port_);
  Reply r = Do("POST", "/api/update/apply", "",
               {{"Host", "LocalHost:" + port}, {"Origin", "HTTP://LOCALHOST:" + port}});
  EXPECT_EQ(r.result_int(), 400);
}

TEST_F(ServerTest, OpenURLRules) {
  const std::string bad_request = "{\"error\":\"некорректный запрос\"}\n";
  const std::string bad_link = "{\"error\":\"недопустимая ссылка\"}\n";
  const std::string ok = "{\"ok\":true}\n";
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string opened;  // what the opener must receive; empty: not called
  };
  const std::vector<Case> cases = {
      {R"({"url":"  https://example.com/a?b=1 "})", 200, ok, "https://example.com/a?b=1"},
      {R"({"url":"HTTP://Example.com"})", 200, ok, "HTTP://Example.com"},
      {R"({"url":"mailto:user@example.com"})", 200, ok, "mailto:user@example.com"},
      {R"({"url":"https://example.com"} trailing data is not read)", 200, ok,
       "https://example.com"},
      {R"({"url":"https://example.com","extra":1})", 400, bad_request, ""},
      {R"({"url":1})", 400, bad_request, ""},
      {"", 400, bad_request, ""},
      {"{", 400, bad_request, ""},
      {R"({"url":"file:///etc/passwd"})", 400, bad_link, ""},
      {R"({"url":"mailto:"})", 400, bad_link, ""},
      {R"({"url":"http://"})", 400, bad_link, ""},
      {R"j({"url":"javascript:alert(1)"})j", 400, bad_link, ""},
      {R"({"url":"/relative"})", 400, bad_link, ""},
      {R"({"url":"http://a b/"})", 400, bad_link, ""},
      {R"({"url":""})", 400, bad_link, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard lk(mu_);
      opened_.clear();
    }
    Reply r = Do("POST", "/api/open-url", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.answer);
    if (c.opened.empty()) {
      EXPECT_TRUE(Opened().empty());
    } else {
      EXPECT_EQ(Opened(), std::vector<std::string>{c.opened});
    }
  }
}

TEST_F(ServerTest, OpenURLOriginMustNameThisHost) {
  const std::string body = R"({"url":"https://example.com"})";
  Reply foreign = Do("POST", "/api/open-url", body, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.result_int(), 403);
  EXPECT_EQ(foreign.body(), "{\"error\":\"запрос отклонён\"}\n");
  // The link route allows no development origin.
  Reply dev = Do("POST", "/api/open-url", body, {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(dev.result_int(), 403);
  EXPECT_TRUE(Opened().empty());

  Reply same = Do("POST", "/api/open-url", body, {{"Origin", "http://" + host_}});
  EXPECT_EQ(same.result_int(), 200);
  Reply none = Do("POST", "/api/open-url", body);
  EXPECT_EQ(none.result_int(), 200);
  EXPECT_EQ(Opened().size(), 2u);
}

TEST_F(ServerTest, OpenURLFailureToStartIs500) {
  open_error_ = "exec xdg-open: no such file";
  Reply r = Do("POST", "/api/open-url", R"({"url":"https://example.com"})");
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"не удалось открыть ссылку\"}\n");
}

TEST_F(ServerTest, BodyLimitAnswers400AndKeepsTheAnswerReadable) {
  const size_t kMiB = 1 << 20;
  // A valid request body of exactly the limit, and bodies past it.
  auto body_of = [](size_t size) {
    std::string head = R"({"url":"https://example.com/)";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  struct Case {
    size_t size;
    int status;
  };
  for (const Case& c : {Case{kMiB, 200}, Case{kMiB + 1, 400}, Case{2 * kMiB, 400}}) {
    SCOPED_TRACE(c.size);
    tcp::socket sock = Connect(port_);
    std::string body = body_of(c.size);
    std::string head = "POST /api/open-url HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                       kTestSecretLine + "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    net::write(sock, net::buffer(head));
    net::write(sock, net::buffer(body));
    beast::flat_buffer buf;
    Reply r = ReadReply(sock, buf);
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body(), "{\"error\":\"некорректный запрос\"}\n");
      EXPECT_EQ(Header(r, "Connection"), "close");
      EXPECT_EQ(ReadToEnd(sock), "");  // then the server closes
    }
  }
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitAnswers400) {
  tcp::socket sock = Connect(port_);
  std::string head = "POST /api/open-url HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                     kTestSecretLine + "Transfer-Encoding: chunked\r\n\r\n";
  std::string chunk(1 << 20, 'a');
  net::write(sock, net::buffer(head));
  for (int i = 0; i < 2; ++i) {
    net::write(sock, net::buffer("100000\r\n" + chunk + "\r\n"));
  }
  net::write(sock, net::buffer(std::string("0\r\n\r\n")));
  beast::flat_buffer buf;
  Reply r = ReadReply(sock, buf);
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), "{\"error\":\"некорректный запрос\"}\n");
  EXPECT_EQ(Header(r, "Connection"), "close");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  tcp::socket sock = Connect(port_);
  beast::flat_buffer buf;
  for (std::string target : {"/health", "/assets/app.js", "/api/update"}) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + kTestSecretLine + "\r\n";
    net::write(sock, net::buffer(req));
    Reply r = ReadReply(sock, buf);
    EXPECT_EQ(r.result_int(), 200) << target;
    EXPECT_TRUE(r.keep_alive());
  }
  // A request body the handler never read is skipped, not taken as the
  // next request.
  std::string req = "POST /x HTTP/1.1\r\nHost: " + host_ +
                    "\r\nContent-Length: 20\r\n\r\nGET /evil HTTP/1.1\r\n";
  net::write(sock, net::buffer(req));
  EXPECT_EQ(ReadReply(sock, buf).body(), kIndex);
  net::write(sock, net::buffer("GET /health HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  EXPECT_THAT(ReadReply(sock, buf).body(), HasSubstr("\"status\":\"ok\""));
}

TEST_F(ServerTest, StaticFilesFallbackTypesAndRedirects) {
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
    std::string location = "<none>";
  };
  const std::string html = "text/html; charset=utf-8";
  const std::vector<Case> cases = {
      {"/", 200, html, std::string(kIndex)},
      {"/settings", 200, html, std::string(kIndex)},
      {"/assets", 200, html, std::string(kIndex)},   // a folder shows the interface
      {"/assets/", 200, html, std::string(kIndex)},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", std::string(kAppJS)},
      {"/assets/mod.mjs", 200, "text/javascript; charset=utf-8", "export {};"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/blob.bin", 200, "application/octet-stream", std::string("\x00\x01\x02", 3)},
      {"/assets/../style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/../../../etc/passwd", 200, html, std::string(kIndex)},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, html, std::string(kIndex)},
      {"/index.html", 301, "<none>", "", "/"},
      {"/sub/index.html", 301, "<none>", "", "/sub/"},
      {"/missing/index.html?x=1", 301, "<none>", "", "/missing/?x=1"},
      {"/sub/", 200, html, std::string(kIndex)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Do("GET", c.target);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(Header(r, "Content-Type"), c.type);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(Header(r, "Location"), c.location);
  }

  Reply head = Do("HEAD", "/assets/app.js");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(kAppJS.size()));
  EXPECT_EQ(Header(head, "Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(ServerTest, StaticPagesCarryAPolicyWithTheListenersPort) {
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self' ws://127.0.0.1:" + std::to_string(port_) + " ws://localhost:" +
      std::to_string(port_) +
      "; object-src 'none'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'";
  for (const std::string target : {"/", "/settings", "/assets/app.js", "/style.css"}) {
    SCOPED_TRACE(target);
    Reply r = Do("GET", target);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(Header(r, "Content-Security-Policy"), policy);
  }
  // The API's answers are not pages.
  EXPECT_EQ(Header(Do("GET", "/api/auth/status"), "Content-Security-Policy"), "<none>");
}

// A target starting with "/" is a path, however many slashes follow: it
// never names a host, so a redirect cannot lead to another site and a
// route matches only its exact path.
TEST_F(ServerTest, TargetWithLeadingSlashesIsAPathNotAHost) {
  ASSERT_TRUE(creds_->Save(credentials::Data{"user@example.com", "sk-key"}));
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string location = "<none>";
  };
  const std::vector<Case> cases = {
      {"///evil.example/index.html", 301, "", "/evil.example/"},
      {"//evil.example/index.html?a=b", 301, "", "/evil.example/?a=b"},
      {"//index.html", 301, "", "/"},
      {"//anything/health", 200, std::string(kIndex)},
      {"//x/api/sessions", 200, std::string(kIndex)},
      {"//x/test/items/7", 200, std::string(kIndex)},
      {"/test/items/7", 200, "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Do("GET", c.target);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(Header(r, "Location"), c.location);
    EXPECT_FALSE(Header(r, "Location").starts_with("//"));
  }
}

// The origin a browser goes to when it follows location from a page of
// page_origin ("http://127.0.0.1:PORT"), read the way the URL Standard
// reads it for an http page: leading and trailing blanks and control
// characters dropped, tabs and line breaks anywhere dropped, a backslash
// taken for a slash, "//" (after an optional "http:") starting a host with
// any further slashes skipped, any other scheme leaving the origin.
std::string BrowserOrigin(const std::string& page_origin, std::string location) {
  auto dropped = [](unsigned char c) { return c <= 0x20; };
  while (!location.empty() && dropped(location.front())) location.erase(0, 1);
  while (!location.empty() && dropped(location.back())) location.pop_back();
  std::erase_if(location, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  std::replace(location.begin(), location.end(), '\\', '/');

  std::string_view rest = location;
  const size_t colon = rest.find(':');
  const bool has_scheme =
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
      rest.substr(0, colon).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") ==
          std::string_view::npos;
  if (has_scheme) {
    std::string scheme(rest.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http") return scheme + ":";
    rest.remove_prefix(colon + 1);
  }
  if (!rest.starts_with("//")) return page_origin;  // a path (or query) on this page's origin
  rest.remove_prefix(rest.find_first_not_of('/') == std::string_view::npos
                         ? rest.size()
                         : rest.find_first_not_of('/'));
  std::string authority(rest.substr(0, rest.find_first_of("/?#")));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (authority.ends_with(":80")) authority.resize(authority.size() - 3);
  return "http://" + authority;
}

struct RedirectSpelling {
  std::string name;
  std::string target;
  int status;
  std::string location;  // "<none>" without one
};

class RedirectSpellings : public ServerTest,
                          public ::testing::WithParamInterface<RedirectSpelling> {};

// However the request target spells its way to an index.html, the 301 the
// server builds from it keeps a browser on this origin.
TEST_P(RedirectSpellings, LocationStaysOnTheOrigin) {
  const RedirectSpelling& c = GetParam();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  // The reading above does see the spellings that leave.
  ASSERT_EQ(BrowserOrigin(origin, "/\\evil.example/"), "http://evil.example");
  ASSERT_EQ(BrowserOrigin(origin, "/\t/evil.example/"), "http://evil.example");
  ASSERT_EQ(BrowserOrigin(origin, "http:\\\\evil.example:80/x"), "http://evil.example");
  ASSERT_EQ(BrowserOrigin(origin, "/sub/?a=//evil.example"), origin);

  tcp::socket sock = Connect(port_);
  net::write(sock, net::buffer("GET " + c.target + " HTTP/1.1\r\nHost: " + host_ +
                               "\r\nConnection: close\r\n\r\n"));
  beast::flat_buffer buf;
  Reply r = ReadReply(sock, buf);
  EXPECT_EQ(r.result_int(), c.status);
  const std::string location = Header(r, "Location");
  EXPECT_EQ(location, c.location);
  if (location != "<none>") {
    EXPECT_EQ(BrowserOrigin(origin, location), origin) << location;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectSpellings,
    ::testing::Values(
        RedirectSpelling{"Backslash", "/\\evil.example/index.html", 301, "/%5Cevil.example/"},
        RedirectSpelling{"BackslashSlash", "/\\/evil.example/index.html", 301,
                         "/%5C/evil.example/"},
        RedirectSpelling{"TwoBackslashes", "/\\\\evil.example/index.html", 301,
                         "/%5C%5Cevil.example/"},
        RedirectSpelling{"SlashesThenBackslash", "//\\evil.example/index.html", 301,
                         "/%5Cevil.example/"},
        RedirectSpelling{"BackslashWithQuery", "/\\evil.example/index.html?a=\\b", 301,
                         "/%5Cevil.example/?a=%5Cb"},
        RedirectSpelling{"DotThenBackslash", "/./\\evil.example/index.html", 301,
                         "/%5Cevil.example/"},
        RedirectSpelling{"DotDotThenBackslash", "/a/../../\\evil.example/index.html", 301,
                         "/%5Cevil.example/"},
        RedirectSpelling{"BackslashDotSegments", "/x/..\\..\\evil.example/index.html", 301,
                         "/x/..%5C..%5Cevil.example/"},
        RedirectSpelling{"EncodedSlashes", "/%2F%2Fevil.example/index.html", 301,
                         "/evil.example/"},
        RedirectSpelling{"EncodedBackslash", "/%5Cevil.example/index.html", 301,
                         "/%5Cevil.example/"},
        RedirectSpelling{"EncodedMixed", "/%2f%5c/evil.example/index.html", 301,
                         "/%5C/evil.example/"},
        RedirectSpelling{"EncodedDots", "/%2e%2e/%5C%5Cevil.example/index.html", 301,
                         "/%5C%5Cevil.example/"},
        RedirectSpelling{"EncodedTab", "/%09/evil.example/index.html", 301,
                         "/%09/evil.example/"},
        RedirectSpelling{"EncodedLineBreaks", "/%0D%0A%5C/evil.example/index.html", 301,
                         "/%0D%0A%5C/evil.example/"},
        RedirectSpelling{"EncodedIndexName", "/%5Cevil.example/index%2Ehtml", 301,
                         "/%5Cevil.example/"},
        RedirectSpelling{"RawTab", "/\t/evil.example/index.html", 400, "<none>"},
        RedirectSpelling{"AbsoluteForm", "http://127.0.0.1/\\evil.example/index.html", 301,
                         "/%5Cevil.example/"},
        RedirectSpelling{"PlainFolder", "/sub/index.html?x=1", 301, "/sub/?x=1"}),
    [](const ::testing::TestParamInfo<RedirectSpelling>& info) { return info.param.name; });

// A file with a gzip form: clients that take gzip get it, with the same
// type and its own length; every answer for it varies by Accept-Encoding;
// byte ranges and clients that refuse gzip get the file itself.
TEST_F(ServerTest, StaticGzipFormForClientsThatTakeIt) {
  struct Case {
    std::string accept;  // "<none>": no Accept-Encoding field
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"<none>", false},
      {"gzip, deflate, br", true},
      {"GZIP;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*;q=0", false},
      {"identity", false},
      {"deflate, *;q=0.1, gzip;q=0", false},
      {"br;q=1, gzip;q=0.001", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.accept != "<none>") headers.emplace_back("Accept-Encoding", c.accept);
    Reply r = Do("GET", "/assets/app.js", "", headers);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(Header(r, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(Header(r, "Vary"), "Accept-Encoding");
    EXPECT_EQ(Header(r, "Content-Encoding"), c.gzip ? "gzip" : "<none>");
    EXPECT_EQ(r.body(), c.gzip ? kAppJSGzip : kAppJS);
  }

  Reply head = Do("HEAD", "/assets/app.js", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(kAppJSGzip.size()));
  EXPECT_EQ(Header(head, "Content-Encoding"), "gzip");
  EXPECT_EQ(head.body(), "");

  Reply part = Do("GET", "/assets/app.js", "", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}});
  EXPECT_EQ(part.result_int(), 206);
  EXPECT_EQ(Header(part, "Content-Encoding"), "<none>");
  EXPECT_EQ(part.body(), "console");

  // A page of the development server also gets its Origin in Vary.
  Reply dev = Do("GET", "/assets/app.js", "",
                 {{"Accept-Encoding", "gzip"}, {"Origin", "http://localhost:5173"}});
  EXPECT_EQ(Header(dev, "Vary"), "Origin, Accept-Encoding");

  // Files without a gzip form are the same for everyone.
  Reply css = Do("GET", "/style.css", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(css.body(), "body{}");
  EXPECT_EQ(Header(css, "Content-Encoding"), "<none>");
  EXPECT_EQ(Header(css, "Vary"), "<none>");
}

TEST_F(ServerTest, StaticByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=0-0,5-6", 200, "0123456789", "<none>"},  // several: the whole file
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", "<none>"},
      {"items=0-1", 416, "invalid range\n", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Reply r = Do("GET", "/digits.txt", "", {{"Range", c.range}});
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(Header(r, "Content-Range"), c.content_range);
  }
  Reply head = Do("HEAD", "/digits.txt", "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(head.result_int(), 206);
  EXPECT_EQ(Header(head, "Content-Length"), "3");
  EXPECT_EQ(head.body(), "");
}

TEST_F(ServerTest, StaticWithoutDistAnswers404) {
  assets::FileTree no_dist = assets::FileTree::FromFiles({{"other/index.html", "x"}});
  const std::vector<const assets::FileTree*> trees = {nullptr, &no_dist};
  for (const assets::FileTree* tree : trees) {
    Deps deps;
    deps.creds = creds_;
    deps.static_files = tree;
    deps.launch_secret = kTestSecret;
    deps.dev_origins = true;
    auto s = Server::New(deps);
    Live live(s->Handler());
    tcp::socket sock = Connect(live.Port());
    std::string req = "GET /settings HTTP/1.1\r\nHost: localhost:" +
                      std::to_string(live.Port()) + "\r\n\r\n";
    net::write(sock, net::buffer(req));
    beast::flat_buffer buf;
    Reply r = ReadReply(sock, buf);
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "404 page not found\n");
  }
}

TEST_F(ServerTest, GateRefusesWithoutSignInAndHandsOverTheConnection) {
  const std::string upgrade = "GET /test/upgrade?x=1 HTTP/1.1\r\nHost: " + host_ +
                              "\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n";
  // The status line of the answer and whatever follows its header.
  auto attempt = [&] {
    tcp::socket sock = Connect(port_);
    net::write(sock, net::buffer(upgrade));
    beast::flat_buffer buf;
    Reply r = ReadReply(sock, buf);
    std::string rest = r.body();
    if (r.result_int() == 101) rest = beast::buffers_to_string(buf.data()) + ReadToEnd(sock);
    return std::pair<int, std::string>(r.result_int(), rest);
  };
  const std::string refused = "{\"error\":\"требуется вход в аккаунт\"}\n";

  // No stored sign-in.
  EXPECT_EQ(attempt(), std::pair(401, refused));

  // A record with a blank e-mail is no sign-in.
  ASSERT_TRUE(creds_->Save(credentials::Data{.email = "  \t", .api_key = "k"}));
  EXPECT_EQ(attempt(), std::pair(401, refused));

  // The record is read afresh: saving one lets the next request through,
  // and the handler finds it in the request context.
  ASSERT_TRUE(creds_->Save(credentials::Data{.email = "user@example.com", .api_key = "k"}));
  EXPECT_EQ(attempt(), std::pair(101, std::string("hello user@example.com /test/upgrade?x=1")));

  // A damaged record is no sign-in either.
  {
    std::ofstream damaged(dir_ + "/credentials.enc", std::ios::trunc | std::ios::binary);
    damaged << "not a sealed record";
  }
  EXPECT_EQ(attempt(), std::pair(401, refused));

  // Signing out takes effect at once.
  ASSERT_TRUE(creds_->Save(credentials::Data{.email = "user@example.com", .api_key = "k"}));
  ASSERT_EQ(attempt().first, 101);
  ASSERT_TRUE(creds_->Clear());
  EXPECT_EQ(attempt(), std::pair(401, refused));
}

TEST_F(ServerTest, PanicIsRecoveredLoggedAndServingGoesOn) {
  std::FILE* logfile = std::tmpfile();
  ASSERT_NE(logfile, nullptr);
  log::SetOutputForTesting(logfile);
  Reply r = Do("GET", "/test/panic");
  log::SetOutputForTesting(nullptr);

  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"внутренняя ошибка\"}\n");
  std::rewind(logfile);
  std::string logged;
  char chunk[1024];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, logfile)) logged.append(chunk, n);
  std::fclose(logfile);
  EXPECT_THAT(logged, HasSubstr("ERR http"));
  EXPECT_THAT(logged, HasSubstr("panic recovered"));
  EXPECT_THAT(logged, HasSubstr("panic=boom"));
  EXPECT_THAT(logged, HasSubstr("path=/test/panic"));

  EXPECT_EQ(Do("GET", "/health").result_int(), 200);
}

TEST_F(ServerTest, HeaderReadTimeoutClosesAHalfSentRequest) {
  HttpOptions options;
  options.read_header_timeout = std::chrono::milliseconds(200);
  Live live(srv_->Handler(), options);
  const std::string host = "127.0.0.1:" + std::to_string(live.Port());

  tcp::socket slow = Connect(live.Port());
  net::write(slow, net::buffer("GET /health HTTP/1.1\r\nHost: " + host + "\r\n"));
  // Blocks until the server gives up on the header and closes.
  EXPECT_EQ(ReadToEnd(slow), "");

  // A whole request is still answered.
  tcp::socket quick = Connect(live.Port());
  net::write(quick, net::buffer("GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  beast::flat_buffer buf;
  EXPECT_EQ(ReadReply(quick, buf).result_int(), 200);
}

// Reads what the server sends until it closes the connection (its end of
// the stream, or a reset). nullopt when the connection is still open once
// bound has passed: the bound only ends a test whose server would hold the
// connection for ever.
std::optional<std::string> ReadUntilClosed(tcp::socket& sock, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::string out;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{sock.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) return std::nullopt;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return out;
    }
    const ssize_t n = ::recv(sock.native_handle(), chunk, sizeof chunk, 0);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// A bare listener for the connection limits: "/read" reads the body and
// says what became of it, any other path answers without reading it.
HandlerFunc BodyHandler() {
  return [](Request& r, Response& w) {
    if (r.path == "/read") {
      auto body = r.Body(1 << 20);
      if (!body) {
        WriteText(w, 400, body.error().Message());
      } else {
        WriteText(w, 200, "read " + std::to_string(body->size()));
      }
      return;
    }
    WriteText(w, 200, "not read");
  };
}

struct StalledBody {
  std::string name;
  std::string target;
  std::string status_line;
  std::string body;
};

class StalledBodies : public ::testing::TestWithParam<StalledBody> {};

// A client that sent its header and part of the body, then nothing more,
// loses the connection at the body deadline, whether the handler waits for
// the body or the server skips it to keep the connection.
TEST_P(StalledBodies, ConnectionClosedAtTheBodyDeadline) {
  const StalledBody& c = GetParam();
  HttpOptions options;
  options.read_body_timeout = std::chrono::milliseconds(300);
  options.linger_timeout = std::chrono::milliseconds(300);
  Live live(BodyHandler(), options);
  tcp::socket sock = Connect(live.Port());
  net::write(sock, net::buffer("POST " + c.target +
                               " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
  const auto got = ReadUntilClosed(sock, std::chrono::seconds(20));
  ASSERT_TRUE(got) << "the connection is still open";
  EXPECT_THAT(*got, StartsWith(c.status_line));
  EXPECT_THAT(*got, HasSubstr("Connection: close"));
  EXPECT_THAT(*got, HasSubstr(c.body));
  // The listener serves on.
  EXPECT_EQ(DoRequest(live.Port(), "GET", "/health").body(), "not read\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StalledBodies,
    ::testing::Values(StalledBody{"HandlerReadsTheBody", "/read", "HTTP/1.1 400",
                                  "read request body: "},
                      StalledBody{"UnreadBodySkipped", "/ignore", "HTTP/1.1 200", "not read"}),
    [](const ::testing::TestParamInfo<StalledBody>& info) { return info.param.name; });

// The drain that lets a client read its answer before the connection
// closes has one deadline in all: sending a byte now and then does not
// keep it going.
TEST(HttpServerLimits, DrainOfAnUnreadBodyEndsAtItsDeadline) {
  HttpOptions options;
  options.linger_timeout = std::chrono::milliseconds(300);
  Live live(BodyHandler(), options);
  tcp::socket sock = Connect(live.Port());
  net::write(sock, net::buffer("POST /ignore HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               "Content-Length: 1000000\r\n\r\n0123456789"));
  // The answer, then the end of what the server sends.
  const auto answer = ReadUntilClosed(sock, std::chrono::seconds(20));
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 200"));
  // The body goes on trickling in until the server has closed its socket
  // and a write fails.
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    boost::system::error_code ec;
    sock.write_some(net::buffer("x", 1), ec);
    closed = static_cast<bool>(ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed) << "the server still drains the connection";
}

// Past the cap on one address's open connections, a new connection is
// closed at once, unanswered; the ones held are served on, and a slot let
// go is taken again.
TEST(HttpServerLimits, ConnectionsPastThePerClientCapAreRefused) {
  constexpr size_t kCap = 4;
  HttpOptions options;
  options.max_conns_per_client = kCap;
  options.read_header_timeout = std::chrono::hours(1);  // held connections stay open
  Live live(BodyHandler(), options);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string health_and_close =
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  std::vector<tcp::socket> held;
  beast::flat_buffer buf;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(Connect(live.Port()));
    net::write(held.back(), net::buffer(health));
    EXPECT_EQ(ReadReply(held.back(), buf).result_int(), 200) << "connection " << i;
  }

  tcp::socket extra = Connect(live.Port());
  boost::system::error_code ec;
  net::write(extra, net::buffer(health), ec);  // may fail: it is closed already
  const auto refused = ReadUntilClosed(extra, std::chrono::seconds(20));
  ASSERT_TRUE(refused) << "the connection over the cap is still open";
  EXPECT_EQ(*refused, "");

  net::write(held[1], net::buffer(health));
  EXPECT_EQ(ReadReply(held[1], buf).result_int(), 200);

  held[0].close();
  std::optional<std::string> answer;
  for (int i = 0; i < 500; ++i) {
    tcp::socket next = Connect(live.Port());
    net::write(next, net::buffer(health_and_close), ec);
    answer = ReadUntilClosed(next, std::chrono::seconds(20));
    if (!answer || !answer->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the slot is not free yet
  }
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(*answer, HasSubstr("not read"));
}

TEST_F(ServerTest, IdleWorkRunsOnlyOnceEveryConnectionHasEnded) {
  std::atomic<int> runs{0};
  HttpOptions options;
  options.on_idle = [&runs] { ++runs; };
  Live live(srv_->Handler(), options);
  const auto waitForRuns = [&runs](int want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs.load() < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return runs.load();
  };

  // An open connection keeps the server busy however long it waits.
  tcp::socket held = Connect(live.Port());
  EXPECT_EQ(DoRequest(live.Port(), "GET", "/health").result_int(), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(runs.load(), 0);

  held.close();
  EXPECT_EQ(waitForRuns(1), 1);
  // Nothing more happens until the next connection has come and gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(DoRequest(live.Port(), "GET", "/health").result_int(), 200);
  EXPECT_EQ(waitForRuns(2), 2);
}

TEST_F(ServerTest, CloseEndsOpenConnectionsAndWaitingHandlers) {
  tcp::socket idle = Connect(port_);
  tcp::socket busy = Connect(port_);
  net::write(busy, net::buffer("GET /test/wait HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  // The idle connection is known to the server once it answers on it.
  net::write(idle, net::buffer("GET /health HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  beast::flat_buffer buf;
  EXPECT_EQ(ReadReply(idle, buf).result_int(), 200);
  waiting_.get_future().wait();

  live_->Http().Close();
  EXPECT_EQ(ReadToEnd(idle), "");
  EXPECT_EQ(ReadToEnd(busy), "");  // the waiting handler's context was cancelled
  live_.reset();
}

// The client hanging up cancels the context of its request at once; the
// connection's next requests are served as before.
TEST_F(ServerTest, ClientClosingTheConnectionCancelsItsRequest) {
  tcp::socket page = Connect(port_);
  net::write(page, net::buffer("GET /health HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  beast::flat_buffer buf;
  EXPECT_EQ(ReadReply(page, buf).result_int(), 200);
  net::write(page, net::buffer("GET /test/wait HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  waiting_.get_future().wait();
  page.close();
  auto ended = waitEnded_.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "context canceled");
  EXPECT_EQ(Do("GET", "/health").result_int(), 200);
}

// Once Close returns, another listener can have the port: a program that
// restarts itself after an update starts the new one right then, with the
// same port. Several rounds, since a close left queued behind the loop's
// stop showed only now and then.
TEST_F(ServerTest, CloseLetsGoOfThePortBeforeItReturns) {
  live_.reset();
  std::uint16_t port = 0;
  for (int round = 0; round < 100; ++round) {
    HttpServer first(srv_->Handler());
    ASSERT_TRUE(first.Listen("127.0.0.1", port)) << "round " << round;
    port = first.Port();
    std::thread serving([&] { (void)first.Serve(); });
    EXPECT_EQ(DoRequest(port, "GET", "/health").result_int(), 200);
    first.Close();
    HttpServer next(srv_->Handler());
    auto st = next.Listen("127.0.0.1", port);
    EXPECT_TRUE(st.has_value()) << "round " << round << ": " << st.error().Message();
    next.Close();
    serving.join();
    if (!st) break;
  }
}

TEST_F(ServerTest, ServeReturnsServerClosedAndListenErrors) {
  live_.reset();  // joins the serving thread
  // A fresh listener on a port in use.
  Live first(srv_->Handler());
  HttpServer second(srv_->Handler());
  auto busy = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error().Message(),
              StartsWith("listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: "));
  auto wide = second.Listen("0.0.0.0", 0);
  ASSERT_FALSE(wide.has_value());

  HttpServer third(srv_->Handler());
  ASSERT_TRUE(third.Listen("127.0.0.1", 0));
  std::thread t([&] {
    auto st = third.Serve();
    EXPECT_FALSE(st.has_value());
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrServerClosed));
    }
  });
  third.Close();
  t.join();
}

}  // namespace
}  // namespace velmor::server
