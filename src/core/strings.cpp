/*
 * Decodes and encodes UTF-8 one code point at a time and builds counting, trimming, validation and
 * repair on that decoder. Each scanner steps by the size DecodeRune returns, which is at least 1
 * for non-empty input, so every loop ends and each invalid byte is met once. TrimSpace reads the
 * tail through DecodeLastRune, which finds where the last sequence starts and decodes it forwards.
 */
#include "core/strings.h"

namespace velmor::core {

namespace {

constexpr DecodedRune kInvalid{kRuneError, 1};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point that ends at s.size(), stepping back over at most
// three continuation bytes; an invalid tail yields {kRuneError, 1}.
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t start = s.size() - 1;
  // A sequence is at most four bytes long, so the scan back stops at the fourth byte from the end.
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) {
    --start;
  }
  DecodedRune d = DecodeRune(s.substr(start));
  // The sequence must end exactly at the end of s: in "a\x80\x80" the scan back reaches 'a', which
  // decodes to one byte, so the last byte counts alone as invalid.
  if (start + d.size != s.size()) return kInvalid;
  return d;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};

  size_t need;
  char32_t r;
  // Allowed range of the second byte; narrower than 80..BF after E0, ED, F0
  // and F4 so that overlong forms, surrogates and values past U+10FFFF fail.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, and F5 to FF values past U+10FFFF, so they take the
  // invalid branch, as a stray continuation byte does.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    // With lo at A0, E0 80 80 (an overlong U+0000) fails at the second byte; with hi at 9F below,
    // ED A0 80 (the surrogate U+D800) fails there too.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < need) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // An invalid byte ends the trim and is kept.
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string_view TruncateCodePoints(std::string_view s, size_t n) {
  size_t pos = 0;
  // Stops at the end of s, so an n past the count returns all of s.
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    pos += DecodeRune(s.substr(pos)).size;
  }
  return s.substr(0, pos);
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.size == 1 && d.rune == kRuneError) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(pos));
    // Only the size-1 error marks an invalid byte; a well-encoded U+FFFD is copied through.
    if (d.size == 1 && d.rune == kRuneError) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s, pos, d.size);
    }
    pos += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Bytes are compared one for one; bytes of 0x80 and above must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velmor::core
