// The model backend the agent talks to, behind two small interfaces so a
// backend that cannot stream still fits, and the one factory that makes it
// from the configured API key, base URL and model name.
//
//   auto llm = NewOpenAICompatible(cfg.LLM.APIKey, cfg.LLM.BaseURL, cfg.LLM.Model);
//   if (auto* s = dynamic_cast<StreamingEventProvider*>(llm.get())) {
//     resp = s->ChatStreamEvents(ctx, messages, tools, llm->GetDefaultModel(), opts, onChunk);
//   } else {
//     resp = llm->Chat(ctx, messages, tools, llm->GetDefaultModel(), opts);
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "message/protocoltypes.h"
#include "providers/openai_compat.h"

namespace velmor::providers {

// Any chat-model backend.
class LLMProvider {
 public:
  virtual ~LLMProvider() = default;
  virtual core::Result<message::LLMResponse> Chat(const core::Context& ctx,
                                                  const std::vector<message::Message>& messages,
                                                  const std::vector<message::ToolDefinition>& tools,
                                                  std::string_view model,
                                                  const ChatOptions& options) = 0;
  // The model name the backend was made for.
  virtual std::string GetDefaultModel() const = 0;
};

// A backend that can also stream; the handler hears the whole text so far.
class StreamingEventProvider {
 public:
  virtual ~StreamingEventProvider() = default;
  virtual core::Result<message::LLMResponse> ChatStreamEvents(
      const core::Context& ctx, const std::vector<message::Message>& messages,
      const std::vector<message::ToolDefinition>& tools, std::string_view model,
      const ChatOptions& options, const StreamChunkHandler& handler) = 0;
};

// The backend the factory makes: a Provider and the model it was made for.
// Every call passes its arguments to the Provider unchanged, the model name
// given by the caller included.
class DefaultModelProvider : public LLMProvider, public StreamingEventProvider {
 public:
  DefaultModelProvider(Provider provider, std::string model)
      : provider_(std::move(provider)), model_(std::move(model)) {}

  core::Result<message::LLMResponse> Chat(const core::Context& ctx,
                                          const std::vector<message::Message>& messages,
                                          const std::vector<message::ToolDefinition>& tools,
                                          std::string_view model,
                                          const ChatOptions& options) override;
  core::Result<message::LLMResponse> ChatStreamEvents(
      const core::Context& ctx, const std::vector<message::Message>& messages,
      const std::vector<message::ToolDefinition>& tools, std::string_view model,
      const ChatOptions& options, const StreamChunkHandler& handler) override;
  core::Result<message::LLMResponse> ChatStream(
      const core::Context& ctx, const std::vector<message::Message>& messages,
      const std::vector<message::ToolDefinition>& tools, std::string_view model,
      const ChatOptions& options, const std::function<void(std::string_view)>& on_text);
  std::string GetDefaultModel() const override { return model_; }

  void SetProviderName(std::string_view name) { provider_.SetProviderName(name); }
  bool SupportsThinking() const { return provider_.SupportsThinking(); }
  bool SupportsNativeSearch() const { return provider_.SupportsNativeSearch(); }

  const Provider& provider() const { return provider_; }

 private:
  Provider provider_;
  std::string model_;
};

// Trims the base URL of surrounding white space and of every trailing "/",
// makes a Provider for it with no proxy and no options, and wraps it with
// the model name. Never fails: an empty base URL surfaces at the first call
// ("API base not configured"). `options` exist for tests (shorter limits).
std::unique_ptr<LLMProvider> NewOpenAICompatible(std::string_view api_key, std::string_view base_url,
                                                 std::string_view model,
                                                 std::vector<ProviderOption> options = {});

}  // namespace velmor::providers
