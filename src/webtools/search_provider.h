// The contract of a web-search backend and the two that need no account:
// Sogou (its mobile search pages) and DuckDuckGo (its plain-HTML page).
//
//   SogouSearchProvider sogou(proxy, client);
//   auto text = sogou.Search(ctx, "погода", 5, "w");
//
// Every backend returns one plain text for the model: a header
// ("Results for: <query> (via Sogou)") and numbered results, each the title,
// the address and, when there is one, a snippet:
//   1. Title
//      https://example.com/
//      Snippet
// "No results for: <query>" is a success, not an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/client.h"

namespace velmor::webtools {

struct SearchResultItem {
  std::string Title;
  std::string URL;
  std::string Snippet;
  std::string Published;
};

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  // query: trimmed, not empty; count: 1 to 10; range: "", "d", "w", "m", "y".
  virtual core::Result<std::string> Search(const core::Context& ctx, const std::string& query,
                                           int count, const std::string& range) const = 0;
};

// The header line, then "%d. %s\n   %s" per item and "   %s" for a snippet,
// joined with "\n"; "No results for: %s" for no items.
std::string formatSearchResults(std::string_view header, std::string_view query,
                                const std::vector<SearchResultItem>& items);

// Every "<...>" tag removed.
std::string stripTags(std::string_view html);

// The configured address, or the build's when it is empty, without
// trailing slashes.
std::string serviceBase(std::string_view configured, std::string_view built_in);

// A backend that asks one service, over the client made for it (which
// carries the proxy, if any), at an address fixed when it is made.
class HTTPSearchProvider : public SearchProvider {
 protected:
  HTTPSearchProvider(net::Client client, std::string url)
      : client_(std::move(client)), url_(std::move(url)) {}

  net::Client client_;
  // What each backend's requests are built on: its whole endpoint, or the
  // part before what each search adds (query, page, model).
  std::string url_;
};

class SogouSearchProvider : public HTTPSearchProvider {
 public:
  // base_url: scheme and host of the mobile search site; empty: the
  // build's. proxy is not read: the client already carries it.
  SogouSearchProvider(std::string proxy, net::Client client, std::string base_url = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

};

// The decoded value of the first "url=" parameter of a result link; empty
// when there is none or it does not decode.
std::string extractSogouURL(std::string_view href);

class DuckDuckGoSearchProvider : public HTTPSearchProvider {
 public:
  DuckDuckGoSearchProvider(std::string proxy, net::Client client, std::string base_url = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;
  // The results page as the result text.
  std::string extractResults(std::string_view body, int count, const std::string& query) const;

};

inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

}  // namespace velmor::webtools
