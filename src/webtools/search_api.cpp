/*
 * Implements the web search backends. Each provider turns a query, a result count and a range code
 * ("d", "w", "m", "y") into a request for its service, sends it through its net::Client, and turns
 * the JSON reply into numbered text. Providers with key lists go through RotateKeys, which walks
 * an APIKeyIterator from the pool's rotating start and moves on after transport failures and the
 * statuses RetriesWithAnotherKey names. Single-key providers call AskForJson once.
 * newKeyedSearchProvider picks a provider by its configured name.
 */
#include "webtools/search_api.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "buildinfo/build_info.h"
#include "core/json.h"
#include "core/local_calendar.h"
#include "core/strings.h"
#include "core/url.h"
#include "log/logger.h"
#include "webtools/html_markdown.h"
#include "webtools/web_fetch.h"
#include "webtools/web_search.h"

namespace velmor::webtools {

namespace {

using core::Error;
using core::Fail;
using core::Result;
using Json = nlohmann::json;

// Reply caps: 1 << 20 is 1,048,576 bytes and 2 << 20 is 2,097,152. They are used as max_body_bytes
// and as the slice of a Kagi reply read by hand.
constexpr int64_t kOneMiB = 1 << 20;
constexpr int64_t kTwoMiB = 2 << 20;

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The text member of an object; "" when absent or not text.
std::string Str(const Json& obj, const char* key) {
  // A non-object, a missing key or a value of another kind, such as {"title": 5}, all give "".
  // Numbers are not converted.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The list member of an object (or of a path of objects); empty otherwise.
const Json& List(const Json& obj, std::initializer_list<const char*> path) {
  // One static empty array lets every miss return a reference without a copy. The path is walked
  // one key per level: {"web", "results"} reads obj["web"]["results"]. A missing step, a
  // non-object on the way or a non-array at the end all give the empty list.
  static const Json kEmpty = Json::array();
  const Json* cur = &obj;
  for (const char* key : path) {
    if (!cur->is_object()) return kEmpty;
    auto it = cur->find(key);
    if (it == cur->end()) return kEmpty;
    cur = &*it;
  }
  return cur->is_array() ? *cur : kEmpty;
}

std::string Dump(const Json& j) { return core::json::Dump(j); }

net::Request JsonPost(std::string url, const std::string& body) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  return req;
}

Result<Json> ParseReply(std::string_view body, core::json::ParseOptions options = {}) {
  auto j = core::json::Parse(body, options);
  // A parse failure reads "failed to parse response: <cause>".
  if (!j) return Fail(Error::Prefix("failed to parse response: ", j.error()));
  return std::move(*j);
}

// Up to count items of a reply's list: the "title", the address under
// url_key and the snippet under snippet_key of each.
std::vector<SearchResultItem> ListedItems(const Json& list, int count, const char* url_key,
                                          const char* snippet_key) {
  std::vector<SearchResultItem> items;
  for (const Json& r : list) {
    // Stops once count items are kept, so a count of 0 or less gives none. An entry missing a
    // field is kept with "" there, and the fourth member is left empty.
    if (static_cast<int>(items.size()) >= count) break;
    items.push_back({Str(r, "title"), Str(r, url_key), Str(r, snippet_key), {}});
  }
  return items;
}

// The error of a status the service answered with: "<what> (status N): <body>".
Error StatusError(std::string_view what, const net::Response& resp) {
  // The whole body is appended, e.g. "API error (status 429): <body>".
  return Error::New(std::string(what) + " (status " + std::to_string(resp.status) +
                    "): " + resp.body);
}

using StatusErrorFn = std::function<Error(const net::Response&)>;

// The reply of a backend with a single key (or none), as JSON. A transport
// failure reads "<failed><cause>"; a status other than 200 is status_error's.
Result<Json> AskForJson(const net::Client& client, const core::Context& ctx,
                        const net::Request& req, std::string_view failed,
                        const StatusErrorFn& status_error, core::json::ParseOptions options = {}) {
  // Unlike RotateKeys, only 200 counts as success here, and a non-200 reply is never parsed.
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Error::Prefix(failed, resp.error()));
  if (resp->status != 200) return Fail(status_error(*resp));
  return ParseReply(resp->body, options);
}

bool RetriesWithAnotherKey(int status) {
  // 401, 403, 429 and every 5xx move on to the next key. Other failures, such as 400 or 404, end
  // the search at once.
  return status == 429 || status == 401 || status == 403 || status >= 500;
}

// Asks with one key after another, from the pool's next one, with the
// request made for the key: a transport failure, or a status
// RetriesWithAnotherKey names, is the next key's turn. A success (200; with
// any_success every 2xx) is read into the search's result; another status
// ends the search with status_error's error.
Result<std::string> RotateKeys(
    const APIKeyPool& pool, const net::Client& client, const core::Context& ctx,
    const std::function<net::Request(const std::string& key)>& request,
    const StatusErrorFn& status_error,
    const std::function<Result<std::string>(const net::Response&)>& read,
    bool any_success = false) {
  // An empty pool fails here, before any request, with the same text the single-key providers use.
  if (pool.size() == 0) return Fail("no API key provided");
  APIKeyIterator it = pool.NewIterator();
  std::optional<Error> last;
  // Each key is tried at most once. With three keys and a start of 1 the order is keys 1, 2, 0; if
  // key 0 also fails, the loop ends with its error as last.
  while (auto key = it.Next()) {
    auto resp = client.Do(ctx, request(*key));
    if (!resp) {
      last = Error::Prefix("request failed: ", resp.error());
      continue;
    }
    const int status = resp->status;
    // read gets the response only on success. Its own failure, such as unparsable JSON, is
    // returned as is and does not move on to another key.
    if (any_success ? status >= 200 && status <= 299 : status == 200) return read(*resp);
    Error err = status_error(*resp);
    if (!RetriesWithAnotherKey(status)) return Fail(std::move(err));
    last = std::move(err);
  }
  // The fallback cause only applies when no attempt was recorded.
  return Fail(Error::Prefix("all api keys failed, last error: ",
                            last ? *last : Error::New("no API key provided")));
}

}  // namespace

