// Predicates on messages shared by the conversation store and the request
// builder.
#pragma once

#include <vector>

#include "message/protocoltypes.h"

namespace velmor::message {

// True for an assistant message that holds reasoning only: blank content,
// non-blank reasoning, no tool calls, media or attachments and a blank
// tool-call id. Such a message is never stored and never sent back.
bool IsTransientAssistantThoughtMessage(const Message& message);

// A new list without the transient thought messages, the others in order.
std::vector<Message> FilterInvalidHistoryMessages(const std::vector<Message>& messages);
// The same, reusing the given list.
std::vector<Message> FilterInvalidHistoryMessages(std::vector<Message>&& messages);

}  // namespace velmor::message
