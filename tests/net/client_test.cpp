#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/net_fake_server.h"
#include "testutil/temp_dir.h"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testfakes::NetFakeConn;
using testfakes::NetFakeRequest;
using testfakes::NetFakeServer;
using ::testing::ElementsAre;
using testutil::ScopedEnv;

// libcurl's global set-up happens before gtest starts any thread.
const bool kCurlReady = (GlobalInit(), true);

// Bound on every call, so a broken wake-up fails a test instead of hanging
// it. Not a speed check.
constexpr auto kHangGuard = 30s;

// A context that ends the test's call if something never returns.
struct Guard {
  Guard() : pair(core::WithTimeout(Context::Background(), kHangGuard)) {}
  ~Guard() { pair.second(); }
  const Context& ctx() const { return pair.first; }
  std::pair<Context, core::CancelFunc> pair;
};

Request Make(std::string method, std::string url, std::string body = "") {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

// Options that ignore the machine's proxy settings.
ClientOptions Direct() {
  ClientOptions o;
  o.proxy_from_environment = false;
  return o;
}

void Echo(const NetFakeRequest& req, NetFakeConn& conn) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Method", req.method}, {"x-multi", "a"}, {"X-Multi", "b"}};
  if (req.method == "HEAD") {
    conn.Write("HTTP/1.1 201 Created\r\nX-Method: HEAD\r\nContent-Length: 9\r\n\r\n");
    return;
  }
  conn.Respond(201, headers, "got:" + req.body);
}

// ---- Requests and responses --------------------------------------------------

TEST(ClientTest, RoundTripsMethodHeadersAndBody) {
  NetFakeServer server(Echo);
  Client client(Direct());
  struct Case {
    const char* method;
    const char* body;
    bool content_length_sent;
  };
  const Case cases[] = {
      {"GET", "", false},    {"POST", "{\"a\":1}", true}, {"PUT", "x", true},
      {"DELETE", "", false}, {"PATCH", "", true},         {"POST", "", true},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Request req;
    req.method = c.method;
    req.url = server.URL("/echo?q=1");
    req.headers.Add("X-One", "1");
    req.headers.Add("X-Dup", "a");
    req.headers.Add("X-Dup", "b");
    req.body = c.body;
    Guard g;
    auto resp = client.Do(g.ctx(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, std::string("got:") + c.body);
    EXPECT_FALSE(resp->truncated);
    EXPECT_EQ(resp->url, server.URL("/echo?q=1"));
    EXPECT_EQ(resp->headers.Get("x-method"), c.method);
    EXPECT_THAT(resp->headers.Values("X-MULTI"), ElementsAre("a", "b"));
    EXPECT_EQ(resp->headers.Lookup("Nope"), std::nullopt);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), ++seen);
    const NetFakeRequest& got = reqs.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/echo?q=1");
    EXPECT_EQ(got.body, c.body);
    std::vector<std::string> dup;
    for (const auto& [k, v] : got.headers) {
      if (k == "X-Dup") dup.push_back(v);
    }
    EXPECT_THAT(dup, ElementsAre("a", "b"));
    EXPECT_EQ(got.Header("X-One"), "1");
    // Nothing the caller did not ask for.
    EXPECT_FALSE(got.Header("Expect").has_value());
    EXPECT_FALSE(got.Header("Accept").has_value());
    EXPECT_FALSE(got.Header("Content-Type").has_value());
    EXPECT_EQ(got.Header("Content-Length").has_value(), c.content_length_sent);
  }
}

TEST(ClientTest, HeadReadsNoBody) {
  NetFakeServer server(Echo);
  Guard g;
  auto resp = Client(Direct()).Do(g.ctx(), Make("HEAD", server.URL("/h")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->headers.Get("Content-Length"), "9");
  EXPECT_EQ(resp->body, "");
}

TEST(ClientTest, GzipIsAskedForAndDecoded) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x00\x00"
      "\x19\x6a\xd2\xdf\x0a\x00\x00\x00";
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) {
    conn.Respond(200, {{"Content-Encoding", "gzip"}}, std::string_view(kGzip, 30));
  });
  Guard g;
  auto resp = Client(Direct()).Do(g.ctx(), Make("GET", server.URL("/z")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "hello gzip");
  EXPECT_FALSE(resp->headers.Has("Content-Encoding"));
  EXPECT_EQ(server.requests().at(0).Header("Accept-Encoding"), "gzip");
}

