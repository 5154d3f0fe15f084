#include "agent/trim.h"

#include <gtest/gtest.h>

namespace velmor::agent {
namespace {

using message::Message;

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A message whose cost is exactly `tokens` (content estimate + 4; 6 or more).
Message Costing(std::string role, std::int64_t tokens) {
  EXPECT_GE(tokens, 6);
  return Msg(std::move(role), std::string(static_cast<size_t>((tokens - 5) * 3), 'x'));
}

std::vector<std::string> Contents(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Role + ":" + std::to_string(m.Content.size()));
  return out;
}

TEST(Trim, TokenEstimate) {
  struct Case {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"", 0}, {"a", 1}, {"ab", 1}, {"abc", 2}, {"абвгд", 2},  // 5 code points, 10 bytes
      {std::string(3000, 'x'), 1001}, {std::string(30, 'x'), 11},
  };
  for (const auto& c : cases) EXPECT_EQ(estimateTokens(c.text), c.want) << c.text;
}

TEST(Trim, NothingToDoForAZeroWindowOrEmptyHistory) {
  std::vector<Message> history = {Costing("user", 100000), Costing("assistant", 100000)};
  EXPECT_EQ(trimHistory(history, 0, "", "").size(), 2u);
  EXPECT_EQ(trimHistory(history, -5, "", "").size(), 2u);
  EXPECT_TRUE(trimHistory({}, 1000, "", "").empty());
}

TEST(Trim, BudgetDropsOlderGroupsAtTheFirstThatDoesNotFit) {
  // Window 2024 with empty system and user text: budget = 2024 - 512 = 1512.
  // Groups (oldest first) cost 100, 200 and 300 plus a group of 1012 that
  // brings the newest three to exactly 1512.
  std::vector<Message> history = {
      Costing("user", 100),         // group 1: 100
      Costing("user", 150), Costing("assistant", 50),  // group 2: 200
      Costing("user", 300),         // group 3: 300
      Costing("user", 1012),        // group 4: 1012
  };
  auto kept = trimHistory(history, 2024, "", "");
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept.front().Content, history[1].Content);

  // One more token anywhere in the newer groups and group 2 no longer fits:
  // it and everything older go, even though group 1 alone would fit.
  history[4] = Costing("user", 1013);
  kept = trimHistory(history, 2024, "", "");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Content, history[3].Content);
}

TEST(Trim, ThreeGroupsWithABudgetOf500) {
  // Window 1012 with empty texts: budget = 500 (above half the window).
  std::vector<Message> history = {Costing("user", 100), Costing("user", 200),
                                  Costing("user", 300)};
  auto kept = trimHistory(history, 1012, "", "");
  EXPECT_EQ(Contents(kept), Contents({history[1], history[2]}));
}

TEST(Trim, BudgetNeverBelowHalfTheWindow) {
  // Window 1000 and a 3000-character system content: the computed budget is
  // negative, so the budget is 500.
  const std::string system(3000, 's');
  std::vector<Message> history = {Costing("user", 250), Costing("user", 250),
                                  Costing("user", 250)};
  auto kept = trimHistory(history, 1000, system, "");
  EXPECT_EQ(kept.size(), 2u);
}

TEST(Trim, NewestGroupIsAlwaysSentWhole) {
  std::vector<Message> history = {Costing("user", 10), Costing("user", 5000),
                                  Costing("assistant", 5000)};
  auto kept = trimHistory(history, 1000, "", "");
  EXPECT_EQ(Contents(kept), Contents({history[1], history[2]}));
}

TEST(Trim, LeadingNonUserMessagesFormTheOldestGroup) {
  std::vector<Message> history = {Costing("assistant", 10), Costing("tool", 10),
                                  Costing("user", 10), Costing("assistant", 10)};
  EXPECT_EQ(trimHistory(history, 100000, "", "").size(), 4u);
  // A budget for the newest group only drops the leading pair together.
  std::vector<Message> big = {Costing("assistant", 300), Costing("tool", 300),
                              Costing("user", 400), Costing("assistant", 100)};
  auto kept = trimHistory(big, 1012, "", "");  // budget 500
  EXPECT_EQ(Contents(kept), Contents({big[2], big[3]}));
}

TEST(Trim, ToolCallsCostOnlyInTheirWireForm) {
  Message wire = Costing("assistant", 10);
  message::ToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function = message::FunctionCall{"read_file", "{\"a\":\"b\"}", ""};  // 9 characters
  wire.ToolCalls.push_back(call);
  Message decoded = Costing("assistant", 10);
  message::ToolCall plain;
  plain.ID = "c1";
  plain.Name = "read_file";
  decoded.ToolCalls.push_back(plain);

  // Window 1024: budget 512. The newest group costs 490 + 10 = 500, and
  // the older group of 10 still fits beside it (510). The wire-form call adds
  // 4 + estimate of its 9-character arguments (4) = 8, which pushes the
  // older group out (518 > 512).
  std::vector<Message> with_decoded = {Costing("user", 10), Costing("user", 490), decoded};
  std::vector<Message> with_wire = {Costing("user", 10), Costing("user", 490), wire};
  EXPECT_EQ(trimHistory(with_decoded, 1024, "", "").size(), 3u);
  EXPECT_EQ(trimHistory(with_wire, 1024, "", "").size(), 2u);
}

}  // namespace
}  // namespace velmor::agent
