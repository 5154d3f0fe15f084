/*
 * Converts IPv4 and IPv6 addresses between text and bytes with inet_pton and inet_ntop, and turns
 * a socket address into a SocketPeer. Both parsers go through one template that fills an
 * in6_addr-sized buffer and copies out the family's byte count. ReadSocketAddress picks the
 * structure by family, reports IPv4-mapped IPv6 addresses in dotted form, and returns nullopt for
 * any other family.
 */
#include "platform/inet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace velmor::platform {

namespace {

// inet_pton of one family into its N bytes.
template <size_t N>
std::optional<std::array<unsigned char, N>> ParseText(int family, const std::string& text) {
  // Sized for the larger family so either instantiation can hand it to inet_pton; only the first N
  // bytes are copied out.
  unsigned char buf[sizeof(in6_addr)] = {};
  // inet_pton gives 1 on success, 0 for malformed text and -1 for an unknown family; anything but
  // 1 becomes nullopt.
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
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, buf, sizeof buf);
  return buf;
}

std::string FormatIPv6Bytes(const unsigned char* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

std::optional<SocketPeer> ReadSocketAddress(int family, const void* address) {
  SocketPeer peer;
  if (family == AF_INET) {
    const auto* sin = static_cast<const sockaddr_in*>(address);
    peer.ip = FormatIPv4Bytes(reinterpret_cast<const unsigned char*>(&sin->sin_addr));
    // The port is stored in network byte order; ntohs gives the host value.
    peer.port = ntohs(sin->sin_port);
    return peer;
  }
  if (family == AF_INET6) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
      peer.ip = FormatIPv4Bytes(sin6->sin6_addr.s6_addr + 12);
    } else {
      peer.ip = FormatIPv6Bytes(sin6->sin6_addr.s6_addr);
      peer.ipv6 = true;
    }
    peer.port = ntohs(sin6->sin6_port);
    return peer;
  }
  return std::nullopt;
}

}  // namespace velmor::platform
