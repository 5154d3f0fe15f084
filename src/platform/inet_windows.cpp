// Windows: address texts through ws2_32's inet_pton and inet_ntop.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string_view>

#include "platform/inet.h"
#include "platform/winsock_windows.h"

namespace velmor::platform {

namespace {

// Windows reads a dotted IPv4 part with leading zeros ("010") as decimal,
// where glibc refuses the address; the Linux form's rule is kept, for the
// dotted form alone and for one at the end of an IPv6 address.
bool hasLeadingZero(const std::string& text) {
  const size_t colon = text.rfind(':');
  const std::string_view dotted =
      std::string_view(text).substr(colon == std::string::npos ? 0 : colon + 1);
  if (dotted.find('.') == std::string_view::npos) return false;
  size_t i = 0;
  while (i < dotted.size()) {
    size_t j = dotted.find('.', i);
    if (j == std::string_view::npos) j = dotted.size();
    if (j - i > 1 && dotted[i] == '0') return true;
    i = j + 1;
  }
  return false;
}

template <size_t N>
std::optional<std::array<unsigned char, N>> ParseText(int family, const std::string& text) {
  // Winsock has to be started before ws2_32's functions are used, so each entry point here calls
  // this first.
  detail::StartWinsock();
  if (text.find('\0') != std::string::npos || hasLeadingZero(text)) return std::nullopt;
  unsigned char buf[sizeof(in6_addr)] = {};
  if (inet_pton(family, text.c_str(), buf) != 1) return std::nullopt;
  std::array<unsigned char, N> out{};
  std::memcpy(out.data(), buf, N);
  return out;
}

}  // namespace

std::optional<std::array<unsigned char, 4>> ParseIPv4Text(const std::string& text) {
  return ParseText<4>(AF_INET, text);
}

std::optional<std::array<unsigned char, 16>> ParseIPv6Text(const std::string& text) {
  return ParseText<16>(AF_INET6, text);
}

std::string FormatIPv4Bytes(const unsigned char* bytes) {
  detail::StartWinsock();
  char buf[INET_ADDRSTRLEN] = {};
  in_addr addr{};
  // The bytes are copied into a real in_addr so inet_ntop is handed a structure of its own type.
  std::memcpy(&addr, bytes, 4);
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

std::string FormatIPv6Bytes(const unsigned char* bytes) {
  detail::StartWinsock();
  char buf[INET6_ADDRSTRLEN] = {};
  in6_addr addr{};
  std::memcpy(&addr, bytes, 16);
  inet_ntop(AF_INET6, &addr, buf, sizeof buf);
  return buf;
}

std::optional<SocketPeer> ReadSocketAddress(int family, const void* address) {
  SocketPeer peer;
  if (family == AF_INET) {
    const auto* sin = static_cast<const sockaddr_in*>(address);
    peer.ip = FormatIPv4Bytes(reinterpret_cast<const unsigned char*>(&sin->sin_addr));
    peer.port = ntohs(sin->sin_port);
    return peer;
  }
  if (family == AF_INET6) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(address);
    const unsigned char* b = sin6->sin6_addr.s6_addr;
    // The first 12 bytes of an IPv4-mapped address, ten zeros then two 0xff; a match means the
    // last 4 bytes are the IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
      peer.ip = FormatIPv4Bytes(b + 12);
    } else {
      peer.ip = FormatIPv6Bytes(b);
      peer.ipv6 = true;
    }
    peer.port = ntohs(sin6->sin6_port);
    return peer;
  }
  return std::nullopt;
}

}  // namespace velmor::platform
