/*
 * Drops reasoning-only assistant messages from a history and keeps the rest in order. Both
 * overloads use the same predicate: one copies into a new list, the other erases in place.
 */
#include "message/messageutil.h"

#include <utility>

#include "core/strings.h"

namespace velmor::message {

namespace {

// Blank means empty after core::TrimSpace.
bool IsBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

}  // namespace

bool IsTransientAssistantThoughtMessage(const Message& message) {
  return message.Role == kRoleAssistant && IsBlank(message.Content) &&
         !IsBlank(message.ReasoningContent) && message.ToolCalls.empty() &&
         message.Media.empty() && message.Attachments.empty() && IsBlank(message.ToolCallID);
}

std::vector<Message> FilterInvalidHistoryMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    if (!IsTransientAssistantThoughtMessage(m)) out.push_back(m);
  }
  return out;
}

std::vector<Message> FilterInvalidHistoryMessages(std::vector<Message>&& messages) {
  std::erase_if(messages, [](const Message& m) { return IsTransientAssistantThoughtMessage(m); });
  // The parameter is returned by move, so the kept messages are not copied again.
  return std::move(messages);
}

}  // namespace velmor::message
