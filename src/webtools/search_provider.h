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

class SogouSearchProvider : public SearchProvider {
 public:
  // baseURL: scheme and host of the mobile search site; empty: the build's.
  SogouSearchProvider(std::string proxy, net::Client client, std::string base_url = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string proxy_;
  net::Client client_;
  std::string baseURL_;
};

// The decoded value of the first "url=" parameter of a result link; empty
// when there is none or it does not decode.
std::string extractSogouURL(std::string_view href);

class DuckDuckGoSearchProvider : public SearchProvider {
 public:
  DuckDuckGoSearchProvider(std::string proxy, net::Client client, std::string base_url = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;
  // The results page as the result text.
  std::string extractResults(std::string_view body, int count, const std::string& query) const;

 private:
  std::string proxy_;
  net::Client client_;
  std::string baseURL_;
};

inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

}  // namespace velmor::webtools
