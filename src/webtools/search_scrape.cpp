/*
 * Scrapes the two account-free backends and supplies the helpers every backend shares. Sogou's
 * Search walks up to three mobile result pages, pulls each link, title and nearby snippet with RE2
 * patterns, drops repeated links and hands the items to formatSearchResults. DuckDuckGo's Search
 * fetches one plain-HTML page, and extractResults pairs its link and snippet matches by position
 * into the same numbered text. FindAll is the shared loop that turns a pattern into an ordered
 * list of matches, and serviceBase fixes each backend's address once, when it is built.
 */
#include <re2/re2.h>

#include "buildinfo/build_info.h"
#include "core/strings.h"
#include "core/url.h"
#include "webtools/search_provider.h"

namespace velmor::webtools {

namespace {

using core::Error;
using core::Fail;

constexpr std::string_view kIPhoneUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/16.0 Mobile/15E148 Safari/604.1";
// Each Sogou page body is capped at 1 << 20 = 1,048,576 bytes.
constexpr int64_t kSogouPageLimit = 1 << 20;
// Bounds how far past a result link the snippet pattern may look.
constexpr size_t kSogouSnippetWindow = 2000;

// All matches of re in text, in order, at most max (negative: all); each
// match as its whole text and its groups.
std::vector<std::vector<std::string_view>> FindAll(const RE2& re, std::string_view text, int max) {
  std::vector<std::vector<std::string_view>> out;
  // Group 0 is the whole match, so there is one slot more than the capturing groups; a group that
  // took no part comes back as an empty view.
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
  size_t pos = 0;
  while (pos <= text.size() && (max < 0 || static_cast<int>(out.size()) < max)) {
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) break;
    std::vector<std::string_view> found;
    for (const auto& g : m) found.emplace_back(g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size()));
    out.push_back(std::move(found));
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // An empty match would be found again at the same place forever, so the search steps one byte
    // past it: an empty match at 7 starts the next search at 8, and pos reaching text.size() + 1
    // ends the loop.
    pos = m[0].empty() ? end + 1 : end;
  }
  return out;
}

}  // namespace

