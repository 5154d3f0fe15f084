/*
 * Tests for proxy selection. ParseProxyURL checks a proxy address against the four accepted
 * schemes. ProxyEnvironment::ProxyFor takes a parsed target URL and returns one of three things: a
 * proxy from the http_proxy or https_proxy field, nothing (a direct connection), or an error.
 * Choose turns each of these outcomes into a single string, so every case can be checked with one
 * EXPECT_EQ. The proxy comes back as its text, a direct connection as an empty string, and an
 * error as "error: " followed by its message.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

namespace velmor::net {
namespace {

TEST(ParseProxyURLTest, AcceptsTheFourSchemesAndNamesWhatIsWrong) {
  struct Case {
    const char* raw;
    const char* error;  // nullptr: accepted
  };
  // The scheme matches without regard to case, so SOCKS5H is accepted, but the error message
  // repeats the scheme as it was written, so FTP stays FTP. User info before the host is allowed.
  // A host error quotes the whole input.
  const Case cases[] = {
      {"http://127.0.0.1:8080", nullptr},
      {"https://proxy.example:443", nullptr},
      {"socks5://127.0.0.1:1080", nullptr},
      {"socks5h://127.0.0.1:9050", nullptr},
      {"SOCKS5H://user:pw@127.0.0.1:9050", nullptr},
      {"ftp://proxy:21",
       "unsupported proxy scheme \"ftp\" (supported: http, https, socks5, socks5h)"},
      {"FTP://proxy:21",
       "unsupported proxy scheme \"FTP\" (supported: http, https, socks5, socks5h)"},
      {"http://", "invalid proxy URL: missing host"},
      {"http://x y:80",
       "invalid proxy URL: parse \"http://x y:80\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the raw input to any failure inside this iteration, so a failing row
    // of the table can be identified.
    SCOPED_TRACE(c.raw);
    auto u = ParseProxyURL(c.raw);
    if (c.error == nullptr) {
      // gtest evaluates the streamed operand only when the expectation fails, so u.error() is read
      // only when u actually holds an error.
      EXPECT_TRUE(u.has_value()) << u.error().Message();
    } else {
      // ASSERT returns from the whole test, so error() is never read from a result that parsed;
      // any remaining cases are skipped.
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Message(), c.error);
    }
  }
}

// Reads the proxy chosen for target as text, "" for a direct connection.
std::string Choose(const ProxyEnvironment& env, const std::string& target) {
  // ProxyFor takes a parsed URL, so the target text is parsed first.
  auto u = core::ParseURL(target);
  EXPECT_TRUE(u.has_value());
  auto p = env.ProxyFor(*u);
  // *p is itself empty when no proxy applies, which becomes "" here; otherwise String() renders
  // the chosen proxy.
  if (!p) return "error: " + p.error().Message();
  return *p ? (*p)->String() : "";
}

TEST(ProxyEnvironmentTest, PicksByScheme) {
  ProxyEnvironment env;
  env.http_proxy = "http://hp:3128";
  env.https_proxy = "socks5h://sp:1080";
  // Each scheme reads only its own field. An https target takes https_proxy even though http_proxy
  // is set, and that value may use a SOCKS scheme.
  EXPECT_EQ(Choose(env, "http://example.com/x"), "http://hp:3128");
  EXPECT_EQ(Choose(env, "https://example.com/x"), "socks5h://sp:1080");

  ProxyEnvironment only_http;
  only_http.http_proxy = "http://hp:3128";
  // There is no fallback to http_proxy: with https_proxy unset, an https target connects directly.
  EXPECT_EQ(Choose(only_http, "https://example.com/"), "");
}

TEST(ProxyEnvironmentTest, ValueWithoutSchemeIsReadAsHttp) {
  ProxyEnvironment env;
  // A bare host:port is given the http scheme before use, whether it is a name or a literal IPv4
  // address, and String() shows the added prefix.
  env.http_proxy = "proxy.internal:3128";
  EXPECT_EQ(Choose(env, "http://example.com/"), "http://proxy.internal:3128");
  env.http_proxy = "10.0.0.1:8080";
  EXPECT_EQ(Choose(env, "http://example.com/"), "http://10.0.0.1:8080");
}

TEST(ProxyEnvironmentTest, LoopbackAndNoProxyEntriesGoDirect) {
  struct Case {
    const char* no_proxy;
    const char* target;
    bool proxied;
  };
  // Loopback names and addresses connect directly even when NO_PROXY is empty, and "*" turns
  // proxies off for every host. Entries are split at commas, trimmed and compared without case.
  // Empty entries are skipped, so ",, ," leaves example.com proxied.
  const Case cases[] = {
      // Never proxied, whatever NO_PROXY says.
      {"", "http://localhost:8080/", false},
      {"", "http://127.0.0.1/", false},
      {"", "http://127.9.9.9/", false},
      {"", "http://[::1]:80/", false},
      {"", "http://example.com/", true},
      {"*", "http://example.com/", false},
      // A plain name covers itself and its subdomains, nothing else.
      {"example.com", "http://example.com/", false},
      {"example.com", "http://api.example.com/", false},
      {"example.com", "http://notexample.com/", true},
      {" Example.COM ,other.org", "http://EXAMPLE.com/", false},
      // A leading dot or "*." covers subdomains only.
      {".example.com", "http://example.com/", true},
      {".example.com", "http://a.example.com/", false},
      {"*.example.com", "http://example.com/", true},
      {"*.example.com", "http://a.b.example.com/", false},
      // With a port, only that port; an unwritten port is the scheme's.
      {"example.com:8080", "http://example.com:8080/", false},
      {"example.com:8080", "http://example.com/", true},
      {"example.com:80", "http://example.com/", false},
      // Literal addresses and ranges match literal IP hosts.
      {"10.1.2.3", "http://10.1.2.3/", false},
      {"10.1.2.3", "http://10.1.2.4/", true},
      {"10.1.2.3:81", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://10.200.0.1/", false},
      {"10.0.0.0/8", "http://11.0.0.1/", true},
      {"[2001:db8::1]:80", "http://[2001:db8::1]/", false},
      {"2001:db8::/32", "http://[2001:db8:ffff::1]/", false},
      {"2001:db8::/32", "http://[2001:db9::1]/", true},
      {",, ,", "http://example.com/", true},
      // Entries are trimmed of white space as core::TrimSpace reads it:
      // ASCII blanks and the Unicode spaces alike.
      {"\vexample.com\f", "http://example.com/", false},
      {"\u3000example.com\u00a0,other.org", "http://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.target);
    ProxyEnvironment env;
    // With a fixed proxy there are only two possible results: its text when the target is proxied,
    // and "" when it connects directly.
    env.http_proxy = "http://proxy:3128";
    env.no_proxy = c.no_proxy;
    EXPECT_EQ(Choose(env, c.target), c.proxied ? "http://proxy:3128" : "");
  }
}

TEST(ProxyEnvironmentTest, CgiRefusesHttpProxyButNotHttpsProxy) {
  ProxyEnvironment env;
  env.http_proxy = "http://proxy:3128";
  env.https_proxy = "http://proxy:3128";
  // With cgi set, http_proxy is refused with an error rather than passed over. https_proxy holds
  // the same value and is still used.
  env.cgi = true;
  EXPECT_EQ(Choose(env, "http://example.com/"),
            "error: refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(Choose(env, "https://example.com/"), "http://proxy:3128");
}

}  // namespace
}  // namespace velmor::net
