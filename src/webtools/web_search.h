// The web_search tool: one query, answered by one of ten search backends.
//
// Each backend has its own switch and limit in WebSearchToolOptions. For
// every query the provider is chosen anew: the one named in Provider when it
// is ready, else the first ready of perplexity, brave, kagi, searxng,
// tavily, gemini; else, of the two page-scraping backends, DuckDuckGo for a
// query with Latin letters and no Chinese characters and Sogou for any
// other; else baidu_search, then glm_search. This program switches on only
// Sogou and DuckDuckGo (5 results each); the keyed backends are complete
// and need only their keys (see the README).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "tools/tool.h"
#include "webtools/search_provider.h"

namespace velmor::webtools {

struct WebSearchToolOptions {
  std::string Provider;  // a provider name, or "" / "auto"
  std::vector<std::string> BraveAPIKeys;
  int BraveMaxResults = 0;
  bool BraveEnabled = false;
  std::vector<std::string> TavilyAPIKeys;
  std::string TavilyBaseURL;
  int TavilyMaxResults = 0;
  bool TavilyEnabled = false;
  std::vector<std::string> KagiAPIKeys;
  std::string KagiBaseURL;
  int KagiMaxResults = 0;
  bool KagiEnabled = false;
  int SogouMaxResults = 0;
  bool SogouEnabled = false;
  int DuckDuckGoMaxResults = 0;
  bool DuckDuckGoEnabled = false;
  std::string GeminiAPIKey;
  std::string GeminiModel;
  int GeminiMaxResults = 0;
  bool GeminiEnabled = false;
  std::vector<std::string> PerplexityAPIKeys;
  int PerplexityMaxResults = 0;
  bool PerplexityEnabled = false;
  std::string SearXNGBaseURL;
  int SearXNGMaxResults = 0;
  bool SearXNGEnabled = false;
  std::string GLMSearchAPIKey;
  std::string GLMSearchBaseURL;
  std::string GLMSearchEngine;
  int GLMSearchMaxResults = 0;
  bool GLMSearchEnabled = false;
  std::string BaiduSearchAPIKey;
  std::string BaiduSearchBaseURL;
  int BaiduSearchMaxResults = 0;
  bool BaiduSearchEnabled = false;
  std::string Proxy;  // empty: the environment's proxy settings

  // Where the page-scraping sites are (scheme and host); empty: the
  // build's addresses. Tests point them at loopback fakes.
  std::string SogouBaseURL;
  std::string DuckDuckGoBaseURL;

  bool providerReady(std::string_view name) const;
  std::string normalizedProviderName() const;
  std::string resolveProviderName(std::string_view query) const;
};

// The options this program's tool set uses: Sogou and DuckDuckGo, 5
// results each.
WebSearchToolOptions DefaultWebSearchOptions();

bool isKnownWebSearchProvider(std::string_view name);
bool prefersDuckDuckGoQuery(std::string_view query);
bool containsLatinLetter(std::string_view text);

struct ResolvedProvider {
  std::shared_ptr<const SearchProvider> provider;  // null: none
  int limit = 0;
};
using ProviderResolver = std::function<ResolvedProvider(std::string_view query)>;

// The adapter of one ready provider and its result limit (1 to 10, else 10).
core::Result<ResolvedProvider> providerByName(const WebSearchToolOptions& options,
                                              std::string_view name);
// Makes every ready adapter once; the first failure is returned.
core::Result<ProviderResolver> buildProviderResolver(const WebSearchToolOptions& options);

// An integer argument: absent gives def; whole numbers, and decimal text,
// are read; anything else fails with the texts of the tool.
core::Result<int64_t> getInt64Arg(const nlohmann::json& args, const std::string& key, int64_t def);
// "", "d", "w", "m", "y" (trimmed, lower-cased); else
// "range must be one of: d, w, m, y".
core::Result<std::string> normalizeSearchRange(std::string_view text);

class WebSearchTool : public tools::Tool {
 public:
  std::string Description() const override;
  std::optional<tools::ToolResult> Execute(const core::Context& ctx,
                                           const nlohmann::json& args) override;
  std::string Name() const override { return "web_search"; }
  nlohmann::json Parameters() const override;

  const SearchProvider* defaultProvider() const { return provider_.get(); }
  int defaultLimit() const { return maxResults_; }

 private:
  friend core::Result<std::shared_ptr<WebSearchTool>> NewWebSearchTool(WebSearchToolOptions);
  std::shared_ptr<const SearchProvider> provider_;
  int maxResults_ = 0;
  ProviderResolver resolver_;
};

// No ready provider: no tool (null) and no error.
core::Result<std::shared_ptr<WebSearchTool>> NewWebSearchTool(WebSearchToolOptions options);

}  // namespace velmor::webtools
