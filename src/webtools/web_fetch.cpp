/*
 * Implements the web fetch tool: Execute checks the url argument, fetches it through a client
 * built to refuse private hosts, turns the body into text and answers with a JSON record for the
 * model and a one-line summary for the user. DecodeBody first brings the body to UTF-8 from the
 * Content-Type charset, or else from an HTML page's own meta charset. The body is then handled by
 * kind: JSON is re-indented, HTML becomes markdown or plain text according to format_, and
 * anything else passes through raw, before the text is cut to the maxChars limit.
 * NewWebFetchToolWithConfig builds the client and fills the tool's settings, with defaults for
 * non-positive sizes.
 */
#include "webtools/web_fetch.h"

#include <re2/re2.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "buildinfo/build_info.h"
#include "core/html_sniff.h"
#include "core/json.h"
#include "core/strings.h"
#include "log/logger.h"
#include "platform/charset.h"
#include "webtools/html_markdown.h"
#include "webtools/media_type.h"

namespace velmor::webtools {

namespace {

using core::Error;
using core::Fail;
using tools::ErrorResult;
using tools::ToolResult;

// Used when the configured value is zero or negative: 50,000 bytes of text and 10 << 20 =
// 10,485,760 body bytes.
constexpr int64_t kDefaultMaxChars = 50000;
constexpr int64_t kDefaultFetchLimit = 10 << 20;
constexpr auto kFetchTimeout = std::chrono::seconds(60);
constexpr int kFetchMaxRedirects = 5;
constexpr std::string_view kTruncatedNote = "\n[Content truncated due to size limit]";

bool IsUTF8Name(std::string_view charset) {
  std::string_view c = core::TrimSpace(charset);
  return core::EqualFold(c, "utf-8") || core::EqualFold(c, "utf8");
}

// The body in UTF-8: converted from the charset the server named, else
// from the one an HTML page names itself. Unknown names leave it as it is.
void DecodeBody(std::string& body, const std::string& header_charset, bool html) {
  std::string charset = header_charset;
  // The header's charset takes precedence; the page's meta tag is read only when the header gave
  // none and the body is HTML.
  if (charset.empty() && html) charset = metaCharset(body);
  // A UTF-8 name in either spelling and any case, or no name at all, leaves the body untouched,
  // and so does a failed conversion.
  if (charset.empty() || IsUTF8Name(charset)) return;
  if (auto utf8 = platform::ConvertToUTF8(charset, body)) body = std::move(*utf8);
}

}  // namespace

std::string SelfIdentifyingUserAgent() {
  // Sent only on the retry after a challenge response, so the site sees a bot that names itself
  // and the build's homepage.
  return std::string("lumobird/0.1.0 (+") + buildinfo::kHomepageURL + "; AI assistant bot)";
}

bool looksLikeHTML(std::string_view body) {
  static constexpr std::string_view kStarts[] = {"<!doctype", "<html"};
  // Sniffs HTML when the media type does not say so, ignoring letter case.
  return core::StartsWithAnyFold(body, kStarts, false);
}

std::string metaCharset(std::string_view html) {
  static const RE2 kMeta(R"((?i)<meta\s[^>]*?charset\s*=\s*["']?\s*([a-z0-9][a-z0-9._:-]*))");
  // Only the first 1,024 bytes are searched; the captured name is returned lower-cased, so
  // charset="Shift_JIS" gives shift_jis.
  std::string_view head = html.substr(0, 1024);
  std::string charset;
  if (!RE2::PartialMatch(head, kMeta, &charset)) return {};
  return core::AsciiLower(charset);
}

std::string WebFetchTool::Description() const {
  return "Fetch a URL and extract readable content (HTML to text). Use this to get weather info, "
         "news, articles, or any web content.";
}

nlohmann::json WebFetchTool::Parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"url", {{"type", "string"}, {"description", "URL to fetch"}}},
        {"maxChars",
         {{"type", "integer"}, {"description", "Maximum characters to extract"}, {"minimum", 100}}}}},
      {"required", {"url"}},
  };
}

