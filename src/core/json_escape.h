// The pieces of a JSON string's escapes that every reader of JSON text in
// the program shares: what a one-letter escape stands for and the value of
// a \u escape's hexadecimal digit. How a reader treats surrogates and bad
// input stays its own rule.
#pragma once

#include <optional>

namespace velmor::core {

// The character after the backslash of \" \\ \/ \b \f \n \r \t gives this
// character; any other letter (\u among them) gives nullopt.
constexpr std::optional<char> JSONEscapedChar(char letter) {
  switch (letter) {
    case '"': case '\\': case '/': return letter;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// 0..15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velmor::core
