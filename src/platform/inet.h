// Internet addresses between their standard text and their bytes, as the
// system's own functions read and write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::platform {

// Dotted IPv4 ("10.0.0.1"): its 4 bytes; nullopt for anything else.
std::optional<std::array<unsigned char, 4>> ParseIPv4Text(const std::string& text);
// Standard IPv6 ("2001:db8::1", "::ffff:10.0.0.1"): its 16 bytes; nullopt
// for anything else.
std::optional<std::array<unsigned char, 16>> ParseIPv6Text(const std::string& text);

// The standard text of 4 IPv4 bytes, of 16 IPv6 bytes (shortest form).
std::string FormatIPv4Bytes(const unsigned char* bytes);
std::string FormatIPv6Bytes(const unsigned char* bytes);

// Where a socket address (the system's structure, handed over by a library
// as it is) points: IPv4 or IPv6 only.
struct SocketPeer {
  std::string ip;       // IPv4-mapped IPv6 addresses in IPv4 form
  std::uint16_t port = 0;
  bool ipv6 = false;    // ip is an IPv6 literal (to be bracketed with a port)
};
std::optional<SocketPeer> ReadSocketAddress(int family, const void* address);

}  // namespace velmor::platform
