// Internal: the quick reader of conversation files used at start-up. It
// parses straight into the records and declines (returns false, `out`
// unchanged) whatever it does not fully understand; DecodeSession then
// falls back to the general decoder, so both give the same result.
#pragma once

#include <string_view>

#include "core/error.h"
#include "session/session_manager.h"

namespace velmor::session::detail {

bool FastDecodeSession(std::string_view text, Session& out);

// The general decoder alone (parse to a JSON value, then decode over the
// defaults with Go's rules).
core::Result<Session> DecodeSessionGeneral(std::string_view text);

}  // namespace velmor::session::detail
