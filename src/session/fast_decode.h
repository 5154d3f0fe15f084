// Internal: the quick reader of conversation files used at start-up. It
// parses straight into the records and declines (returns false, `out`
// unchanged) whatever it does not fully understand; DecodeSession then
// falls back to the general decoder, so both give the same result.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "session/session_manager.h"

namespace velmor::session::detail {

// With `spans`, also gives where each message object lies in `text`
// (offset and length), in the order of out.Messages.
bool FastDecodeSession(std::string_view text, Session& out,
                       std::vector<std::pair<size_t, size_t>>* spans = nullptr);

// One message object alone, with the same rules.
bool FastDecodeMessage(std::string_view text, message::Message& out);

// The general decoder alone (parse to a JSON value, then decode over the
// defaults with the record rules of core/json.h: unknown keys ignored, key
// names matched ignoring ASCII case, null keeps the default, a wrong kind
// fails).
core::Result<Session> DecodeSessionGeneral(std::string_view text);

}  // namespace velmor::session::detail