// ---- Key pools ---------------------------------------------------------------------------

APIKeyIterator APIKeyPool::NewIterator() const {
  // Every new search advances the pool's shared counter, so successive searches start on
  // successive keys. An empty pool leaves the counter alone. The counter is not reduced here; Next
  // takes it modulo the key count.
  uint32_t start = keys_.empty() ? 0 : current_.fetch_add(1);
  return APIKeyIterator(this, start);
}

// Yields each key once, in order from the start index and wrapping: with 3 keys and start 4 it
// gives indices 1, 2, 0, then nullopt.
std::optional<std::string> APIKeyIterator::Next() {
  size_t n = pool_->keys_.size();
  if (n == 0 || attempt_ >= n) return std::nullopt;
  size_t index = (static_cast<size_t>(attempt_) + startIdx_) % n;
  ++attempt_;
  return pool_->keys_[index];
}

// ---- Brave ---------------------------------------------------------------------------------

BraveSearchProvider::BraveSearchProvider(std::vector<std::string> keys, std::string /*proxy*/,
                                         net::Client client, std::string api_base)
    : KeyedSearchProvider(
          std::move(keys), std::move(client),
          serviceBase(api_base, buildinfo::kBraveSearchURL) + "/res/v1/web/search") {}

Result<std::string> BraveSearchProvider::Search(const core::Context& ctx, const std::string& query,
                                                int count, const std::string& range) const {
  // The URL is built once and captured by reference in request. A range other than d, w, m or y
  // adds no freshness filter.
  std::string url = url_ + "?q=" + core::QueryEscape(query) + "&count=" + std::to_string(count);
  if (range == "d") url += "&freshness=pd";
  if (range == "w") url += "&freshness=pw";
  if (range == "m") url += "&freshness=pm";
  if (range == "y") url += "&freshness=py";
  // Only the subscription header changes between keys; the query rides in the URL.
  auto request = [&](const std::string& key) {
    net::Request req;
    req.url = url;
    req.headers.Set("Accept", "application/json");
    req.headers.Set("X-Subscription-Token", key);
    return req;
  };
  auto status_error = [](const net::Response& resp) { return StatusError("API error", resp); };
  auto read = [&](const net::Response& resp) -> Result<std::string> {
    auto reply = ParseReply(resp.body);
    if (!reply) return Fail(reply.error());
    auto items = ListedItems(List(*reply, {"web", "results"}), count, "url", "description");
    // An empty list is logged with the first 300 bytes of the body, but is still passed to
    // formatSearchResults like any other.
    if (items.empty()) {
      log::WarnCF("web_search", "Brave API returned empty results",
                  {{"query", query},
                   {"status", resp.status},
                   {"body_preview", resp.body.substr(0, 300)}});
    }
    return formatSearchResults("Results for: " + query, query, items);
  };
  return RotateKeys(*keyPool_, client_, ctx, request, status_error, read);
}

