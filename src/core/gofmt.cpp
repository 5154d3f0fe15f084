#include "core/gofmt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "core/strings.h"

namespace velmor::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct RuneRange {
  char32_t lo, hi;
};

// Code points that are not printable: controls (Cc), format characters (Cf),
// separators other than U+0020 (Zs, Zl, Zp), surrogates (Cs), private use
// (Co), noncharacters and the unassigned tail of the code space. Sorted.
constexpr std::array kNonPrint{
    RuneRange{0x0000, 0x001F},   RuneRange{0x007F, 0x00A0},
    RuneRange{0x00AD, 0x00AD},   RuneRange{0x0600, 0x0605},
    RuneRange{0x061C, 0x061C},   RuneRange{0x06DD, 0x06DD},
    RuneRange{0x070F, 0x070F},   RuneRange{0x0890, 0x0891},
    RuneRange{0x08E2, 0x08E2},   RuneRange{0x1680, 0x1680},
    RuneRange{0x180E, 0x180E},   RuneRange{0x2000, 0x200F},
    RuneRange{0x2028, 0x202F},   RuneRange{0x205F, 0x206F},
    RuneRange{0x3000, 0x3000},   RuneRange{0xD800, 0xF8FF},
    RuneRange{0xFDD0, 0xFDEF},   RuneRange{0xFEFF, 0xFEFF},
    RuneRange{0xFFF0, 0xFFFB},   RuneRange{0x110BD, 0x110BD},
    RuneRange{0x110CD, 0x110CD}, RuneRange{0x13430, 0x1343F},
    RuneRange{0x1BCA0, 0x1BCA3}, RuneRange{0x1D173, 0x1D17A},
    // Past CJK extension H up to the tag characters: unassigned planes,
    // then the tags and their unassigned neighbours.
    RuneRange{0x323B0, 0xE00FF},
    // Past the variation selectors: unassigned, then private use planes.
    RuneRange{0xE01F0, 0x10FFFF},
};

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

// Writes the fraction of v / 10^prec as ".ddd" before `end` in buf without
// trailing zeros (nothing when the fraction is zero) and returns the new
// start together with the integer part.
std::pair<size_t, uint64_t> FormatFrac(char* buf, size_t end, uint64_t v,
                                       int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--end] = '.';
  return {end, v};
}

size_t FormatInt(char* buf, size_t end, uint64_t v) {
  if (v == 0) {
    buf[--end] = '0';
    return end;
  }
  while (v > 0) {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF
  const auto* it = std::upper_bound(
      kNonPrint.begin(), kNonPrint.end(), r,
      [](char32_t v, const RuneRange& range) { return v < range.lo; });
  if (it == kNonPrint.begin()) return true;
  --it;
  return r > it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (r < U' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  const int64_t count = d.count();
  const bool neg = count < 0;
  // Two's complement negation also covers the most negative value.
  uint64_t u = static_cast<uint64_t>(count);
  if (neg) u = ~u + 1;

  char buf[32];
  size_t w = sizeof buf;
  if (u < kSecond) {
    // Below a second the unit shrinks: 1.2ms, 3µs, 7ns.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);  // seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);  // minutes
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);  // hours
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form: "d[.ddd]e±xx".
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, f,
                                 std::chars_format::scientific);
  if (res.ec != std::errc()) return "NaN";  // cannot happen for finite values
  std::string_view text(sci, static_cast<size_t>(res.ptr - sci));

  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t epos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(text.substr(epos + 1)).c_str());
  if (digits == "0") {
    out += '0';
    return out;
  }

  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }

  // Plain form: the first digit sits at 10^exp.
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace velmor::core
