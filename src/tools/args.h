// Reading tool arguments the model sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace velmor::tools {

// An integer argument: the default when the key is absent; a whole JSON
// number within the signed 64-bit range; or a decimal text with an optional
// sign. Anything else is an error written for the model, such as
// "offset must be an integer, got float 2.5".
core::Result<std::int64_t> getInt64Arg(const nlohmann::json& args, std::string_view key,
                                       std::int64_t def);

// A text argument a call must give: its value, or the error "<key> is
// required" when it is absent or not a text.
core::Result<std::string> getRequiredString(const nlohmann::json& args, std::string_view key);

// Several of them, in the order named; the error is the first one missing's.
//   auto given = getRequiredStrings(args, {"path", "content"});
//   if (!given) return ErrorResult(given.error().Message());
//   const auto& [path, content] = *given;
template <std::size_t N>
core::Result<std::array<std::string, N>> getRequiredStrings(const nlohmann::json& args,
                                                            const std::string_view (&keys)[N]) {
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = getRequiredString(args, keys[i]);
    if (!value) return std::unexpected(value.error());
    values[i] = std::move(*value);
  }
  return values;
}

}  // namespace velmor::tools
