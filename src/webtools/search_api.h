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
#include <memory>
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
  APIKeyIterator(const APIKeyPool* pool, uint32_t start) : pool_(pool), startIdx_(start) {}
  const APIKeyPool* pool_;
  uint32_t startIdx_ = 0;
  uint32_t attempt_ = 0;
};

class APIKeyPool {
 public:
  explicit APIKeyPool(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  // Successive searches start at successive keys, across all threads.
  APIKeyIterator NewIterator() const;
  size_t size() const { return keys_.size(); }

 private:
  friend class APIKeyIterator;
  std::vector<std::string> keys_;
  mutable std::atomic<uint32_t> current_{0};
};

// The adapter for a keyed provider of the options (the name already
// lower-case and ready), on the client made for it. Null for other names.
std::shared_ptr<const SearchProvider> newKeyedSearchProvider(const WebSearchToolOptions& options,
                                                             std::string_view name,
                                                             net::Client client);

// A backend with a pool of keys (see above).
class KeyedSearchProvider : public HTTPSearchProvider {
 protected:
  KeyedSearchProvider(std::vector<std::string> keys, net::Client client, std::string url)
      : HTTPSearchProvider(std::move(client), std::move(url)),
        keyPool_(std::make_shared<APIKeyPool>(std::move(keys))) {}

  std::shared_ptr<APIKeyPool> keyPool_;
};

// Endpoint bases. Empty configured values mean the build's addresses. No
// backend reads its proxy argument: the client made for it carries it.
class BraveSearchProvider : public KeyedSearchProvider {
 public:
  BraveSearchProvider(std::vector<std::string> keys, std::string proxy, net::Client client,
                      std::string api_base = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;
};

class TavilySearchProvider : public KeyedSearchProvider {
 public:
  TavilySearchProvider(std::vector<std::string> keys, std::string base_url, std::string proxy,
                       net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;
};

class KagiSearchProvider : public KeyedSearchProvider {
 public:
  KagiSearchProvider(std::vector<std::string> keys, std::string base_url, std::string proxy,
                     net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;
};

class GeminiSearchProvider : public HTTPSearchProvider {
 public:
  GeminiSearchProvider(std::string api_key, std::string model, std::string proxy,
                       net::Client client, std::string api_base = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string apiKey_;
  std::string model_;
};

class PerplexitySearchProvider : public KeyedSearchProvider {
 public:
  PerplexitySearchProvider(std::vector<std::string> keys, std::string proxy, net::Client client,
                           std::string api_base = {});
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;
};

class SearXNGSearchProvider : public HTTPSearchProvider {
 public:
  SearXNGSearchProvider(std::string base_url, std::string proxy, net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;
};

class GLMSearchProvider : public HTTPSearchProvider {
 public:
  GLMSearchProvider(std::string api_key, std::string base_url, std::string search_engine,
                    std::string proxy, net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string apiKey_;
  std::string searchEngine_;
};

class BaiduSearchProvider : public HTTPSearchProvider {
 public:
  BaiduSearchProvider(std::string api_key, std::string base_url, std::string proxy,
                      net::Client client);
  core::Result<std::string> Search(const core::Context& ctx, const std::string& query, int count,
                                   const std::string& range) const override;

 private:
  std::string apiKey_;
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
