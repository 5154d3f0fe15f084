/*
 * Checks IsTransientAssistantThoughtMessage, which singles out assistant messages that carry only
 * reasoning, and FilterInvalidHistoryMessages, which drops such messages from a history. Each
 * predicate case starts from Thought() and changes one member to see whether the answer flips. The
 * filter is checked for order, for leaving its input untouched, and for empty results.
 */
#include "message/messageutil.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmor::message {
namespace {

// Content that is only whitespace counts as blank, so reasoning is the sole payload of this
// message.
Message Thought() {
  Message m;
  m.Role = "assistant";
  m.Content = " \n\t";
  m.ReasoningContent = "thinking";
  return m;
}

struct TransientCase {
  const char* name;
  std::function<void(Message&)> change;  // applied to Thought()
  bool transient;
};

class Transient : public ::testing::TestWithParam<TransientCase> {};

TEST_P(Transient, Predicate) {
  Message m = Thought();
  GetParam().change(m);
  EXPECT_EQ(IsTransientAssistantThoughtMessage(m), GetParam().transient);
}

// Unicode spaces (no-break, ideographic, line separator) also count as blank, as does a
// whitespace-only ToolCallID. Real content, a tool call, media, an attachment, a real ToolCallID,
// blank reasoning, or any role other than exactly "assistant" makes the message non-transient. The
// role comparison is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, Transient,
    ::testing::Values(
        TransientCase{"ReasoningOnly", [](Message&) {}, true},
        TransientCase{"UnicodeBlankContent", [](Message& m) { m.Content = "\u00a0\u3000\u2028"; },
                      true},
        TransientCase{"BlankToolCallID", [](Message& m) { m.ToolCallID = "  "; }, true},
        TransientCase{"WithContent", [](Message& m) { m.Content = "ответ"; }, false},
        TransientCase{"BlankReasoning", [](Message& m) { m.ReasoningContent = " \n"; }, false},
        TransientCase{"WithToolCall", [](Message& m) { m.ToolCalls.push_back(ToolCall{}); },
                      false},
        TransientCase{"WithMedia", [](Message& m) { m.Media = {"data:image/png;base64,AA"}; },
                      false},
        TransientCase{"WithAttachment", [](Message& m) { m.Attachments.push_back(Attachment{}); },
                      false},
        TransientCase{"WithToolCallID", [](Message& m) { m.ToolCallID = "call_1"; }, false},
        TransientCase{"UserRole", [](Message& m) { m.Role = "user"; }, false},
        TransientCase{"ToolRole", [](Message& m) { m.Role = "tool"; }, false},
        TransientCase{"RoleIsCaseSensitive", [](Message& m) { m.Role = "Assistant"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilterInvalidHistoryMessages, RemovesThoughtsAndKeepsOrder) {
  const auto make = [](const char* role, const char* content) {
    Message m;
    m.Role = role;
    m.Content = content;
    return m;
  };
  const Message user = make("user", "q");
  Message call = make("assistant", "");
  call.ToolCalls.emplace_back().ID = "c";
  Message tool = make("tool", "r");
  tool.ToolCallID = "c";
  Message answer = make("assistant", "a");
  answer.ReasoningContent = "why";
  const Message empty = make("assistant", "");  // blank content and reasoning: kept

  // Thoughts at the start, middle and end are removed. call has empty content but a tool call, and
  // empty has no reasoning, so both stay.
  const std::vector<Message> in = {Thought(), user, call, Thought(), tool, answer, empty,
                                   Thought()};
  const std::vector<Message> want = {user, call, tool, answer, empty};
  // The const lvalue overload must return a filtered copy; the next line confirms the input still
  // has all 8 messages.
  EXPECT_EQ(FilterInvalidHistoryMessages(in), want);
  EXPECT_EQ(in.size(), 8u);  // the input list is left alone
  // A temporary vector goes through the rvalue path and must give the same result.
  EXPECT_EQ(FilterInvalidHistoryMessages(std::vector<Message>(in)), want);
  EXPECT_TRUE(FilterInvalidHistoryMessages(std::vector<Message>{}).empty());
  EXPECT_TRUE(FilterInvalidHistoryMessages(std::vector<Message>{Thought()}).empty());
}

}  // namespace
}  // namespace velmor::message
