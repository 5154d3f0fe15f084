// Address texts and socket addresses as the system reads them.
#include "platform/inet.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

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

// The sockaddr is filled by hand through inet_pton, so ReadSocketAddress is checked against the
// system's own encoding of the text and port rather than against a second parse by this library.
TEST_P(ReadSocketAddressTest, GivesTheAddressAndPort) {
  const PeerCase& c = GetParam();
#ifdef _WIN32
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
  // Zero-initialised so the bytes no branch writes (padding, IPv6 flow info and scope id) are
  // zero; for AF_UNIX nothing at all is written and the structure stays all zero.
  sockaddr_storage storage{};
  if (c.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    // The port is stored in network byte order, and the test expects it back in host order, so
    // 8080 must come out of peer->port as 8080.
    sin->sin_port = htons(c.port);
    // ASSERT stops the case here if inet_pton rejects the text, so a bad case never shows up as a
    // wrong reading further down.
    ASSERT_EQ(inet_pton(AF_INET, c.text.c_str(), &sin->sin_addr), 1);
  } else if (c.family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET6, c.text.c_str(), &sin6->sin6_addr), 1);
  }
  // The family is passed in apart from the structure, and ReadSocketAddress is judged on that
  // argument; in the AF_UNIX case the structure's own family field is still zero.
  std::optional<SocketPeer> peer = ReadSocketAddress(c.family, &storage);
  // A nullopt ip means the family is not one ReadSocketAddress reads, so it must return no peer at
  // all.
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
  // Only four dotted decimal parts are taken, so the two-part "10.1" is refused.
  EXPECT_FALSE(ParseIPv4Text("10.1"));
  EXPECT_FALSE(ParseIPv4Text("::1"));
  const auto v6 = ParseIPv6Text("::1");
  ASSERT_TRUE(v6);
  // "::1" parses to 16 bytes with the last one set to 1; only that byte is checked here.
  EXPECT_EQ((*v6)[15], 1);
  // Formatting the parsed bytes gives back the same compressed text.
  EXPECT_EQ(FormatIPv6Bytes(v6->data()), "::1");
  EXPECT_FALSE(ParseIPv6Text("10.0.0.1"));
  const unsigned char v4[4] = {192, 168, 0, 10};
  EXPECT_EQ(FormatIPv4Bytes(v4), "192.168.0.10");
}

// The edges where system readers differ (Windows takes "010" as decimal):
// both forms keep glibc's reading.
struct TextCase {
  std::string name;
  std::string text;
  bool ipv4;                           // ParseIPv4Text takes it
  std::optional<std::string> ipv6;     // ParseIPv6Text takes it, written back so
};

class AddressTextTest : public ::testing::TestWithParam<TextCase> {};

// Each text is tried as both kinds; whichever parse succeeds, its bytes are formatted back and
// compared, to the text itself for IPv4 and to the expected canonical text for IPv6.
TEST_P(AddressTextTest, ReadsAsGlibcDoes) {
  const TextCase& c = GetParam();
  const auto v4 = ParseIPv4Text(c.text);
  EXPECT_EQ(v4.has_value(), c.ipv4);
  if (v4) {
    // Since the IPv4 text must come back unchanged, an accepted text can carry no leading zeros,
    // spaces or other form that formatting would lose.
    EXPECT_EQ(FormatIPv4Bytes(v4->data()), c.text);
  }
  const auto v6 = ParseIPv6Text(c.text);
  // ASSERT rather than EXPECT because the check below dereferences c.ipv6, which would be empty if
  // the parse succeeded where no result was expected.
  ASSERT_EQ(v6.has_value(), c.ipv6.has_value());
  if (v6) {
    EXPECT_EQ(FormatIPv6Bytes(v6->data()), *c.ipv6);
  }
}

// In "2001:db8:0:0:1:0:0:1" there are two runs of two zero groups and only the first becomes "::";
// a lone zero group, as in the next case, stays written; hex digits come back lower case, and a
// mapped address keeps its dotted tail.
INSTANTIATE_TEST_SUITE_P(
    Edges, AddressTextTest,
    ::testing::Values(
        TextCase{"IPv4", "192.168.0.10", true, std::nullopt},
        TextCase{"IPv4Zeros", "0.0.0.0", true, std::nullopt},
        TextCase{"IPv4LeadingZero", "010.0.0.1", false, std::nullopt},
        TextCase{"IPv4PartTooLarge", "1.2.3.256", false, std::nullopt},
        TextCase{"IPv4ThreeParts", "1.2.3", false, std::nullopt},
        TextCase{"IPv4FiveParts", "1.2.3.4.5", false, std::nullopt},
        TextCase{"IPv4Hex", "0x1.2.3.4", false, std::nullopt},
        TextCase{"IPv4TrailingSpace", "1.2.3.4 ", false, std::nullopt},
        TextCase{"IPv6Compressed", "2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},
        TextCase{"IPv6OneZeroGroupKept", "2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},
        TextCase{"IPv6UpperCase", "2001:DB8::A", false, "2001:db8::a"},
        TextCase{"IPv6Mapped", "::ffff:1.2.3.4", false, "::ffff:1.2.3.4"},
        TextCase{"IPv6MappedLeadingZero", "::ffff:01.2.3.4", false, std::nullopt},
        TextCase{"IPv6TwoGaps", "1::2::3", false, std::nullopt},
        TextCase{"IPv6Zone", "fe80::1%1", false, std::nullopt},
        TextCase{"IPv6NineGroups", "1:2:3:4:5:6:7:8:9", false, std::nullopt},
        TextCase{"IPv6GroupTooLong", "12345::", false, std::nullopt},
        TextCase{"Empty", "", false, std::nullopt}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::platform
