/*
 * Runs each search provider against a local fake API. A test queues status and body replies on
 * SearchAPIFake, calls Search through SearchOn under a 30-second deadline, then checks the
 * formatted text or error message and the requests the fake recorded: target, headers and JSON
 * body. APIKeyPool tests pin down the key rotation: each new iterator starts one key further on.
 * Provider tests show which statuses move on to the next key and which end the search at once.
 * Kagi helper functions are tested directly, and the last test checks that an enabled SearXNG
 * service answers through the web search tool.
 */
#include "webtools/search_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/search_fakes.h"
#include "log/logger.h"
#include "net/safe_client.h"
#include "testutil/captured_output.h"
#include "webtools/web_search.h"

namespace velmor::webtools {
namespace {

using namespace std::chrono_literals;
using testfakes::FakeHit;
using testfakes::SearchAPIFake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The comma expression runs net::GlobalInit while this file's statics are initialised, before any
// test builds a client.
const bool kCurlReady = (net::GlobalInit(), true);

// Empty proxy and a 10-second timeout. The result is dereferenced unchecked, so client creation
// must succeed.
net::Client Plain() { return *net::CreateHTTPClient("", 10s); }

// range is passed through as given. Providers map the single letters themselves, for example "w"
// to freshness=pw for Brave and "m" to time_range "month" for Tavily.
core::Result<std::string> SearchOn(const SearchProvider& p, std::string query, int count,
                                   std::string range = "") {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto r = p.Search(ctx, query, count, range);
  cancel();
  return r;
}

// Throws if the recorded body is not JSON, which fails the calling test.
Json Body(const testfakes::NetFakeRequest& req) { return Json::parse(req.body); }

// The second hit has an empty snippet, and the expected outputs show no snippet line for it.
const std::vector<FakeHit> kTwo = {{"First", "https://one.example/", "one"},
                                   {"Second", "https://two.example/", ""}};

// With three keys, iterator i starts at key i mod 3 and wraps through the rest, so four searches
// start at k1, k2, k3 and k1 again.
TEST(APIKeyPoolTest, SearchesStartAtSuccessiveKeys) {
  APIKeyPool pool({"k1", "k2", "k3"});
  std::vector<std::vector<std::string>> orders;
  for (int i = 0; i < 4; ++i) {
    APIKeyIterator it = pool.NewIterator();
    std::vector<std::string> order;
    while (auto k = it.Next()) order.push_back(*k);
    orders.push_back(order);
  }
  EXPECT_THAT(orders[0], ElementsAre("k1", "k2", "k3"));
  EXPECT_THAT(orders[1], ElementsAre("k2", "k3", "k1"));
  EXPECT_THAT(orders[2], ElementsAre("k3", "k1", "k2"));
  EXPECT_THAT(orders[3], ElementsAre("k1", "k2", "k3"));
  // An empty pool yields no key at all, not an empty string.
  APIKeyPool empty({});
  APIKeyIterator none = empty.NewIterator();
  EXPECT_FALSE(none.Next().has_value());

  // Concurrent searches never share a start beyond the pool's turn.
  APIKeyPool shared({"a", "b"});
  // Four threads take 50 starts each, 200 over two keys. Exactly 100 starting at "a" means each
  // turn of the pool was taken by one search only. Next is dereferenced unchecked, which needs a
  // non-empty pool.
  std::atomic<int> starts_a{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (*shared.NewIterator().Next() == "a") ++starts_a;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts_a.load(), 100);
}

TEST(BraveTest, RotatesKeysOnRejectionOnly) {
  SearchAPIFake fake;
  // fake.Origin() is passed last and Brave's fixed path is appended to it, giving
  // /res/v1/web/search.
  BraveSearchProvider brave({"k1", "k2"}, "", Plain(), fake.Origin());
  fake.Enqueue(401, R"({"error":"bad key"})");
  fake.Enqueue(200, SearchAPIFake::Brave(kTwo));
  // k1 gets 401, so the provider moves to k2, which succeeds. Each result prints its title, then
  // the URL and snippet indented three spaces.
  auto r = SearchOn(brave, "a b", 5, "w");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "Results for: a b\n1. First\n   https://one.example/\n   one\n2. Second\n   "
                "https://two.example/");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The space in the query is sent as "+", and range "w" becomes freshness=pw.
  EXPECT_EQ(reqs[0].target, "/res/v1/web/search?q=a+b&count=5&freshness=pw");
  EXPECT_EQ(reqs[0].Header("X-Subscription-Token"), "k1");
  EXPECT_EQ(reqs[1].Header("X-Subscription-Token"), "k2");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  // 400 is final: the other key is not tried. (This search starts at k2.)
  fake.Enqueue(400, "bad request");
  // A 400 comes back directly, without the "all api keys failed" wrapper, after one request,
  // bringing the total to 3.
  r = SearchOn(brave, "q", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "API error (status 400): bad request");
  EXPECT_EQ(fake.requests().size(), 3u);

