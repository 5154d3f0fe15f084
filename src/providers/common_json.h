// The chat-completions form of messages and tool calls, as JSON values.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "message/protocoltypes.h"

namespace velmor::providers {

// One JSON object per message, in order. A message with media is written
// with a list of content parts ("text", "image_url", "input_audio") as its
// "content"; media that are neither images nor audio data URLs are skipped.
nlohmann::ordered_json SerializeMessages(const std::vector<message::Message>& messages);

// The "tool_calls" list of an assistant message: "id", "type" when set and
// "function" with "name", "arguments" and "thought_signature" when set. A
// decoded-form call with no name, no arguments and no signature is sent
// without "function"; "extra_content" is never sent.
nlohmann::ordered_json serializeToolCalls(const std::vector<message::ToolCall>& calls);

}  // namespace velmor::providers
