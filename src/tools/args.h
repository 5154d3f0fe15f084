// Reading tool arguments the model sent.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace velmor::tools {

// An integer argument: the default when the key is absent; a whole JSON
// number within the signed 64-bit range; or a decimal text with an optional
// sign. Anything else is an error written for the model, such as
// "offset must be an integer, got float 2.5".
core::Result<std::int64_t> getInt64Arg(const nlohmann::json& args, std::string_view key,
                                       std::int64_t def);

}  // namespace velmor::tools
