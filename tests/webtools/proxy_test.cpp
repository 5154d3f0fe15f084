// The web tools through real proxies: tinyproxy for HTTP, dante for SOCKS5
// with local (socks5) and proxy-side (socks5h) name resolution. The pages
// live on 127.0.0.2, the only address the tools' whitelist lets through;
// the proxies listen on 127.0.0.1, reached only as the request's first hop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/net_fake_server.h"
#include "net/safe_client.h"
#include "testutil/proxy_process.h"
#include "testutil/temp_dir.h"
#include "webtools/web_fetch.h"

namespace velmor::webtools {
namespace {

using namespace std::chrono_literals;
using testfakes::NetFakeConn;
using testfakes::NetFakeRequest;
using testfakes::NetFakeServer;
using ::testing::HasSubstr;
using Json = nlohmann::json;

const bool kCurlReady = (net::GlobalInit(), true);

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest()
      : site_(
            [this](const NetFakeRequest& req, NetFakeConn& conn) {
              if (req.target == "/to-loopback") {
                conn.Respond(302, {{"Location", "http://127.1:" + std::to_string(port()) + "/"}}, "");
                return;
              }
              conn.Respond(200, {{"Content-Type", "text/html"}},
                           "<html><h1>Via " + req.Header("Via").value_or("nothing") + "</h1></html>");
            },
            "127.0.0.2") {}

  uint16_t port() const { return site_.port(); }

  tools::ToolResult Fetch(const std::string& proxy, const std::string& url) {
    auto tool = NewWebFetchToolWithConfig(50000, proxy, "markdown", 0, {"127.0.0.2"});
    EXPECT_TRUE(tool.has_value());
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
    auto r = (*tool)->Execute(ctx, Json{{"url", url}});
    cancel();
    return r ? *r : tools::ErrorResult("no result");
  }

  testutil::TempDir dir_;
  NetFakeServer site_;
};

TEST_F(ProxyTest, TinyproxyCarriesSearchAndFetch) {
  auto proxy = testutil::ProxyProcess::Tinyproxy(dir_.path());
  ASSERT_TRUE(proxy) << "tinyproxy did not start (scripts/setup.sh installs it)";

  // A plain client, as the search adapters use.
  auto client = net::CreateHTTPClient(proxy->URL("http"), 10s);
  ASSERT_TRUE(client.has_value());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  net::Request req;
  req.url = site_.URL("/plain");
  auto resp = client->Do(ctx, req);
  cancel();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message() << proxy->Log();
  EXPECT_THAT(resp->body, HasSubstr("tinyproxy"));

  // web_fetch: the local proxy is reached as the first hop.
  auto r = Fetch(proxy->URL("http"), site_.URL("/page"));
  ASSERT_FALSE(r.IsError) << r.ForLLM << proxy->Log();
  std::string text = Json::parse(r.ForLLM)["text"];
  EXPECT_THAT(text, ::testing::StartsWith("# Via 1.1 "));
  EXPECT_THAT(text, HasSubstr("tinyproxy"));

  // The proxy would resolve these names itself, to its own loopback: they
  // are refused before anything is sent.
  for (std::string host : {"127.0.0.1", "2130706433", "127.1", "0x7f.0.0.1", "localhost"}) {
    auto refused = Fetch(proxy->URL("http"), "http://" + host + ":" + std::to_string(port()) + "/");
    EXPECT_EQ(refused.ForLLM, "fetching private or local network hosts is not allowed") << host;
  }
  auto redirected = Fetch(proxy->URL("http"), site_.URL("/to-loopback"));
  EXPECT_TRUE(redirected.IsError);
  EXPECT_THAT(redirected.ForLLM, HasSubstr("redirect target is private or local network host"));
}

TEST_F(ProxyTest, DanteSocks5ResolvingEitherSide) {
  auto proxy = testutil::ProxyProcess::Dante(dir_.path());
  ASSERT_TRUE(proxy) << "danted did not start (scripts/setup.sh installs dante-server)";
  for (std::string scheme : {"socks5", "socks5h"}) {
    auto r = Fetch(proxy->URL(scheme), site_.URL("/page"));
    ASSERT_FALSE(r.IsError) << scheme << ": " << r.ForLLM << proxy->Log();
    EXPECT_EQ(Json::parse(r.ForLLM)["text"], "# Via nothing") << scheme;
  }
  auto refused = Fetch(proxy->URL("socks5h"), "http://127.1:" + std::to_string(port()) + "/");
  EXPECT_EQ(refused.ForLLM, "fetching private or local network hosts is not allowed");
}

// A service that listens on loopback only, reached by a name that resolves
// to 127.0.0.1 (a hosts-file entry, an intranet name): the proxy would look
// the name up itself and connect. The name is looked up and refused before
// anything is sent, through either kind of proxy.
struct RealProxy {
  const char* name;
  const char* scheme;
};

class LoopbackByNameTest : public ::testing::TestWithParam<RealProxy> {
 protected:
  LoopbackByNameTest()
      : loopback_service_([](const NetFakeRequest&, NetFakeConn& conn) {
          conn.Respond(200, {{"Content-Type", "text/html"}}, "<html><h1>secret</h1></html>");
        }),
        public_site_(
            [this](const NetFakeRequest&, NetFakeConn& conn) {
              conn.Respond(302, {{"Location", InsideURL()}}, "");
            },
            "127.0.0.2") {}

