/*
 * Parses, classifies and prints addresses kept in 16-byte form, with IPv4 stored IPv4-mapped by
 * FromV4Bytes so that every IPv4 spelling yields the same bytes. ParseIP reads standard literals
 * through the platform parsers, ParseNumericIPv4 reads the looser numeric forms, and ParseHostIP
 * tries them in that order. IsV4 recognizes the mapped prefix, and IsLoopback, FormatIP and the
 * IPv4 handling in ParseCidr build on it.
 */
#include "net/ip.h"

#include <cstring>

#include "platform/inet.h"

namespace velmor::net {

namespace {

IP FromV4Bytes(const unsigned char* b) {
  IP ip{};
  // Bytes 0 to 9 stay zero and bytes 10 and 11 become 0xff, which is the ::ffff:0:0/96 prefix that
  // IsV4 checks.
  ip[10] = 0xff;
  ip[11] = 0xff;
  std::memcpy(ip.data() + 12, b, 4);
  return ip;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  // Text longer than 64 characters is refused before it is copied for the platform parsers; IPv4
  // is tried first, so a dotted address comes back mapped.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  if (auto v4 = platform::ParseIPv4Text(s)) return FromV4Bytes(v4->data());
  if (auto v6 = platform::ParseIPv6Text(s)) return IP(*v6);
  return std::nullopt;
}

std::optional<IP> ParseNumericIPv4(std::string_view text) {
  // The same grammar as inet_aton, written out so that no trailing text
  // is skipped silently.
  if (text.empty() || text.size() > 64) return std::nullopt;
  unsigned long long parts[4] = {};
  int count = 0;
  size_t i = 0;
  while (true) {
    // A fifth part, or text that ends where a part should start, is not an address.
    if (count == 4 || i >= text.size()) return std::nullopt;
    int base = 10;
    // A leading 0 picks octal and 0x picks hexadecimal; in octal the 0 is not skipped and is read
    // as a digit, so "0177" is 127 and a lone "0" is zero.
    if (text[i] == '0') {
      base = 8;
      if (i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
      }
    }
    unsigned long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] != '.'; ++i) {
      char c = text[i];
      int d;
      // Hex letters are read in every base and then rejected when not below the base, so "8" in
      // octal and "a" in decimal both fail.
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      if (d >= base) return std::nullopt;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      // Checked after each digit, so no part exceeds 32 bits and the accumulated value cannot
      // overflow.
      if (value > 0xffffffffULL) return std::nullopt;
      ++digits;
    }
    // A part needs a digit: "0x" without one is not a number to inet_aton
    // (a lone "0" is octal zero).
    if (digits == 0) return std::nullopt;
    parts[count++] = value;
    if (i >= text.size()) break;
    ++i;  // the dot
    if (i >= text.size()) return std::nullopt;  // a trailing dot
  }
  unsigned long long addr = 0;
  switch (count) {
    case 1:
      addr = parts[0];
      break;
    case 2:
      if (parts[0] > 0xff || parts[1] > 0xffffff) return std::nullopt;
      addr = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xffff) return std::nullopt;
      addr = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xff || parts[3] > 0xff) {
        return std::nullopt;
      }
      addr = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
      break;
  }
  unsigned char b[4] = {static_cast<unsigned char>(addr >> 24),
                        static_cast<unsigned char>(addr >> 16),
                        static_cast<unsigned char>(addr >> 8), static_cast<unsigned char>(addr)};
  return FromV4Bytes(b);
}

std::optional<IP> ParseHostIP(std::string_view text) {
  if (auto ip = ParseIP(text)) return ip;
  return ParseNumericIPv4(text);
}

bool IsV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr IP kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

std::string FormatIP(const IP& ip) {
  return IsV4(ip) ? platform::FormatIPv4Bytes(ip.data() + 12)
                  : platform::FormatIPv6Bytes(ip.data());
}

bool Cidr::Contains(const IP& ip) const {
  for (int i = 0; i < 16; ++i) {
    int left = bits - i * 8;
    if (left <= 0) break;
    unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  // At most three digits, so bits stays small until the range checks below.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  // The family is taken from the text: without a colon the range is IPv4, and its length is
  // shifted past the 96-bit mapped prefix, so /8 becomes 104.
  bool v4 = addr.find(':') == std::string_view::npos;
  if (v4) {
    if (bits > 32) return std::nullopt;
    bits += 96;
  } else if (bits > 128) {
    return std::nullopt;
  }
  // The network address: host bits cleared.
  IP net = *ip;
  for (int i = 0; i < 16; ++i) {
    int left = bits - i * 8;
    if (left >= 8) continue;
    net[i] &= left <= 0 ? 0 : static_cast<unsigned char>(0xff << (8 - left));
  }
  return Cidr{net, bits};
}

}  // namespace velmor::net
