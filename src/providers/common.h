// Pieces shared by the model clients: the HTTP client of the model
// connection, reading a reply (plain JSON, an HTML page where JSON was
// expected, an error status), the `HTTPError` text, tool-call argument
// decoding in its several shapes, audio data URLs, and the vendor host
// names the request rules test against.
//
// The message serializer lives in common_json.h, which includes the JSON
// library; this header does not.
#pragma once

#include "buildinfo/build_info.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "message/protocoltypes.h"
#include "net/client.h"

namespace velmor::providers {

// ---- Vendor hosts ----------------------------------------------------------
// The outside hosts the request rules recognise: build settings (see
// buildinfo/build_info.h); nothing else in the code spells them out.

// DeepSeek: thinking controls and reasoning replay in tool rounds.
inline constexpr std::string_view kDeepSeekAPIHost = buildinfo::kDeepSeekAPIHost;
// Xiaomi MiMo: reasoning replay in tool rounds.
inline constexpr std::string_view kMiMoAPIHost = buildinfo::kMiMoAPIHost;
// Volcengine (Doubao) and its international twin: "thinking" {"type": "disabled"}.
const std::vector<std::string>& VolcengineAPIHosts();
// DashScope (Qwen): "enable_thinking": false.
inline constexpr std::string_view kDashScopeAPIHost = buildinfo::kDashScopeAPIHost;
// The native OpenAI endpoint (exact host) and Azure OpenAI resources (a
// host ending in this suffix): prompt cache key and native web search.
inline constexpr std::string_view kOpenAIAPIHost = buildinfo::kOpenAIAPIHost;
inline constexpr std::string_view kAzureOpenAIHostSuffix = buildinfo::kAzureOpenAIHostSuffix;

// The router host names: the routers of the build setting and the host of
// buildinfo::kDefaultLLMBaseURL (lower case), so the default model reaches
// the default endpoint with its vendor prefix.
const std::vector<std::string>& RouterHosts();

// True when the host of baseURL (trimmed, parsed, port removed, lower
// case) equals domain or ends with "." + domain. False when it does not
// parse.
bool HostMatches(std::string_view base_url, std::string_view domain);

// ---- Limits ------------------------------------------------------------------

inline constexpr std::chrono::seconds kRequestTimeout{120};
inline constexpr std::size_t kInspectBytes = 256;     // first bytes tested for HTML
inline constexpr std::size_t kErrorBodyLimit = 256;   // error bodies are read up to this
inline constexpr std::size_t kBodyPreviewLimit = 128; // HTTPError body preview

// ---- The HTTP client -------------------------------------------------------------

// A client with an overall limit of 120 seconds per request. An empty proxy
// text leaves the proxy to the environment (HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY); a proxy text that parses as a URL sends every request through
// it; one that does not parse is reported on the plain log
// (`common: invalid proxy URL "<text>": <parse error>`, the text quoted as
// core::Quote writes it) and ignored.
net::Client NewHTTPClient(std::string_view proxy);
// The options NewHTTPClient uses, for clients that share its settings with
// other limits (the stream client has no overall limit).
net::ClientOptions HTTPClientOptions(std::string_view proxy);

// ---- Replies -------------------------------------------------------------------

// An endpoint reply that is not usable.
struct HTTPError {
  int StatusCode = 0;
  std::string BodyPreview;  // ResponsePreview(body, 128)
  std::string ContentType;
  std::string APIBase;
  bool IsHTML = false;

  // "API request failed:\n  Status: 400\n  Body:   ..." or, for an HTML
  // page, the longer text naming the base URL and the content type.
  std::string Error() const;
};

// The text of an absent HTTPError record: "API request failed".
std::string HTTPErrorText(const HTTPError* err);

// Every HTTPError turned into a core::Error wraps this sentinel, so callers
// can tell a refused request from a transport failure with core::Is. The
// error's own text is HTTPError::Error().
inline const core::Error ErrHTTPStatus = core::Error::New("API request failed");
core::Error ToError(const HTTPError& err);

// What came back for one request: the status, the Content-Type header, the
// body bytes read and, when reading stopped early on a failure, that
// failure (nullopt: the body was read to its end, or as far as wanted).
struct HTTPReply {
  int StatusCode = 0;
  std::string ContentType;
  std::string Body;
  std::optional<core::Error> ReadError;
};

// A 200 reply: an HTML page (tested on the first 256 bytes) gives the
// HTTPError with IsHTML; otherwise the body is decoded by ParseResponse.
// Errors: "failed to inspect response: %w" (the body broke off within the
// first 256 bytes), "failed to parse JSON response: %w".
core::Result<message::LLMResponse> ReadAndParseResponse(const HTTPReply& reply,
                                                        std::string_view api_base);

// Decodes a chat-completions object ("failed to decode response: %w").
// Uses the first choice only; a finish reason "length" becomes "truncated";
// no choices give FinishReason "stop" and nothing else.
core::Result<message::LLMResponse> ParseResponse(std::string_view body);

// The error for a reply with another status than 200: the HTTPError of its
// first 256 body bytes, or "failed to read response: %w" when the body
// broke off before that.
core::Error HandleErrorResponse(const HTTPReply& reply, std::string_view api_base);

// The Content-Type names HTML, or the body starts (after blanks, letter case
// ignored) with "<!doctype html", "<html", "<head" or "<body".
bool LooksLikeHTML(std::string_view body, std::string_view content_type);

// LooksLikeHTML for the first bytes of a body still arriving: true or
// false once they decide, nullopt while more bytes could change the
// answer. The first kInspectBytes bytes always decide.
std::optional<bool> HTMLVerdict(std::string_view head, std::string_view content_type);

// body trimmed of white space: "<empty>" when nothing is left, the text
// itself when it fits in limit bytes, else its first limit bytes + "...".
std::string ResponsePreview(std::string_view body, std::size_t limit);

// The arguments of a tool call as a JSON object, from the raw JSON of its
// "arguments" member: an object as it is, a string holding an object's
// text decoded, "" and null as {}; anything else as {"raw": text} with a
// line on the plain log. Never null.
message::SharedJSON DecodeToolCallArguments(std::string_view raw, std::string_view tool_name);

// A "data:audio/<format>[;...],<data>" URL split into its format and data.
struct DataAudio {
  std::string Format;
  std::string Data;
  bool OK = false;
};
DataAudio ParseDataAudioURL(std::string_view url);

}  // namespace velmor::providers
