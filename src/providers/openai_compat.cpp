/*
 * Sends chat-completions requests to an OpenAI-style endpoint and adapts them to the backend named
 * by apiBase_ and providerName_. NewProvider applies options and then builds two HTTP clients from
 * the resulting settings: one for plain requests and one for streams. A request goes from Chat or
 * ChatStreamEvents through buildRequestBody, which prepares the history, normalizes the model
 * name, maps ChatOptions onto per-backend fields and merges extraBody_. It then goes through send,
 * which posts it and routes the body to the caller, or into a capped error preview on a non-200
 * status. Plain replies are parsed whole; streamed replies are screened for HTML and fed to a
 * StreamDecoder.
 */
#include "providers/openai_compat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"
#include "log/logger.h"
#include "message/messageutil.h"
#include "message/protocoltypes_json.h"
#include "providers/common.h"
#include "providers/common_json.h"

namespace velmor::providers {

using message::IsTransientAssistantThoughtMessage;
using message::kRoleAssistant;
using message::kRoleTool;
using message::kRoleUser;
using message::LLMResponse;
using message::Message;
using message::SharedJSON;
using message::StreamChunk;
using message::ToJSON;
using message::ToolDefinition;

using core::Error;
using core::Fail;
using core::Result;

namespace {

constexpr std::string_view kComponent = "provider.openai_compat";

// Lowercased text before a model name's first "/" that normalizeModel removes when the endpoint is
// not a router host.
constexpr std::array<std::string_view, 17> kVendorPrefixes = {
    "litellm", "nearai",     "venice", "moonshot", "nvidia",  "groq",    "ollama",
    "deepseek", "google",    "openrouter", "siliconflow", "zhipu", "mistral", "vivgrid",
    "minimax", "novita",     "lmstudio"};

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Only assistant messages can count as empty, and whitespace-only text counts as blank, so an
// assistant message holding just "  " is empty.
bool assistantMessageEmpty(const Message& m) {
  return m.Role == kRoleAssistant && Blank(m.Content) && Blank(m.ReasoningContent) &&
         m.ToolCalls.empty() && m.Media.empty() && m.Attachments.empty() && Blank(m.ToolCallID);
}

// Clears ReasoningContent on every message, not only assistants, then drops assistant messages
// left with nothing in them; an assistant message that held only reasoning therefore disappears.
std::vector<Message> stripReasoningMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    if (IsTransientAssistantThoughtMessage(m)) continue;
    Message copy = m;
    copy.ReasoningContent.clear();
    if (assistantMessageEmpty(copy)) continue;
    out.push_back(std::move(copy));
  }
  return out;
}

// A turn counts as a tool round when any message in it is a tool reply or an assistant message
// with tool calls. In such a turn all assistant reasoning is kept; otherwise it is cleared.
// Reasoning on non-assistant messages is always kept.
void filterReasoningReplayTurn(std::vector<Message>::const_iterator begin,
                               std::vector<Message>::const_iterator end,
                               std::vector<Message>& out) {
  bool tool_round = std::any_of(begin, end, [](const Message& m) {
    return m.Role == kRoleTool || (m.Role == kRoleAssistant && !m.ToolCalls.empty());
  });
  for (auto it = begin; it != end; ++it) {
    if (IsTransientAssistantThoughtMessage(*it)) continue;
    Message copy = *it;
    if (copy.Role == kRoleAssistant && !Blank(copy.ReasoningContent) && !tool_round) {
      copy.ReasoningContent.clear();
    }
    if (assistantMessageEmpty(copy)) continue;
    out.push_back(std::move(copy));
  }
}

// Splits the history into turns, each starting at a user message; messages before the first user
// message form their own turn. Example: [system, user, assistant+tool_calls, tool, assistant,
// user, assistant] gives [system], [user … assistant] with reasoning kept, and [user, assistant]
// with reasoning cleared.
std::vector<Message> filterReasoningReplayMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  auto start = messages.begin();
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (it != messages.begin() && it->Role == kRoleUser) {
      filterReasoningReplayTurn(start, it, out);
      start = it;
    }
  }
  // The last turn runs to the end of the history and has no user message after it to close it, so
  // it is flushed here.
  filterReasoningReplayTurn(start, messages.end(), out);
  return out;
}