std::string WebFetchTool::extractText(std::string_view html) {
  static const RE2 kScript(R"(<script[\s\S]*?</script>)");
  static const RE2 kStyle(R"(<style[\s\S]*?</style>)");
  static const RE2 kTag(R"(<[^>]+>)");
  static const RE2 kBlanks(R"([^\S\n]+)");
  std::string text(html);
  // Script and style blocks are removed whole before the tags, so their code does not survive as
  // text.
  RE2::GlobalReplace(&text, kScript, "");
  RE2::GlobalReplace(&text, kStyle, "");
  RE2::GlobalReplace(&text, kTag, "");
  std::string trimmed(core::TrimSpace(text));
  // After trimming, runs of whitespace other than newlines become one space; the loop below then
  // trims each line and drops empty ones, so "<p>a</p>\n\n  <p> b </p>" gives "a\nb".
  RE2::GlobalReplace(&trimmed, kBlanks, " ");
  std::string out;
  size_t start = 0;
  // <= lets the last line, which has no newline after it, be taken; nl + 1 then passes the end and
  // stops the loop.
  while (start <= trimmed.size()) {
    size_t nl = trimmed.find('\n', start);
    if (nl == std::string::npos) nl = trimmed.size();
    std::string_view line = core::TrimSpace(std::string_view(trimmed).substr(start, nl - start));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = nl + 1;
  }
  return out;
}

core::Result<WebFetchTool::Fetched> WebFetchTool::fetch(const core::Context& ctx,
                                                        const core::URL& url,
                                                        const std::string& raw,
                                                        std::string_view user_agent) const {
  net::Request req;
  req.method = "GET";
  req.url = raw;
  req.headers.Set("User-Agent", std::string(user_agent));
  // A body over the limit comes back marked truncated, which is turned into an error below rather
  // than passed on cut.
  req.max_body_bytes = std::max<int64_t>(fetchLimitBytes_, 0);
  core::Context marked = net::AllowConfiguredProxyFirstHop(ctx, url, client_);
  auto resp = client_.Do(marked, req);
  if (!resp) return Fail(Error::Prefix("request failed: ", resp.error()));
  if (resp->truncated) {
    return Fail("failed to read response: size exceeded " + std::to_string(fetchLimitBytes_) +
                " bytes limit");
  }
  // Any status is returned, not only 2xx, and Execute reports it in the answer.
  return Fetched{resp->status, std::move(resp->headers), std::move(resp->body)};
}

