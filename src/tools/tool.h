// The contract every tool of the assistant implements, the result record a
// call returns, and the per-call context values.
//
//   class Echo : public Tool {
//     std::string Name() const override { return "echo"; }
//     ...
//     std::optional<ToolResult> Execute(const core::Context&, const nlohmann::json& args) override {
//       auto text = core::json::GetString(args, "text");
//       if (!text) return ErrorResult("text is required");
//       return NewToolResult(*text);
//     }
//   };
//
// Tools report failures as results flagged IsError, written for the model;
// they never throw. The JSON form of a result lives in tool_json.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "message/protocoltypes.h"

namespace velmor::tools {

// Appended to a result's text for the model when the answer has already
// reached the person.
inline constexpr std::string_view kDeliveredNotice =
    "The requested output has already been delivered to the user in the current chat. "
    "Do not call send_file or any other delivery tool again. If you reply, provide only a "
    "brief confirmation.";

// What one call returns. Members in the order of the JSON form.
struct ToolResult {
  std::string ForLLM;                           // "for_llm", always written
  std::string ForUser;                          // "for_user", omitted when empty
  bool Silent = false;                          // "silent", always written
  bool IsError = false;                         // "is_error", always written
  bool Async = false;                           // "async", always written
  std::optional<core::Error> Err;               // never serialized
  std::vector<std::string> Media;               // "media", omitted when empty
  std::vector<message::Message> Messages;       // never serialized
  std::vector<std::string> ArtifactTags;        // "artifact_tags", omitted when empty
  bool ResponseHandled = false;                 // "response_handled", omitted when false

  // Store the underlying error; chains: `return ErrorResult(t).WithError(e);`
  ToolResult& WithError(core::Error err) &;
  ToolResult&& WithError(core::Error err) &&;
  ToolResult& WithResponseHandled() &;
  ToolResult&& WithResponseHandled() &&;

  // The text that goes back to the model as the tool message's content:
  // ForLLM (or the error's message when ForLLM is empty), then the delivery
  // notice when ResponseHandled, then the artifact block when there are
  // ArtifactTags; neither is added twice.
  std::string ContentForLLM() const;

  // The JSON form as compact text.
  std::string MarshalJSON() const;
};

// ContentForLLM of a possibly missing result: empty text for none.
std::string ContentForLLM(const ToolResult* result);

ToolResult NewToolResult(std::string text);
ToolResult SilentResult(std::string text);
ToolResult ErrorResult(std::string text);
ToolResult UserResult(std::string text);
ToolResult MediaResult(std::string text, std::vector<std::string> refs);

// A tool: a fixed name, a description for the model, a JSON Schema of its
// arguments and the one operation that runs a call.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // Runs one call. `args` is the JSON object the model sent. nullopt means
  // "no result" (the registry turns that into an error result).
  virtual std::optional<ToolResult> Execute(const core::Context& ctx,
                                            const nlohmann::json& args) = 0;
  virtual std::string Name() const = 0;
  // A fresh JSON Schema object on every call: "type": "object",
  // "properties" and, when some arguments are required, "required".
  virtual nlohmann::json Parameters() const = 0;
};

// The per-call values: the channel and chat the call belongs to. Empty when
// nothing (or something other than text) is stored.
std::string ToolChannel(const core::Context& ctx);
std::string ToolChatID(const core::Context& ctx);
core::Context WithToolChannel(const core::Context& parent, std::string channel);
core::Context WithToolChatID(const core::Context& parent, std::string chat_id);

}  // namespace velmor::tools