// The type name of an option value in error texts: "bool", "int",
// "float64" (a double) or "string".
std::string OptionTypeName(const ChatOptionValue& v) {
  // Index order follows ChatOptionValue's alternatives: bool, int64, double, then string.
  switch (v.index()) {
    case 0: return "bool";
    case 1: return "int";
    case 2: return "float64";
    default: return "string";
  }
}

const ChatOptionValue* Find(const ChatOptions& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

// The token characters of HTTP header names: letters, digits and the listed symbols.
bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// ---- Construction -------------------------------------------------------------

ProviderOption WithMaxTokensField(std::string field) {
  // Each option only stores a value; NewProvider runs them in order, so when two options set the
  // same field the later one wins.
  return [field = std::move(field)](Provider& p) { p.maxTokensField_ = field; };
}
ProviderOption WithExtraBody(SharedJSON body) {
  return [body = std::move(body)](Provider& p) { p.extraBody_ = body; };
}
ProviderOption WithCustomHeaders(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](Provider& p) { p.customHeaders_ = headers; };
}
ProviderOption WithUserAgent(std::string user_agent) {
  return [ua = std::move(user_agent)](Provider& p) { p.userAgent_ = ua; };
}
ProviderOption WithRequestTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Provider& p) { p.clientOptions_.timeout = timeout; };
}
ProviderOption WithStreamIdleTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Provider& p) { p.streamIdleTimeout_ = timeout; };
}

Provider NewProvider(std::string api_key, std::string api_base, std::string_view proxy,
                     std::vector<ProviderOption> options) {
  Provider p;
  p.apiKey_ = std::move(api_key);
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  p.apiBase_ = std::move(api_base);
  p.clientOptions_ = HTTPClientOptions(proxy);
  for (const auto& opt : options) {
    // Options run after the client settings are built and before the clients are made, so timeout
    // options reach both clients. Null options are skipped.
    if (opt) opt(p);
  }
  p.httpClient_ = net::Client(p.clientOptions_);
  // The stream client: the same settings without an overall limit, but a
  // limit on every wait for data.
  net::ClientOptions stream_opts = p.clientOptions_;
  // A zero overall timeout on the stream client, while idle_timeout takes streamIdleTimeout_,
  // which may have come from WithStreamIdleTimeout.
  stream_opts.timeout = std::chrono::nanoseconds(0);
  stream_opts.idle_timeout = p.streamIdleTimeout_;
  p.streamClient_ = net::Client(stream_opts);
  return p;
}

void Provider::SetProviderName(std::string_view name) {
  // Stored trimmed and lowercased, so later comparisons against names such as "deepseek" can use
  // plain equality.
  providerName_ = core::AsciiLower(core::TrimSpace(name));
}

// ---- Endpoint tests ------------------------------------------------------------------

bool Provider::SupportsThinking() const {
  // DeepSeek is recognised either by name or by host, so an unnamed provider pointed at the
  // DeepSeek host still qualifies.
  return core::AsciiLower(core::TrimSpace(providerName_)) == "deepseek" ||
         HostMatches(apiBase_, kDeepSeekAPIHost);
}

bool Provider::SupportsNativeSearch() const { return isNativeOpenAIOrAzureEndpoint(apiBase_); }

bool isNativeOpenAIOrAzureEndpoint(std::string_view api_base) {
  auto u = core::ParseURL(api_base);
  if (!u) return false;
  const std::string& host = u->host;
  // The host must be longer than the Azure suffix, so a bare suffix with no label in front does
  // not match; an unparsable base gives false.
  return host == kOpenAIAPIHost || (host.size() > kAzureOpenAIHostSuffix.size() &&
                                    host.ends_with(kAzureOpenAIHostSuffix));
}

// Unlike SupportsThinking, this also covers the "mimo" name and host; these backends get the
// turn-based reasoning filter instead of full stripping.
bool Provider::requiresToolRoundReasoningReplay() const {
  return providerName_ == "deepseek" || providerName_ == "mimo" ||
         HostMatches(apiBase_, kDeepSeekAPIHost) || HostMatches(apiBase_, kMiMoAPIHost);
}

