/*
 * Tests the random helpers. Each call returns a result whose has_value() must be true, and the
 * tests then check the output's shape and spread. Byte buffers differ between calls, and UUIDs
 * match the lower-case version 4 pattern. Digit strings have the requested length and contain only
 * decimal digits. Decimal uint32 text is canonical and fits in 32 bits.
 */
#include "core/random.h"

#include <array>
#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

TEST(RandomTest, BytesFillTheBuffer) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  EXPECT_NE(a, b);  // equal only with probability 2^-256
  // A zero-length buffer must still succeed, so an empty request is not treated as an error.
  std::array<unsigned char, 0> none;
  EXPECT_TRUE(RandomBytes(none).has_value());
}

TEST(RandomTest, UUIDsAreVersion4LowerCaseAndUnique) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 5000; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(std::regex_match(*id, shape)) << *id;
    // Index 19 is the first character of the fourth group, the variant nibble, which the regex
    // limits to 8, 9, a or b.
    variants.insert((*id)[19]);
    seen.insert(*id);
  }
  // A set keeps only distinct values, so 5000 entries means no UUID repeated.
  EXPECT_EQ(seen.size(), 5000u);
  // The two free bits of the variant nibble are random too.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(RandomTest, DigitsAreDecimalAndCoverAllTen) {
  for (size_t n : {0, 1, 17, 200}) {
    auto digits = RandomDigits(n);
    ASSERT_TRUE(digits.has_value());
    EXPECT_EQ(digits->size(), n);
    EXPECT_EQ(digits->find_first_not_of("0123456789"), std::string::npos) << *digits;
  }
  auto many = RandomDigits(10000);
  ASSERT_TRUE(many.has_value());
  // With 10000 digits every value should appear, and the set of characters counts the distinct
  // ones.
  EXPECT_EQ(std::set<char>(many->begin(), many->end()).size(), 10u);
}

TEST(RandomTest, DecimalUint32IsCanonical) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto text = RandomDecimalUint32();
    ASSERT_TRUE(text.has_value());
    ASSERT_FALSE(text->empty());
    ASSERT_LE(text->size(), 10u);
    ASSERT_EQ(text->find_first_not_of("0123456789"), std::string::npos) << *text;
    // A leading zero is allowed only when the whole text is "0".
    EXPECT_TRUE(*text == "0" || (*text)[0] != '0') << *text;
    EXPECT_LE(std::stoull(*text), uint64_t{UINT32_MAX});
    seen.insert(*text);
  }
  // 200 draws from 2^32 values almost never collide, so more than 190 distinct strings shows the
  // output is neither fixed nor drawn from a narrow range.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace velmor::core
