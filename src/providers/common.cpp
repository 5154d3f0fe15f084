/*
 * Turns chat-completions replies into message::LLMResponse and holds the helpers the model clients
 * share. ReadAndParseResponse runs first: it rejects a body that broke off early or looks like an
 * HTML page, then hands the body to ParseResponse. ParseResponse decodes the body through the
 * nested ResponseRecord and keeps only the first choice. Each wire tool call goes through
 * DecodeToolCall, which reads "function" with FunctionRecord and passes the raw arguments to
 * DecodeToolCallArguments. The host lists and JSON records are function-local statics, built on
 * their first call and shared after that.
 */
#include "providers/common.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "buildinfo/build_info.h"
#include "core/gofmt.h"
#include "core/html_sniff.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"
#include "log/plain.h"
#include "message/protocoltypes_json.h"

namespace velmor::providers {

using message::ExtraContent;
using message::FromJSON;
using message::GoogleExtra;
using message::LLMResponse;
using message::MakeSharedJSON;
using message::ReasoningDetail;
using message::SharedJSON;
using message::ToolCall;
using message::UsageInfo;

using core::Error;
using core::Fail;
using core::Result;

namespace {

// ---- The wire form of a chat-completions reply ----------------------------

struct WireFunction {
  std::string name;
  // Held as raw JSON so DecodeToolCallArguments can accept an object, a string holding JSON, or
  // any other kind; DecodeToolCall dumps it back to text first.
  nlohmann::ordered_json arguments;  // kept raw: an object, a string, anything
  std::string thought_signature;
};

struct WireToolCall {
  std::string id;
  std::string type;
  // Left raw and decoded later with FunctionRecord, so a missing function still gives a usable
  // tool call with empty arguments.
  nlohmann::ordered_json function;       // null when absent
  nlohmann::ordered_json extra_content;  // null when absent
};

struct WireMessage {
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
  nlohmann::ordered_json reasoning_details;
  std::vector<WireToolCall> tool_calls;
};

struct WireChoice {
  WireMessage message;
  std::string finish_reason;
};

struct WireResponse {
  std::vector<WireChoice> choices;
  nlohmann::ordered_json usage;  // null when absent
};

// Built once on first use and reused; it is separate from ResponseRecord because WireToolCall
// keeps "function" undecoded.
const core::json::Record<WireFunction>& FunctionRecord() {
  static const auto r = core::json::Record<WireFunction>("FunctionCall")
                            .Field("name", &WireFunction::name)
                            .Field("arguments", &WireFunction::arguments)
                            .Field("thought_signature", &WireFunction::thought_signature);
  return r;
}

const core::json::Record<WireResponse>& ResponseRecord() {
  // The inner records are declared first because each outer Field takes the record of its member
  // type.
  static const auto kToolCall = core::json::Record<WireToolCall>("ToolCall")
                                    .Field("id", &WireToolCall::id)
                                    .Field("type", &WireToolCall::type)
                                    .Field("function", &WireToolCall::function)
                                    .Field("extra_content", &WireToolCall::extra_content);
  static const auto kMessage = core::json::Record<WireMessage>("Message")
                                   .Field("content", &WireMessage::content)
                                   .Field("reasoning_content", &WireMessage::reasoning_content)
                                   .Field("reasoning", &WireMessage::reasoning)
                                   .Field("reasoning_details", &WireMessage::reasoning_details)
                                   .Field("tool_calls", &WireMessage::tool_calls, kToolCall);
  static const auto kChoice = core::json::Record<WireChoice>("Choice")
                                  .Field("message", &WireChoice::message, kMessage)
                                  .Field("finish_reason", &WireChoice::finish_reason);
  static const auto r = core::json::Record<WireResponse>("chatResponse")
                            .Field("choices", &WireResponse::choices, kChoice)
                            .Field("usage", &WireResponse::usage);
  return r;
}

// Null gives an empty list. A value that is not an array fails with a message naming its kind. The
// first element that fails to decode fails the whole list.
Result<std::vector<ReasoningDetail>> DecodeReasoningDetails(const nlohmann::ordered_json& v) {
  std::vector<ReasoningDetail> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return Fail(Error::New("json: cannot unmarshal " + core::json::KindName(v) +
                           " into Go struct field Message.reasoning_details of type "
                           "[]providers.ReasoningDetail"));
  }
  out.reserve(v.size());
  for (const auto& item : v) {
    auto d = FromJSON<ReasoningDetail>(item);
    if (!d) return Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<ToolCall> DecodeToolCall(const WireToolCall& wire) {
  ToolCall tc;
  tc.ID = wire.id;
  std::string signature;
  // No "function" member gives arguments {} and an empty Name and signature.
  if (wire.function.is_null()) {
    tc.Arguments = MakeSharedJSON(nlohmann::json::object());
  } else {
    WireFunction fn;
    if (auto st = FunctionRecord().DecodeValue(wire.function, fn, core::json::Mode::kLenient);
        !st) {
      return Fail(st.error());
    }
    tc.Name = fn.name;
    // The text is empty only when the "arguments" key is missing. An explicit null dumps as
    // "null". DecodeToolCallArguments turns both into {}.
    std::string raw = fn.arguments.is_null() && !wire.function.contains("arguments")
                          ? std::string()
                          : core::json::Dump(fn.arguments);
    tc.Arguments = DecodeToolCallArguments(raw, fn.name);
    signature = fn.thought_signature;
  }
  std::optional<ExtraContent> extra;
  if (!wire.extra_content.is_null()) {
    auto decoded = FromJSON<ExtraContent>(wire.extra_content);
    if (!decoded) return Fail(decoded.error());
    extra = std::move(*decoded);
  }
  // A signature inside "function" wins. The Google signature in extra_content is only a fallback:
  // with no function signature and extra_content.Google "abc", ThoughtSignature becomes "abc".
  if (signature.empty() && extra && extra->Google) signature = extra->Google->ThoughtSignature;
  tc.ThoughtSignature = signature;
  if (!signature.empty() || extra) {
    // Rebuilt so it keeps only the chosen signature and the feedback explanation; other
    // extra_content members are dropped.
    ExtraContent kept;
    if (!signature.empty()) kept.Google = GoogleExtra{signature};
    if (extra) kept.ToolFeedbackExplanation = extra->ToolFeedbackExplanation;
    // Stored only when a signature exists or the explanation has non-blank text, so an
    // extra_content holding just blanks leaves ExtraContent unset.
    if (kept.Google || !core::TrimSpace(kept.ToolFeedbackExplanation).empty()) {
      tc.ExtraContent = std::move(kept);
    }
  }
  return tc;
}

// The kind of a JSON value as "json: cannot unmarshal <kind> into ..." errors
// name it: "string", "number", "bool", "array", "object".
std::string JSONKindWord(const nlohmann::json& v) {
  // Its one caller, DecodeToolCallArguments, rules out null and objects first, so only the first
  // four words are returned there.
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

// {"raw": text}
SharedJSON RawArguments(std::string_view text) {
  return MakeSharedJSON(nlohmann::json{{"raw", std::string(text)}});
}

}  // namespace

// ---- Hosts -----------------------------------------------------------------------

namespace {

// The non-empty, trimmed items of a comma-separated build setting.
std::vector<std::string> splitHosts(std::string_view list) {
  // Items are lower-cased and blank ones dropped: " A.com, ,b.com" gives {"a.com", "b.com"}. An
  // empty setting gives an empty list.
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = core::TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.push_back(core::AsciiLower(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& VolcengineAPIHosts() {
  // Computed once on the first call; later calls return the same vector.
  static const std::vector<std::string> hosts = splitHosts(buildinfo::kVolcengineAPIHosts);
  return hosts;
}

const std::vector<std::string>& RouterHosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out = splitHosts(buildinfo::kModelRouterHosts);
    // The default base URL's host is added only when it parses with a non-empty host and is not
    // already listed. It is lower-cased to match the other entries.
    if (auto u = core::ParseURL(buildinfo::kDefaultLLMBaseURL); u && !u->host.empty()) {
      std::string host = core::AsciiLower(u->host);
      if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
    }
    return out;
  }();
  return hosts;
}

bool HostMatches(std::string_view base_url, std::string_view domain) {
  auto u = core::ParseURL(core::TrimSpace(base_url));
  if (!u) return false;
  std::string host = core::AsciiLower(core::TrimSpace(u->host));
  if (host.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// ---- HTTP client ---------------------------------------------------------------------

net::ClientOptions HTTPClientOptions(std::string_view proxy) {
  net::ClientOptions opts;
  opts.timeout = kRequestTimeout;
  if (!proxy.empty()) {
    auto u = core::ParseURL(proxy);
    // A bad proxy is logged and not set, so the client falls back to the environment's proxy
    // settings and requests still go out.
    if (!u) {
      log::PlainLog(fmt::format("common: invalid proxy URL {}: {}", core::Quote(proxy),
                                u.error().Message()));
    } else {
      opts.proxy = std::string(proxy);
    }
  }
  return opts;
}

net::Client NewHTTPClient(std::string_view proxy) { return net::Client(HTTPClientOptions(proxy)); }

// ---- HTTPError ----------------------------------------------------------------------

std::string HTTPError::Error() const {
  // The HTML form names the base URL and content type, because such a page usually means a wrong
  // api_base or proxy.
  if (IsHTML) {
    return fmt::format(
        "API request failed: {} returned HTML instead of JSON (content-type: {}); check "
        "api_base or proxy configuration.\n  Status: {}\n  Body:   {}",
        APIBase, ContentType, StatusCode, BodyPreview);
  }
  return fmt::format("API request failed:\n  Status: {}\n  Body:   {}", StatusCode, BodyPreview);
}

std::string HTTPErrorText(const HTTPError* err) {
  // A null record gives the same text as the ErrHTTPStatus sentinel.
  return err == nullptr ? std::string("API request failed") : err->Error();
}

// Wrapping ErrHTTPStatus keeps core::Is able to recognise a refused request, while the message
// shows the full HTTPError text.
core::Error ToError(const HTTPError& err) { return Error::Wrap(err.Error(), ErrHTTPStatus); }

// ---- Replies -------------------------------------------------------------------------

namespace {

bool htmlContentType(std::string_view content_type) {
  // A substring test, so "text/html; charset=utf-8" also counts.
  std::string ct = core::AsciiLower(core::TrimSpace(content_type));
  return ct.find("text/html") != std::string::npos ||
         ct.find("application/xhtml+xml") != std::string::npos;
}

}  // namespace

bool LooksLikeHTML(std::string_view body, std::string_view content_type) {
  return htmlContentType(content_type) ||
         core::StartsWithAnyFold(body, core::kHTMLDocumentStarts, true);
}

std::optional<bool> HTMLVerdict(std::string_view head, std::string_view content_type) {
  // When at least kInspectBytes bytes have arrived, a non-HTML answer is final. Before that, only
  // a head that can no longer grow into an HTML start gives false.
  const bool complete = head.size() >= kInspectBytes;
  head = head.substr(0, kInspectBytes);
  if (LooksLikeHTML(head, content_type)) return true;
  if (complete) return false;
  return core::StartsWithAnyFoldSoFar(head, core::kHTMLDocumentStarts, true);
}

std::string ResponsePreview(std::string_view body, size_t limit) {
  std::string_view trimmed = core::TrimSpace(body);
  if (trimmed.empty()) return "<empty>";
  // limit counts bytes after trimming: "  abcd  " with limit 2 gives "ab...".
  if (trimmed.size() <= limit) return std::string(trimmed);
  return std::string(trimmed.substr(0, limit)) + "...";
}

Result<LLMResponse> ParseResponse(std::string_view body) {
  auto prefixed = [](const Error& e) { return Fail(Error::Prefix("failed to decode response: ", e)); };
  WireResponse wire;
  // One value is read, as a stream decoder would; what follows it is ignored.
  if (auto st = ResponseRecord().Decode(body, wire, core::json::Mode::kLenient,
                                        {.first_value_only = true});
      !st) {
    return prefixed(st.error());
  }
  LLMResponse out;
  // An empty choices list is not an error; it reads as a plain stop with no content.
  if (wire.choices.empty()) {
    out.FinishReason = "stop";
    return out;
  }
  const WireChoice& choice = wire.choices.front();
  out.ToolCalls.reserve(choice.message.tool_calls.size());
  for (const auto& wtc : choice.message.tool_calls) {
    auto tc = DecodeToolCall(wtc);
    // One bad tool call fails the whole response, not just that call.
    if (!tc) return prefixed(tc.error());
    out.ToolCalls.push_back(std::move(*tc));
  }
  // Only "length" is renamed. Other reasons, including an empty one, pass through unchanged.
  out.FinishReason = choice.finish_reason == "length" ? "truncated" : choice.finish_reason;
  out.Content = choice.message.content;
  out.ReasoningContent = choice.message.reasoning_content;
  out.Reasoning = choice.message.reasoning;
  auto details = DecodeReasoningDetails(choice.message.reasoning_details);
  if (!details) return prefixed(details.error());
  out.ReasoningDetails = std::move(*details);
  if (!wire.usage.is_null()) {
    auto usage = FromJSON<UsageInfo>(wire.usage);
    if (!usage) return prefixed(usage.error());
    out.Usage = *usage;
  }
  return out;
}

Result<LLMResponse> ReadAndParseResponse(const HTTPReply& reply, std::string_view api_base) {
  // A read error inside the first kInspectBytes fails before the HTML test, because too little
  // arrived to judge. Past that point, an HTML page is reported ahead of the read error.
  if (reply.ReadError && reply.Body.size() < kInspectBytes) {
    return Fail(Error::Prefix("failed to inspect response: ", *reply.ReadError));
  }
  std::string_view head = std::string_view(reply.Body).substr(0, kInspectBytes);
  if (LooksLikeHTML(head, reply.ContentType)) {
    HTTPError err{reply.StatusCode, ResponsePreview(head, kBodyPreviewLimit), reply.ContentType,
                  std::string(api_base), true};
    return Fail(ToError(err));
  }
  if (reply.ReadError) {
    // The double prefix yields the same message shape ParseResponse gives: "failed to parse JSON
    // response: failed to decode response: <err>".
    return Fail(Error::Prefix("failed to parse JSON response: ",
                              Error::Prefix("failed to decode response: ", *reply.ReadError)));
  }
  auto parsed = ParseResponse(reply.Body);
  if (!parsed) return Fail(Error::Prefix("failed to parse JSON response: ", parsed.error()));
  return parsed;
}

core::Error HandleErrorResponse(const HTTPReply& reply, std::string_view api_base) {
  if (reply.ReadError && reply.Body.size() < kErrorBodyLimit) {
    return Error::Prefix("failed to read response: ", *reply.ReadError);
  }
  // Only the first kErrorBodyLimit bytes feed both the HTML test and the preview; the preview then
  // keeps at most kBodyPreviewLimit of them.
  std::string_view body = std::string_view(reply.Body).substr(0, kErrorBodyLimit);
  HTTPError err{reply.StatusCode, ResponsePreview(body, kBodyPreviewLimit), reply.ContentType,
                std::string(api_base), LooksLikeHTML(body, reply.ContentType)};
  return ToError(err);
}

SharedJSON DecodeToolCallArguments(std::string_view raw, std::string_view tool_name) {
  std::string_view text = core::TrimSpace(raw);
  // Blank text or a literal null means no arguments, so the result is {}.
  if (text.empty() || text == "null") return MakeSharedJSON(nlohmann::json::object());
  auto value = core::json::Parse(text);
  if (!value) {
    log::PlainLog(fmt::format("common: failed to decode tool call arguments payload for {}: {}",
                              core::Quote(tool_name), value.error().Message()));
    // Text that does not parse is kept verbatim under "raw" so the call still carries it.
    return RawArguments(text);
  }
  if (value->is_object()) return MakeSharedJSON(std::move(*value));
  // A JSON string is parsed a second time. For example, "\"{\\\"a\\\":1}\"" gives {"a":1}. A
  // string holding "5" fails as a number, and the result is {"raw":"5"}, built from the inner text
  // rather than the quoted outer text.
  if (value->is_string()) {
    const std::string& inner = value->get_ref<const std::string&>();
    if (core::TrimSpace(inner).empty()) return MakeSharedJSON(nlohmann::json::object());
    auto decoded = core::json::Parse(inner);
    std::optional<Error> err;
    if (!decoded) {
      err = decoded.error();
    } else if (decoded->is_null()) {
      return MakeSharedJSON(nlohmann::json::object());
    } else if (!decoded->is_object()) {
      err = Error::New("json: cannot unmarshal " + JSONKindWord(*decoded) +
                       " into Go value of type map[string]interface {}");
    } else {
      return MakeSharedJSON(std::move(*decoded));
    }
    log::PlainLog(fmt::format("common: failed to decode tool call arguments for {}: {}",
                              core::Quote(tool_name), err->Message()));
    return RawArguments(inner);
  }
  // Any other kind, such as [1] or true, is logged and wrapped as {"raw": text}.
  log::PlainLog(fmt::format("common: unsupported tool call arguments type for {}: {}",
                            core::Quote(tool_name), core::json::KindName(*value)));
  return RawArguments(text);
}

DataAudio ParseDataAudioURL(std::string_view url) {
  constexpr std::string_view kPrefix = "data:audio/";
  DataAudio out;
  // The prefix test is case-sensitive. Any failure returns OK false with Format and Data empty.
  if (!url.starts_with(kPrefix)) return out;
  std::string_view rest = url.substr(kPrefix.size());
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return out;
  std::string_view meta = rest.substr(0, comma);
  // Parameters after ';' are dropped from the format, and the data is not decoded. For example,
  // "data:audio/wav;base64,AAAA" gives Format "wav" and Data "AAAA".
  std::string_view format = core::TrimSpace(meta.substr(0, meta.find(';')));
  std::string_view data = core::TrimSpace(rest.substr(comma + 1));
  if (format.empty() || data.empty()) return out;
  out.Format = std::string(format);
  out.Data = std::string(data);
  out.OK = true;
  return out;
}

}  // namespace velmor::providers
