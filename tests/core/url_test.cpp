#include "core/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::core {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, opaque, user, host, port, path, raw_query, fragment;
};

TEST(URLParse, Components) {
  const std::vector<ParseCase> cases = {
      // in, scheme, opaque, user, host, port, path, raw_query, fragment
      {"http://127.0.0.1:8080/x", "http", "", "", "127.0.0.1", "8080", "/x", "", ""},
      {"HTTPS://Example.COM/a%20b?q=1&r=%41#frag", "https", "", "", "Example.COM", "", "/a b",
       "q=1&r=%41", "frag"},
      {"http://[::1]:80/", "http", "", "", "::1", "80", "/", "", ""},
      {"http://[::1]/", "http", "", "", "::1", "", "/", "", ""},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "fe80::1%en0", "8080", "/", "", ""},
      {"mailto:user@example.com", "mailto", "user@example.com", "", "", "", "", "", ""},
      {"mailto:", "mailto", "", "", "", "", "", "", ""},
      {"/path?q", "", "", "", "", "", "/path", "q", ""},
      {"page.html", "", "", "", "", "", "page.html", "", ""},
      {"../up/one", "", "", "", "", "", "../up/one", "", ""},
      {"#top", "", "", "", "", "", "", "", "top"},
      {"//cdn.example.com/lib.js", "", "", "", "cdn.example.com", "", "/lib.js", "", ""},
      {"http://user:p%40ss@host/", "http", "", "user", "host", "", "/", "", ""},
      {"socks5h://127.0.0.1:9050", "socks5h", "", "", "127.0.0.1", "9050", "", "", ""},
      // Go's leniency: these pass where an RFC-strict parser refuses them.
      {"http://x/a b", "http", "", "", "x", "", "/a b", "", ""},
      {"http://x/a|b?q={1} 2", "http", "", "", "x", "", "/a|b", "q={1} 2", ""},
      {"http://x/a%2Fb", "http", "", "", "x", "", "/a/b", "", ""},
      {"file:///etc/hosts", "file", "", "", "", "", "/etc/hosts", "", ""},
      {"http:/just/path", "http", "", "", "", "", "/just/path", "", ""},
      {"http:example.com", "http", "example.com", "", "", "", "", "", ""},
      {"http://", "http", "", "", "", "", "", "", ""},
      {"http://host:/", "http", "", "", "host", "", "/", "", ""},
      {"https://пример.рф/путь", "https", "", "", "пример.рф", "", "/путь", "", ""},
      {"http://x/#a%20b", "http", "", "", "x", "", "/", "", "a b"},
      {"http://x:99999/", "http", "", "", "x", "99999", "/", "", ""},  // Go checks digits only
      {"", "", "", "", "", "", "", "", ""},
      {"*", "", "", "", "", "", "*", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->IsAbs(), !c.scheme.empty()) << c.in;
  }
}

TEST(URLParse, DetailsOfUserHostPathAndQuery) {
  auto u = ParseURL("http://user:p%40ss@[::1]:8080/a%2Fb?");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->has_user);
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->HostPort(), "[::1]:8080");
  EXPECT_EQ(u->raw_path, "/a%2Fb");  // kept because escaping "/a/b" would not give it back
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb");
  EXPECT_TRUE(u->force_query);

  auto plain = ParseURL("http://host/a%20b");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->raw_path, "");  // the default escaping gives the same text
  EXPECT_FALSE(plain->has_user);

  auto empty_user = ParseURL("ftp://@host/");
  ASSERT_TRUE(empty_user.has_value());
  EXPECT_TRUE(empty_user->has_user);
  EXPECT_EQ(empty_user->user, "");
  EXPECT_EQ(empty_user->String(), "ftp://@host/");
}

