#include "core/headers.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

// The client's and the server's header lists were two classes whose Get
// differed: one gave an optional, the other "" when absent. The one class
// keeps "" for Get (what every caller compares) and tells "absent" from
// "empty" through Lookup.
TEST(HeadersTest, GetIsEmptyWhenAbsentAndLookupTellsEmptyFromAbsent) {
  Headers h{{"X-Empty", ""}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("X-Empty"), "");
  EXPECT_EQ(h.Get("X-None"), "");
  EXPECT_EQ(h.Lookup("x-empty"), std::optional<std::string>(""));
  EXPECT_EQ(h.Lookup("X-None"), std::nullopt);
  EXPECT_TRUE(h.Has("X-EMPTY"));
  EXPECT_FALSE(h.Has("X-None"));
}

TEST(HeadersTest, RepeatedNamesKeepTheirOrderAndSetReplacesThemAll) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("Vary", "Origin");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));

  h.Set("Set-Cookie", "c=3");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].name, "Vary");
  EXPECT_EQ(h.Fields()[1].name, "Set-Cookie");
  EXPECT_EQ(h.Fields()[1].value, "c=3");

  h.Remove("vary");
  h.Remove("set-cookie");
  EXPECT_TRUE(h.Empty());
}

}  // namespace
}  // namespace velmor::core