// ---- Tavily --------------------------------------------------------------------------------

TavilySearchProvider::TavilySearchProvider(std::vector<std::string> keys, std::string base_url,
                                           std::string /*proxy*/, net::Client client)
    : KeyedSearchProvider(
          std::move(keys), std::move(client),
          base_url.empty() ? serviceBase({}, buildinfo::kTavilySearchURL) + "/search"
                           : std::move(base_url)) {}

Result<std::string> TavilySearchProvider::Search(const core::Context& ctx, const std::string& query,
                                                 int count, const std::string& range) const {
  // The key travels inside the JSON body, so the payload is rebuilt for each key.
  auto request = [&](const std::string& key) {
    Json payload = {{"api_key", key},           {"query", query},
                    {"search_depth", "advanced"}, {"include_answer", false},
                    {"include_images", false},  {"include_raw_content", false},
                    {"max_results", count}};
    if (range == "d") payload["time_range"] = "day";
    if (range == "w") payload["time_range"] = "week";
    if (range == "m") payload["time_range"] = "month";
    if (range == "y") payload["time_range"] = "year";
    net::Request req = JsonPost(url_, Dump(payload));
    req.headers.Set("User-Agent", std::string(kDesktopUserAgent));
    return req;
  };
  auto status_error = [](const net::Response& resp) {
    return StatusError("tavily api error", resp);
  };
  auto read = [&](const net::Response& resp) -> Result<std::string> {
    auto reply = ParseReply(resp.body);
    if (!reply) return Fail(reply.error());
    // Tavily's snippet is its "content" field.
    auto items = ListedItems(List(*reply, {"results"}), count, "url", "content");
    return formatSearchResults("Results for: " + query + " (via Tavily)", query, items);
  };
  return RotateKeys(*keyPool_, client_, ctx, request, status_error, read);
}

// ---- Kagi ----------------------------------------------------------------------------------

