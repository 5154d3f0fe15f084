// Address texts and socket addresses as the system reads them.
#include "platform/inet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::platform {
namespace {

struct PeerCase {
  std::string name;
  int family;
  std::string text;  // the address put into the structure
  std::uint16_t port;
  std::optional<std::string> ip;  // what ReadSocketAddress gives; nullopt: nothing
  bool ipv6;
};

class ReadSocketAddressTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ReadSocketAddressTest, GivesTheAddressAndPort) {
  const PeerCase& c = GetParam();
  sockaddr_storage storage{};
  if (c.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET, c.text.c_str(), &sin->sin_addr), 1);
  } else if (c.family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET6, c.text.c_str(), &sin6->sin6_addr), 1);
  }
  std::optional<SocketPeer> peer = ReadSocketAddress(c.family, &storage);
  if (!c.ip) {
    EXPECT_FALSE(peer.has_value());
    return;
  }
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->ip, *c.ip);
  EXPECT_EQ(peer->port, c.port);
  EXPECT_EQ(peer->ipv6, c.ipv6);
}

INSTANTIATE_TEST_SUITE_P(
    Families, ReadSocketAddressTest,
    ::testing::Values(PeerCase{"IPv4", AF_INET, "127.0.0.1", 8080, "127.0.0.1", false},
                      PeerCase{"IPv6", AF_INET6, "2001:db8::1", 443, "2001:db8::1", true},
                      PeerCase{"IPv4MappedGivenAsIPv4", AF_INET6, "::ffff:10.1.2.3", 80,
                               "10.1.2.3", false},
                      PeerCase{"OtherFamily", AF_UNIX, "", 0, std::nullopt, false}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

TEST(InetTextTest, ParsesOnlyTheStandardForms) {
  EXPECT_EQ(ParseIPv4Text("10.0.0.1"), (std::array<unsigned char, 4>{10, 0, 0, 1}));
  EXPECT_FALSE(ParseIPv4Text("10.1"));
  EXPECT_FALSE(ParseIPv4Text("::1"));
  const auto v6 = ParseIPv6Text("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[15], 1);
  EXPECT_EQ(FormatIPv6Bytes(v6->data()), "::1");
  EXPECT_FALSE(ParseIPv6Text("10.0.0.1"));
  const unsigned char v4[4] = {192, 168, 0, 10};
  EXPECT_EQ(FormatIPv4Bytes(v4), "192.168.0.10");
}

}  // namespace
}  // namespace velmor::platform
