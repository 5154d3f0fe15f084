// Host names through the system's resolver; only names that never leave
// the machine.
#include "platform/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmor::platform {
namespace {

// Builds the IPv4-mapped form of a.b.c.d: bytes 0 to 9 stay zero, bytes 10 and 11 are 0xff, and
// the four octets follow, so an IPv4 answer compares as a HostAddress.
HostAddress Mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  HostAddress ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = a;
  ip[13] = b;
  ip[14] = c;
  ip[15] = d;
  return ip;
}

struct ResolveCase {
  std::string name;
  std::string host;
  HostAddress first;  // the one address a literal gives
};

class ResolveLiteralTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveLiteralTest, GivesTheAddressOnce) {
  auto got = ResolveHost(GetParam().host);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), GetParam().first);
}

// The IPv6 loopback ::1 has every byte zero except the last.
HostAddress Loopback6() {
  HostAddress ip{};
  ip[15] = 1;
  return ip;
}

INSTANTIATE_TEST_SUITE_P(
    Literals, ResolveLiteralTest,
    ::testing::Values(ResolveCase{"IPv4Mapped", "127.0.0.1", Mapped(127, 0, 0, 1)},
                      ResolveCase{"IPv6", "::1", Loopback6()}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

// localhost may give IPv4, IPv6 or both, so any one of the two loopback forms is enough.
TEST(ResolveHostTest, LocalhostIsALoopbackAddress) {
  auto got = ResolveHost("localhost");
  ASSERT_TRUE(got) << got.error().Message();
  const bool loopback = std::any_of(got->begin(), got->end(), [](const HostAddress& ip) {
    return ip == Mapped(127, 0, 0, 1) || ip == Loopback6();
  });
  EXPECT_TRUE(loopback);
  // Each address once.
  for (size_t i = 0; i < got->size(); ++i) {
    // Counting each element over the whole list catches any address reported twice.
    EXPECT_EQ(std::count(got->begin(), got->end(), (*got)[i]), 1);
  }
}

}  // namespace
}  // namespace velmor::platform