std::string kagiServerURL(std::string_view raw) {
  // Normalizes a configured Kagi base so the constructor's "/search" suffix is not doubled. An
  // empty value gives the built-in base plus "/api/v1". Text that does not parse with a scheme and
  // host is kept, less one trailing slash. Otherwise the fragment is dropped, and trailing slashes
  // and one final "/search" come off the path: "/api/v1/search/" becomes "/api/v1", and "/search"
  // alone becomes "/", whose slash the last loop then strips.
  std::string base = Trimmed(raw);
  if (base.empty()) return serviceBase({}, buildinfo::kKagiSearchURL) + "/api/v1";
  auto u = core::ParseURL(base);
  if (!u || u->scheme.empty() || u->host.empty()) {
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  u->fragment.clear();
  u->raw_fragment.clear();
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with("/search")) path.resize(path.size() - 7);
  if (path.empty()) path = "/";
  u->path = path;
  u->raw_path.clear();
  std::string out = u->String();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Maps a status to the text of the Kagi error. 401, 403 and 429 get their own wording, anything
// else below 500 a general error, and 500 up a server error; e.g. 404 gives "Kagi Search API error
// (status 404)".
std::string kagiStatusError(int status) {
  std::string s = std::to_string(status);
  if (status == 401) return "Kagi Search API authentication failed (status " + s + ")";
  if (status == 403) return "Kagi Search API request forbidden (status " + s + ")";
  if (status == 429) return "Kagi Search API rate limited (status " + s + ")";
  if (status < 500) return "Kagi Search API error (status " + s + ")";
  return "Kagi Search API server error (status " + s + ")";
}

// Returns the lens as JSON text that Search parses into the payload; "" means no lens. A year is
// sent as an absolute time_after: the local date one year before now.
std::string mapKagiLensTimeFilter(std::string_view range) {
  if (range == "d") return R"({"time_relative":"day"})";
  if (range == "w") return R"({"time_relative":"week"})";
  if (range == "m") return R"({"time_relative":"month"})";
  if (range == "y") {
    const std::string date =
        core::LocalDateYearsBefore(core::WallTime(std::chrono::system_clock::now()), 1);
    return std::string(R"({"time_after":")") + date + "\"}";
  }
  return {};
}

std::string cleanSearchText(std::string_view text) {
  return Trimmed(decodeHTMLEntities(stripTags(text)));
}

std::string formatKagiSearchResults(const std::string& query,
                                    const std::vector<SearchResultItem>& items) {
  // An empty list gives only the "No results" line. Each item is numbered from 1 with its title,
  // or its URL when the title is empty, then the URL on its own indented line. Published and
  // snippet lines follow only when they are non-empty.
  if (items.empty()) return "No results for: " + query;
  std::string out = "Results for: " + query + " (via Kagi)";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    out += "\n" + std::to_string(i + 1) + ". " + (it.Title.empty() ? it.URL : it.Title) + "\n   " +
           it.URL;
    if (!it.Published.empty()) out += "\n   Published: " + it.Published;
    if (!it.Snippet.empty()) out += "\n   " + it.Snippet;
  }
  return out;
}

