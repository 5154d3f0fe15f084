/*
 * Estimates tokens at about one per three code points and drops the oldest turn groups of a
 * history until the rest fits. The budget is what remains after the system content, the new user
 * text and a fixed reserve of 512.
 */
#include "agent/trim.h"

#include "core/strings.h"

namespace velmor::agent {

using message::Message;

std::int64_t estimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  // A text of 10 code points gives 10 / 3 = 3, plus 1, which is 4.
  return static_cast<std::int64_t>(core::CodePointCount(text) / 3) + 1;
}

namespace {

std::int64_t messageCost(const Message& m) {
  // Each message adds 4 on top of its content, and each wire-form call adds 4 more plus its
  // argument text.
  std::int64_t cost = estimateTokens(m.Content) + 4;
  for (const auto& call : m.ToolCalls) {
    // Only the wire form carries argument text; decoded calls add nothing.
    if (call.Function) cost += 4 + estimateTokens(call.Function->Arguments);
  }
  return cost;
}

}  // namespace

std::vector<Message> trimHistory(const std::vector<Message>& history, std::int64_t context_window,
                                 std::string_view system_content, std::string_view user_text) {
  if (context_window <= 0 || history.empty()) return history;

  std::int64_t budget =
      context_window - estimateTokens(system_content) - estimateTokens(user_text) - 512;
  // The floor keeps some history even when the prompt alone would fill the window: with a window
  // of 8000 and 7000 estimated for the system content, the budget becomes 4000.
  if (budget < context_window / 2) budget = context_window / 2;

  // Start index of each turn group, oldest first.
  std::vector<size_t> starts;
  for (size_t i = 0; i < history.size(); ++i) {
    // Index 0 always starts a group, so messages before the first user message form a group of
    // their own.
    if (i == 0 || history[i].Role == "user") starts.push_back(i);
  }

  // Walk the groups from the newest; the newest is always kept.
  size_t keep_from = starts.back();
  std::int64_t total = 0;
  for (size_t g = starts.size(); g-- > 0;) {
    const size_t begin = starts[g];
    const size_t end = g + 1 < starts.size() ? starts[g + 1] : history.size();
    std::int64_t cost = 0;
    for (size_t i = begin; i < end; ++i) cost += messageCost(history[i]);
    // The newest group skips this test, so it is kept even over budget. The walk stops at the
    // first older group that does not fit, even if an even older, smaller one would.
    if (g + 1 < starts.size() && total + cost > budget) break;
    total += cost;
    keep_from = begin;
  }
  return std::vector<Message>(history.begin() + static_cast<std::ptrdiff_t>(keep_from),
                              history.end());
}

}  // namespace velmor::agent