TEST(URLParse, ErrorsReadLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://x y/", R"(parse "http://x y/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/a?b#%zz", R"(parse "http://x/a?b#%zz": invalid URL escape "%zz")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://x:abc/", R"(parse "http://x:abc/": invalid port ":abc" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      // A colon in a host outside brackets: written back in brackets, it
      // would read as an IPv6 address with a zone.
      {"http://a:b:80/", R"(parse "http://a:b:80/": invalid port ":b:80" after host)"},
      {"http://::1:80/", R"(parse "http://::1:80/": invalid port "::1:80" after host)"},
      {"http://hÏ:%25Ï1:1/x",
       R"(parse "http://hÏ:%25Ï1:1/x": invalid port ":%25Ï1:1" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"a b:c/d", R"(parse "a b:c/d": first path segment in URL cannot contain colon)"},
      {"http://a b@host/", R"(parse "http://a b@host/": net/url: invalid userinfo)"},
      {"http://x/\x01", R"(parse "http://x/\x01": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {" http://x/\n", R"(parse " http://x/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want) << c.in;
  }
  // The reason stays attached as the cause.
  auto u = ParseURL("http://x y/");
  ASSERT_FALSE(u.has_value());
  ASSERT_NE(u.error().Cause(), nullptr);
  EXPECT_EQ(u.error().Cause()->Message(), R"(invalid character " " in host name)");
}

TEST(URLString, RoundTripAndNormalForms) {
  const std::vector<std::string> same = {
      "http://127.0.0.1:8080/x",
      "https://example.com/a%20b?q=1&r=%41#frag",
      "http://[::1]:80/",
      "http://[fe80::1%25en0]:8080/",
      // A bracketed host that starts with a bracket of its own keeps both.
      "http://[[]#(080/",
      "http://[[a]:8/",
      "http://[x%25a%20b]:8080/",
      "http://[fe80::1%25%D0%B0]:8080/",
      "mailto:user@example.com",
      "/path?q",
      "page.html",
      "./a:b",
      "//cdn.example.com/lib.js",
      "http://user:p%40ss@host/",
      "http://x/a%2Fb",
      "http://x?",
      "file:///etc/hosts",
      "http:/just/path",
      "http://x/#a%20b",
      "http://x/#frag%2Fwith-raw",
      "https://пример.рф/путь?q=да",
  };
  for (const auto& in : same) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u.has_value()) << in;
    if (in.starts_with("https://пример")) {
      // Non-ASCII hosts and paths come out percent-encoded, as in Go.
      EXPECT_EQ(u->String(),
                "https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/"
                "%D0%BF%D1%83%D1%82%D1%8C?q=да");
      continue;
    }
    EXPECT_EQ(u->String(), in);
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->host, u->host);
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->fragment, u->fragment);
  }

  struct Case {
    std::string in, want;
  };
  const std::vector<Case> normalized = {
      {"HTTP://x", "http://x"},
      {"http://x/a b", "http://x/a%20b"},
      {"http://x/a|b", "http://x/a%7Cb"},
      {"http://x/#a b", "http://x/#a%20b"},
  };
  for (const auto& c : normalized) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->String(), c.want) << c.in;
  }

  URL built;
  built.scheme = "http";
  built.host = "::1";
  built.port = "8080";
  built.path = "/a b?";
  EXPECT_EQ(built.String(), "http://[::1]:8080/a%20b%3F");
  built.path = "rel";
  EXPECT_EQ(built.String(), "http://[::1]:8080/rel");  // a slash goes between host and path
}