bool keepsVendorPrefix(std::string_view api_base) {
  std::string base = core::AsciiLower(core::TrimSpace(api_base));
  // A substring test on the lowercased, trimmed base, so a router host anywhere in the URL, path
  // included, keeps the prefix.
  for (const std::string& host : RouterHosts()) {
    if (Contains(base, host)) return true;
  }
  return false;
}

// Only the part before the first "/" is checked, and case is ignored. "Groq/llama-3" becomes
// "llama-3", "openrouter/a/b" becomes "a/b", and "meta/llama" stays unchanged.
std::string normalizeModel(std::string_view model, std::string_view api_base) {
  size_t slash = model.find('/');
  if (slash == std::string_view::npos || keepsVendorPrefix(api_base)) return std::string(model);
  std::string prefix = core::AsciiLower(model.substr(0, slash));
  if (std::find(kVendorPrefixes.begin(), kVendorPrefixes.end(), prefix) != kVendorPrefixes.end()) {
    return std::string(model.substr(slash + 1));
  }
  return std::string(model);
}

// Decides which request field can turn thinking off. It looks at the provider name first; only an
// "openai" or empty name falls through to host and model checks. Example: an empty name with model
// "Qwen3-32B" gives "enable_thinking". An empty result means no field is sent.
std::string Provider::thinkingControlKind(std::string_view model) const {
  static constexpr std::array<std::string_view, 7> kEnableThinkingNames = {
      "qwen", "qwen-us", "qwen-intl", "qwen-portal", "qwen-international", "dashscope-us",
      "dashscope-intl"};
  std::string m = core::AsciiLower(core::TrimSpace(model));
  const std::string& name = providerName_;
  if (name == "zai" || name == "zhipu" || name == "volcengine") return "thinking_type";
  if (std::find(kEnableThinkingNames.begin(), kEnableThinkingNames.end(), name) !=
      kEnableThinkingNames.end()) {
    return "enable_thinking";
  }
  // For modelscope, only models whose names contain "qwen" get a field; other models get none.
  if (name == "modelscope") return Contains(m, "qwen") ? "enable_thinking" : "";
  if (name == "openai" || name.empty()) {
    bool volc = std::any_of(VolcengineAPIHosts().begin(), VolcengineAPIHosts().end(),
                            [&](std::string_view h) { return HostMatches(apiBase_, h); });
    if (volc || Contains(m, "doubao")) return "thinking_type";
    if (HostMatches(apiBase_, kDashScopeAPIHost) || Contains(m, "qwen")) return "enable_thinking";
  }
  return "";
}

// ---- Request building --------------------------------------------------------------

std::vector<Message> Provider::prepareMessagesForRequest(
    const std::vector<Message>& messages) const {
  if (messages.empty()) return {};
  // An empty history stays empty, and either path drops transient thought messages.
  return requiresToolRoundReasoningReplay() ? filterReasoningReplayMessages(messages)
                                            : stripReasoningMessages(messages);
}

nlohmann::ordered_json buildToolsList(const std::vector<ToolDefinition>& tools,
                                      bool native_search) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ToolDefinition& t : tools) {
    // When native search is on, any tool called web_search, whatever its case, gives way to the
    // built-in search tool added at the end.
    if (native_search && core::AsciiLower(t.Function.Name) == "web_search") continue;
    out.push_back(ToJSON(t));
  }
  if (native_search) out.push_back({{"type", "web_search_preview"}});
  return out;
}

void Provider::applyThinkingControl(nlohmann::ordered_json& body, std::string_view model,
                                    const ChatOptions& options) const {
  const ChatOptionValue* v = Find(options, "thinking_level");
  // A missing or non-string level, or one outside kLevels, leaves the body untouched.
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return;
  std::string level = core::AsciiLower(core::TrimSpace(std::get<std::string>(*v)));
  static constexpr std::array<std::string_view, 6> kLevels = {"off",  "low",   "medium",
                                                              "high", "xhigh", "adaptive"};
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) return;

  // On DeepSeek, "low", "medium" and "high" all map to effort "high", "xhigh" maps to "max", and
  // "adaptive" only logs a warning.
  if (SupportsThinking()) {
    if (level == "off") {
      body["thinking"] = {{"type", "disabled"}};
    } else if (level == "xhigh") {
      body["thinking"] = {{"type", "enabled"}};
      body["reasoning_effort"] = "max";
    } else if (level == "adaptive") {
      log::WarnCF(kComponent,
                  "DeepSeek does not support thinking_level=\"adaptive\"; using provider default "
                  "thinking behavior",
                  {{"provider", providerName_}, {"api_base", apiBase_}, {"thinking_level", level}});
    } else {
      body["thinking"] = {{"type", "enabled"}};
      body["reasoning_effort"] = "high";
    }
    return;
  }
  // Other backends only honour "off", and only when thinkingControlKind names a field for them.
  if (level != "off") return;
  std::string kind = thinkingControlKind(model);
  if (kind == "thinking_type") {
    body["thinking"] = {{"type", "disabled"}};
  } else if (kind == "enable_thinking") {
    body["enable_thinking"] = false;
  }
}