std::optional<ToolResult> WebFetchTool::Execute(const core::Context& ctx,
                                                const nlohmann::json& args) {
  std::optional<std::string> raw = core::json::GetString(args, "url");
  if (!raw) return ErrorResult("url is required");
  auto parsed = core::ParseURL(*raw);
  if (!parsed) return ErrorResult("invalid URL: " + parsed.error().Message());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return ErrorResult("only http/https URLs are allowed");
  }
  if (parsed->host.empty()) return ErrorResult("missing domain in URL");
  // Hosts that are plainly private or local are refused here, before any request, unless the
  // whitelist admits them.
  if (net::IsObviousPrivateHost(parsed->host, whitelist_.get(), [] { return false; })) {
    return ErrorResult("fetching private or local network hosts is not allowed");
  }

  int64_t limit = maxChars_;
  if (args.is_object()) {
    auto it = args.find("maxChars");
    if (it != args.end()) {
      // maxChars may arrive as any JSON number: its fraction is dropped, and only values above 100
      // and below about 9.2e18 (so the cast to int64 cannot overflow) replace maxChars_; 250.7
      // gives 250, while 100 or -5 keep the default.
      if (auto mc = core::json::AsFloat64(*it)) {
        double whole = std::trunc(*mc);
        if (whole > 100 && whole < 9.2e18) limit = static_cast<int64_t>(whole);
      }
    }
  }

  auto fetched = fetch(ctx, *parsed, *raw, kBrowserUserAgent);
  if (!fetched) return ErrorResult(fetched.error().Message()).WithError(fetched.error());
  // A 403 carrying the challenge marker gets one retry with the self-identifying agent, and
  // whatever status the retry returns is used.
  if (fetched->status == 403 && fetched->headers.Get("Cf-Mitigated") == "challenge") {
    log::DebugCF("tool", "Cloudflare challenge detected, retrying with honest User-Agent",
                 {{"url", *raw}});
    fetched = fetch(ctx, *parsed, *raw, SelfIdentifyingUserAgent());
    if (!fetched) return ErrorResult(fetched.error().Message()).WithError(fetched.error());
  }

  std::string content_type = fetched->headers.Get("Content-Type");
  std::string media_type = "application/octet-stream";
  std::string charset;
  // A missing or unparsable Content-Type leaves octet-stream, so only the HTML sniff can select
  // page handling.
  if (auto mt = ParseMediaType(content_type)) {
    media_type = mt->type;
    if (auto c = mt->params.find("charset"); c != mt->params.end()) {
      charset = c->second;
      if (!core::EqualFold(charset, "utf-8")) {
        log::WarnCF("tool", "Note: the content is not in UTF-8", {{"charset", charset}});
      }
    }
  } else {
    log::WarnCF("tool", "Failed to parse Content-Type",
                {{"raw_header", content_type}, {"error", mt.error()}});
  }

  std::string& body = fetched->body;
  bool html = media_type == "text/html" || looksLikeHTML(body);
  DecodeBody(body, charset, html);

  std::string text;
  std::string extractor;
  if (media_type == "application/json") {
    // JSON that fails to parse is returned raw rather than as an error.
    auto decoded = core::json::Parse(body);
    if (decoded) {
      core::json::DumpOptions o;
      o.indent = 2;
      o.numbers_as_float64 = true;
      text = core::json::Dump(*decoded, o);
      extractor = "json";
    } else {
      text = std::move(body);
      extractor = "raw";
    }
  } else if (html) {
    if (core::EqualFold(format_, "markdown")) {
      // Only the first `limit` bytes of the text are kept: a long page is
      // converted from its start as far as that text needs (the same text,
      // byte for byte), and whole only when that does not settle it.
      std::optional<std::string> head;
      // The prefix conversion is tried only when the limit is under a quarter of the body: a limit
      // of 50,000 and a 1,000,000-byte page (quarter 250,000) take it, a 150,000-byte page does
      // not. When the prefix cannot settle the text it yields nothing, and the whole page is
      // converted.
      if (limit >= 0 && static_cast<uint64_t>(limit) < body.size() / 4) {
        head = HtmlToMarkdownPrefix(body, static_cast<size_t>(limit));
      }
      if (head) {
        text = std::move(*head);
      } else {
        auto md = HtmlToMarkdown(body);
        if (!md) return ErrorResult("failed to HTML to markdown: " + md.error().Message());
        text = std::move(*md);
      }
      extractor = "markdown";
    } else {
      text = extractText(body);
      extractor = "text";
    }
  } else {
    text = std::move(body);
    extractor = "raw";
  }

  // The limit counts bytes of the extracted text; the note is appended after the cut, so truncated
  // text runs past the limit by the note's length.
  bool truncated = static_cast<int64_t>(text.size()) > limit;
  if (truncated) {
    text.resize(static_cast<size_t>(limit));
    text.append(kTruncatedNote);
  }

  // length is the byte size of the text as sent, including any truncation note.
  nlohmann::json answer = {
      {"url", *raw},
      {"status", fetched->status},
      {"extractor", extractor},
      {"truncated", truncated},
      {"length", text.size()},
      {"text", text},
  };
  core::json::DumpOptions o;
  o.indent = 2;
  ToolResult result;
  result.ForLLM = core::json::Dump(answer, o);
  result.ForUser = "Fetched " + std::to_string(text.size()) + " bytes from " + *raw +
                   " (extractor: " + extractor + ", truncated: " + (truncated ? "true" : "false") +
                   ")";
  return result;
}

core::Result<std::shared_ptr<WebFetchTool>> NewWebFetchToolWithConfig(
    int64_t max_chars, std::string proxy, std::string format, int64_t fetch_limit_bytes,
    std::vector<std::string> whitelist, net::Resolver resolver) {
  // The whitelist is parsed here both to fail early on a bad entry and for Execute's own host
  // check, while the client receives the raw entries.
  auto wl = net::NewPrivateHostWhitelist(whitelist);
  if (!wl) return Fail(Error::Prefix("failed to parse web fetch private host whitelist: ", wl.error()));
  net::SafeHTTPClientOptions o;
  o.ProxyURL = proxy;
  o.Timeout = kFetchTimeout;
  o.PrivateHostWhitelist = std::move(whitelist);
  o.AllowPrivateHosts = [] { return false; };
  o.MaxRedirects = kFetchMaxRedirects;
  o.resolver = std::move(resolver);
  auto client = net::CreateSafeHTTPClient(std::move(o));
  if (!client) {
    return Fail(Error::Prefix("failed to create HTTP client for web fetch: ", client.error()));
  }
  std::shared_ptr<WebFetchTool> tool(new WebFetchTool(std::move(*client)));
  tool->maxChars_ = max_chars <= 0 ? kDefaultMaxChars : max_chars;
  tool->proxy_ = std::move(proxy);
  tool->format_ = std::move(format);
  tool->fetchLimitBytes_ = fetch_limit_bytes <= 0 ? kDefaultFetchLimit : fetch_limit_bytes;
  tool->whitelist_ = std::move(*wl);
  return tool;
}

}  // namespace velmor::webtools
