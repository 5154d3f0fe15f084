/*
 * Runs one chat turn against a model that can call tools, and stores it in the session. Chat
 * builds the request from the system prompt, the stored history and the new user text. The history
 * is first repaired by answerDanglingCalls and then trimmed. Chat then loops: it calls the model,
 * runs each requested tool through handleToolCall, and feeds the answers back, until the model
 * answers without calls or the round limit passes. The user message, each round with its answers,
 * and the final answer are added to the session and saved as they happen. The free helpers put
 * calls into their wire form and rebuild ToolStep records from stored calls and answers.
 */
#include "agent/agent.h"

#include <nlohmann/json.hpp>

#include "agent/trim.h"
#include "tools/diff.h"
#include "paths/paths.h"
#include "core/json.h"
#include "core/strings.h"
#include "log/logger.h"
#include "message/protocoltypes_json.h"

namespace velmor::agent {

namespace {

// These rounds apply when the configured limit is below 1; full access raises any limit to at
// least 15.
constexpr std::int64_t kDefaultRounds = 5;
constexpr std::int64_t kFullAccessMinRounds = 15;

message::Message makeMessage(std::string_view role, std::string content) {
  message::Message m;
  m.Role = role;
  m.Content = std::move(content);
  return m;
}

// The longest detail a step carries, in code points.
constexpr size_t kDetailLimit = 4000;

// Text over 4000 code points is cut to 4000 and marked with a line break and an ellipsis. Counting
// code points, not bytes, keeps multibyte characters whole.
std::string capDetail(std::string_view text) {
  if (core::CodePointCount(text) <= kDetailLimit) return std::string(text);
  return std::string(core::TruncateCodePoints(text, kDetailLimit)) + "\n…";
}

// Gives "" when the arguments are not an object, the key is absent, or the value is not a string;
// for example {"path": 3} gives "".
std::string argText(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The failure forms the registry and the tools start their answers with.
bool looksFailed(std::string_view content) {
  // Matching is by case-sensitive prefix; the only check on the end of the text is the " is
  // required" suffix below.
  static constexpr std::string_view kPrefixes[] = {
      "tool \"", "Command blocked by safety guard", "failed to ", "Failed to ", "Error", "error:",
      "unknown action: ", "session not found: ", "invalid "};
  for (std::string_view p : kPrefixes) {
    if (content.starts_with(p)) return true;
  }
  return content.ends_with(" is required");
}

// Saving is best effort: a failed write must not end the turn.
void saveQuietly(session::SessionManager& sessions, const std::string& key) {
  (void)sessions.Save(key);
}

}  // namespace

// Detection is by substring in the error text, in either spelling. Any other status never starts
// the retry without tools.
bool isBadRequest(const core::Error& err) {
  const std::string& text = err.Message();
  return text.find("Status: 400") != std::string::npos ||
         text.find("status 400") != std::string::npos;
}

// Function is filled from the top-level Name and Arguments only when it is absent; an existing
// Function is kept as it is. Missing arguments become "{}", and Type is always set to "function".
message::ToolCall wireToolCall(const message::ToolCall& call) {
  message::ToolCall out = call;
  out.Type = "function";
  if (!out.Function) {
    message::FunctionCall fn;
    fn.Name = call.Name;
    fn.Arguments = call.Arguments ? core::json::Dump(*call.Arguments) : std::string("{}");
    fn.ThoughtSignature = call.ThoughtSignature;
    out.Function = std::move(fn);
  }
  return out;
}

// For each assistant message with calls, takes in the tool messages that directly follow it and
// adds a cancelled answer for every call ID they left unanswered. For example, calls a and b
// followed only by b's answer give b's answer, then a cancelled answer for a.
std::vector<message::Message> answerDanglingCalls(std::vector<message::Message> history) {
  std::vector<message::Message> out;
  out.reserve(history.size());
  for (size_t i = 0; i < history.size(); ++i) {
    out.push_back(std::move(history[i]));
    const message::Message& assistant = out.back();
    if (assistant.Role != message::kRoleAssistant || assistant.ToolCalls.empty()) continue;
    std::vector<std::string> missing;
    for (const auto& call : assistant.ToolCalls) missing.push_back(call.ID);
    // The answers follow their calls directly.
    while (i + 1 < history.size() && history[i + 1].Role == message::kRoleTool) {
      // A tool message whose ID matches no call is still kept; it just removes nothing.
      std::erase(missing, history[i + 1].ToolCallID);
      out.push_back(std::move(history[++i]));
    }
    for (std::string& id : missing) {
      message::Message answer = makeMessage(message::kRoleTool, std::string(kToolCancelledAnswer));
      answer.ToolCallID = std::move(id);
      out.push_back(std::move(answer));
    }
  }
  return out;
}

// Status is chosen in this order: no result or the cancel answer gives cancelled, an approval
// answer gives refused or cancelled, a failure prefix gives error, and anything else gives done.
// Media refs are collected before the status is chosen, so they are kept even for failed results.
ToolStep storedToolStep(const message::ToolCall& call, const message::Message* result) {
  ToolInvocation inv = toolCallNameAndArgs(call);
  ToolStep step{call.ID, inv.name, core::json::Dump(*inv.args), {}, {}, {}};
  const nlohmann::json& args = *inv.args;
  if (result != nullptr) {
    for (const message::Attachment& a : result->Attachments) {
      if (a.Type == kMediaAttachment && !a.Ref.empty()) step.media.push_back(a.Ref);
    }
  }
  if (result == nullptr || result->Content == kToolCancelledAnswer) {
    step.status = kToolCancelled;
    return step;
  }
  const std::string& content = result->Content;
  if (isApprovalAnswer(content)) {
    // An approval answer ending in "context canceled" counts as cancelled rather than refused.
    step.status = content.ends_with("context canceled") ? kToolCancelled : kToolRefused;
    step.detail = capDetail(content);
    return step;
  }
  if (looksFailed(content)) {
    step.status = kToolError;
    step.detail = capDetail(content);
    return step;
  }
  step.status = kToolDone;
  if (inv.name == "exec" || inv.name == "web_search") {
    step.detail = capDetail(content);
  } else if (inv.name == "edit_file") {
    // The diff is rebuilt from the call's arguments, not from the tool's answer.
    step.detail = capDetail(tools::DiffResult(argText(args, "path"), argText(args, "old_text"),
                                              argText(args, "new_text"))
                                .ForUser);
  } else if (inv.name == "web_fetch") {
    // The URL is stored whole, without capDetail.
    step.detail = argText(args, "url");
  }
  return step;
}

// The text arguments in Function win when they are non-blank. JSON that does not parse, or is
// neither an object nor null, is kept under "_raw"; for example "[1]" gives {"_raw":"[1]"}. Null
// or "{}" leave the arguments empty, and then call.Arguments is used if it is an object.
ToolInvocation toolCallNameAndArgs(const message::ToolCall& call) {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  if (call.Function) {
    name = call.Function->Name;
    const std::string& text = call.Function->Arguments;
    if (!core::TrimSpace(text).empty()) {
      auto parsed = core::json::Parse(text);
      if (!parsed || !(parsed->is_object() || parsed->is_null())) {
        args = nlohmann::json{{"_raw", text}};
      } else if (parsed->is_object()) {
        args = std::move(*parsed);
      }
    }
  }
  if (name.empty()) name = call.Name;
  if (args.empty() && call.Arguments && call.Arguments->is_object()) args = *call.Arguments;
  return {std::move(name), message::MakeSharedJSON(std::move(args))};
}

core::Result<message::LLMResponse> callModelWithTools(
    const core::Context& ctx, providers::LLMProvider& llm,
    const std::vector<message::Message>& messages, const TextHandler& on_text,
    const std::vector<message::ToolDefinition>& tools, std::string_view model) {
  providers::ChatOptions options{{"temperature", 0.7}};
  // A streaming provider gets a handler that forwards each non-empty chunk; any other provider
  // answers in one piece and on_text is never called.
  if (auto* streaming = dynamic_cast<providers::StreamingEventProvider*>(&llm)) {
    providers::StreamChunkHandler on_chunk = [&on_text](const message::StreamChunk& chunk) {
      if (on_text && !chunk.Content.empty()) on_text(chunk.Content);
    };
    return streaming->ChatStreamEvents(ctx, messages, tools, model, options, on_chunk);
  }
  return llm.Chat(ctx, messages, tools, model, options);
}

core::Result<message::LLMResponse> callModel(const core::Context& ctx, providers::LLMProvider& llm,
                                             const std::vector<message::Message>& messages,
                                             const tools::Registry& registry,
                                             const TextHandler& on_text, const config::Config& cfg) {
  std::vector<message::ToolDefinition> defs = registry.Definitions();
  auto resp = callModelWithTools(ctx, llm, messages, on_text, defs, cfg.LLM.Model);
  // One retry without tool definitions happens only when tools were offered and the provider
  // answered 400; success and every other error are returned as they are.
  if (resp || defs.empty() || !isBadRequest(resp.error())) return resp;
  log::WarnCF("agent", "provider rejected tools, retrying without them",
              {{"error", resp.error().Message()}});
  return callModelWithTools(ctx, llm, messages, on_text, {}, cfg.LLM.Model);
}

Agent::Agent(std::shared_ptr<config::Store> cfg, std::shared_ptr<session::SessionManager> sessions,
             AgentOptions options)
    : cfg_(std::move(cfg)), sessions_(std::move(sessions)), options_(std::move(options)) {}

core::Result<ChatResult> Agent::Chat(const core::Context& ctx, const std::string& session_key,
                                     const std::string& user_text, const TextHandler& on_text,
                                     const ApprovalHandler& approve,
                                     const ToolHandler& on_tool) const {
  if (core::TrimSpace(user_text).empty()) return core::Fail("пустое сообщение");

  // The settings are copied once, so the whole turn uses one set of them even if the store changes
  // during the turn.
  const config::Config cfg = cfg_->Get();
  std::unique_ptr<providers::LLMProvider> llm = providers::NewOpenAICompatible(
      cfg.LLM.APIKey, cfg.LLM.BaseURL, cfg.LLM.Model, options_.provider_options);
  const std::string workspace = options_.workspace ? *options_.workspace : paths::WorkspaceDir();
  const config::AccessLevel& level = cfg.Agent.AccessLevel;
  std::shared_ptr<tools::Registry> registry = BuildTools(
      level, options_.tools ? *options_.tools : DefaultToolFactories(options_.media), workspace);
  // Tools that hand something to the person (send_file) deliver it into
  // this conversation.
  core::Context tool_ctx = ctx;
  // When either the channel or the chat ID is missing, both are replaced: the desktop channel and
  // this session's key.
  if (tools::ToolChannel(tool_ctx).empty() || tools::ToolChatID(tool_ctx).empty()) {
    tool_ctx = tools::WithToolChatID(tools::WithToolChannel(ctx, std::string(tools::kDesktopChannel)),
                                    session_key);
  }

  message::Message system =
      makeMessage(message::kRoleSystem, cfg.Agent.SystemPrompt + cfg.SystemContext());
  // History is repaired before trimming, so every call that is sent has an answer.
  std::vector<message::Message> history =
      trimHistory(answerDanglingCalls(sessions_->GetHistory(session_key)), cfg.Agent.ContextWindow,
                  system.Content, user_text);

  std::vector<message::Message> messages;
  messages.reserve(history.size() + 2);
  messages.push_back(system);
  for (auto& m : history) messages.push_back(std::move(m));
  messages.push_back(makeMessage(message::kRoleUser, user_text));

  // The user message is stored and saved before the model is called, so it is kept even if the
  // call fails.
  sessions_->AddFullMessage(session_key, makeMessage(message::kRoleUser, user_text));
  saveQuietly(*sessions_, session_key);

  // For example, a limit of 0 gives 5 rounds, and full access with a limit of 8 gives 15.
  std::int64_t rounds = cfg.Agent.MaxToolIterations < 1 ? kDefaultRounds
                                                        : cfg.Agent.MaxToolIterations;
  if (level.str() == config::AccessLevel::kFull && rounds < kFullAccessMinRounds) {
    rounds = kFullAccessMinRounds;
  }

  std::optional<message::UsageInfo> usage;
  std::string last_content;
  // The loop allows rounds+1 model calls, for example 6 for the default of 5.
  for (std::int64_t call = 0; call <= rounds; ++call) {
    std::string streamed;
    // The latest streamed text is kept here, so a stopped turn can store what was already shown.
    const TextHandler keep = [&streamed, &on_text](const std::string& so_far) {
      streamed = so_far;
      if (on_text) on_text(so_far);
    };
    auto resp = callModel(ctx, *llm, messages, *registry, keep, cfg);
    if (!resp) {
      // A turn ended from outside (stopped, connection gone) keeps what the
      // person already saw of its answer.
      if (ctx.Done() && !core::TrimSpace(streamed).empty()) {
        sessions_->AddFullMessage(session_key, makeMessage(message::kRoleAssistant, streamed));
        saveQuietly(*sessions_, session_key);
      }
      return core::Fail(resp.error());
    }
    // The last reported usage is kept; a response without usage does not clear an earlier one.
    if (resp->Usage) usage = resp->Usage;
    last_content = resp->Content;

    if (resp->ToolCalls.empty()) {
      sessions_->AddFullMessage(session_key, makeMessage(message::kRoleAssistant, resp->Content));
      saveQuietly(*sessions_, session_key);
      return ChatResult{resp->Content, usage};
    }

    // Calls are kept in the form they are sent in, so the conversation
    // still reads right to the model after it went through the file. The
    // round is stored once every call has its answer: a turn reading the
    // conversation meanwhile (another connection to it) never sees a call
    // without one.
    message::Message assistant = makeMessage(message::kRoleAssistant, resp->Content);
    assistant.ToolCalls.reserve(resp->ToolCalls.size());
    for (const auto& tc : resp->ToolCalls) assistant.ToolCalls.push_back(wireToolCall(tc));
    messages.push_back(assistant);

    std::vector<message::Message> answers;
    answers.reserve(resp->ToolCalls.size());
    for (const auto& tc : resp->ToolCalls) {
      // on_tool receives the step twice: once before the call runs, with its name and arguments,
      // and once after, with status, detail and media.
      ToolStep step{tc.ID, {}, {}, {}, {}, {}};
      if (on_tool) {
        ToolInvocation inv = toolCallNameAndArgs(tc);
        step.name = inv.name;
        step.arguments = core::json::Dump(*inv.args);
        on_tool(step);
      }
      CallOutcome outcome;
      // This is checked before each call, so a stop in the middle of a round cancels the remaining
      // calls; each of them still gets an answer message.
      if (ctx.Done()) {
        // Stopped before this call began: it does not run.
        outcome = {std::string(kToolCancelledAnswer), std::string(kToolCancelled), {}};
      } else {
        outcome = handleToolCall(tool_ctx, tc, *registry, level, approve, workspace);
      }
      message::Message answer = makeMessage(message::kRoleTool, std::move(outcome.content));
      answer.ToolCallID = tc.ID;
      for (const std::string& ref : outcome.media) {
        message::Attachment a;
        a.Type = std::string(kMediaAttachment);
        a.Ref = ref;
        answer.Attachments.push_back(std::move(a));
      }
      if (on_tool) {
        step.status = std::move(outcome.status);
        step.detail = std::move(outcome.detail);
        step.media = std::move(outcome.media);
        on_tool(step);
      }
      answers.push_back(std::move(answer));
    }
    // The assistant round goes into the session before its answers, in the same order the model
    // sees them.
    sessions_->AddFullMessage(session_key, std::move(assistant));
    for (auto& answer : answers) {
      messages.push_back(answer);
      sessions_->AddFullMessage(session_key, std::move(answer));
    }
    saveQuietly(*sessions_, session_key);
    // Once the round is stored, a stopped context ends the turn with its error instead of calling
    // the model again.
    if (auto err = ctx.Err()) return core::Fail(*err);
  }

  // When the round limit passes, the last text from the model, or kRoundLimitAnswer if that text
  // is empty, is stored and returned.
  std::string content = last_content.empty() ? std::string(kRoundLimitAnswer) : last_content;
  sessions_->AddFullMessage(session_key, makeMessage(message::kRoleAssistant, content));
  saveQuietly(*sessions_, session_key);
  return ChatResult{content, usage};
}

// Checks run in order: a missing name gives an error, a refused approval gives refused (or
// cancelled if the context is done), and then the tool runs. A tool error during a stopped context
// counts as cancelled, and media are dropped on any error.
Agent::CallOutcome Agent::handleToolCall(const core::Context& ctx, const message::ToolCall& call,
                                         const tools::Registry& registry,
                                         const config::AccessLevel& level,
                                         const ApprovalHandler& approve,
                                         const std::string& workspace) const {
  ToolInvocation inv = toolCallNameAndArgs(call);
  const std::string& name = inv.name;
  const nlohmann::json& args = *inv.args;
  if (name.empty()) {
    std::string text = "tool call without a function name";
    return {text, std::string(kToolError), text};
  }

  ApprovalOutcome approval = approveToolCall(ctx, name, args, level, approve, workspace);
  if (!approval.allowed) {
    const bool stopped = ctx.Done();
    std::string detail = capDetail(approval.answer);
    return {std::move(approval.answer),
            std::string(stopped ? kToolCancelled : kToolRefused), std::move(detail)};
  }
  tools::ToolResult result = registry.Execute(ctx, name, args);
  std::string content = result.ContentForLLM();
  std::string_view status = kToolDone;
  if (result.IsError) status = ctx.Done() ? kToolCancelled : kToolError;
  // The detail prefers the tool's ForUser text; it falls back to the model's text only on error,
  // and is otherwise empty.
  std::string detail = capDetail(!result.ForUser.empty() ? std::string_view(result.ForUser)
                                 : result.IsError        ? std::string_view(content)
                                                         : std::string_view());
  return {std::move(content), std::string(status), std::move(detail),
          result.IsError ? std::vector<std::string>{} : std::move(result.Media)};
}

}  // namespace velmor::agent