nlohmann::ordered_json Provider::buildRequestBody(const std::vector<Message>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  std::string_view model,
                                                  const ChatOptions& options) const {
  // Every model-based test below uses the normalized, lowercased name, so a removed vendor prefix
  // cannot affect which fields are picked.
  std::string name = normalizeModel(model, apiBase_);
  std::string lower = core::AsciiLower(name);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = name;
  // The history is filtered before serialization; the caller's vector is not changed.
  body["messages"] = SerializeMessages(prepareMessagesForRequest(messages));

  bool native_search = false;
  if (const ChatOptionValue* v = Find(options, "native_search")) {
    if (const bool* b = std::get_if<bool>(v)) {
      native_search = *b;
    } else {
      log::WarnCF(kComponent, "native_search option has unexpected type, ignoring",
                  {{"type", OptionTypeName(*v)}});
    }
  }
  // A requested native search is dropped silently on endpoints other than OpenAI or Azure.
  native_search = native_search && SupportsNativeSearch();
  if (!tools.empty() || native_search) {
    body["tools"] = buildToolsList(tools, native_search);
    body["tool_choice"] = "auto";
  }

  if (const ChatOptionValue* v = Find(options, "max_tokens")) {
    std::optional<std::int64_t> limit;
    if (const auto* i = std::get_if<std::int64_t>(v)) limit = *i;
    // Doubles are truncated toward zero, so 1024.9 gives 1024; NaN, infinities and non-numeric
    // values leave the limit unset and no field is sent.
    if (const auto* d = std::get_if<double>(v); d && std::isfinite(*d)) {
      limit = static_cast<std::int64_t>(std::trunc(*d));
    }
    if (limit) {
      std::string field = maxTokensField_;
      if (field.empty()) {
        // Substring tests: "gpt-5-mini" gets "max_completion_tokens" and "gpt-4o" gets
        // "max_tokens". A field set by WithMaxTokensField always takes precedence.
        field = Contains(lower, "glm") || Contains(lower, "o1") || Contains(lower, "gpt-5")
                    ? "max_completion_tokens"
                    : "max_tokens";
      }
      body[field] = *limit;
    }
  }

  if (const ChatOptionValue* v = Find(options, "temperature")) {
    std::optional<double> t;
    if (const auto* i = std::get_if<std::int64_t>(v)) t = static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(v)) t = *d;
    // Models whose names contain both "kimi" and "k2" always get 1.0, whatever value was asked
    // for.
    if (t) body["temperature"] = Contains(lower, "kimi") && Contains(lower, "k2") ? 1.0 : *t;
  }

  if (const ChatOptionValue* v = Find(options, "prompt_cache_key")) {
    const auto* key = std::get_if<std::string>(v);
    // The cache key is sent only to OpenAI or Azure endpoints, and only when it is a non-empty
    // string.
    if (key && !key->empty() && SupportsNativeSearch()) body["prompt_cache_key"] = *key;
  }

  applyThinkingControl(body, name, options);

  if (extraBody_ && extraBody_->is_object()) {
    // Merged last, so each top-level key of the extra body replaces what was built above,
    // including model, messages and thinking fields; an extra body that is not an object is
    // ignored.
    for (const auto& [k, val] : extraBody_->items()) body[k] = nlohmann::ordered_json(val);
  }
  return body;
}

