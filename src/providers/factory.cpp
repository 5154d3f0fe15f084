/*
 * Implements DefaultModelProvider by forwarding each call to its Provider, and provides the
 * factory that builds one. The stored model name is only returned from GetDefaultModel; each
 * request uses the model passed by its caller.
 */
#include "providers/factory.h"

#include "core/strings.h"

namespace velmor::providers {

using message::LLMResponse;
using message::Message;
using message::ToolDefinition;

core::Result<LLMResponse> DefaultModelProvider::Chat(const core::Context& ctx,
                                                     const std::vector<Message>& messages,
                                                     const std::vector<ToolDefinition>& tools,
                                                     std::string_view model,
                                                     const ChatOptions& options) {
  return provider_.Chat(ctx, messages, tools, model, options);
}

core::Result<LLMResponse> DefaultModelProvider::ChatStreamEvents(
    const core::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDefinition>& tools, std::string_view model, const ChatOptions& options,
    const StreamChunkHandler& handler) {
  return provider_.ChatStreamEvents(ctx, messages, tools, model, options, handler);
}

core::Result<LLMResponse> DefaultModelProvider::ChatStream(
    const core::Context& ctx, const std::vector<Message>& messages,
    const std::vector<ToolDefinition>& tools, std::string_view model, const ChatOptions& options,
    const std::function<void(std::string_view)>& on_text) {
  // The plain-text streaming variant is forwarded too, though it belongs to neither interface and
  // needs the concrete type.
  return provider_.ChatStream(ctx, messages, tools, model, options, on_text);
}

std::unique_ptr<LLMProvider> NewOpenAICompatible(std::string_view api_key, std::string_view base_url,
                                                 std::string_view model,
                                                 std::vector<ProviderOption> options) {
  std::string base(core::TrimSpace(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  Provider p = NewProvider(std::string(api_key), std::move(base), "", std::move(options));
  // The Provider is moved into the wrapper, which the caller owns through the LLMProvider
  // interface.
  return std::make_unique<DefaultModelProvider>(std::move(p), std::string(model));
}

}  // namespace velmor::providers