TEST(ClientTest, BufferedBodyStopsAtTheLimit) {
  NetFakeServer server(
      [](const NetFakeRequest&, NetFakeConn& conn) { conn.Respond(200, {}, "0123456789"); });
  struct Case {
    int64_t option;
    std::optional<int64_t> per_request;
    const char* body;
    bool truncated;
  };
  const Case cases[] = {
      {4, std::nullopt, "0123", true},
      {0, std::nullopt, "", true},
      {10, std::nullopt, "0123456789", false},
      {11, std::nullopt, "0123456789", false},
      {-1, std::nullopt, "0123456789", false},
      {-1, 3, "012", true},
      {3, -1, "0123456789", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ClientOptions o = Direct();
    o.max_body_bytes = c.option;
    Request req = Make("GET", server.URL("/ten"));
    req.max_body_bytes = c.per_request;
    Guard g;
    auto resp = Client(o).Do(g.ctx(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->truncated, c.truncated);
  }
}

// ---- Streaming ---------------------------------------------------------------

TEST(ClientTest, StreamDeliversHeadThenChunksInOrder) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) {
    conn.StartChunked(200, {{"Content-Type", "text/event-stream"}});
    for (const char* piece : {"alpha ", "beta ", "gamma"}) {
      conn.WriteChunk(piece);
      std::this_thread::sleep_for(5ms);
    }
    conn.EndChunked();
  });
  std::vector<std::string> events;
  std::string joined;
  Guard g;
  auto resp = Client(Direct()).Stream(
      g.ctx(), Make("GET", server.URL("/s")),
      [&](std::string_view chunk) {
        events.push_back("body");
        joined += chunk;
        return true;
      },
      [&](const Response& head) {
        events.push_back("head " + std::to_string(head.status) + " " +
                         head.headers.Get("content-type"));
        return true;
      });
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(joined, "alpha beta gamma");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "head 200 text/event-stream");
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i], "body");
}

TEST(ClientTest, StreamCallbacksCanStopTheTransfer) {
  // The server sends one piece and then nothing, ever: only the callback's
  // false can end the call before the hang guard.
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) {
    conn.StartChunked(200, {});
    conn.WriteChunk("first");
    conn.Hold();
  });
  Client client(Direct());
  {
    int calls = 0;
    Guard g;
    auto resp = client.Stream(g.ctx(), Make("GET", server.URL("/s")), [&](std::string_view chunk) {
      ++calls;
      EXPECT_EQ(chunk, "first");
      return false;
    });
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(calls, 1);
  }
  {
    int body_calls = 0;
    Guard g;
    auto resp = client.Stream(
        g.ctx(), Make("GET", server.URL("/s")),
        [&](std::string_view) {
          ++body_calls;
          return true;
        },
        [](const Response& head) { return head.status != 200; });
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(body_calls, 0);
  }
}

// ---- Time limits -------------------------------------------------------------

TEST(ClientTest, IdleTimeoutEndsAStalledBody) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) {
    conn.StartChunked(200, {});
    conn.WriteChunk("partial");
    conn.Hold();
  });
  ClientOptions o = Direct();
  o.idle_timeout = 100ms;
  std::string got;
  Guard g;
  auto resp = Client(o).Stream(g.ctx(), Make("GET", server.URL("/stall")), [&](std::string_view c) {
    got += c;
    return true;
  });
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + server.URL("/stall") + "\": stream idle timeout after 100ms");
  ASSERT_NE(resp.error().Cause(), nullptr);
  EXPECT_EQ(resp.error().Cause()->Message(), "stream idle timeout after 100ms");
  EXPECT_TRUE(core::Is(resp.error(), ErrIdleTimeout));
  EXPECT_TRUE(core::Is(resp.error(), ErrTimeout));
  EXPECT_EQ(got, "partial");
}

TEST(ClientTest, IdleTimeoutRestartsWithEveryPiece) {
  // Twelve pieces 50 ms apart take longer than the 400 ms idle limit in
  // all, yet no single gap comes near it.
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) {
    conn.StartChunked(200, {});
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(50ms);
      conn.WriteChunk("x");
    }
    conn.EndChunked();
  });
  ClientOptions o = Direct();
  o.idle_timeout = 400ms;
  std::string got;
  Guard g;
  auto resp = Client(o).Stream(g.ctx(), Make("GET", server.URL("/slow")), [&](std::string_view c) {
    got += c;
    return true;
  });
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(got, std::string(12, 'x'));
}

