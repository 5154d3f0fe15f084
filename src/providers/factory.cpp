#include "providers/factory.h"

#include "core/strings.h"

namespace velmor::providers {

using message::LLMResponse;
using message::Message;
using message::ToolDefinition;

core::Result<LLMResponse> defaultModelProvider::Chat(const core::Context& ctx,
                                                     const std::vector<Message>& messages,
                                                     const std::vector<ToolDefinition>& tools,
                                                     std::string_view model,
                                                     const ChatOptions& options) {
  return provider_.Chat(ctx, messages, tools, model, options);
}

core::Result<LLMResponse> defaultModelProvider::ChatStreamEvents(
    const core::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDefinition>& tools, std::string_view model, const ChatOptions& options,
    const StreamChunkHandler& handler) {
  return provider_.ChatStreamEvents(ctx, messages, tools, model, options, handler);
}

core::Result<LLMResponse> defaultModelProvider::ChatStream(
    const core::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDefinition>& tools, std::string_view model, const ChatOptions& options,
    const std::function<void(std::string_view)>& onText) {
  return provider_.ChatStream(ctx, messages, tools, model, options, onText);
}

std::unique_ptr<LLMProvider> NewOpenAICompatible(std::string_view apiKey, std::string_view baseURL,
                                                 std::string_view model,
                                                 std::vector<ProviderOption> options) {
  std::string base(core::TrimSpace(baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  Provider p = NewProvider(std::string(apiKey), std::move(base), "", std::move(options));
  return std::make_unique<defaultModelProvider>(std::move(p), std::string(model));
}

}  // namespace velmor::providers
