/*
 * Tests the web search tool in three layers. The first is how options choose a provider by
 * readiness, an explicit name and the script of the query. The second is how arguments such as
 * `count` and `range` are read. The third is what the Sogou and DuckDuckGo providers request and
 * print when run against fake result pages. `WebSearchToolTest` points a default-configured tool
 * at both fakes and checks which one receives requests. The provider tests call `Search` directly
 * and check the exact request targets, the paging, and the formatted text.
 */
#include "webtools/web_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/url.h"
#include "fakes/search_fakes.h"
#include "net/safe_client.h"

namespace velmor::webtools {
namespace {

using namespace std::chrono_literals;
using testfakes::DuckDuckGoFake;
using testfakes::FakeHit;
using testfakes::SogouFake;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Runs `net::GlobalInit` once during static initialization, before any HTTP client is created.
const bool kCurlReady = (net::GlobalInit(), true);

// ---- Choosing the provider ------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  const char* provider;  // WebSearchToolOptions::Provider
  bool brave;            // Brave ready as well
  bool ddg;              // DuckDuckGo switched on
  const char* query;
  // The provider name `resolveProviderName` is expected to return.
  const char* chosen;
};

class ProviderChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// Each case starts from the default options, so Sogou is always ready as a fallback; Brave is made
// ready only through the case flag, with a one-key list.
TEST_P(ProviderChoiceTest, Resolves) {
  const ChoiceCase& c = GetParam();
  WebSearchToolOptions o = DefaultWebSearchOptions();
  o.Provider = c.provider;
  o.DuckDuckGoEnabled = c.ddg;
  if (c.brave) {
    o.BraveEnabled = true;
    o.BraveAPIKeys = {"k"};
  }
  EXPECT_EQ(o.resolveProviderName(c.query), c.chosen);
}

// The cases show that with no explicit provider, queries whose letters are all Latin go to
// DuckDuckGo. A query with any non-Latin letter, or with no letters at all (digits, empty, a Roman
// numeral sign), goes to Sogou. A ready Brave provider wins over both. An explicit name is trimmed
// and case-folded, falls back when that provider is off, and an unknown name acts as auto.
INSTANTIATE_TEST_SUITE_P(
    Queries, ProviderChoiceTest,
    ::testing::Values(
        ChoiceCase{"EnglishToDuckDuckGo", "", false, true, "weather in Paris", "duckduckgo"},
        ChoiceCase{"CyrillicToSogou", "", false, true, "погода в Москве", "sogou"},
        ChoiceCase{"HanToSogou", "", false, true, "北京 weather", "sogou"},
        ChoiceCase{"DigitsToSogou", "", false, true, "2024 12", "sogou"},
        ChoiceCase{"EmptyToSogou", "", false, true, "", "sogou"},
        ChoiceCase{"AccentedLatin", "", false, true, "café crème", "duckduckgo"},
        ChoiceCase{"RomanNumeralIsNoLetter", "", false, true, "\u2163", "sogou"},
        ChoiceCase{"BraveWins", "", true, true, "погода", "brave"},
        ChoiceCase{"WantedAndReady", "DuckDuckGo ", false, true, "погода", "duckduckgo"},
        ChoiceCase{"WantedButOff", "duckduckgo", false, false, "weather", "sogou"},
        ChoiceCase{"UnknownIsAuto", "Bing", false, true, "weather", "duckduckgo"},
        ChoiceCase{"OnlySogou", "auto", false, false, "weather", "sogou"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderChoiceTest, ReadinessAndNames) {
  WebSearchToolOptions o;
  // Default-constructed options have no provider ready, so the result is empty.
  EXPECT_EQ(o.resolveProviderName("x"), "");
  o.KagiEnabled = true;
  // Readiness counts the keys in the list without checking their content, while a single key
  // string made only of spaces does not count.
  o.KagiAPIKeys = {""};  // only an empty key: still counts
  EXPECT_TRUE(o.providerReady(" KAGI "));
  o.GeminiEnabled = true;
  o.GeminiAPIKey = "  ";
  EXPECT_FALSE(o.providerReady("gemini"));
  o.BaiduSearchEnabled = true;
  o.BaiduSearchAPIKey = "b";
  o.KagiEnabled = false;
  EXPECT_EQ(o.resolveProviderName("x"), "baidu_search");
  o.GLMSearchEnabled = true;
  o.GLMSearchAPIKey = "g";
  // With both providers ready and no explicit name, `baidu_search` is preferred over `glm_search`.
  EXPECT_EQ(o.resolveProviderName("x"), "baidu_search");
  EXPECT_FALSE(o.providerReady("bing"));
  o.Provider = "GLM_Search";
  EXPECT_EQ(o.normalizedProviderName(), "glm_search");
  // An explicit, normalized name overrides that preference once the provider is ready.
  EXPECT_EQ(o.resolveProviderName("x"), "glm_search");
  EXPECT_TRUE(isKnownWebSearchProvider("SearXNG"));
  EXPECT_FALSE(isKnownWebSearchProvider("google"));
}

TEST(ProviderChoiceTest, LimitsAndConstruction) {
  // `SogouMaxResults` values from 1 to 10 are kept; 0, negative values and 25 all become 10.
  for (auto [max, limit] : std::vector<std::pair<int, int>>{{0, 10}, {25, 10}, {-3, 10}, {5, 5}, {1, 1}}) {
    WebSearchToolOptions o = DefaultWebSearchOptions();
    o.SogouMaxResults = max;
    auto p = providerByName(o, "sogou");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->limit, limit) << max;
  }
  WebSearchToolOptions none;
  // No provider is ready, so construction succeeds but yields a null tool; callers must check for
  // null as well as for an error.
  auto nothing = NewWebSearchTool(none);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, nullptr);

  WebSearchToolOptions bad = DefaultWebSearchOptions();
  bad.Proxy = "ftp://proxy:21";
  auto err = NewWebSearchTool(bad);
  ASSERT_FALSE(err.has_value());
  // The Sogou client is built from the proxy setting, so a bad proxy fails construction with a
  // message naming Sogou.
  EXPECT_EQ(err.error().Message(),
            "failed to create HTTP client for Sogou: unsupported proxy scheme \"ftp\" (supported: "
            "http, https, socks5, socks5h)");

  auto tool = NewWebSearchTool(DefaultWebSearchOptions());
  ASSERT_TRUE(tool.has_value());
  ASSERT_NE(*tool, nullptr);
  EXPECT_NE(dynamic_cast<const SogouSearchProvider*>((*tool)->defaultProvider()), nullptr);
  // Default options make Sogou the default provider with 5 results per call.
  EXPECT_EQ((*tool)->defaultLimit(), 5);
}

TEST(GetInt64ArgTest, ReadsEveryKind) {
  struct Case {
    Json value;
    std::string expect;  // the number, or the error text
  };
  // Integral numbers of any JSON kind and decimal strings are accepted, down to the int64 minimum.
  // A fractional value, an out-of-range value, a malformed string, and any bool, null or array
  // give the fixed error texts checked verbatim.
  const Case cases[] = {
      {3, "3"},
      {-7, "-7"},
      {4.0, "4"},
      {"12", "12"},
      {"-9223372036854775808", "-9223372036854775808"},
      {2.5, "count must be an integer, got float 2.5"},
      {1e19, "count value 1e+19 overflows int64"},
      {"4x", "invalid integer format for count parameter: strconv.ParseInt: parsing \"4x\": invalid syntax"},
      {"9223372036854775808",
       "invalid integer format for count parameter: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {true, "unsupported type bool for count parameter"},
      {nullptr, "unsupported type <nil> for count parameter"},
      {Json::array(), "unsupported type []interface {} for count parameter"},
  };
  for (const Case& c : cases) {
    auto got = getInt64Arg(Json{{"count", c.value}}, "count", 5);
    std::string text = got ? std::to_string(*got) : got.error().Message();
    EXPECT_EQ(text, c.expect) << c.value.dump();
  }
  // A missing key yields the supplied default, 5, without error.
  EXPECT_EQ(*getInt64Arg(Json::object(), "count", 5), 5);
}

// ---- The tool over the page-scraping fakes ----------------------------------------------------

std::vector<FakeHit> Hits(int from, int n) {
  // Titles and snippets carry HTML tags and entities, and URLs carry `&`, so the output shows what
  // each provider strips or keeps.
  std::vector<FakeHit> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back({"Result <em>" + std::to_string(i) + "</em>",
                   "https://site" + std::to_string(i) + ".example/page?a=1&b=2",
                   "About <b>" + std::to_string(i) + "</b> &amp; more"});
  }
  return out;
}

class WebSearchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only Sogou page 1 is filled; its 10 hits cover every count in the tests, so no later page is
    // needed.
    sogou_.SetPage(1, Hits(1, 10));
    ddg_.SetHits(Hits(1, 10));
    WebSearchToolOptions o = DefaultWebSearchOptions();
    o.SogouBaseURL = sogou_.Origin();
    o.DuckDuckGoBaseURL = ddg_.Origin();
    // Both base URLs point at the fakes, so the provider choice can be seen from which fake
    // received requests.
    tool_ = *NewWebSearchTool(o);
    ASSERT_NE(tool_, nullptr);
  }

  tools::ToolResult Call(Json args) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
    auto r = tool_->Execute(ctx, args);
    cancel();
    EXPECT_TRUE(r.has_value());
    return r ? *r : tools::ToolResult{};
  }

  // How many results a text lists.
  static int Listed(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("\n   https://"); at != std::string::npos;
         at = text.find("\n   https://", at + 1)) {
      ++n;
    }
    return n;
  }

  SogouFake sogou_;
  DuckDuckGoFake ddg_;
  std::shared_ptr<WebSearchTool> tool_;
};

