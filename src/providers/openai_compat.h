// The client of one OpenAI-compatible chat-completions endpoint: request
// building with the rules by which vendors differ (model names, the name of
// the output-token limit, temperature, reasoning replay, thinking controls,
// native web search), sending, and decoding plain and streamed replies.
//
//   auto p = NewProvider(apiKey, "https://api.example.com/v1", "");
//   auto resp = p.Chat(ctx, messages, tools, "deepseek/deepseek-chat",
//                      {{"temperature", 0.7}});
//   auto streamed = p.ChatStreamEvents(ctx, messages, tools, model, opts,
//                                      [](const message::StreamChunk& c) { ... });
//
// Errors (returned, never retried here): "API base not configured",
// "failed to create request: %w", "failed to send request: %w", the
// HTTPError text (common.h) for another status than 200 or an HTML page,
// "failed to inspect response: %w", "failed to parse JSON response: %w",
// "failed to read response: %w", "failed to decode stream event: %w",
// "streaming read error: %w" (a broken stream, a line over 10 MiB, or
// "stream idle timeout after 5m0s"), and the context's own error when the
// caller cancels a stream.
//
// A Provider changes no member while calling, so one may serve several
// calls at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "message/protocoltypes.h"
#include "net/client.h"
#include "providers/openai_compat_stream.h"

namespace velmor::providers {

struct HTTPReply;  // common.h

// One value of the per-call options map. Meaningful keys: "max_tokens"
// (integer, or floating point truncated toward zero), "temperature"
// (integer or floating point), "prompt_cache_key" (text), "native_search"
// (bool), "thinking_level" (text). Values of another type are ignored.
using ChatOptionValue = std::variant<bool, std::int64_t, double, std::string>;
using ChatOptions = std::map<std::string, ChatOptionValue, std::less<>>;

// The stream waits at most this long for each piece of data.
inline constexpr std::chrono::minutes kStreamIdleTimeout{5};

class Provider;
// Applied by NewProvider in the order given.
using ProviderOption = std::function<void(Provider&)>;

// The body member that carries the output-token limit ("max_tokens",
// "max_completion_tokens", ...), instead of choosing by model name.
ProviderOption WithMaxTokensField(std::string field);
// Members merged into every request body last (a JSON object).
ProviderOption WithExtraBody(message::SharedJSON body);
// Extra request headers; names are canonicalized, blank names skipped.
ProviderOption WithCustomHeaders(std::map<std::string, std::string> headers);
ProviderOption WithUserAgent(std::string user_agent);
// Limits used by the two clients; tests shorten them.
ProviderOption WithRequestTimeout(std::chrono::nanoseconds timeout);
ProviderOption WithStreamIdleTimeout(std::chrono::nanoseconds timeout);

class Provider {
 public:
  // Use NewProvider.
  Provider() = default;

  void SetProviderName(std::string_view name);
  const std::string& ProviderName() const { return providerName_; }
  const std::string& APIBase() const { return apiBase_; }

  // DeepSeek by name or by host: thinking controls of its own.
  bool SupportsThinking() const;
  // The native OpenAI or an Azure OpenAI endpoint.
  bool SupportsNativeSearch() const;

  // The JSON body of a non-streamed request.
  nlohmann::ordered_json buildRequestBody(const std::vector<message::Message>& messages,
                                          const std::vector<message::ToolDefinition>& tools,
                                          std::string_view model, const ChatOptions& options) const;
  // The same with "stream": true, set last.
  nlohmann::ordered_json buildStreamRequestBody(const std::vector<message::Message>& messages,
                                                const std::vector<message::ToolDefinition>& tools,
                                                std::string_view model,
                                                const ChatOptions& options) const;
  // The headers of both request kinds.
  net::Headers requestHeaders(bool streamed) const;

  // The message list as it is sent: reasoning replayed in tool rounds for
  // endpoints that require it, removed elsewhere; reasoning-only and empty
  // assistant messages dropped.
  std::vector<message::Message> prepareMessagesForRequest(
      const std::vector<message::Message>& messages) const;
  bool requiresToolRoundReasoningReplay() const;
  // "thinking_type", "enable_thinking" or "" for the given model name.
  std::string thinkingControlKind(std::string_view model) const;

  core::Result<message::LLMResponse> Chat(const core::Context& ctx,
                                          const std::vector<message::Message>& messages,
                                          const std::vector<message::ToolDefinition>& tools,
                                          std::string_view model, const ChatOptions& options) const;
  // handler may be empty.
  core::Result<message::LLMResponse> ChatStreamEvents(
      const core::Context& ctx, const std::vector<message::Message>& messages,
      const std::vector<message::ToolDefinition>& tools, std::string_view model,
      const ChatOptions& options, const StreamChunkHandler& handler) const;
  // ChatStreamEvents passing on each content chunk's whole text when it is
  // not blank; reasoning chunks are not passed on.
  core::Result<message::LLMResponse> ChatStream(
      const core::Context& ctx, const std::vector<message::Message>& messages,
      const std::vector<message::ToolDefinition>& tools, std::string_view model,
      const ChatOptions& options, const std::function<void(std::string_view)>& on_text) const;

 private:
  friend Provider NewProvider(std::string api_key, std::string api_base, std::string_view proxy,
                              std::vector<ProviderOption> options);
  friend ProviderOption WithMaxTokensField(std::string);
  friend ProviderOption WithExtraBody(message::SharedJSON);
  friend ProviderOption WithCustomHeaders(std::map<std::string, std::string>);
  friend ProviderOption WithUserAgent(std::string);
  friend ProviderOption WithRequestTimeout(std::chrono::nanoseconds);
  friend ProviderOption WithStreamIdleTimeout(std::chrono::nanoseconds);

  void applyThinkingControl(nlohmann::ordered_json& body, std::string_view model,
                            const ChatOptions& options) const;
  // Sends body; reads a 200 reply with on_body, which also sees the reply's
  // status and type (false from it stops the transfer), and keeps at most
  // 256 bytes of any other.
  struct Sent;
  core::Result<Sent> send(
      const core::Context& ctx, const net::Client& client, const std::string& body,
      bool streamed,
      const std::function<bool(const HTTPReply& head, std::string_view)>& on_body) const;

  std::string apiKey_;
  std::string apiBase_;
  std::string providerName_;
  std::string maxTokensField_;
  message::SharedJSON extraBody_;
  std::map<std::string, std::string> customHeaders_;
  std::string userAgent_;
  net::ClientOptions clientOptions_;
  net::Client httpClient_;
  net::Client streamClient_;
  std::chrono::nanoseconds streamIdleTimeout_ = kStreamIdleTimeout;
};

// Removes every trailing "/" from api_base, builds the clients for proxy
// (NewHTTPClient) and applies the options in order.
Provider NewProvider(std::string api_key, std::string api_base, std::string_view proxy,
                     std::vector<ProviderOption> options = {});

// The model name as sent: a known vendor prefix ("deepseek/", "google/",
// ...) removed unless the base URL belongs to a model router.
std::string normalizeModel(std::string_view model, std::string_view api_base);
bool keepsVendorPrefix(std::string_view api_base);
// The "tools" member: the definitions in order; with native search, any
// "web_search" tool replaced by {"type": "web_search_preview"} at the end.
nlohmann::ordered_json buildToolsList(const std::vector<message::ToolDefinition>& tools,
                                      bool native_search);
bool isNativeOpenAIOrAzureEndpoint(std::string_view api_base);

// The canonical form of a header name ("x-api-key" -> "X-Api-Key").
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace velmor::providers