  std::string InsideURL() const {
    return "http://intranet.velmor.test:" + std::to_string(loopback_service_.port()) + "/";
  }

  std::unique_ptr<testutil::ProxyProcess> StartProxy() {
    if (std::string_view(GetParam().scheme) == "http") return testutil::ProxyProcess::Tinyproxy(dir_.path());
    return testutil::ProxyProcess::Dante(dir_.path());
  }

  tools::ToolResult Fetch(const std::string& proxy, const std::string& url) {
    // The test's resolver: the intranet name is loopback; any other name is unknown.
    net::Resolver resolver = [](const core::Context&, const std::string& host)
        -> core::Result<std::vector<std::string>> {
      if (host == "intranet.velmor.test") return std::vector<std::string>{"127.0.0.1"};
      return core::Fail(core::Error::Wrap("lookup " + host + ": no such host", net::ErrNoSuchHost));
    };
    auto tool = NewWebFetchToolWithConfig(50000, proxy, "markdown", 0, {"127.0.0.2"}, resolver);
    EXPECT_TRUE(tool.has_value());
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
    auto r = (*tool)->Execute(ctx, Json{{"url", url}});
    cancel();
    return r ? *r : tools::ErrorResult("no result");
  }

  testutil::TempDir dir_;
  NetFakeServer loopback_service_;
  NetFakeServer public_site_;
};

TEST_P(LoopbackByNameTest, RefusedBeforeTheProxyIsAsked) {
  auto proxy = StartProxy();
  ASSERT_TRUE(proxy) << GetParam().name << " did not start (scripts/setup.sh installs it)";
  const std::string proxy_url = proxy->URL(GetParam().scheme);

  auto direct = Fetch(proxy_url, InsideURL());
  EXPECT_TRUE(direct.IsError);
  EXPECT_EQ(direct.ForLLM, "request failed: Get \"" + InsideURL() +
                               "\": all resolved addresses for intranet.velmor.test are private, "
                               "restricted, or not whitelisted")
      << proxy->Log();

  // The same name as a redirect's target, from a page the proxy fetched.
  auto redirected = Fetch(proxy_url, public_site_.URL("/moved"));
  EXPECT_TRUE(redirected.IsError);
  EXPECT_THAT(redirected.ForLLM,
              HasSubstr("\": all resolved addresses for intranet.velmor.test are private, "
                        "restricted, or not whitelisted"))
      << proxy->Log();
  EXPECT_EQ(public_site_.requests().size(), 1u) << proxy->Log();

  EXPECT_EQ(loopback_service_.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(Proxies, LoopbackByNameTest,
                         ::testing::Values(RealProxy{"Tinyproxy", "http"},
                                           RealProxy{"DanteSocks5", "socks5"},
                                           RealProxy{"DanteSocks5h", "socks5h"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::webtools