std::string serviceBase(std::string_view configured, std::string_view built_in) {
  // The configured value wins whole; configured "x//" gives "x", and an empty one gives the
  // build's address, trimmed the same way.
  std::string base(configured.empty() ? built_in : configured);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string stripTags(std::string_view html) {
  static const RE2 kTag("<[^>]+>");
  std::string out(html);
  RE2::GlobalReplace(&out, kTag, "");
  return out;
}

std::string formatSearchResults(std::string_view header, std::string_view query,
                                const std::vector<SearchResultItem>& items) {
  // No items gives only the no-results line, without the header.
  if (items.empty()) return "No results for: " + std::string(query);
  std::string out(header);
  for (size_t i = 0; i < items.size(); ++i) {
    out += "\n" + std::to_string(i + 1) + ". " + items[i].Title + "\n   " + items[i].URL;
    if (!items[i].Snippet.empty()) out += "\n   " + items[i].Snippet;
  }
  return out;
}

// ---- Sogou -------------------------------------------------------------------------------

SogouSearchProvider::SogouSearchProvider(std::string /*proxy*/, net::Client client,
                                         std::string base_url)
    : HTTPSearchProvider(std::move(client), serviceBase(base_url, buildinfo::kSogouSearchURL)) {}

std::string extractSogouURL(std::string_view href) {
  static const RE2 kURL("url=([^&]+)");
  std::string value;
  // [^&]+ stops at the next parameter, so only the first url= value is taken; a link without one,
  // or with a value QueryUnescape rejects, yields empty and Search skips that result.
  if (!RE2::PartialMatch(href, kURL, &value)) return {};
  auto decoded = core::QueryUnescape(value);
  return decoded ? *decoded : std::string();
}

core::Result<std::string> SogouSearchProvider::Search(const core::Context& ctx,
                                                      const std::string& query, int count,
                                                      const std::string& range) const {
  static const RE2 kResult(
      R"re(<a\s+class="?resultLink"?\s+href="([^"]+)"[^>]*id="sogou_vr_\d+_\d+"[^>]*>\s*(.*?)\s*</a>)re");
  static const RE2 kSnippet(R"re(<div class="clamp\d*[^"]*">\s*(.*?)\s*</div>)re");
  // Pages to ask: (count + 1) / 2 + 1, capped at 3, so count 1 or 2 gives 2 pages and any count
  // from 3 gives 3; paging also stops once count items are held.
  int pages = std::min((count + 1) / 2 + 1, 3);
  std::string keyword = query;
  // The range is expressed as a phrase appended to the keyword, not as a request parameter.
  if (range == "d") keyword += " 最近一天";
  if (range == "w") keyword += " 最近一周";
  if (range == "m") keyword += " 最近一个月";
  if (range == "y") keyword += " 最近一年";

  std::vector<SearchResultItem> items;
  // Links already taken, so a link repeated on one page or across pages is added once.
  std::vector<std::string> seen;
  for (int page = 1; page <= pages && static_cast<int>(items.size()) < count; ++page) {
    net::Request req;
    req.url = url_ + "/web/searchList.jsp?keyword=" + core::QueryEscape(keyword) +
              "&p=" + std::to_string(page) + "&v=5";
    req.headers.Set("User-Agent", std::string(kIPhoneUserAgent));
    req.max_body_bytes = kSogouPageLimit;
    auto resp = client_.Do(ctx, req);
    // A transport failure or any non-200 page ends the search with an error, and items from
    // earlier pages are not returned.
    if (!resp) return Fail(Error::Prefix("request failed: ", resp.error()));
    if (resp->status != 200) return Fail("Sogou returned status " + std::to_string(resp->status));
    const std::string& body = resp->body;
    // A body under 200 bytes is taken to hold no more results, so paging stops with what has been
    // gathered.
    if (body.size() < 200) break;
    for (const auto& m : FindAll(kResult, body, -1)) {
      std::string title = stripTags(m[2]);
      std::string url = extractSogouURL(m[1]);
      if (title.empty() || url.empty() ||
          std::find(seen.begin(), seen.end(), url) != seen.end()) {
        continue;
      }
      seen.push_back(url);
      std::string snippet;
      // The snippet window starts right after the match, found by searching the body for the
      // match's text.
      size_t at = body.find(m[0]);
      if (at != std::string::npos) {
        std::string_view after = std::string_view(body).substr(at + m[0].size(), kSogouSnippetWindow);
        std::string inner;
        if (RE2::PartialMatch(after, kSnippet, &inner)) snippet = stripTags(inner);
      }
      items.push_back({std::move(title), std::move(url), std::move(snippet), {}});
      if (static_cast<int>(items.size()) >= count) break;
    }
  }
  return formatSearchResults("Results for: " + query + " (via Sogou)", query, items);
}

// ---- DuckDuckGo -------------------------------------------------------------------------------

DuckDuckGoSearchProvider::DuckDuckGoSearchProvider(std::string /*proxy*/, net::Client client,
                                                   std::string base_url)
    : HTTPSearchProvider(std::move(client),
                         serviceBase(base_url, buildinfo::kDuckDuckGoSearchURL)) {}

core::Result<std::string> DuckDuckGoSearchProvider::Search(const core::Context& ctx,
                                                           const std::string& query, int count,
                                                           const std::string& range) const {
  net::Request req;
  req.url = url_ + "/html/?q=" + core::QueryEscape(query);
  if (range == "d" || range == "w" || range == "m") req.url += "&df=" + range;
  if (range == "y") req.url += "&df=t";
  req.headers.Set("User-Agent", std::string(kDesktopUserAgent));
  auto resp = client_.Do(ctx, req);
  if (!resp) return Fail(Error::Prefix("request failed: ", resp.error()));
  return extractResults(resp->body, count, query);
}

std::string DuckDuckGoSearchProvider::extractResults(std::string_view body, int count,
                                                     const std::string& query) const {
  static const RE2 kLink(
      R"re(<a[^>]*class="[^"]*result__a[^"]*"[^>]*href="([^"]+)"[^>]*>([\s\S]*?)</a>)re");
  static const RE2 kSnippet(R"re(<a class="result__snippet[^"]*".*?>([\s\S]*?)</a>)re");
  // Up to count + 5 of each are matched, and the i-th snippet is paired with the i-th link by
  // position, not by nesting in the page.
  auto links = FindAll(kLink, body, count + 5);
  // No link at all yields this message rather than the shared no-results text.
  if (links.empty()) return "No results found or extraction failed. Query: " + query;
  auto snippets = FindAll(kSnippet, body, count + 5);
  std::string out = "Results for: " + query + " (via DuckDuckGo)";
  size_t n = std::min(static_cast<size_t>(count), links.size());
  for (size_t i = 0; i < n; ++i) {
    std::string title(core::TrimSpace(links[i][2]));
    std::string url(links[i][1]);
    // Redirect links carry the target in a uddg parameter: the whole link is unescaped and
    // everything after "uddg=" is kept; if unescaping fails, the link stays as matched.
    if (url.find("uddg=") != std::string::npos) {
      auto decoded = core::QueryUnescape(url);
      if (decoded) {
        size_t at = decoded->find("uddg=");
        if (at != std::string::npos) url = decoded->substr(at + 5);
      }
    }
    out += "\n" + std::to_string(i + 1) + ". " + title + "\n   " + url;
    if (i < snippets.size()) {
      std::string_view snippet = core::TrimSpace(snippets[i][1]);
      if (!snippet.empty()) out += "\n   " + std::string(snippet);
    }
  }
  return out;
}

}  // namespace velmor::webtools