namespace {

// One item of Kagi's reply: URL required; title and snippet cleaned.
std::optional<SearchResultItem> KagiItem(const Json& r, bool published_first) {
  SearchResultItem item;
  item.URL = Trimmed(Str(r, "url"));
  // An entry without a URL is dropped and does not count toward the limit, since callers count
  // only kept items.
  if (item.URL.empty()) return std::nullopt;
  item.Title = cleanSearchText(Str(r, "title"));
  item.Snippet = cleanSearchText(Str(r, "snippet"));
  // With published_first, "published" wins and "time" fills in when it is empty; without it, only
  // "time" is read.
  item.Published = published_first ? Trimmed(Str(r, "published")) : std::string();
  if (item.Published.empty()) item.Published = Trimmed(Str(r, "time"));
  return item;
}

// The reply as the service's client library reads it: an object whose
// "data" is absent, null or an object with a "search" list of objects.
std::optional<std::vector<SearchResultItem>> KagiLibraryDecode(std::string_view body, int count) {
  auto j = core::json::Parse(body);
  // nullopt means a shape this decoding rejects, which sends Search to the by-hand parser. An
  // empty vector means the reply was readable but held no results: no data, null data, no search
  // or null search.
  if (!j || !j->is_object()) return std::nullopt;
  std::vector<SearchResultItem> items;
  auto data = j->find("data");
  if (data == j->end() || data->is_null()) return items;
  if (!data->is_object()) return std::nullopt;
  auto search = data->find("search");
  if (search == data->end() || search->is_null()) return items;
  if (!search->is_array()) return std::nullopt;
  // Every entry is checked before any is read, so one non-object anywhere in the list, even past
  // count, rejects the whole reply.
  for (const Json& r : *search) {
    if (!r.is_object()) return std::nullopt;
  }
  for (const Json& r : *search) {
    if (static_cast<int>(items.size()) >= count) break;
    if (auto item = KagiItem(r, false)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

Result<std::vector<SearchResultItem>> parseFallbackKagiSearchResults(std::string_view body,
                                                                     int count) {
  auto j = core::json::Parse(body);
  if (!j) return Fail(Error::Prefix("failed to parse response: ", j.error()));
  // A valid JSON value that is not an object fails, with the value's kind named in the message.
  if (!j->is_object()) {
    return Fail("failed to parse response: json: cannot unmarshal " + core::json::KindName(*j) +
                " into Go value");
  }
  std::vector<SearchResultItem> items;
  auto data = j->find("data");
  if (data == j->end() || data->is_null()) return items;
  std::vector<const Json*> kept;
  // A list is filtered by its numeric "t" field. Entries where it is absent, not a number or 0 are
  // kept, and others (e.g. t = 1) are skipped. A non-object entry fails the whole reply.
  if (data->is_array()) {
    for (const Json& r : *data) {
      if (!r.is_object()) return Fail("failed to parse response: unexpected item in data list");
      auto t = r.find("t");
      double type = t != r.end() && t->is_number() ? t->get<double>() : 0;
      if (type == 0) kept.push_back(&r);
    }
  } else if (data->is_object()) {
    // An object is read like the library's form, except that non-object entries under "search" are
    // skipped instead of rejecting the reply.
    for (const Json& r : List(*data, {"search"})) {
      if (r.is_object()) kept.push_back(&r);
    }
  } else {
    return Fail("failed to parse response: unexpected data shape");
  }
  // The count applies after filtering, and entries without a URL still do not count.
  for (const Json* r : kept) {
    if (static_cast<int>(items.size()) >= count) break;
    if (auto item = KagiItem(*r, true)) items.push_back(std::move(*item));
  }
  return items;
}

// The endpoint is the normalized base plus "/search", fixed at construction.
KagiSearchProvider::KagiSearchProvider(std::vector<std::string> keys, std::string base_url,
                                       std::string /*proxy*/, net::Client client)
    : KeyedSearchProvider(std::move(keys), std::move(client), kagiServerURL(base_url) + "/search") {}

Result<std::string> KagiSearchProvider::Search(const core::Context& ctx, const std::string& query,
                                               int count, const std::string& range) const {
  auto request = [&](const std::string& key) {
    Json payload = {{"query", query},   {"workflow", "search"}, {"format", "json"},
                    {"safe_search", true}, {"limit", count}};
    std::string lens = mapKagiLensTimeFilter(range);
    // The lens text is parsed back into JSON so it nests as an object, not a string.
    if (!lens.empty()) payload["lens"] = Json::parse(lens);
    net::Request req = JsonPost(url_, Dump(payload));
    req.headers.Set("Accept", "application/json");
    req.headers.Set("Authorization", "Bearer " + key);
    req.headers.Set("User-Agent", SelfIdentifyingUserAgent());
    return req;
  };
  auto status_error = [](const net::Response& resp) {
    return Error::New(kagiStatusError(resp.status));
  };
  auto read = [&](const net::Response& resp) -> Result<std::string> {
    // The reply is first read the strict way. Only when that rejects it does the by-hand parser,
    // which accepts more shapes, get a look.
    if (auto items = KagiLibraryDecode(resp.body, count)) {
      return formatKagiSearchResults(query, *items);
    }
    // A reply the client library cannot read: read it by hand.
    if (resp.body.empty()) return Fail("failed to parse response: empty response body");
    // The by-hand read is limited to the first 2 MiB of the body.
    std::string_view body = std::string_view(resp.body).substr(0, kTwoMiB);
    auto items = parseFallbackKagiSearchResults(body, count);
    if (!items) return Fail(items.error());
    return formatKagiSearchResults(query, *items);
  };
  // Kagi counts any 2xx as success, so a 2xx other than 200 reaches read too.
  return RotateKeys(*keyPool_, client_, ctx, request, status_error, read, /*any_success=*/true);
}

// ---- Gemini --------------------------------------------------------------------------------

GeminiSearchProvider::GeminiSearchProvider(std::string api_key, std::string model,
                                           std::string /*proxy*/, net::Client client,
                                           std::string api_base)
    : HTTPSearchProvider(std::move(client), serviceBase(api_base, buildinfo::kGeminiAPIURL)),
      apiKey_(std::move(api_key)),
      model_(std::move(model)) {}

Result<std::string> GeminiSearchProvider::Search(const core::Context& ctx, const std::string& query,
                                                 int count, const std::string&) const {
  // One key, no rotation: a key of only blanks counts as missing. The range is not used.
  std::string key = Trimmed(apiKey_);
  if (key.empty()) return Fail("no API key provided");
  std::string m = Trimmed(model_);
  if (m.empty()) m = "gemini-2.5-flash";
  // One user turn holding the query text, with the google_search tool switched on.
  Json payload = {{"contents", Json::array({{{"parts", Json::array({{{"text", query}}})}}})},
                  {"tools", Json::array({{{"google_search", Json::object()}}})}};
  net::Request req =
      JsonPost(url_ + "/v1beta/models/" + core::PathEscape(m) + ":generateContent", Dump(payload));
  req.headers.Set("X-Goog-Api-Key", key);
  req.headers.Set("User-Agent", SelfIdentifyingUserAgent());
  req.max_body_bytes = kTwoMiB;
  auto reply = AskForJson(client_, ctx, req, "request failed: ", [](const net::Response& resp) {
    return StatusError("gemini search api error", resp);
  });
  if (!reply) return Fail(reply.error());
  // Only the first candidate is read: its non-blank text parts, each on its own line, then its
  // grounding sources.
  const Json& candidates = List(*reply, {"candidates"});
  if (candidates.empty()) return "No results for: " + query;
  const Json& first = candidates[0];
  std::string out = "Results for: " + query + " (via Gemini Google Search)";
  for (const Json& part : List(first, {"content", "parts"})) {
    std::string text = Trimmed(Str(part, "text"));
    if (!text.empty()) out += "\n" + text;
  }
  int shown = 0;
  // Sources are numbered by shown, so a chunk without a uri neither appears nor uses up count.
  // With count 2 and chunks [no uri, A, B, C], the list shows A as 1 and B as 2.
  for (const Json& chunk : List(first, {"groundingMetadata", "groundingChunks"})) {
    if (shown >= count) break;
    // web is copied out. A chunk that is not an object, or lacks "web", gives a null value, which
    // Str reads as no uri.
    const Json web = chunk.is_object() && chunk.contains("web") ? chunk["web"] : Json();
    std::string uri = Trimmed(Str(web, "uri"));
    if (uri.empty()) continue;
    std::string title = Trimmed(Str(web, "title"));
    ++shown;
    out += "\n" + std::to_string(shown) + ". " + (title.empty() ? uri : title) + "\n   " + uri;
  }
  return out;
}

// ---- Perplexity ----------------------------------------------------------------------------

PerplexitySearchProvider::PerplexitySearchProvider(std::vector<std::string> keys,
                                                   std::string /*proxy*/, net::Client client,
                                                   std::string api_base)
    : KeyedSearchProvider(
          std::move(keys), std::move(client),
          serviceBase(api_base, buildinfo::kPerplexityAPIURL) + "/chat/completions") {}

Result<std::string> PerplexitySearchProvider::Search(const core::Context& ctx,
                                                     const std::string& query, int count,
                                                     const std::string& range) const {
  // The count only reaches the service inside the prompt text, and the answer length is capped by
  // max_tokens at 1000.
  auto request = [&](const std::string& key) {
    Json payload = {
        {"model", "sonar"},
        {"messages",
         Json::array(
             {{{"role", "system"},
               {"content",
                "You are a search assistant. Provide concise search results with titles, URLs, "
                "and brief descriptions in the following format:\n1. Title\n   URL\n   "
                "Description\n\nDo not add extra commentary."}},
              {{"role", "user"},
               {"content", "Search for: " + query + ". Provide up to " + std::to_string(count) +
                               " relevant results."}}})},
        {"max_tokens", 1000}};
    if (range == "d") payload["search_recency_filter"] = "day";
    if (range == "w") payload["search_recency_filter"] = "week";
    if (range == "m") payload["search_recency_filter"] = "month";
    if (range == "y") payload["search_recency_filter"] = "year";
    net::Request req = JsonPost(url_, Dump(payload));
    req.headers.Set("Authorization", "Bearer " + key);
    req.headers.Set("User-Agent", std::string(kDesktopUserAgent));
    return req;
  };
  auto status_error = [](const net::Response& resp) {
    // This error carries only the body, not the status.
    return Error::New("Perplexity API error: " + resp.body);
  };
  auto read = [&](const net::Response& resp) -> Result<std::string> {
    auto reply = ParseReply(resp.body);
    if (!reply) return Fail(reply.error());
    // The answer text of the first choice is passed through as written after a header line. A
    // missing message or content gives the header alone.
    const Json& choices = List(*reply, {"choices"});
    if (choices.empty()) return "No results for: " + query;
    std::string content =
        choices[0].is_object() && choices[0].contains("message") ? Str(choices[0]["message"], "content") : "";
    return "Results for: " + query + " (via Perplexity)\n" + content;
  };
  return RotateKeys(*keyPool_, client_, ctx, request, status_error, read);
}

// ---- SearXNG -------------------------------------------------------------------------------

SearXNGSearchProvider::SearXNGSearchProvider(std::string base_url, std::string /*proxy*/,
                                             net::Client client)
    : HTTPSearchProvider(std::move(client), std::move(base_url)) {}

Result<std::string> SearXNGSearchProvider::Search(const core::Context& ctx, const std::string& query,
                                                  int count, const std::string& range) const {
  // No key is used. An empty base URL fails before any request, which also keeps the back() call
  // below valid.
  if (url_.empty()) return Fail("no SearXNG URL provided");
  std::string base = url_;
  // Only one trailing slash is removed.
  if (base.back() == '/') base.pop_back();
  net::Request req;
  req.url = base + "/search?q=" + core::QueryEscape(query) + "&format=json&categories=general";
  if (range == "d") req.url += "&time_range=day";
  if (range == "w") req.url += "&time_range=week";
  if (range == "m") req.url += "&time_range=month";
  if (range == "y") req.url += "&time_range=year";
  auto reply = AskForJson(
      client_, ctx, req, "request failed: ",
      [](const net::Response& resp) {
        return Error::New("SearXNG returned status " + std::to_string(resp.status));
      },
      {.first_value_only = true});
  if (!reply) return Fail(reply.error());
  const Json& results = List(*reply, {"results"});
  if (results.empty()) return "No results for: " + query;
  std::string out = "Results for: " + query + " (via SearXNG)\n";
  int n = 0;
  // Entries count toward count even when their title or url is empty. Each line ends with a
  // newline, so this output ends with one.
  for (const Json& r : results) {
    if (n >= count) break;
    ++n;
    out += std::to_string(n) + ". " + Str(r, "title") + "\n";
    out += "   " + Str(r, "url") + "\n";
    std::string content = Str(r, "content");
    if (!content.empty()) out += "   " + content + "\n";
  }
  return out;
}

// ---- GLM search ----------------------------------------------------------------------------

GLMSearchProvider::GLMSearchProvider(std::string api_key, std::string base_url,
                                     std::string search_engine, std::string /*proxy*/,
                                     net::Client client)
    : HTTPSearchProvider(std::move(client),
                         base_url.empty()
                             ? serviceBase({}, buildinfo::kGLMSearchURL) + "/api/paas/v4/web_search"
                             : std::move(base_url)),
      apiKey_(std::move(api_key)),
      searchEngine_(search_engine.empty() ? "search_std" : std::move(search_engine)) {}

Result<std::string> GLMSearchProvider::Search(const core::Context& ctx, const std::string& query,
                                              int count, const std::string& range) const {
  if (apiKey_.empty()) return Fail("no API key provided");
  // Any range other than d, w, m or y leaves the filter at "noLimit".
  std::string recency = "noLimit";
  if (range == "d") recency = "oneDay";
  if (range == "w") recency = "oneWeek";
  if (range == "m") recency = "oneMonth";
  if (range == "y") recency = "oneYear";
  Json payload = {{"search_query", query},  {"search_engine", searchEngine_},
                  {"search_intent", false}, {"count", count},
                  {"content_size", "medium"}, {"search_recency_filter", recency}};
  net::Request req = JsonPost(url_, Dump(payload));
  req.headers.Set("Authorization", "Bearer " + apiKey_);
  req.max_body_bytes = kOneMiB;
  auto reply = AskForJson(client_, ctx, req, "request failed: ", [](const net::Response& resp) {
    return StatusError("GLM Search API error", resp);
  });
  if (!reply) return Fail(reply.error());
  // GLM puts the address under "link" and the snippet under "content".
  auto items = ListedItems(List(*reply, {"search_result"}), count, "link", "content");
  return formatSearchResults("Results for: " + query + " (via GLM Search)", query, items);
}

// ---- Baidu search --------------------------------------------------------------------------

BaiduSearchProvider::BaiduSearchProvider(std::string api_key, std::string base_url,
                                         std::string /*proxy*/, net::Client client)
    : HTTPSearchProvider(
          std::move(client),
          base_url.empty() ? serviceBase({}, buildinfo::kBaiduSearchURL) + "/v2/ai_search/web_search"
                           : std::move(base_url)),
      apiKey_(std::move(api_key)) {}

Result<std::string> BaiduSearchProvider::Search(const core::Context& ctx, const std::string& query,
                                                int count, const std::string& range) const {
  if (apiKey_.empty()) return Fail("no API key provided");
  Json payload = {{"messages", Json::array({{{"role", "user"}, {"content", query}}})},
                  {"search_source", "baidu_search_v2"},
                  {"resource_type_filter", Json::array({{{"type", "web"}, {"top_k", count}}})}};
  // "d" is sent as "week", the same as "w"; any other range sends no filter.
  if (range == "d" || range == "w") payload["search_recency_filter"] = "week";
  if (range == "m") payload["search_recency_filter"] = "month";
  if (range == "y") payload["search_recency_filter"] = "year";
  net::Request req = JsonPost(url_, Dump(payload));
  req.headers.Set("Authorization", "Bearer " + apiKey_);
  req.max_body_bytes = kOneMiB;
  auto reply =
      AskForJson(client_, ctx, req, "baidu search request failed: ", [](const net::Response& resp) {
        // Formatted as "baidu search API error <status>: <body>", without StatusError's wording.
        return Error::New("baidu search API error " + std::to_string(resp.status) + ": " +
                          resp.body);
      });
  if (!reply) return Fail(reply.error());
  auto items = ListedItems(List(*reply, {"references"}), count, "url", "content");
  return formatSearchResults("Results for: " + query + " (via Baidu Search)", query, items);
}

// ---- Construction --------------------------------------------------------------------------

std::shared_ptr<const SearchProvider> newKeyedSearchProvider(const WebSearchToolOptions& o,
                                                             std::string_view name,
                                                             net::Client client) {
  // Picks the provider by its configured name and hands it that provider's fields from the
  // options; an unknown name gives nullptr. Gemini, GLM and Baidu take a single key, Brave,
  // Tavily, Kagi and Perplexity a key list, and SearXNG none.
  if (name == "brave") {
    return std::make_shared<BraveSearchProvider>(o.BraveAPIKeys, o.Proxy, std::move(client));
  }
  if (name == "tavily") {
    return std::make_shared<TavilySearchProvider>(o.TavilyAPIKeys, o.TavilyBaseURL, o.Proxy,
                                                  std::move(client));
  }
  if (name == "kagi") {
    return std::make_shared<KagiSearchProvider>(o.KagiAPIKeys, o.KagiBaseURL, o.Proxy,
                                                std::move(client));
  }
  if (name == "gemini") {
    return std::make_shared<GeminiSearchProvider>(o.GeminiAPIKey, o.GeminiModel, o.Proxy,
                                                  std::move(client));
  }
  if (name == "perplexity") {
    return std::make_shared<PerplexitySearchProvider>(o.PerplexityAPIKeys, o.Proxy,
                                                      std::move(client));
  }
  if (name == "searxng") {
    return std::make_shared<SearXNGSearchProvider>(o.SearXNGBaseURL, o.Proxy, std::move(client));
  }
  if (name == "glm_search") {
    return std::make_shared<GLMSearchProvider>(o.GLMSearchAPIKey, o.GLMSearchBaseURL,
                                               o.GLMSearchEngine, o.Proxy, std::move(client));
  }
  if (name == "baidu_search") {
    return std::make_shared<BaiduSearchProvider>(o.BaiduSearchAPIKey, o.BaiduSearchBaseURL,
                                                 o.Proxy, std::move(client));
  }
  return nullptr;
}

}  // namespace velmor::webtools