TEST_F(WebSearchToolTest, CountAndRangeRules) {
  struct Case {
    Json count;
    int listed;
  };
  // Counts above the default 5 (8 and 50) are capped at 5, and 0, -1 or a missing count give 5. A
  // numeric string is read as its number.
  const Case cases[] = {{3, 3}, {8, 5}, {0, 5}, {-1, 5}, {50, 5}, {"4", 4}, {Json(), 5}};
  for (const Case& c : cases) {
    Json args = {{"query", "  погода  "}};
    if (!c.count.is_null()) args["count"] = c.count;
    auto r = Call(args);
    ASSERT_FALSE(r.IsError) << r.ForLLM;
    EXPECT_EQ(r.ForUser, r.ForLLM);
    // The query is trimmed before use and goes to Sogou because it is Cyrillic. Sogou strips tags
    // from titles, giving "Result 1".
    EXPECT_THAT(r.ForLLM, ::testing::StartsWith("Results for: погода (via Sogou)\n1. Result 1\n"));
    EXPECT_EQ(Listed(r.ForLLM), c.listed) << c.count.dump();
  }
  EXPECT_EQ(Call({{"query", "x"}, {"count", 2.5}}).ForLLM, "count must be an integer, got float 2.5");
  EXPECT_EQ(Call({{"query", "x"}, {"count", true}}).ForLLM, "unsupported type bool for count parameter");
  EXPECT_EQ(Call({{"query", "   "}}).ForLLM, "query is required");
  EXPECT_EQ(Call({{"query", 5}}).ForLLM, "query is required");
  EXPECT_EQ(Call({{"query", "x"}, {"range", "week"}}).ForLLM, "range must be one of: d, w, m, y");
  EXPECT_EQ(Call({{"query", "x"}, {"range", 7}}).ForLLM, "range must be a string");

  size_t before = sogou_.requests().size();
  // `" W"` is trimmed and case-folded to `w`, which is accepted as a range.
  EXPECT_FALSE(Call({{"query", "новости"}, {"range", " W"}}).IsError);
  auto reqs = sogou_.requests();
  ASSERT_GT(reqs.size(), before);
  // Sogou takes the range as extra words added to the keyword, shown here escaped, rather than as
  // a separate parameter.
  EXPECT_THAT(reqs[before].target,
              HasSubstr("keyword=" + core::QueryEscape("новости 最近一周") + "&p=1&v=5"));
  EXPECT_FALSE(Call({{"query", "новости"}, {"range", ""}}).IsError);
  // An empty range is the same as no range: the keyword is only the query.
  EXPECT_THAT(sogou_.requests().back().target, HasSubstr("keyword=" + core::QueryEscape("новости") + "&p="));
}

