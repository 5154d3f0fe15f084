// UTF-8 text helpers: a decoder that rejects overlong forms, surrogates and
// values past U+10FFFF, and counts each byte of an invalid sequence as one
// code point of its own ("\xe2\x82" is two U+FFFD, not one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::core {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte or empty input
  size_t size;    // bytes consumed: 0 for empty input, 1 for an invalid byte
};

// Decodes the first code point of s. An invalid or truncated sequence yields
// {kRuneError, 1}, so a caller stepping by `size` visits every invalid byte
// once. A correctly encoded U+FFFD yields {kRuneError, 3}.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values past U+10FFFF are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Unicode white space: ASCII \t \n \v \f \r and space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);

// s without leading and trailing white space (IsSpace): " \u00a0a b\n" -> "a b".
std::string_view TrimSpace(std::string_view s);

// A copy with the ASCII letters A-Z in lower case; other bytes as they are.
std::string AsciiLower(std::string_view s);

// Equal when ASCII letter case is ignored (header names, schemes, hosts).
bool EqualFold(std::string_view a, std::string_view b);

// Number of code points, each invalid byte counting as one.
size_t CodePointCount(std::string_view s);

// The first n code points of s (counted as CodePointCount does); a valid
// multi-byte sequence is never cut.
std::string_view TruncateCodePoints(std::string_view s, size_t n);

bool IsValidUTF8(std::string_view s);

// s with every invalid byte replaced by U+FFFD (one replacement per byte,
// the same rule as the JSON writer). Valid input is returned unchanged.
std::string ToValidUTF8(std::string_view s);

}  // namespace velmor::core
