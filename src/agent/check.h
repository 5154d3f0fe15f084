// One minimal model request that tells whether a base URL, a model and a
// key work together.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace velmor::agent {

// Validates the base URL (its error is returned as is), then sends one
// non-streamed "ping" with an output limit of one token. A failed request
// reads "подключение не удалось: <cause>". The provider name is not used.
core::Status CheckProvider(const core::Context& ctx, std::string_view provider,
                           std::string_view base_url, std::string_view model,
                           std::string_view api_key);

}  // namespace velmor::agent