TEST_F(WebSearchToolTest, LatinQueriesGoToDuckDuckGo) {
  auto r = Call({{"query", "weather in Paris"}, {"count", 2}, {"range", "y"}});
  ASSERT_FALSE(r.IsError) << r.ForLLM;
  // DuckDuckGo output keeps titles, snippets and URLs exactly as the fake page gives them, tags
  // and entities included.
  EXPECT_EQ(r.ForLLM,
            "Results for: weather in Paris (via DuckDuckGo)\n"
            "1. Result <em>1</em>\n   https://site1.example/page?a=1&b=2&amp;rut=abc123\n"
            "   About <b>1</b> &amp; more\n"
            "2. Result <em>2</em>\n   https://site2.example/page?a=1&b=2&amp;rut=abc123\n"
            "   About <b>2</b> &amp; more");
  auto reqs = ddg_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Spaces in the query become `+`, and range `y` is sent as `df=t`.
  EXPECT_EQ(reqs[0].target, "/html/?q=weather+in+Paris&df=t");
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::string(kDesktopUserAgent));
  // A Latin query never touches Sogou.
  EXPECT_TRUE(sogou_.requests().empty());
}

// ---- Sogou ------------------------------------------------------------------------------------

core::Result<std::string> SearchOn(const SearchProvider& p, std::string query, int count,
                                   std::string range = "") {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto r = p.Search(ctx, query, count, range);
  cancel();
  return r;
}