  // This third search starts at k1 again. Both keys get 429, and only the last error is kept in
  // the message.
  for (int i = 0; i < 2; ++i) fake.Enqueue(429, "slow down " + std::to_string(i));
  r = SearchOn(brave, "q", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "all api keys failed, last error: API error (status 429): slow down 1");

  BraveSearchProvider keyless({}, "", Plain(), fake.Origin());
  // With no keys the search fails before any request is made.
  EXPECT_EQ(SearchOn(keyless, "q", 5).error().Message(), "no API key provided");
}

// An empty result list is a normal reply, not an error, but it is logged with part of the body.
TEST(BraveTest, EmptyResultsAreLoggedWithAPreview) {
  SearchAPIFake fake;
  BraveSearchProvider brave({"k"}, "", Plain(), fake.Origin());
  std::string body = R"({"web":{"results":[]},"padding":")" + std::string(400, 'p') + "\"}";
  fake.Enqueue(200, body);
  std::string logged;
  core::Result<std::string> r;
  {
    testutil::LogCapture capture;
    r = SearchOn(brave, "nothing", 5);
    logged = capture.Text();
  }
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "No results for: nothing");
  EXPECT_THAT(logged, HasSubstr("Brave API returned empty results"));
  // The preview is the first 300 bytes: what comes before the padding and
  // the rest of the 300 in p's.
  size_t ps = 300 - body.find("ppp");
  // The padding starts at byte 33 of body, so ps is 300 - 33 = 267. The log must hold 267 p's and
  // not 268.
  EXPECT_THAT(logged, HasSubstr("body_preview="));
  EXPECT_THAT(logged, HasSubstr(std::string(ps, 'p')));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr(std::string(ps + 1, 'p'))));
}

TEST(TavilyTest, RequestAndReply) {
  SearchAPIFake fake;
  // Here the endpoint URL is used exactly as given, so the request targets /custom/search.
  TavilySearchProvider tavily({"tk"}, fake.URL("/custom/search"), "", Plain());
  fake.Enqueue(200, SearchAPIFake::Tavily(kTwo));
  auto r = SearchOn(tavily, "q", 1, "m");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Results for: q (via Tavily)\n1. First\n   https://one.example/\n   one");
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/custom/search");
  // The key travels in the JSON body, count becomes max_results and range "m" becomes time_range
  // "month".
  EXPECT_EQ(Body(req), (Json{{"api_key", "tk"}, {"query", "q"}, {"search_depth", "advanced"},
                             {"include_answer", false}, {"include_images", false},
                             {"include_raw_content", false}, {"max_results", 1},
                             {"time_range", "month"}}));
  // Tavily also tries each key, so a 500 from its only key comes back wrapped in the all-keys
  // message.
  fake.Enqueue(500, "down");
  EXPECT_EQ(SearchOn(tavily, "q", 1).error().Message(),
            "all api keys failed, last error: tavily api error (status 500): down");
}