nlohmann::ordered_json Provider::buildStreamRequestBody(const std::vector<Message>& messages,
                                                        const std::vector<ToolDefinition>& tools,
                                                        std::string_view model,
                                                        const ChatOptions& options) const {
  nlohmann::ordered_json body = buildRequestBody(messages, tools, model, options);
  // Set after the extra body merge, so "stream" is always true here.
  body["stream"] = true;
  return body;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // A name containing any non-token byte is returned exactly as given.
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Capitalises the first letter and each letter after "-", and lowercases the rest: "x-api-KEY"
    // becomes "X-Api-Key". Because the flag resets after every non-dash character, "x-1abc"
    // becomes "X-1abc".
    upper = c == '-';
  }
  return out;
}

net::Headers Provider::requestHeaders(bool streamed) const {
  net::Headers h;
  h.Set("Content-Type", "application/json");
  if (streamed) h.Set("Accept", "text/event-stream");
  if (!userAgent_.empty()) h.Set("User-Agent", userAgent_);
  if (!apiKey_.empty()) h.Set("Authorization", "Bearer " + apiKey_);
  // Custom headers are set after the built-in ones and under canonical names, so "authorization"
  // is set as "Authorization". Blank names are skipped.
  for (const auto& [name, value] : customHeaders_) {
    if (Blank(name)) continue;
    h.Set(CanonicalHeaderKey(name), value);
  }
  return h;
}

// ---- Sending -------------------------------------------------------------------------

struct Provider::Sent {
  // Holds the reply head, any error body and any read error; a 200 body is not stored here but
  // handed to the caller's callback.
  HTTPReply reply;
};

Result<Provider::Sent> Provider::send(
    const core::Context& ctx, const net::Client& client, const std::string& body, bool streamed,
    const std::function<bool(const HTTPReply& head, std::string_view)>& on_body) const {
  net::Request req;
  req.method = "POST";
  req.url = apiBase_ + "/chat/completions";
  // The URL is checked before sending, so a malformed base fails with "failed to create request"
  // rather than a send error.
  if (auto u = core::ParseURL(req.url); !u) {
    return Fail(Error::Prefix("failed to create request: ", u.error()));
  }
  req.headers = requestHeaders(streamed);
  req.body = body;

  Sent sent;
  HTTPReply& reply = sent.reply;
  bool got_head = false;
  auto on_head = [&](const net::Response& head) {
    got_head = true;
    reply.StatusCode = head.status;
    reply.ContentType = head.headers.Get("Content-Type");
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    // A 200 body goes to the caller, and the callback's return value is passed back to Stream.
    if (reply.StatusCode == 200) return on_body(reply, piece);
    // Error bodies: the first bytes are enough for the preview.
    size_t room = kErrorBodyLimit - reply.Body.size();
    // The body never grows past kErrorBodyLimit: room is what is left, and substr caps each piece
    // at that.
    reply.Body.append(piece.substr(0, room));
    return reply.Body.size() < kErrorBodyLimit;
  };
  auto res = client.Stream(ctx, req, on_chunk, on_head);
  if (!res) {
    // Without a head, nothing reached the server's reply, so this is a send failure. After the
    // head, the error is kept in ReadError and the reply is still returned, so callers check the
    // status first.
    if (!got_head) return Fail(Error::Prefix("failed to send request: ", res.error()));
    // Reading the body failed: keep the bare reason, as a body read reports it.
    reply.ReadError = res.error().Cause() != nullptr ? *res.error().Cause() : res.error();
  }
  return sent;
}

namespace {

// The error of a reply other than 200, logged with the endpoint and model.
Error refusedReply(const HTTPReply& reply, const std::string& api_base, std::string_view model,
                   std::string_view log_message) {
  // HandleErrorResponse builds the error from the status and the preview body; the log records the
  // normalized model name.
  Error err = HandleErrorResponse(reply, api_base);
  log::ErrorCF(kComponent, log_message,
               {{"api_base", api_base},
                {"model", normalizeModel(model, api_base)},
                {"status", reply.StatusCode},
                {"error", err.Message()}});
  return err;
}

}  // namespace