SogouSearchProvider Sogou(const SogouFake& fake) {
  // No proxy, a 10-second client timeout, and the fake's origin as the base URL.
  return SogouSearchProvider("", *net::CreateHTTPClient("", 10s), fake.Origin());
}

TEST(SogouTest, PagesUntilEnoughResults) {
  SogouFake fake;
  fake.SetPage(1, Hits(1, 2));
  // Page 2 repeats result 2, has a link with no `url=` parameter, and has a title that is empty
  // once tags are removed; all three are skipped.
  fake.SetPage(2, {Hits(2, 1)[0], {"No link", "", "x"}, {"<b></b>", "https://empty.example/", ""},
                   Hits(3, 1)[0]});
  fake.SetPage(3, Hits(4, 3));
  // A count of 5 needs three pages: page 1 gives 2, page 2 gives 1 new result, and page 3 gives
  // the last 2, with result 6 dropped.
  auto r = SearchOn(Sogou(fake), "q", 5, "m");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(fake.requests().size(), 3u);
  // Duplicates, links without url= and empty titles are skipped; five
  // results end the last page early.
  EXPECT_EQ(*r,
            "Results for: q (via Sogou)\n"
            "1. Result 1\n   https://site1.example/page?a=1&b=2\n   About 1 &amp; more\n"
            "2. Result 2\n   https://site2.example/page?a=1&b=2\n   About 2 &amp; more\n"
            "3. Result 3\n   https://site3.example/page?a=1&b=2\n   About 3 &amp; more\n"
            "4. Result 4\n   https://site4.example/page?a=1&b=2\n   About 4 &amp; more\n"
            "5. Result 5\n   https://site5.example/page?a=1&b=2\n   About 5 &amp; more");
  // Range `m` adds its phrase to the keyword; `p` is the page number starting at 1, and `v=5` is
  // always sent.
  EXPECT_THAT(fake.requests()[0].target,
              HasSubstr("keyword=" + core::QueryEscape("q 最近一个月") + "&p=1&v=5"));
  // Sogou is queried with a mobile User-Agent.
  EXPECT_THAT(fake.requests()[0].Header("User-Agent").value_or(""), HasSubstr("iPhone"));
}