TEST(KagiTest, ServerAddressesAndStatusTexts) {
  // kagiServerURL trims spaces, drops the fragment and trailing slashes, and removes a final
  // /search segment. No scheme is added, and an empty input falls back to a default ending in
  // /api/v1.
  EXPECT_EQ(kagiServerURL("https://kagi.example/api/v1/search/"), "https://kagi.example/api/v1");
  EXPECT_EQ(kagiServerURL("  https://kagi.example/  "), "https://kagi.example");
  EXPECT_EQ(kagiServerURL("https://kagi.example/api/v1#frag"), "https://kagi.example/api/v1");
  EXPECT_EQ(kagiServerURL("kagi.example/"), "kagi.example");
  EXPECT_THAT(kagiServerURL(""), ::testing::EndsWith("/api/v1"));
  EXPECT_EQ(kagiStatusError(401), "Kagi Search API authentication failed (status 401)");
  EXPECT_EQ(kagiStatusError(403), "Kagi Search API request forbidden (status 403)");
  EXPECT_EQ(kagiStatusError(429), "Kagi Search API rate limited (status 429)");
  EXPECT_EQ(kagiStatusError(404), "Kagi Search API error (status 404)");
  EXPECT_EQ(kagiStatusError(503), "Kagi Search API server error (status 503)");
  // "d" gives a relative day filter. An empty range gives an empty string, so no lens is sent.
  EXPECT_EQ(mapKagiLensTimeFilter("d"), R"({"time_relative":"day"})");
  EXPECT_EQ(mapKagiLensTimeFilter(""), "");
  // "y" gives an absolute time_after date one year back, built from local time. Only its year
  // prefix is checked.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char year[16];
  std::snprintf(year, sizeof year, "%04d-", tm.tm_year + 1900 - 1);
  EXPECT_THAT(mapKagiLensTimeFilter("y"), ::testing::StartsWith(std::string(R"({"time_after":")") + year));
  // Tags are stripped, named and numeric entities decoded and the ends trimmed.
  EXPECT_EQ(cleanSearchText("  <b>Fish</b> &amp; chips &#8212; &eacute;t&eacute; "), "Fish & chips — été");
}

TEST(KagiTest, RequestsAndBothReplyForms) {
  SearchAPIFake fake;
  KagiSearchProvider kagi({"kk"}, fake.URL("/api/v1/search/"), "", Plain());
  fake.Enqueue(200, SearchAPIFake::Kagi({{"<b>T</b> &amp; x", "https://t.example/", "s"}}));
  auto r = SearchOn(kagi, "q", 3, "y");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "Results for: q (via Kagi)\n1. T & x\n   https://t.example/\n   s");
  auto req = fake.requests().at(0);
  // The trailing slash of the configured URL is dropped before the request path is built.
  EXPECT_EQ(req.target, "/api/v1/search");
  EXPECT_EQ(req.Header("Authorization"), "Bearer kk");
  Json body = Body(req);
  EXPECT_EQ(body["workflow"], "search");
  EXPECT_EQ(body["format"], "json");
  EXPECT_EQ(body["safe_search"], true);
  EXPECT_EQ(body["limit"], 3);
  // With range "y" the lens holds only time_after, not a relative filter.
  EXPECT_TRUE(body["lens"].contains("time_after"));
  EXPECT_FALSE(body["lens"].contains("time_relative"));

  // A "data" list: only items of type 0; "published" else "time".
  fake.Enqueue(200, R"({"data":[{"t":0,"url":" https://a.example/ ","title":"","time":"2024-01-02"},
                               {"t":1,"list":["related"]},
                               {"t":0,"url":"https://b.example/","title":"B","snippet":"<i>sn</i>",
                                "published":"2023-05-06","time":"x"},
                               {"t":0,"url":"","title":"no url"}]})");
  // Only type-0 items with a URL are kept. An empty title falls back to the trimmed URL, and
  // "published" wins over "time". The snippet is stripped of tags and printed after the Published
  // line.
  r = SearchOn(kagi, "q", 5, "d");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r,
            "Results for: q (via Kagi)\n1. https://a.example/\n   https://a.example/\n"
            "   Published: 2024-01-02\n2. B\n   https://b.example/\n   Published: 2023-05-06\n   sn");
  // The second request carries the relative day lens for range "d".
  EXPECT_EQ(Body(fake.requests().at(1))["lens"], (Json{{"time_relative", "day"}}));

  // A null data field means no results, while a string there is a parse error.
  fake.Enqueue(200, R"({"data":null})");
  EXPECT_EQ(*SearchOn(kagi, "q", 5), "No results for: q");
  fake.Enqueue(200, R"({"data":"odd"})");
  EXPECT_EQ(SearchOn(kagi, "q", 5).error().Message(), "failed to parse response: unexpected data shape");
  // 429 maps to the rate-limit text, wrapped because the key loop gave up.
  fake.Enqueue(429, "{}");
  EXPECT_EQ(SearchOn(kagi, "q", 5).error().Message(),
            "all api keys failed, last error: Kagi Search API rate limited (status 429)");
}

