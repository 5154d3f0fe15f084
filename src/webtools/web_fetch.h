// The web_fetch tool: one public web page or resource, read as text for the
// model.
//
//   auto tool = NewWebFetchToolWithConfig(50000, "", "markdown", 10 << 20, {});
//   tool.value()->Execute(ctx, {{"url", "https://example.com/"}});
//
// Only public http and https addresses are fetched, through the guarded
// client (net/safe_client.h). HTML becomes Markdown (or plain text), JSON is
// indented, anything else is passed on as it is. Pages in another character
// set (the Content-Type's charset, else the page's own <meta> charset) are
// converted to UTF-8 first. The answer for the model is a small JSON
// document: extractor, length, status, text, truncated, url.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/client.h"
#include "net/guard.h"
#include "net/safe_client.h"
#include "tools/tool.h"

namespace velmor::webtools {

// The desktop browser this tool introduces itself as, and the honest name
// it uses once a bot challenge answered.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
std::string SelfIdentifyingUserAgent();

class WebFetchTool : public tools::Tool {
 public:
  std::string Description() const override;
  std::optional<tools::ToolResult> Execute(const core::Context& ctx,
                                           const nlohmann::json& args) override;
  std::string Name() const override { return "web_fetch"; }
  nlohmann::json Parameters() const override;

  // The plain-text extractor: scripts, styles and tags removed, blank runs
  // squeezed, empty lines dropped. Character references stay.
  static std::string extractText(std::string_view html);

 private:
  friend core::Result<std::shared_ptr<WebFetchTool>> NewWebFetchToolWithConfig(
      int64_t, std::string, std::string, int64_t, std::vector<std::string>, net::Resolver);
  WebFetchTool(net::Client client) : client_(std::move(client)) {}

  struct Fetched {
    int status = 0;
    net::Headers headers;
    std::string body;
  };
  core::Result<Fetched> fetch(const core::Context& ctx, const core::URL& url,
                              const std::string& raw, std::string_view user_agent) const;

  int64_t maxChars_ = 0;
  std::string proxy_;
  net::Client client_;
  std::string format_;
  int64_t fetchLimitBytes_ = 0;
  net::WhitelistPtr whitelist_;
};

// The tool set passes 50000, no proxy, "markdown", 10485760 and no
// whitelist. resolver is a test seam (empty: the system's). Errors:
//   failed to parse web fetch private host whitelist: <cause>
//   failed to create HTTP client for web fetch: <cause>
core::Result<std::shared_ptr<WebFetchTool>> NewWebFetchToolWithConfig(
    int64_t max_chars, std::string proxy, std::string format, int64_t fetch_limit_bytes,
    std::vector<std::string> whitelist, net::Resolver resolver = {});

// The body starts, in any letter case, with "<!doctype" or "<html".
bool looksLikeHTML(std::string_view body);

// The charset a page names in a <meta> element of its first 1024 bytes
// ("<meta charset=...>" or the http-equiv Content-Type form), lower case;
// empty when there is none.
std::string metaCharset(std::string_view html);

}  // namespace velmor::webtools
