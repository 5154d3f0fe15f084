// Keeping a chat turn's request within the model's context window.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "message/protocoltypes.h"

namespace velmor::agent {

// The cheap token estimate of a text: 0 when empty, else code points / 3 + 1.
std::int64_t estimateTokens(std::string_view text);

// The newest whole exchanges of `history` that fit the window beside the
// system content and the new user text. An exchange (turn group) runs from
// a "user" message (or the first message) to the next "user" message; the
// newest one is always kept. Returns a new list, oldest first.
std::vector<message::Message> trimHistory(const std::vector<message::Message>& history,
                                          std::int64_t context_window,
                                          std::string_view system_content,
                                          std::string_view user_text);

}  // namespace velmor::agent
