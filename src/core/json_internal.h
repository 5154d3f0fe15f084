// Declarations shared by the files of the JSON code (json_writer.cpp,
// json_parser.cpp, json.cpp); not for other modules.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/strings.h"

namespace velmor::core::json::detail {

// The length of the valid UTF-8 sequence at the start of s, or 0 when the
// first byte does not begin one. Sets *rune for a valid sequence.
inline size_t ValidSequence(std::string_view s, char32_t* rune) {
  const DecodedRune d = DecodeRune(s);
  if (d.rune == kRuneError && d.size <= 1) return 0;
  *rune = d.rune;
  return d.size;
}

// A double in the writer's float form (see Dump; json_writer.cpp).
void AppendFloat(std::string& out, double f);

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace velmor::core::json::detail