TEST(ClientTest, OverallTimeoutNamesThePhase) {
  NetFakeServer server([](const NetFakeRequest& req, NetFakeConn& conn) {
    if (req.target == "/body") {
      conn.StartChunked(200, {});
      conn.WriteChunk("some");
    }
    conn.Hold();
  });
  struct Case {
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {"/head", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"/body",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  ClientOptions o = Direct();
  o.timeout = 150ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Guard g;
    auto resp = Client(o).Do(g.ctx(), Make("POST", server.URL(c.path)));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), "Post \"" + server.URL(c.path) + "\": " + c.reason);
    EXPECT_TRUE(core::Is(resp.error(), ErrTimeout));
    EXPECT_FALSE(core::Is(resp.error(), core::ErrDeadlineExceeded));
  }
}

// ---- Cancellation ------------------------------------------------------------

TEST(ClientTest, CancelBeforeHeadersEndsTheCall) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) { conn.Hold(); });
  Guard g;
  auto [ctx, cancel] = core::WithCancel(g.ctx());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return Client(Direct()).Do(ctx, Make("GET", server.URL("/never")));
  });
  server.WaitForRequests(1);
  cancel();
  auto resp = call.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + server.URL("/never") + "\": context canceled");
  EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled));
}

TEST(ClientTest, CancelMidStreamEndsTheCall) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) {
    conn.StartChunked(200, {});
    conn.WriteChunk("one");
    conn.Hold();
  });
  Guard g;
  auto [ctx, cancel] = core::WithCancel(g.ctx());
  std::promise<void> first;
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    bool told = false;
    return Client(Direct()).Stream(ctx, Make("GET", server.URL("/s")), [&](std::string_view) {
      if (!told) first.set_value();
      told = true;
      return true;
    });
  });
  first.get_future().wait();
  std::thread([cancel = cancel] { cancel(); }).join();
  auto resp = call.get();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + server.URL("/s") + "\": context canceled");
  EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled));
}

TEST(ClientTest, ContextDeadlineEndsTheCall) {
  NetFakeServer server([](const NetFakeRequest&, NetFakeConn& conn) { conn.Hold(); });
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), 100ms);
  auto resp = Client(Direct()).Do(ctx, Make("GET", server.URL("/never")));
  cancel();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + server.URL("/never") + "\": context deadline exceeded");
  EXPECT_TRUE(core::Is(resp.error(), core::ErrDeadlineExceeded));
  EXPECT_FALSE(core::Is(resp.error(), ErrTimeout));
}

TEST(ClientTest, DoneContextSendsNothing) {
  NetFakeServer server(Echo);
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  auto resp = Client(Direct()).Do(ctx, Make("GET", server.URL("/x")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled));
  server.Stop();
  EXPECT_EQ(server.connections(), 0);
}

// ---- Transport failures --------------------------------------------------------

TEST(ClientTest, ConnectionRefusedReadsAsGo) {
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string hostport = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Guard g;
  auto resp = Client(Direct()).Do(g.ctx(), Make("POST", "http://" + hostport + "/x"));
  ::close(fd);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Post \"http://" + hostport + "/x\": dial tcp " + hostport +
                                        ": connect: connection refused");
  EXPECT_TRUE(core::Is(resp.error(), ErrConnectionRefused));
}

