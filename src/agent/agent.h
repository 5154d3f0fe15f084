// The assistant's chat turn: one user message and everything done about it,
// from the model request through tool calls to the recorded answer.
//
//   Agent agent(cfg, sessions);
//   auto result = agent.Chat(ctx, "web:me@example.com:abc", "Привет",
//                            [&](const std::string& so_far) { show(so_far); },
//                            [&](const core::Context& c, const std::string& detail) {
//                              return ask(c, detail);
//                            });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_step.h"
#include "agent/tools_policy.h"
#include "config/store.h"
#include "core/context.h"
#include "core/error.h"
#include "message/protocoltypes.h"
#include "providers/factory.h"
#include "session/session_manager.h"
#include "tools/registry.h"

namespace velmor::agent {

// The answer written after too many tool rounds with no text of its own.
inline constexpr std::string_view kRoundLimitAnswer =
    "Я сделал несколько шагов, но не успел завершить задачу. Напишите «продолжи», и я продолжу "
    "с того же места.";

struct ChatResult {
  std::string Content;
  // Usage of the last model reply that reported any.
  std::optional<message::UsageInfo> Usage;
};

// Hears the whole text the model has written so far in the current call.
using TextHandler = std::function<void(const std::string& so_far)>;

// Seams for tests; the defaults are the program's own.
struct AgentOptions {
  std::optional<ToolFactories> tools;  // default: DefaultToolFactories()
  std::optional<std::string> workspace;  // default: paths::WorkspaceDir()
  // Where send_file delivers when `tools` is not given; none: it cannot.
  std::shared_ptr<tools::MediaStore> media;
  std::vector<providers::ProviderOption> provider_options;
};

class Agent {
 public:
  Agent(std::shared_ptr<config::Store> cfg, std::shared_ptr<session::SessionManager> sessions,
        AgentOptions options = {});

  // Runs one turn. Fails with "пустое сообщение" for blank text, or with
  // the model request's error; tool failures and refusals are answers for
  // the model, not errors. Any handler may be empty; on_tool hears each tool
  // call start and end.
  //
  // A round of tool calls reaches the conversation whole, once every call
  // has its result: a turn ended from outside while a tool runs gives the
  // calls not yet finished kToolCancelledAnswer, so no stored call is ever
  // left without its answer (which the model would refuse).
  core::Result<ChatResult> Chat(const core::Context& ctx, const std::string& session_key,
                                const std::string& user_text, const TextHandler& on_text,
                                const ApprovalHandler& approve,
                                const ToolHandler& on_tool = {}) const;

 private:
  struct CallOutcome {
    std::string content;  // for the model
    std::string status;   // kToolDone, ...
    std::string detail;   // for the person
    std::vector<std::string> media;  // references of delivered files
  };
  CallOutcome handleToolCall(const core::Context& ctx, const message::ToolCall& call,
                             const tools::Registry& registry, const config::AccessLevel& level,
                             const ApprovalHandler& approve, const std::string& workspace) const;

  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<session::SessionManager> sessions_;
  AgentOptions options_;
};

// One model call with the registry's tools; a request rejected with status
// 400 is made once more without tools.
core::Result<message::LLMResponse> callModel(const core::Context& ctx, providers::LLMProvider& llm,
                                             const std::vector<message::Message>& messages,
                                             const tools::Registry& registry,
                                             const TextHandler& on_text, const config::Config& cfg);

// One model request ({"temperature": 0.7}), streamed when the backend can.
core::Result<message::LLMResponse> callModelWithTools(
    const core::Context& ctx, providers::LLMProvider& llm,
    const std::vector<message::Message>& messages, const TextHandler& on_text,
    const std::vector<message::ToolDefinition>& tools, std::string_view model);

// True when the error text holds "Status: 400" or "status 400".
bool isBadRequest(const core::Error& err);

// The name and arguments a call asks for: the function member first (its
// argument text decoded as a JSON object, or {"_raw": text} when it is not
// one), then the decoded-form name and arguments for what is still missing.
struct ToolInvocation {
  std::string name;
  message::SharedJSON args;  // always a JSON object
};
ToolInvocation toolCallNameAndArgs(const message::ToolCall& call);

// The history with an answer (kToolCancelledAnswer) added after each
// assistant message for every call of it that has none, as conversations
// written by a turn that was cut off may hold.
std::vector<message::Message> answerDanglingCalls(std::vector<message::Message> history);

// The kind of attachment a tool answer carries for each file it delivered.
inline constexpr std::string_view kMediaAttachment = "media";

// The step a stored call shows when its conversation is reopened, from the
// call and its stored answer (null: none); files it delivered come from the
// answer's attachments. The outcome is read from the
// answer's text: the approval step's and the cancellation's answers, and
// the failure forms the registry and tools share; anything else is done.
// The detail is what the stored call still tells the person: the command's
// output, the edit's change as a diff, the search's results, the page's
// address, or the answer itself when the call did not succeed.
ToolStep storedToolStep(const message::ToolCall& call, const message::Message* result);

// The call as it is sent back to the model: type "function" and the name
// and arguments (JSON text) in the function member.
message::ToolCall wireToolCall(const message::ToolCall& call);

}  // namespace velmor::agent