Result<LLMResponse> Provider::Chat(const core::Context& ctx, const std::vector<Message>& messages,
                                   const std::vector<ToolDefinition>& tools,
                                   std::string_view model, const ChatOptions& options) const {
  // Checked before any body is built, so an empty base costs no work.
  if (apiBase_.empty()) return Fail("API base not configured");
  std::string body = core::json::Dump(buildRequestBody(messages, tools, model, options));
  std::string plain;
  auto sent = send(ctx, httpClient_, body, false, [&](const HTTPReply&, std::string_view piece) {
    // Only 200 bodies reach this buffer; it replaces reply.Body below, after the status check.
    plain.append(piece);
    return true;
  });
  if (!sent) return Fail(sent.error());
  HTTPReply& reply = sent->reply;
  if (reply.StatusCode != 200) {
    return Fail(refusedReply(reply, apiBase_, model, "chat request failed"));
  }
  reply.Body = std::move(plain);
  // A read error after the head stays in reply.ReadError for ReadAndParseResponse to handle.
  return ReadAndParseResponse(reply, apiBase_);
}

Result<LLMResponse> Provider::ChatStreamEvents(const core::Context& ctx,
                                               const std::vector<Message>& messages,
                                               const std::vector<ToolDefinition>& tools,
                                               std::string_view model, const ChatOptions& options,
                                               const StreamChunkHandler& handler) const {
  if (apiBase_.empty()) return Fail("API base not configured");
  std::string body = core::json::Dump(buildStreamRequestBody(messages, tools, model, options));
  // The decoder keeps a pointer to handler, which outlives it because the caller holds it for the
  // whole call.
  StreamDecoder decoder(ctx, &handler);
  // The first bytes are held back until they tell whether the answer is an
  // HTML page (a wrong base URL, a proxy's page) rather than a stream.
  std::string head;
  std::optional<bool> html;
  auto sent = send(ctx, streamClient_, body, true,
                   [&](const HTTPReply& r, std::string_view piece) {
                     // Once decided, later pieces go straight to the decoder.
                     if (html) return decoder.Feed(piece);
                     head.append(piece);
                     html = HTMLVerdict(head, r.ContentType);
                     if (!html) return true;
                     if (*html) return false;
                     // The decision is not HTML: the held-back bytes go to the decoder as one
                     // piece. Returning false on HTML stops the body.
                     return decoder.Feed(head);
                   });
  if (!sent) return Fail(sent.error());
  HTTPReply& reply = sent->reply;
  if (reply.StatusCode != 200) {
    // The status is checked before the HTML verdict, so an error status gets the usual
    // refused-reply error even when its body is a page.
    return Fail(refusedReply(reply, apiBase_, model, "chat stream request failed"));
  }
  if (!html) {
    // The body ended (or broke off) before its first bytes decided.
    html = LooksLikeHTML(head, reply.ContentType);
    // Holding back bytes while undecided means nothing reaches the handler until the verdict is
    // known.
    if (!*html) decoder.Feed(head);
  }
  if (*html) {
    // The same error as a plain request gets for the page.
    const std::string_view first = std::string_view(head).substr(0, kInspectBytes);
    Error err = ToError(HTTPError{reply.StatusCode, ResponsePreview(first, kBodyPreviewLimit),
                                  reply.ContentType, apiBase_, true});
    log::ErrorCF(kComponent, "chat stream request failed",
                 {{"api_base", apiBase_},
                  {"model", normalizeModel(model, apiBase_)},
                  {"status", reply.StatusCode},
                  {"error", err.Message()}});
    return Fail(err);
  }
  if (reply.ReadError) {
    // A cancelled or expired context is reported as such, ahead of the read error it caused.
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(decoder.Fail(*reply.ReadError));
  }
  // Only a clean 200 stream that is not HTML reaches Finish.
  return decoder.Finish();
}

Result<LLMResponse> Provider::ChatStream(const core::Context& ctx,
                                         const std::vector<Message>& messages,
                                         const std::vector<ToolDefinition>& tools,
                                         std::string_view model, const ChatOptions& options,
                                         const std::function<void(std::string_view)>& on_text) const {
  // Adapts the event stream to plain text: chunks whose content is blank are skipped, and an empty
  // on_text is never called.
  StreamChunkHandler handler = [&on_text](const StreamChunk& chunk) {
    if (on_text && !Blank(chunk.Content)) on_text(chunk.Content);
  };
  return ChatStreamEvents(ctx, messages, tools, model, options, handler);
}

}  // namespace velmor::providers