TEST(GeminiTest, GroundedAnswerAndSources) {
  SearchAPIFake fake;
  // Gemini takes a single key string, which is trimmed before use. " gk " is sent as "gk".
  GeminiSearchProvider gemini(" gk ", "", "", Plain(), fake.Origin());
  fake.Enqueue(200, SearchAPIFake::Gemini({"  ", " Answer text "},
                                          {{"Src", "https://s.example/", ""},
                                           {"", "https://untitled.example/", ""},
                                           {"Third", "https://third.example/", ""}}));
  // Blank answer parts are skipped and the answer is trimmed. count 2 keeps two of the three
  // sources, and the untitled one shows its URL as its title.
  auto r = SearchOn(gemini, "q", 2);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "Results for: q (via Gemini Google Search)\nAnswer text\n1. Src\n   https://s.example/\n"
                "2. https://untitled.example/\n   https://untitled.example/");
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(req.Header("X-Goog-Api-Key"), "gk");
  // The query goes in as the only text part, with the google_search tool switched on.
  EXPECT_EQ(Body(req), (Json{{"contents", {{{"parts", {{{"text", "q"}}}}}}},
                             {"tools", {{{"google_search", Json::object()}}}}}));
  fake.Enqueue(200, R"({"candidates":[]})");
  EXPECT_EQ(*SearchOn(gemini, "q", 2), "No results for: q");
  fake.Enqueue(403, "denied");
  // This error is not wrapped in the all-keys message.
  EXPECT_EQ(SearchOn(gemini, "q", 2).error().Message(), "gemini search api error (status 403): denied");
  // A key made only of spaces counts as no key.
  GeminiSearchProvider keyless("  ", "", "", Plain(), fake.Origin());
  EXPECT_EQ(SearchOn(keyless, "q", 2).error().Message(), "no API key provided");
}

// Perplexity's answer is printed as written under the heading. count only goes into the prompt
// text, and "d" becomes search_recency_filter "day".
TEST(PerplexityTest, AnswerAsWritten) {
  SearchAPIFake fake;
  PerplexitySearchProvider pplx({"pk"}, "", Plain(), fake.Origin());
  fake.Enqueue(200, SearchAPIFake::Perplexity("1. A\n   https://a.example/"));
  auto r = SearchOn(pplx, "q", 4, "d");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Results for: q (via Perplexity)\n1. A\n   https://a.example/");
  Json body = Body(fake.requests().at(0));
  EXPECT_EQ(body["model"], "sonar");
  EXPECT_EQ(body["max_tokens"], 1000);
  EXPECT_EQ(body["search_recency_filter"], "day");
  EXPECT_EQ(body["messages"][1]["content"], "Search for: q. Provide up to 4 relevant results.");
  EXPECT_EQ(fake.requests().at(0).Header("Authorization"), "Bearer pk");
  fake.Enqueue(402, "pay");
  // This error text holds the body but not the status.
  EXPECT_EQ(SearchOn(pplx, "q", 4).error().Message(), "Perplexity API error: pay");
}

