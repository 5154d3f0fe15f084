// Named keys for interactive programs: the bytes a terminal sends for
// Enter, arrows, function keys and Ctrl/Alt/Shift combinations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::tools {

// Cursor-key mode of a session's terminal: normal, or application cursor
// keys (arrows sent as ESC O A instead of ESC [ A).
enum class PtyKeyMode : std::uint8_t { kNormal = 0, kApplication = 1 };

// The bytes of one key name such as "enter", "ctrl-c", "alt-x", "shift-tab".
core::Result<std::string> encodeKeyToken(std::string_view token, PtyKeyMode mode);
// All tokens' bytes in order, or the first token's error.
core::Result<std::string> encodeKeySequence(const std::vector<std::string>& tokens,
                                            PtyKeyMode mode);
// The mode a chunk of terminal output switches to (the later of
// ESC [?1h and ESC [?1l wins), or nullopt when it holds neither.
std::optional<PtyKeyMode> detectPtyKeyMode(std::string_view chunk);

}  // namespace velmor::tools
