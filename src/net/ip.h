// IP addresses and ranges as the network layer reads them.
//
// An address is kept in 16-byte form; IPv4 is stored IPv4-mapped
// (::ffff:a.b.c.d), so "10.0.0.1" and "::ffff:10.0.0.1" are one address.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::net {

using IP = std::array<unsigned char, 16>;

// A literal address in standard notation: dotted IPv4 ("10.0.0.1") or
// IPv6 ("2001:db8::1", "::ffff:10.0.0.1"). Nothing else: no zone, no
// brackets, no other IPv4 spellings.
std::optional<IP> ParseIP(std::string_view text);

// Every spelling of an IPv4 address that the C resolver accepts as a
// number (inet_aton): one to four parts, each decimal, octal (leading 0)
// or hexadecimal (0x), the last part filling the remaining bytes:
// "2130706433", "127.1", "0x7f.0.0.1", "0177.0.0.01", "127.0.1". Only
// digits, dots and x/X/a-f letters are accepted around it.
std::optional<IP> ParseNumericIPv4(std::string_view text);

// ParseIP, else ParseNumericIPv4: whatever a host name would be connected
// to as an address without any name lookup.
std::optional<IP> ParseHostIP(std::string_view text);

// True for an IPv4 address (also when written IPv4-mapped).
bool IsV4(const IP& ip);

// 127.0.0.0/8 and ::1.
bool IsLoopback(const IP& ip);

// The canonical text: dotted IPv4 for IPv4 (mapped ones included), the
// shortest standard IPv6 form otherwise.
std::string FormatIP(const IP& ip);

// An address range; IPv4 ranges are held over the mapped form.
struct Cidr {
  IP net{};
  int bits = 0;  // prefix length over the 16-byte form

  bool Contains(const IP& ip) const;
};

// "10.0.0.0/8", "fd00::/8". nullopt when it is not a range.
std::optional<Cidr> ParseCidr(std::string_view text);

}  // namespace velmor::net
