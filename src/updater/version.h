// Version texts as releases are named: "1.4.0", "v1.4.0-beta".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmor::updater {

// The numeric components: trimmed, one leading "v" dropped, everything from
// the first "-" ignored, split at "."; empty when any piece is not a
// decimal integer.
std::vector<uint64_t> parseVersion(std::string_view text);

// True when offered is a later version than current (missing components
// count as 0). An invalid offered version is never newer; an invalid
// current version counts as 0.
bool isNewer(std::string_view current, std::string_view offered);

}  // namespace velmor::updater