// A path that starts with "//" where no authority is written (after an
// empty one, "scheme:" without "//", or resolved against a relative base)
// is written so that it does not read back as a host: after an empty
// authority when there is a scheme, with its second slash escaped when
// there is none (a reference starting with "///" reads as a path).
TEST(URLString, PathStartingWithTwoSlashesStaysAPath) {
  struct Case {
    std::string base, ref, want, path;
  };
  const std::vector<Case> cases = {
      {"", "//://evil.example/x", "/%2Fevil.example/x", "//evil.example/x"},
      {"a", ".//evil.example/x", "/%2Fevil.example/x", "//evil.example/x"},
      {"a", ".//", "/%2F", "//"},
      {"http:/a", ".//evil.example/x", "http:////evil.example/x", "//evil.example/x"},
      {"", "http:////evil.example/x", "http:////evil.example/x", "//evil.example/x"},
      {"", "////evil.example/x", "////evil.example/x", "////evil.example/x"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    URL u = *ref;
    if (!c.base.empty()) {
      auto base = ParseURL(c.base);
      ASSERT_TRUE(base.has_value()) << c.base;
      u = ResolveReference(*base, *ref);
    }
    EXPECT_EQ(u.String(), c.want) << c.base << " " << c.ref;
    auto again = ParseURL(u.String());
    ASSERT_TRUE(again.has_value()) << u.String();
    EXPECT_EQ(again->host, "") << u.String();
    EXPECT_EQ(again->path, c.path) << u.String();
  }
}

TEST(URLString, RequestURI) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"http://x", "/"},
      {"http://x/a%2Fb?q=1", "/a%2Fb?q=1"},
      {"http://x/p?", "/p?"},
      {"http://x/p#frag", "/p"},
      {"mailto:a@b.c", "a@b.c"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->RequestURI(), c.want) << c.in;
  }
}

TEST(URLResolve, ExamplesOfRFC3986) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string ref, want;
  };
  const std::vector<Case> cases = {
      // Normal examples (section 5.4.1).
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples (section 5.4.2).
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }
}

TEST(URLResolve, Redirects) {
  auto base = ParseURL("https://user@example.com:8443/docs/a/b?x=1#top");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string ref, want;
  };
  const std::vector<Case> cases = {
      {"https://other.org/x/../y", "https://other.org/y"},
      {"//cdn.example.net/lib.js", "https://cdn.example.net/lib.js"},
      {"/login?next=%2Fdocs", "https://user@example.com:8443/login?next=%2Fdocs"},
      {"c", "https://user@example.com:8443/docs/a/c"},
      {"#sec", "https://user@example.com:8443/docs/a/b?x=1#sec"},
      {"mailto:a@b.c", "mailto:a@b.c"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    URL got = ResolveReference(*base, *ref);
    EXPECT_EQ(got.String(), c.want) << c.ref;
  }
  auto ref = ParseURL("/next");
  ASSERT_TRUE(ref.has_value());
  URL next = ResolveReference(*base, *ref);
  EXPECT_EQ(next.host, "example.com");
  EXPECT_EQ(next.port, "8443");
  EXPECT_EQ(next.path, "/next");
}

TEST(URLEscape, QueryAndPathComponents) {
  EXPECT_EQ(QueryEscape("a b&c=d/é?"), "a+b%26c%3Dd%2F%C3%A9%3F");
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(PathEscape("a b/c;d"), "a%20b%2Fc%3Bd");
  EXPECT_EQ(PathEscape("gemini-2.5-flash"), "gemini-2.5-flash");

  auto q = QueryUnescape("a+b%26%D0%B4");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, "a b&д");
  auto p = PathUnescape("a+b%20c");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "a+b c");
  for (const char* bad : {"%zz", "abc%", "%4"}) {
    auto r = QueryUnescape(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message().rfind("invalid URL escape \"%", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(QueryUnescape("%zz").error().Message(), R"(invalid URL escape "%zz")");
}

TEST(URLQuery, ParseQueryKeepsOrderAndSkipsBadPairs) {
  QueryValues v = ParseQuery("limit=20&q=a+b&limit=30&bad=%zz&x;y=1&flag&=empty-key&e=");
  EXPECT_EQ(v.Get("limit"), "20");
  EXPECT_EQ(v.Get("q"), "a b");
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("x;y"));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_TRUE(v.Has("e"));
  EXPECT_EQ(v.Get(""), "empty-key");
  EXPECT_EQ(v.Get("missing"), "");
  ASSERT_EQ(v.items.size(), 6u);
  EXPECT_EQ(v.items[2], (std::pair<std::string, std::string>{"limit", "30"}));
}

}  // namespace
}  // namespace velmor::core
