/*
 * Builds an OpenAI-compatible provider from the given key, URL and model and sends it a single
 * user message. Any reply at all counts as success, and only a failed request is reported.
 */
#include "agent/check.h"

#include "config/config.h"
#include "providers/factory.h"

namespace velmor::agent {

core::Status CheckProvider(const core::Context& ctx, std::string_view /*provider*/,
                           std::string_view base_url, std::string_view model,
                           std::string_view api_key) {
  if (auto st = config::ValidateBaseURL(base_url); !st) return st;
  auto llm = providers::NewOpenAICompatible(api_key, base_url, model);
  message::Message ping;
  ping.Role = "user";
  ping.Content = "ping";
  providers::ChatOptions options;
  // The reply's text is never read, so one output token is enough for the request to succeed or
  // fail.
  options["max_tokens"] = std::int64_t{1};
  auto reply = llm->Chat(ctx, {ping}, {}, model, options);
  if (!reply) return core::Fail(core::Error::Prefix("подключение не удалось: ", reply.error()));
  return {};
}

}  // namespace velmor::agent