TEST(SogouTest, StopsAtAShortPageAndAtTwoPagesForSmallCounts) {
  SogouFake fake;
  fake.SetPage(1, Hits(1, 1));
  auto r = SearchOn(Sogou(fake), "q", 5);
  ASSERT_TRUE(r.has_value());
  // Page 2 has no hits set, and a short page ends the paging.
  EXPECT_EQ(fake.requests().size(), 2u);  // page 2 is short: the end
  EXPECT_EQ(*r, "Results for: q (via Sogou)\n1. Result 1\n   https://site1.example/page?a=1&b=2\n"
                "   About 1 &amp; more");

  SogouFake small;
  small.SetPage(1, {});
  small.SetPage(2, {});
  small.SetPage(3, Hits(1, 1));
  // With a count of 1, paging stops after two empty pages, so page 3's hit is never requested.
  r = SearchOn(Sogou(small), "q", 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "No results for: q");
  EXPECT_EQ(small.requests().size(), 2u);
}

TEST(SogouTest, AFailingPageEndsTheSearch) {
  SogouFake fake;
  fake.SetPage(1, Hits(1, 1));
  fake.SetStatus(2, 503);
  // A non-200 page fails the whole search, even though page 1 already yielded a result.
  auto r = SearchOn(Sogou(fake), "q", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Sogou returned status 503");

  // Nothing is expected to listen on port 9 of loopback, so the request itself fails and the error
  // quotes the full page-1 URL.
  SogouSearchProvider nowhere("", *net::CreateHTTPClient("", 10s), "http://127.0.0.1:9");
  r = SearchOn(nowhere, "q", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("request failed: Get \"http://127.0.0.1:9/web/searchList.jsp?keyword=q&p=1&v=5\": "));
}

TEST(SogouTest, ResultLinks) {
  // The `url=` value is percent-decoded with `+` read as a space, and it ends at the `&amp;`
  // separator.
  EXPECT_EQ(extractSogouURL("/link?url=https%3A%2F%2Fa.example%2F%3Fq%3D1+2&amp;x=1"),
            "https://a.example/?q=1 2");
  EXPECT_EQ(extractSogouURL("/link?x=1"), "");
  // A missing `url=` parameter and a bad percent escape both give an empty string, and callers
  // skip the result.
  EXPECT_EQ(extractSogouURL("/link?url=%zz"), "");
}

// ---- DuckDuckGo --------------------------------------------------------------------------------

TEST(DuckDuckGoTest, PairsLinksAndSnippetsByPosition) {
  // The second and third hits have empty snippets, so they show that links and snippets are paired
  // by their position on the page.
  DuckDuckGoFake fake;
  fake.SetHits({{"One", "https://one.example/", "first"}, {"Two", "https://two.example/", ""},
                {"Three", "https://three.example/", ""}});
  DuckDuckGoSearchProvider p("", *net::CreateHTTPClient("", 10s), fake.Origin());
  auto r = SearchOn(p, "q", 5);
  ASSERT_TRUE(r.has_value());
  // A result whose snippet is empty prints no snippet line.
  EXPECT_EQ(*r,
            "Results for: q (via DuckDuckGo)\n"
            "1. One\n   https://one.example/&amp;rut=abc123\n   first\n"
            "2. Two\n   https://two.example/&amp;rut=abc123\n"
            "3. Three\n   https://three.example/&amp;rut=abc123");
  EXPECT_EQ(fake.requests()[0].target, "/html/?q=q");

  for (auto [range, df] : std::vector<std::pair<std::string, std::string>>{
           {"d", "&df=d"}, {"w", "&df=w"}, {"m", "&df=m"}, {"y", "&df=t"}}) {
    ASSERT_TRUE(SearchOn(p, "a b", 1, range).has_value());
    EXPECT_EQ(fake.requests().back().target, "/html/?q=a+b" + df);
  }

  fake.SetHits({});
  r = SearchOn(p, "q", 5);
  ASSERT_TRUE(r.has_value());
  // An empty page gives DuckDuckGo's own message, which differs from Sogou's "No results for".
  EXPECT_EQ(*r, "No results found or extraction failed. Query: q");
}

}  // namespace
}  // namespace velmor::webtools
