// The search backends that need an account (or, for SearXNG, an address):
// Brave Search, Tavily, Kagi, Gemini with Google Search grounding,
// Perplexity, SearXNG, GLM (Zhipu) web search and Baidu AI search.
//
// Brave, Tavily, Kagi and Perplexity take several keys: each search starts
// at the next key of the pool and tries the others in turn when a key is
// rejected (401, 403), rate-limited (429), the service fails (5xx) or the
// request does not get through. Any other status ends the search.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"
#include "webtools/search_provider.h"

namespace velmor::webtools {

struct WebSearchToolOptions;

class APIKeyPool;

class APIKeyIterator {
 public:
  // The next key to try; nullopt when every key has been offered once.
  std::optional<std::string> Next();

 private:
  friend class APIKeyPool;
  APIKeyIterator(const APIKeyPool* pool, uint32_t start) : pool(pool), startIdx(start) {}
  const APIKeyPool* pool;
  uint32_t startIdx = 0;
  uint32_t attempt = 0;
};

class APIKeyPool {
 public:
  explicit APIKeyPool(std::vector<std::string> keys) : keys(std::move(keys)) {}
  // Successive searches start at successive keys, across all threads.
  APIKeyIterator NewIterator() const;
  size_t size() const { return keys.size(); }

 private:
  friend class APIKeyIterator;
  std::vector<std::string> keys;
  mutable std::atomic<uint32_t> current{0};
};

// The adapter for a keyed provider of the options (the name already
// lower-case and ready), on the client made for it. Null for other names.
std::shared_ptr<const SearchProvider> newKeyedSearchProvider(const WebSearchToolOptions& options,
                                                             std::string_view name,
                                                             net::Client client);

// Endpoint bases. Empty configured values mean the build's addresses.
class BraveSearchProvider : public SearchProvider {
 public:
  BraveSearchProvider(std::vector<std::string> keys, std::string proxy, net::Client client,
                      std::string apiBase = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::shared_ptr<APIKeyPool> keyPool;
  std::string proxy;
  net::Client client;
  std::string apiBase_;
};

class TavilySearchProvider : public SearchProvider {
 public:
  TavilySearchProvider(std::vector<std::string> keys, std::string baseURL, std::string proxy,
                       net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::shared_ptr<APIKeyPool> keyPool;
  std::string baseURL;
  std::string proxy;
  net::Client client;
};

class KagiSearchProvider : public SearchProvider {
 public:
  KagiSearchProvider(std::vector<std::string> keys, std::string baseURL, std::string proxy,
                     net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::shared_ptr<APIKeyPool> keyPool;
  std::string baseURL;
  std::string proxy;
  net::Client client;
};

class GeminiSearchProvider : public SearchProvider {
 public:
  GeminiSearchProvider(std::string apiKey, std::string model, std::string proxy,
                       net::Client client, std::string apiBase = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string apiKey;
  std::string model;
  std::string proxy;
  net::Client client;
  std::string apiBase_;
};

class PerplexitySearchProvider : public SearchProvider {
 public:
  PerplexitySearchProvider(std::vector<std::string> keys, std::string proxy, net::Client client,
                           std::string apiBase = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::shared_ptr<APIKeyPool> keyPool;
  std::string proxy;
  net::Client client;
  std::string apiBase_;
};

class SearXNGSearchProvider : public SearchProvider {
 public:
  SearXNGSearchProvider(std::string baseURL, std::string proxy, net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string baseURL;
  std::string proxy;
  net::Client client;
};

class GLMSearchProvider : public SearchProvider {
 public:
  GLMSearchProvider(std::string apiKey, std::string baseURL, std::string searchEngine,
                    std::string proxy, net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string apiKey;
  std::string baseURL;
  std::string searchEngine;
  std::string proxy;
  net::Client client;
};

class BaiduSearchProvider : public SearchProvider {
 public:
  BaiduSearchProvider(std::string apiKey, std::string baseURL, std::string proxy,
                      net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string apiKey;
  std::string baseURL;
  std::string proxy;
  net::Client client;
};

// Kagi's pieces, exposed for tests.
std::string kagiServerURL(std::string_view base);
std::string kagiStatusError(int status);
// The lens of a range: {"time_relative": "day"|"week"|"month"} or, for "y",
// {"time_after": "YYYY-MM-DD"} a year before today (local time); empty
// JSON text for no range.
std::string mapKagiLensTimeFilter(std::string_view range);
// Tags removed, character references decoded, trimmed.
std::string cleanSearchText(std::string_view text);
core::Result<std::vector<SearchResultItem>> parseFallbackKagiSearchResults(std::string_view body,
                                                                           int count);
std::string formatKagiSearchResults(const std::string& query,
                                    const std::vector<SearchResultItem>& items);

}  // namespace velmor::webtools