TEST(ClientTest, UnknownHostReadsAsGo) {
  Guard g;
  auto resp = Client(Direct()).Do(g.ctx(), Make("GET", "http://nothing-here.invalid/path"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"http://nothing-here.invalid/path\": dial tcp: lookup nothing-here.invalid: "
            "no such host");
  EXPECT_TRUE(core::Is(resp.error(), ErrNoSuchHost));
}

TEST(ClientTest, RequestErrorsNameMethodAndAddressAsGo) {
  struct Case {
    const char* method;
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"GET", "ftp://host/f", "Get \"ftp://host/f\": unsupported protocol scheme \"ftp\""},
      {"POST", "ftp://host/f", "Post \"ftp://host/f\": unsupported protocol scheme \"ftp\""},
      {"DELETE", "ftp://host/f", "Delete \"ftp://host/f\": unsupported protocol scheme \"ftp\""},
      {"PATCH", "ftp://host/f", "Patch \"ftp://host/f\": unsupported protocol scheme \"ftp\""},
      {"", "ftp://host/f", "Get \"ftp://host/f\": unsupported protocol scheme \"ftp\""},
      {"GET", "http:///nohost", "Get \"http:///nohost\": http: no Host in request URL"},
      {"GET", "ftp://user:secret@host/",
       "Get \"ftp://user:***@host/\": unsupported protocol scheme \"ftp\""},
      {"GET", "http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Guard g;
    auto resp = Client(Direct()).Do(g.ctx(), Make(c.method, c.url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Message(), c.message);
  }
}

// ---- Address vetting ---------------------------------------------------------

TEST(ClientTest, VetHookRefusalFailsWithItsError) {
  NetFakeServer server(Echo);
  const core::Error blocked = core::Error::New("blocked private or local target: 127.0.0.1");
  std::vector<DialTarget> seen;
  ClientOptions o = Direct();
  o.vet_address = [&](const DialTarget& t) -> core::Status {
    seen.push_back(t);
    return core::Fail(blocked);
  };
  Guard g;
  auto resp = Client(o).Do(g.ctx(), Make("GET", server.URL("/x")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + server.URL("/x") + "\": blocked private or local target: 127.0.0.1");
  EXPECT_TRUE(core::Is(resp.error(), blocked));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ip, "127.0.0.1");
  EXPECT_EQ(seen[0].port, server.port());
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_FALSE(seen[0].via_proxy);
  server.Stop();
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientTest, VettedClientNeverReusesAnUncheckedConnection) {
  NetFakeServer server(Echo);
  Guard g;
  ASSERT_TRUE(Client(Direct()).Do(g.ctx(), Make("GET", server.URL("/a"))).has_value());
  int vetted = 0;
  ClientOptions o = Direct();
  o.vet_address = [&](const DialTarget&) -> core::Status {
    ++vetted;
    return {};
  };
  Client guarded(o);
  ASSERT_TRUE(guarded.Do(g.ctx(), Make("GET", server.URL("/b"))).has_value());
  EXPECT_EQ(vetted, 1);
  // The guarded client's own connection is reused by its own next call.
  ASSERT_TRUE(guarded.Do(g.ctx(), Make("GET", server.URL("/c"))).has_value());
  EXPECT_EQ(vetted, 1);
  EXPECT_EQ(server.connections(), 2);
}

// ---- Connection reuse --------------------------------------------------------

TEST(ClientTest, SequentialClientsShareOneConnection) {
  NetFakeServer server(Echo);
  Guard g;
  ASSERT_TRUE(Client(Direct()).Do(g.ctx(), Make("GET", server.URL("/1"))).has_value());
  ASSERT_TRUE(Client(Direct()).Do(g.ctx(), Make("POST", server.URL("/2"), "b")).has_value());
  EXPECT_EQ(server.connections(), 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
}

TEST(ClientTest, ConcurrentCallsEachComplete) {
  NetFakeServer server(Echo);
  Client client(Direct());
  std::vector<std::future<core::Result<Response>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      Guard g;
      return client.Do(g.ctx(), Make("POST", server.URL("/c"), std::to_string(i)));
    }));
  }
  for (int i = 0; i < 6; ++i) {
    auto resp = calls[i].get();
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, "got:" + std::to_string(i));
  }
}

// ---- Redirects ---------------------------------------------------------------

// /r/<status> redirects to ../dest (relative, with a dot segment);
// /loop/<n> to /loop/<n+1>; /dest echoes what it got.
void Redirector(const NetFakeRequest& req, NetFakeConn& conn) {
  if (req.target.starts_with("/r/")) {
    int status = std::stoi(req.target.substr(3, 3));
    std::string location = req.target.size() > 6 ? req.target.substr(7) : "../dest";
    conn.Respond(status, {{"Location", location}}, "moved");
    return;
  }
  if (req.target.starts_with("/loop/")) {
    int n = std::stoi(req.target.substr(6));
    conn.Respond(302, {{"Location", "/loop/" + std::to_string(n + 1)}}, "");
    return;
  }
  conn.Respond(200, {}, req.method + " " + req.body);
}

