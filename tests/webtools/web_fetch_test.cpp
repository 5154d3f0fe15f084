/*
 * Tests the web fetch tool end to end against a small HTTP server on loopback, plus a few of its
 * helper functions directly. `Tool` builds a tool whose private-host whitelist admits the loopback
 * server. `Call` runs one `Execute` under a 30-second deadline. `Answer` parses the JSON reply the
 * tool gives on success. Each test starts its own `Site`, whose `Serve` answers by exact request
 * target, and then reads back both the reply and the requests the server recorded. The cases cover
 * URL refusals, text limits, extractor choice, bot challenges, size limits, redirects and charset
 * decoding.
 */
#include "webtools/web_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/net_fake_server.h"
#include "webtools/html_markdown.h"

namespace velmor::webtools {
namespace {

using namespace std::chrono_literals;
using testfakes::NetFakeConn;
using testfakes::NetFakeRequest;
using testfakes::NetFakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Runs `net::GlobalInit` once during static initialization, before any test builds an HTTP client;
// the bool itself is never read.
const bool kCurlReady = (net::GlobalInit(), true);

std::shared_ptr<WebFetchTool> Tool(std::vector<std::string> whitelist = {"127.0.0.1"},
                                   int64_t fetchLimit = 0, std::string format = "markdown") {
  // The positional arguments are a default text limit of 50000, an empty proxy, the output format,
  // the fetch size limit, and the whitelist; `ConstructorErrors` shows the second argument is the
  // proxy.
  auto tool = NewWebFetchToolWithConfig(50000, "", std::move(format), fetchLimit,
                                        std::move(whitelist));
  // A construction failure is recorded here, but dereferencing on the next line still requires a
  // value, so every caller must pass a valid configuration.
  EXPECT_TRUE(tool.has_value());
  return *tool;
}

tools::ToolResult Call(WebFetchTool& tool, Json args) {
  // Cancels right after `Execute` returns so the deadline's resources are released before the next
  // call.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto r = tool.Execute(ctx, args);
  cancel();
  EXPECT_TRUE(r.has_value());
  // A failed `Execute` has already been recorded above; an empty result lets the caller's own
  // expectations fail instead of crashing.
  return r ? *r : tools::ToolResult{};
}

// The answer's members, read back.
Json Answer(const tools::ToolResult& r) {
  // The failure message carries `ForLLM` so a tool error shows its text before the JSON parse
  // throws.
  EXPECT_FALSE(r.IsError) << r.ForLLM;
  return Json::parse(r.ForLLM);
}

TEST(WebFetchTest, RefusesBeforeConnecting) {
  auto tool = Tool({});
  struct Case {
    Json args;
    const char* error;
  };
  // Every case must fail without a request being made, because the whitelist is empty. The cases
  // are a missing or non-string url, a non-http scheme, an empty host, and loopback, private or
  // numeric host forms.
  const Case cases[] = {
      {Json::object(), "url is required"},
      {{{"url", 5}}, "url is required"},
      {{{"url", "ftp://example.com/f"}}, "only http/https URLs are allowed"},
      {{{"url", "http:///path"}}, "missing domain in URL"},
      {{{"url", "http://localhost/"}}, "fetching private or local network hosts is not allowed"},
      {{{"url", "http://localhost:8080/x"}}, "fetching private or local network hosts is not allowed"},
      {{{"url", "http://[::1]/"}}, "fetching private or local network hosts is not allowed"},
      {{{"url", "http://10.0.0.1/"}}, "fetching private or local network hosts is not allowed"},
      {{{"url", "http://2130706433/"}}, "fetching private or local network hosts is not allowed"},
      {{{"url", "http://0x7f.1/"}}, "fetching private or local network hosts is not allowed"},
  };
  for (const Case& c : cases) {
    auto r = Call(*tool, c.args);
    EXPECT_TRUE(r.IsError) << c.args.dump();
    EXPECT_EQ(r.ForLLM, c.error) << c.args.dump();
  }
  // A host with a space fails URL parsing, and the message begins with the quoted URL.
  auto bad = Call(*tool, {{"url", "http://x y/"}});
  EXPECT_THAT(bad.ForLLM, StartsWith("invalid URL: parse \"http://x y/\": "));
}

TEST(WebFetchTest, ConstructorErrors) {
  // A whitelist entry must be an IP address or a CIDR block; a bare host name makes the
  // constructor fail.
  auto wl = NewWebFetchToolWithConfig(0, "", "markdown", 0, {"intranet"});
  ASSERT_FALSE(wl.has_value());
  EXPECT_EQ(wl.error().Message(),
            "failed to parse web fetch private host whitelist: invalid entry \"intranet\": expected "
            "IP or CIDR");
  // An unsupported proxy scheme fails when the HTTP client is built, so the error surfaces from
  // construction rather than from the first fetch.
  auto proxy = NewWebFetchToolWithConfig(0, "ftp://p:21", "markdown", 0, {});
  ASSERT_FALSE(proxy.has_value());
  EXPECT_THAT(proxy.error().Message(),
              StartsWith("failed to create HTTP client for web fetch: unsupported proxy scheme"));
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A long page whose text is far longer than what a fetch keeps: headings,
// paragraphs with links and emphasis, lists, tables, Cyrillic text.
std::string Article() {
  // 400 sections make the converted text far longer than any `maxChars` used in
  // `LongPageTextIsTheWholeConversionCut`, so every case there truncates.
  std::string html = "<!DOCTYPE html><html><head><title>Статья</title></head><body><main>";
  for (int i = 0; i < 400; ++i) {
    std::string n = std::to_string(i);
    html += "<h2>Раздел " + n + "</h2><p>Текст <b>жирный</b> и <a href=\"/r/" + n +
            "\">ссылка</a>.</p><ul><li>один</li><li>два</li></ul><table><tr><td>Пн</td><td>" + n +
            "</td></tr></table>";
  }
  return html + "</main></body></html>";
}

// A small site on loopback (whitelisted by the tests' tools).
class Site {
 public:
  // The server calls back into `Serve` for each request, so the lambda captures `this`; `server_`
  // must not outlive the `Site`.
  Site()
      : server_([this](const NetFakeRequest& req, NetFakeConn& conn) { Serve(req, conn); }) {}
  std::string URL(std::string_view path) const { return server_.URL(path); }
  std::vector<NetFakeRequest> requests() const { return server_.requests(); }

 private:
  void Serve(const NetFakeRequest& req, NetFakeConn& conn) {
    const std::string& t = req.target;
    using H = std::vector<std::pair<std::string, std::string>>;
    if (t == "/page") {
      conn.Respond(200, H{{"Content-Type", "text/html; charset=utf-8"}},
                   "<html><body><h1>News &amp; <b>views</b></h1><p>a < b</p></body></html>");
    } else if (t == "/long") {
      conn.Respond(200, H{{"Content-Type", "text/plain"}}, std::string(300, 'x'));
    } else if (t == "/doctype-as-text") {
      conn.Respond(200, H{{"Content-Type", "text/plain"}}, "<!DOCTYPE HTML><p>hi</p>");
    } else if (t == "/blank-then-doctype") {
      conn.Respond(200, H{{"Content-Type", "text/plain"}}, "\n<!doctype html><p>hi</p>");
    } else if (t == "/json") {
      conn.Respond(200, H{{"Content-Type", "application/json"}}, R"({"b":[1,2.5],"a":"<x>"})");
    } else if (t == "/bad-json") {
      conn.Respond(200, H{{"Content-Type", "application/json; charset=utf-8"}}, "{nope");
    } else if (t == "/challenge") {
      // Only a request whose User-Agent starts with the self-identifying prefix gets through; any
      // other agent gets a 403 marked as a challenge.
      bool honest = req.Header("User-Agent").value_or("").starts_with("lumobird/");
      if (honest) {
        conn.Respond(200, H{{"Content-Type", "text/plain"}}, "welcome, bot");
      } else {
        conn.Respond(403, H{{"Cf-Mitigated", "challenge"}, {"Content-Type", "text/plain"}}, "prove it");
      }
    } else if (t == "/forbidden") {
      // A plain 403 without the challenge header, used to show that the tool does not retry it.
      conn.Respond(403, H{{"Content-Type", "text/plain"}}, "no");
    } else if (t == "/to-private") {
      conn.Respond(302, H{{"Location", "http://192.168.1.1/admin"}}, "");
    } else if (t == "/cyrillic-1251") {
      // "Привет" in windows-1251.
      conn.Respond(200, H{{"Content-Type", "text/html; charset=windows-1251"}},
                   "<html><p>\xCF\xF0\xE8\xE2\xE5\xF2</p></html>");
    } else if (t == "/cyrillic-koi8-meta") {
      // "Привет" in KOI8-R, named by the page itself.
      conn.Respond(200, H{{"Content-Type", "text/html"}},
                   "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                   "charset=KOI8-R\"></head><p>\xF0\xD2\xC9\xD7\xC5\xD4</p></html>");
    } else if (t == "/unknown-charset") {
      // An unknown charset name; the two raw bytes are not valid UTF-8 on their own.
      conn.Respond(200, H{{"Content-Type", "text/plain; charset=x-none"}}, "\xCF\xF0");
    } else if (t == "/multibyte") {
      // 149 ASCII bytes then a two-byte character, so a limit of 150 cuts between that character's
      // two bytes.
      conn.Respond(200, H{{"Content-Type", "text/plain"}}, std::string(149, 'a') + "\xD0\x96z");
    } else if (t == "/article" || t == "/article-in-1251") {
      std::string page = Article();
      if (t == "/article-in-1251") {
        conn.Respond(200, H{{"Content-Type", "text/html; charset=windows-1251"}},
                     "<html><body>" + Repeat("<p>\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0</p>", 9000));
      } else {
        conn.Respond(200, H{{"Content-Type", "text/html; charset=utf-8"}}, page);
      }
    } else if (t == "/exact") {
      // `/exact` is exactly at a 1000-byte fetch limit and `/over` is one byte past it.
      conn.Respond(200, H{{"Content-Type", "text/plain"}}, std::string(1000, 'e'));
    } else if (t == "/over") {
      conn.Respond(200, H{{"Content-Type", "text/plain"}}, std::string(1001, 'o'));
    } else {
      // Any unknown target gets a 404 with an HTML body, which the tool still converts and
      // returns.
      conn.Respond(404, H{{"Content-Type", "text/html"}}, "<html><p>missing</p></html>");
    }
  }

  NetFakeServer server_;
};

TEST(WebFetchTest, AnswersWithTheTextAndFactsOfTheFetch) {
  Site site;
  auto tool = Tool();
  std::string url = site.URL("/page");
  auto r = Call(*tool, {{"url", url}});
  // The markdown converter decodes `&amp;` and keeps the stray `<` as text; the string is 25
  // bytes, which is what `length` reports.
  std::string expected_text = "# News & **views**\n\na < b";
  EXPECT_EQ(r.ForLLM, "{\n  \"extractor\": \"markdown\",\n  \"length\": " +
                          std::to_string(expected_text.size()) +
                          ",\n  \"status\": 200,\n  \"text\": \"# News \\u0026 **views**\\n\\na "
                          "\\u003c b\",\n  \"truncated\": false,\n  \"url\": \"" + url + "\"\n}");
  EXPECT_EQ(r.ForUser, "Fetched " + std::to_string(expected_text.size()) + " bytes from " + url +
                           " (extractor: markdown, truncated: false)");
  ASSERT_FALSE(site.requests().empty());
  // The first attempt uses the browser-like agent; the self-identifying agent is only used after a
  // challenge.
  EXPECT_EQ(site.requests().back().Header("User-Agent"), std::string(kBrowserUserAgent));

  // A 404 page is read like any other.
  Json missing = Answer(Call(*tool, {{"url", site.URL("/nothing")}}));
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["text"], "missing");

  // Plain text extraction when the format is not markdown.
  auto text_tool = Tool({"127.0.0.1"}, 0, "text");
  Json text = Answer(Call(*text_tool, {{"url", url}}));
  EXPECT_EQ(text["extractor"], "text");
  // The text extractor keeps entities as written and treats everything from `<` onward as a tag.
  EXPECT_EQ(text["text"], "News &amp; viewsa");  // "< b</p>" reads as a tag
}

TEST(WebFetchTest, TextLimitFromTheArguments) {
  Site site;
  auto tool = Tool();
  std::string url = site.URL("/long");
  struct Case {
    Json max;
    bool truncated;
  };
  // A fractional 150.9 is cut at 150. A limit of 100 does not cut the 300-character text, and
  // neither do 0, the string "5000" or an absent value, so none of them sets a limit below 300
  // here.
  const Case cases[] = {{150, true}, {150.9, true}, {100, false}, {0, false}, {"5000", false},
                        {Json(), false}};
  for (const Case& c : cases) {
    Json args = {{"url", url}};
    if (!c.max.is_null()) args["maxChars"] = c.max;
    Json a = Answer(Call(*tool, args));
    EXPECT_EQ(a["truncated"], c.truncated) << c.max.dump();
    if (c.truncated) {
      EXPECT_EQ(a["text"], std::string(150, 'x') + "\n[Content truncated due to size limit]");
      // 150 kept characters plus 38 bytes for the newline and the bracketed truncation note.
      EXPECT_EQ(a["length"], 150 + 38);
    } else {
      EXPECT_EQ(a["text"], std::string(300, 'x')) << c.max.dump();
    }
  }
}

TEST(WebFetchTest, ExtractorByMediaTypeAndBody) {
  Site site;
  auto tool = Tool();
  // The media type says plain text, but a body that begins with a doctype is treated as HTML and
  // converted to markdown.
  Json a = Answer(Call(*tool, {{"url", site.URL("/doctype-as-text")}}));
  EXPECT_EQ(a["extractor"], "markdown");
  EXPECT_EQ(a["text"], "hi");
  // A single leading newline is enough to stop the HTML check, so the body is returned raw.
  a = Answer(Call(*tool, {{"url", site.URL("/blank-then-doctype")}}));
  EXPECT_EQ(a["extractor"], "raw");
  a = Answer(Call(*tool, {{"url", site.URL("/json")}}));
  EXPECT_EQ(a["extractor"], "json");
  // Valid JSON is re-indented with keys sorted (`a` before `b`) and `<`, `>` escaped.
  EXPECT_EQ(a["text"], "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": [\n    1,\n    2.5\n  ]\n}");
  a = Answer(Call(*tool, {{"url", site.URL("/bad-json")}}));
  // Unparseable JSON falls back to the raw body instead of failing the fetch.
  EXPECT_EQ(a["extractor"], "raw");
  EXPECT_EQ(a["text"], "{nope");
}

TEST(WebFetchTest, BotChallengeIsAnsweredOnceWithAnHonestName) {
  Site site;
  auto tool = Tool();
  Json a = Answer(Call(*tool, {{"url", site.URL("/challenge")}}));
  EXPECT_EQ(a["status"], 200);
  EXPECT_EQ(a["text"], "welcome, bot");
  auto reqs = site.requests();
  // Exactly two requests: the refused browser-agent attempt, then one retry with the
  // self-identifying agent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("User-Agent"), SelfIdentifyingUserAgent());
  EXPECT_THAT(SelfIdentifyingUserAgent(), StartsWith("lumobird/0.1.0 (+"));

  a = Answer(Call(*tool, {{"url", site.URL("/forbidden")}}));
  EXPECT_EQ(a["status"], 403);
  EXPECT_EQ(a["text"], "no");
  // The plain 403 adds just one request, so only a response marked as a challenge triggers the
  // retry.
  EXPECT_EQ(site.requests().size(), 3u);
}

TEST(WebFetchTest, SizeLimitAndCutCharacters) {
  Site site;
  // A fetch limit of 1000 bytes; the 1000-byte body passes and the 1001-byte body fails the whole
  // call.
  auto small = Tool({"127.0.0.1"}, 1000);
  Json a = Answer(Call(*small, {{"url", site.URL("/exact")}}));
  EXPECT_EQ(a["length"], 1000);
  auto over = Call(*small, {{"url", site.URL("/over")}});
  EXPECT_TRUE(over.IsError);
  EXPECT_EQ(over.ForLLM, "failed to read response: size exceeded 1000 bytes limit");

  // Cut after the first byte of a two-byte character: the answer carries
  // U+FFFD in its place, and the length counts bytes.
  auto tool = Tool();
  auto r = Call(*tool, {{"url", site.URL("/multibyte")}, {"maxChars", 150}});
  EXPECT_THAT(r.ForLLM, HasSubstr("a\\ufffd\\n[Content truncated due to size limit]\""));
  // `length` counts the bytes before JSON escaping, so the replacement character does not change
  // the 188 total.
  EXPECT_EQ(Answer(r)["length"], 150 + 38);
}

TEST(WebFetchTest, LongPageTextIsTheWholeConversionCut) {
  // A long page is converted only as far as the kept text needs; the
  // answer must be what converting all of it and cutting gives.
  Site site;
  auto tool = Tool();
  // The expected text comes from converting the whole page with `HtmlToMarkdown` and cutting it,
  // so the tool's partial conversion must match a full conversion up to the cut.
  std::string full = HtmlToMarkdown(Article()).value();
  for (int max : {101, 2000, 7919}) {
    // Guards each limit so every case really truncates.
    ASSERT_GT(full.size(), static_cast<size_t>(max));
    Json a = Answer(Call(*tool, {{"url", site.URL("/article")}, {"maxChars", max}}));
    EXPECT_EQ(a["truncated"], true);
    std::string expected = full.substr(0, max) + "\n[Content truncated due to size limit]";
    // The cut may split a Cyrillic letter: the answer carries U+FFFD then.
    EXPECT_EQ(a["text"], Json::parse(Json(expected).dump(-1, ' ', false,
                                                         Json::error_handler_t::replace)))
        << max;
  }
  // A page in another charset is decoded before its start is converted.
  Json ru = Answer(Call(*tool, {{"url", site.URL("/article-in-1251")}, {"maxChars", 150}}));
  // The output begins with decoded text, so decoding happened before conversion began.
  EXPECT_THAT(ru["text"].get<std::string>(), StartsWith("Привет мир\n\nПривет мир"));
}

TEST(WebFetchTest, RedirectIntoPrivateSpaceIsRefused) {
  Site site;
  auto tool = Tool();
  auto r = Call(*tool, {{"url", site.URL("/to-private")}});
  EXPECT_TRUE(r.IsError);
  // The redirect check rejects the target during the request, so the failure is reported as a
  // failed request rather than as an up-front refusal.
  EXPECT_THAT(r.ForLLM, StartsWith("request failed: Get "));
  EXPECT_THAT(r.ForLLM, HasSubstr("redirect target is private or local network host"));
  // Without the whitelist the loopback site itself is refused.
  auto strict = Tool({});
  // With an empty whitelist the loopback URL is refused before any connection, with the same
  // message as the cases in `RefusesBeforeConnecting`.
  EXPECT_EQ(Call(*strict, {{"url", site.URL("/page")}}).ForLLM,
            "fetching private or local network hosts is not allowed");
}

TEST(WebFetchTest, PagesInOtherCharsetsAreDecoded) {
  Site site;
  auto tool = Tool();
  EXPECT_EQ(Answer(Call(*tool, {{"url", site.URL("/cyrillic-1251")}}))["text"], "Привет");
  // This page's header has no charset, so the tool falls back to the charset named in the page's
  // meta tag.
  EXPECT_EQ(Answer(Call(*tool, {{"url", site.URL("/cyrillic-koi8-meta")}}))["text"], "Привет");
  // A name iconv does not know: the bytes pass unchanged (and show as
  // replacement characters in the answer).
  auto r = Call(*tool, {{"url", site.URL("/unknown-charset")}});
  EXPECT_THAT(r.ForLLM, HasSubstr("\"text\": \"\\ufffd\\ufffd\""));
}

TEST(WebFetchTest, Helpers) {
  EXPECT_TRUE(looksLikeHTML("<!DOCTYPE html>"));
  EXPECT_TRUE(looksLikeHTML("<HTML lang=ru>"));
  // `looksLikeHTML` needs the markup at byte zero and ignores case; leading space, an empty string
  // or a cut-off tag all fail.
  EXPECT_FALSE(looksLikeHTML(" <html>"));
  EXPECT_FALSE(looksLikeHTML(""));
  EXPECT_FALSE(looksLikeHTML("<htm"));
  // Script and style contents are dropped and entities are kept. Whitespace runs become one space,
  // blank lines between blocks become one newline, and adjacent blocks join with no separator.
  EXPECT_EQ(WebFetchTool::extractText("<html><script>var a = '<p>';</script><style>p{}</style>"
                                      "<p>one  &amp;\ttwo</p>\n\n  <div>three</div>four</html>"),
            "one &amp; two\nthreefour");
  // The charset name comes back lowercased, whether taken from `charset=` or from an `http-equiv`
  // content value.
  EXPECT_EQ(metaCharset("<meta charset=\"Windows-1251\">"), "windows-1251");
  EXPECT_EQ(metaCharset("<META http-equiv=content-type content='text/html; charset=koi8-r'>"),
            "koi8-r");
  // A meta tag placed after 1100 bytes of padding is not found, so only the head of the body is
  // scanned.
  EXPECT_EQ(metaCharset(std::string(1100, ' ') + "<meta charset=koi8-r>"), "");
  // `charset=` in ordinary text outside a meta tag is ignored.
  EXPECT_EQ(metaCharset("<p>charset=koi8-r</p>"), "");
}

}  // namespace
}  // namespace velmor::webtools
