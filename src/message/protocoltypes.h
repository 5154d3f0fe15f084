// The records of the conversation with the language model: chat messages,
// tool calls (wire and decoded form), tool definitions, the decoded reply of
// one request, token usage and streamed chunks.
//
// `Message` is also the record of the conversation files, so its JSON form
// is a file format: what is written reads back the same. The JSON codecs
// live in protocoltypes_json.h (which includes nlohmann/json); this header
// only forward-declares the JSON type, so the many modules that pass these
// records around do not pay for the JSON library.
//
// Every record is a plain value. A "*_json" key comment names the member's
// JSON key; "omitempty" means the key is left out when the value is empty
// (empty text, zero, empty list, absent record); "not serialized" members
// never appear in JSON and are lost through a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/timefmt.h"

namespace velmor::message {

// A JSON value held read-only and shared between copies of the record that
// holds it (copying a history never copies argument maps). Null means "none".
// Build one with MakeSharedJSON (protocoltypes_json.h):
//   call.Arguments = MakeSharedJSON(nlohmann::json{{"path", "a.txt"}});
//   if (call.Arguments) use((*call.Arguments)["path"]);
using SharedJSON = std::shared_ptr<const nlohmann::json>;

inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

struct FunctionCall {
  std::string Name;              // "name"
  std::string Arguments;         // "arguments": the arguments as JSON text
  std::string ThoughtSignature;  // "thought_signature", omitempty

  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct GoogleExtra {
  std::string ThoughtSignature;  // "thought_signature", omitempty

  friend bool operator==(const GoogleExtra&, const GoogleExtra&) = default;
};

struct ExtraContent {
  std::optional<GoogleExtra> Google;     // "google", omitted when absent
  std::string ToolFeedbackExplanation;   // "tool_feedback_explanation", omitempty

  friend bool operator==(const ExtraContent&, const ExtraContent&) = default;
};

// One call the model asks for. Wire form: `Function` present with the name
// and the arguments as JSON text. Decoded form (what reply decoding makes):
// `Name` and `Arguments` set, `Function` absent, `Type` empty.
struct ToolCall {
  std::string ID;                            // "id"
  std::string Type;                          // "type", omitempty ("function")
  std::optional<FunctionCall> Function;      // "function", omitted when absent
  std::string Name;                          // not serialized (decoded form)
  SharedJSON Arguments;                      // not serialized: JSON object or null
  std::string ThoughtSignature;              // not serialized
  std::optional<message::ExtraContent> ExtraContent;  // "extra_content", omitted when absent

  // Members compared by value; Arguments by the JSON they point to.
  friend bool operator==(const ToolCall& a, const ToolCall& b);
};

struct CacheControl {
  std::string Type;  // "type"

  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};

struct ContentBlock {
  std::string Type;                                   // "type"
  std::string Text;                                   // "text"
  std::optional<message::CacheControl> CacheControl;  // "cache_control", omitted when absent
  std::string PromptLayer;                            // not serialized
  std::string PromptSlot;                             // not serialized
  std::string PromptSource;                           // not serialized

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct Attachment {
  std::string Type;         // "type", omitempty
  std::string Ref;          // "ref", omitempty
  std::string URL;          // "url", omitempty
  std::string Filename;     // "filename", omitempty
  std::string ContentType;  // "content_type", omitempty

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// One chat message; members in their JSON order.
struct Message {
  std::string Role;                        // "role" (always written)
  std::string Content;                     // "content" (always written)
  std::string ModelName;                   // "model_name", omitempty
  std::optional<core::WallTime> CreatedAt; // "created_at", omitted when absent
  std::vector<std::string> Media;          // "media", omitempty: data URLs
  std::vector<Attachment> Attachments;     // "attachments", omitempty
  std::string ReasoningContent;            // "reasoning_content", omitempty
  std::vector<ContentBlock> SystemParts;   // "system_parts", omitempty
  std::vector<ToolCall> ToolCalls;         // "tool_calls", omitempty
  std::string ToolCallID;                  // "tool_call_id", omitempty
  std::string PromptLayer;                 // not serialized
  std::string PromptSlot;                  // not serialized
  std::string PromptSource;                // not serialized

  friend bool operator==(const Message&, const Message&) = default;
};

struct ToolFunctionDefinition {
  std::string Name;         // "name"
  std::string Description;  // "description"
  SharedJSON Parameters;    // "parameters": a JSON-schema object (null when none)

  friend bool operator==(const ToolFunctionDefinition& a, const ToolFunctionDefinition& b);
};

// One tool offered to the model.
struct ToolDefinition {
  std::string Type = "function";     // "type"
  ToolFunctionDefinition Function;   // "function"
  std::string PromptLayer;           // not serialized
  std::string PromptSlot;            // not serialized
  std::string PromptSource;          // not serialized

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

struct UsageInfo {
  std::int64_t PromptTokens = 0;      // "prompt_tokens"
  std::int64_t CompletionTokens = 0;  // "completion_tokens"
  std::int64_t TotalTokens = 0;       // "total_tokens"

  friend bool operator==(const UsageInfo&, const UsageInfo&) = default;
};

struct ReasoningDetail {
  std::string Format;      // "format"
  std::int64_t Index = 0;  // "index"
  std::string Type;        // "type"
  std::string Text;        // "text"

  friend bool operator==(const ReasoningDetail&, const ReasoningDetail&) = default;
};

// The decoded reply of one model request.
struct LLMResponse {
  std::string Content;                            // "content"
  std::string ReasoningContent;                   // "reasoning_content", omitempty
  std::vector<ToolCall> ToolCalls;                // "tool_calls", omitempty (decoded form)
  std::string FinishReason;                       // "finish_reason"
  std::optional<UsageInfo> Usage;                 // "usage", omitted when absent
  std::string Reasoning;                          // "reasoning"
  std::vector<ReasoningDetail> ReasoningDetails;  // "reasoning_details" (null when empty)

  friend bool operator==(const LLMResponse&, const LLMResponse&) = default;
};

// One notification during a streamed reply (never serialized): the whole
// text accumulated so far of one kind; the other member stays empty.
struct StreamChunk {
  std::string Content;
  std::string ReasoningContent;

  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// ---- Text forms (JSON library not needed by the caller) -----------------

// A message as compact JSON text (core::json::Dump: "<", ">", "&" escaped,
// each invalid UTF-8 byte as \ufffd).
std::string MessageToJSON(const Message& message);
// Decodes one message from JSON text; unknown keys are ignored, wrong kinds
// fail with the error text `json: cannot unmarshal <kind> into Go struct
// field <Record>.<key> of type <type>`.
core::Result<Message> MessageFromJSON(std::string_view text);

// A list of tool definitions as compact JSON text (an array).
std::string ToolDefinitionsToJSON(const std::vector<ToolDefinition>& tools);

// Record times: RFC 3339 with up to nine fractional digits (trailing zeros
// dropped) and the local zone offset, e.g. "2025-03-01T13:15:02.417+03:00";
// in UTC, or with the offset -23:59 or +23:59, when the local date would
// fall outside the years 0000-9999 (so that every time read writes back).
std::string FormatRecordTime(core::WallTime t);
// Reads a record time of any year 0001-9999. The zero time
// (0001-01-01T00:00:00Z, however written) reads as nullopt.
core::Result<std::optional<core::WallTime>> ParseRecordTime(std::string_view text);
// The zero time as written for a time that was never set.
inline constexpr std::string_view kZeroRecordTime = "0001-01-01T00:00:00Z";

}  // namespace velmor::message