TEST(SearXNGTest, TrailingSlashAndLineBreaks) {
  SearchAPIFake fake;
  // The base URL's trailing slash is not doubled, as the request target shows.
  SearXNGSearchProvider searx(fake.Origin() + "/", "", Plain());
  fake.Enqueue(200, SearchAPIFake::SearXNG(kTwo));
  auto r = SearchOn(searx, "a b", 5, "y");
  ASSERT_TRUE(r.has_value());
  // Unlike the other providers, SearXNG output ends with a newline.
  EXPECT_EQ(*r, "Results for: a b (via SearXNG)\n1. First\n   https://one.example/\n   one\n"
                "2. Second\n   https://two.example/\n");
  EXPECT_EQ(fake.requests().at(0).target,
            "/search?q=a+b&format=json&categories=general&time_range=year");
  fake.Enqueue(502, "");
  // The status error leaves out the body.
  EXPECT_EQ(SearchOn(searx, "q", 5).error().Message(), "SearXNG returned status 502");
  SearXNGSearchProvider none("", "", Plain());
  // With no base URL the search fails before sending.
  EXPECT_EQ(SearchOn(none, "q", 5).error().Message(), "no SearXNG URL provided");
}

TEST(GLMAndBaiduTest, RequestsAndReplies) {
  SearchAPIFake fake;
  GLMSearchProvider glm("gk", fake.URL("/glm"), "", "", Plain());
  fake.Enqueue(200, SearchAPIFake::GLM(kTwo));
  auto r = SearchOn(glm, "q", 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Results for: q (via GLM Search)\n1. First\n   https://one.example/\n   one\n"
                "2. Second\n   https://two.example/");
  // Without a range the GLM body sends search_recency_filter "noLimit". count is passed as count.
  EXPECT_EQ(Body(fake.requests().at(0)),
            (Json{{"search_query", "q"}, {"search_engine", "search_std"}, {"search_intent", false},
                  {"count", 2}, {"content_size", "medium"}, {"search_recency_filter", "noLimit"}}));
  fake.Enqueue(401, "who");
  EXPECT_EQ(SearchOn(glm, "q", 2).error().Message(), "GLM Search API error (status 401): who");

  BaiduSearchProvider baidu("bk", fake.URL("/baidu"), "", Plain());
  fake.Enqueue(200, SearchAPIFake::Baidu(kTwo));
  r = SearchOn(baidu, "q", 1, "d");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Results for: q (via Baidu Search)\n1. First\n   https://one.example/\n   one");
  Json body = Body(fake.requests().back());
  // Baidu sends range "d" as "week", and count becomes top_k inside resource_type_filter.
  EXPECT_EQ(body["search_recency_filter"], "week");
  EXPECT_EQ(body["resource_type_filter"], (Json{{{"type", "web"}, {"top_k", 1}}}));
  EXPECT_EQ(fake.requests().back().Header("Authorization"), "Bearer bk");
  fake.Enqueue(500, "oops");
  EXPECT_EQ(SearchOn(baidu, "q", 1).error().Message(), "baidu search API error 500: oops");
  // When the request itself fails, the error starts with the method and the URL in quotes.
  BaiduSearchProvider nowhere("bk", "http://127.0.0.1:9/x", "", Plain());
  EXPECT_THAT(SearchOn(nowhere, "q", 1).error().Message(),
              ::testing::StartsWith("baidu search request failed: Post \"http://127.0.0.1:9/x\": "));
}

// A keyed service once ready is chosen over the page readers.
TEST(KeyedChoiceTest, ReadyServiceIsUsedByTheTool) {
  SearchAPIFake fake;
  // Only SearXNG is set up. Its base URL and a limit of 3 go into the options the tool is built
  // from.
  WebSearchToolOptions o = DefaultWebSearchOptions();
  o.SearXNGEnabled = true;
  o.SearXNGBaseURL = fake.Origin();
  o.SearXNGMaxResults = 3;
  auto tool = *NewWebSearchTool(o);
  ASSERT_NE(tool, nullptr);
  fake.Enqueue(200, SearchAPIFake::SearXNG(kTwo));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 30s);
  auto r = tool->Execute(ctx, {{"query", "погода"}});
  cancel();
  ASSERT_TRUE(r.has_value());
  // The Cyrillic query comes back unchanged in the heading, and defaultLimit reports
  // SearXNGMaxResults.
  EXPECT_THAT(r->ForLLM, ::testing::StartsWith("Results for: погода (via SearXNG)\n"));
  EXPECT_EQ(tool->defaultLimit(), 3);
}

}  // namespace
}  // namespace velmor::webtools