TEST(ClientTest, RedirectsChangeMethodAsGoDoes) {
  NetFakeServer server(Redirector);
  struct Case {
    int status;
    const char* method;
    const char* body;
    const char* want;  // what /dest saw: "METHOD body"
  };
  const Case cases[] = {
      {301, "POST", "data", "GET "},      {302, "POST", "data", "GET "},
      {303, "PUT", "data", "GET "},       {302, "GET", "", "GET "},
      {307, "POST", "data", "POST data"}, {308, "PUT", "data", "PUT data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string from = server.URL("/r/" + std::to_string(c.status));
    Request req = Make(c.method, from, c.body);
    req.headers.Add("Content-Type", "text/plain");
    req.headers.Add("Authorization", "Bearer k");
    Guard g;
    auto resp = Client(Direct()).Do(g.ctx(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want);
    EXPECT_EQ(resp->url, server.URL("/dest"));
    const NetFakeRequest dest = server.requests().back();
    EXPECT_EQ(dest.target, "/dest");
    EXPECT_EQ(dest.Header("Referer"), from);
    EXPECT_EQ(dest.Header("Authorization"), "Bearer k");  // same host
    bool kept = std::string(c.want) != "GET ";
    EXPECT_EQ(dest.Header("Content-Type").has_value(), kept);
  }
}

TEST(ClientTest, RedirectToAnotherHostDropsCredentials) {
  NetFakeServer server(Redirector);
  std::string other = "http://localhost:" + std::to_string(server.port()) + "/dest";
  Request req = Make("GET", server.URL("/r/302/" + other));
  req.headers.Add("Authorization", "Bearer k");
  req.headers.Add("Cookie", "a=b");
  req.headers.Add("X-Keep", "1");
  Guard g;
  auto resp = Client(Direct()).Do(g.ctx(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->url, other);
  const NetFakeRequest dest = server.requests().back();
  EXPECT_FALSE(dest.Header("Authorization").has_value());
  EXPECT_FALSE(dest.Header("Cookie").has_value());
  EXPECT_EQ(dest.Header("X-Keep"), "1");
}

TEST(ClientTest, RedirectLimitCountsRequests) {
  NetFakeServer server(Redirector);
  ClientOptions o = Direct();
  o.max_redirects = 3;
  Guard g;
  auto resp = Client(o).Do(g.ctx(), Make("GET", server.URL("/loop/1")));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + server.URL("/loop/3") + "\": stopped after 3 redirects");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ClientTest, RedirectHookSeesEachHopAndCanRefuse) {
  NetFakeServer server(Redirector);
  const core::Error refused = core::Error::New("redirect target is private or local network host");
  std::vector<std::string> hops;
  ClientOptions o = Direct();
  o.on_redirect = [&](const RedirectInfo& r) -> core::Status {
    hops.push_back(r.method + " " + std::to_string(r.status) + " " + r.next_url + " " +
                   std::to_string(r.requests) + " " + r.next.path);
    return core::Fail(refused);
  };
  Guard g;
  auto resp = Client(o).Do(g.ctx(), Make("POST", server.URL("/r/303"), "b"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Post \"" + server.URL("/r/303") +
                                        "\": redirect target is private or local network host");
  EXPECT_TRUE(core::Is(resp.error(), refused));
  EXPECT_THAT(hops, ElementsAre("GET 303 " + server.URL("/dest") + " 1 /dest"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ClientTest, RedirectCanBeTheResult) {
  NetFakeServer server(Redirector);
  ClientOptions use_last = Direct();
  use_last.on_redirect = [](const RedirectInfo&) -> core::Status {
    return core::Fail(ErrUseLastResponse);
  };
  ClientOptions no_follow = Direct();
  no_follow.follow_redirects = false;
  for (const ClientOptions& o : {use_last, no_follow}) {
    Guard g;
    auto resp = Client(o).Do(g.ctx(), Make("GET", server.URL("/r/302")));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(resp->headers.Get("Location"), "../dest");
    EXPECT_EQ(resp->body, "moved");
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// ---- Proxies -----------------------------------------------------------------

// A proxy that answers every request itself.
void ProxyAnswer(const NetFakeRequest& req, NetFakeConn& conn) {
  conn.Respond(200, {}, "via proxy " + req.target);
}

struct EnvProxyTest : ::testing::Test {
  // Every proxy variable starts out unset.
  ScopedEnv e1{"HTTP_PROXY", std::nullopt}, e2{"http_proxy", std::nullopt},
      e3{"HTTPS_PROXY", std::nullopt}, e4{"https_proxy", std::nullopt},
      e5{"NO_PROXY", std::nullopt}, e6{"no_proxy", std::nullopt},
      e7{"REQUEST_METHOD", std::nullopt};
};

TEST_F(EnvProxyTest, HttpProxyFromEitherCaseGetsTheAbsoluteForm) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    NetFakeServer proxy(ProxyAnswer);
    ScopedEnv set(name, "127.0.0.1:" + std::to_string(proxy.port()));
    std::vector<DialTarget> dials;
    ClientOptions o;
    o.vet_address = [&](const DialTarget& t) -> core::Status {
      dials.push_back(t);
      return {};
    };
    Guard g;
    auto resp = Client(o).Do(g.ctx(), Make("GET", "http://upstream.invalid/path?q=1"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, "via proxy http://upstream.invalid/path?q=1");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].Header("Host"), "upstream.invalid");
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_TRUE(dials[0].via_proxy);
    EXPECT_EQ(dials[0].host, "127.0.0.1");
    EXPECT_EQ(dials[0].port, proxy.port());
  }
}

TEST_F(EnvProxyTest, NoProxyAndLoopbackGoDirect) {
  NetFakeServer proxy(ProxyAnswer);
  NetFakeServer direct(Echo);
  ScopedEnv set("HTTP_PROXY", proxy.Origin());
  ScopedEnv bypass("no_proxy", "example.org, .invalid");
  Guard g;
  auto far = Client().Do(g.ctx(), Make("GET", "http://upstream.invalid/x"));
  ASSERT_FALSE(far.has_value());
  EXPECT_TRUE(core::Is(far.error(), ErrNoSuchHost)) << far.error().Message();
  auto near = Client().Do(g.ctx(), Make("GET", direct.URL("/d")));
  ASSERT_TRUE(near.has_value()) << near.error().Message();
  EXPECT_EQ(near->body, "got:");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(EnvProxyTest, ExplicitProxyWinsOverEnvironmentAndLoopback) {
  NetFakeServer env_proxy(ProxyAnswer);
  NetFakeServer proxy(ProxyAnswer);
  ScopedEnv set("HTTP_PROXY", env_proxy.Origin());
  ScopedEnv bypass("NO_PROXY", "*");
  ClientOptions o;
  o.proxy = proxy.Origin();
  std::string target = "http://127.0.0.1:9/p";
  Guard g;
  auto resp = Client(o).Do(g.ctx(), Make("GET", target));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy " + target);
  EXPECT_TRUE(env_proxy.requests().empty());
}

TEST(ClientTest, Socks5ProxiesResolveWhereTheSchemeSays) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsocks";
  struct Case {
    const char* scheme;
    const char* url;
    const char* destination;
  };
  const Case cases[] = {
      // socks5h hands the name to the proxy; the name need not resolve here.
      {"socks5h", "http://named.invalid:8080/x", "named.invalid:8080"},
      {"socks5", "http://127.0.0.1:9/x", "127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    testfakes::NetFakeSocks5 socks(reply);
    ClientOptions o;
    o.proxy = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(socks.port());
    Guard g;
    auto resp = Client(o).Do(g.ctx(), Make("GET", c.url));
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->body, "socks");
    EXPECT_THAT(socks.destinations(), ElementsAre(c.destination));
  }
}

TEST(ClientTest, BadExplicitProxyFailsEachRequest) {
  ClientOptions o;
  o.proxy = "ftp://proxy:21";
  Guard g;
  auto resp = Client(o).Do(g.ctx(), Make("GET", "http://example.com/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"http://example.com/\": unsupported proxy scheme \"ftp\" (supported: http, "
            "https, socks5, socks5h)");
}

TEST(ClientTest, UnreachableProxyReadsAsProxyConnect) {
  Guard g;
  ClientOptions o;
  o.proxy = "http://proxy-host.invalid:3128";
  auto resp = Client(o).Do(g.ctx(), Make("GET", "http://example.com/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"http://example.com/\": proxyconnect tcp: dial tcp: lookup proxy-host.invalid: "
            "no such host");
  EXPECT_TRUE(core::Is(resp.error(), ErrNoSuchHost));
}

}  // namespace
}  // namespace velmor::net
