/*
 * Checks the Error type: identity-based matching where Is follows the cause chain, wrapping that
 * keeps its cause alive, errno-based messages from FromErrno with an optional op and path, errno
 * lookup and IsNotExist through wrapping, and Fail for building failed Result and Status values.
 */
#include "core/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

// A sentinel error, matched by identity rather than by text.
const Error kErrSentinel = Error::New("sentinel");

TEST(ErrorTest, IdentitySurvivesWrappingNotEqualText) {
  // Same message, but a separate New call gives a distinct identity, so neither Is nor == matches.
  const Error same_text = Error::New("sentinel");
  EXPECT_FALSE(Is(same_text, kErrSentinel));
  EXPECT_FALSE(same_text == kErrSentinel);

  // A copy shares the original's identity.
  const Error copy = kErrSentinel;
  EXPECT_TRUE(copy == kErrSentinel);

  const Error inner = Error::Prefix("read config: ", kErrSentinel);
  // Wrap takes the whole message as given, while Prefix builds its text from the prefix plus the
  // cause's message.
  const Error outer = Error::Wrap("load failed: read config: sentinel", inner);
  EXPECT_EQ(inner.Message(), "read config: sentinel");
  EXPECT_TRUE(Is(outer, kErrSentinel));
  EXPECT_TRUE(Is(outer, inner));
  // Is only walks downward through causes, so an inner error never matches its wrapper.
  EXPECT_FALSE(Is(inner, outer));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "read config: sentinel");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_TRUE(*outer.Cause()->Cause() == kErrSentinel);
  EXPECT_EQ(kErrSentinel.Cause(), nullptr);
}

TEST(ErrorTest, CauseOutlivesTheOriginal) {
  Error wrapped = Error::New("placeholder");
  {
    const Error temp = Error::New("short-lived");
    // The wrapper must hold its own reference to the cause, because temp is destroyed at the next
    // brace.
    wrapped = Error::Prefix("outer: ", temp);
  }
  EXPECT_EQ(wrapped.Message(), "outer: short-lived");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "short-lived");
}

TEST(ErrorTest, FromErrnoMessages) {
  struct Case {
    int errnum;
    const char* op;
    const char* path;
    std::string want;
  };
  // An empty op or path is dropped together with its separator, as the expected strings show.
  const Case cases[] = {
      {ENOENT, "open", "/x/y", "open /x/y: no such file or directory"},
      {ENOTDIR, "mkdir", "", "mkdir: not a directory"},
      {EEXIST, "", "/tmp/a", "/tmp/a: file exists"},
      {EISDIR, "", "", "is a directory"},
  };
  for (const auto& c : cases) {
    const Error e = Error::FromErrno(c.errnum, c.op, c.path);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(e.Errno(), c.errnum);
  }
}

TEST(ErrorTest, ErrnoAndIsNotExistThroughWrapping) {
  const Error enoent = Error::FromErrno(ENOENT, "stat", "/nope");
  const Error wrapped = Error::Prefix("load: ", Error::Prefix("read: ", enoent));
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  EXPECT_TRUE(IsNotExist(wrapped));

  const Error other = Error::Prefix("load: ", Error::FromErrno(EACCES, "open", "/f"));
  EXPECT_FALSE(IsNotExist(other));
  // Matching text is not enough: IsNotExist needs the errno, and a plain error reports Errno 0.
  EXPECT_FALSE(IsNotExist(Error::New("no such file or directory")));
  EXPECT_EQ(Error::New("plain").Errno(), 0);
}

TEST(ErrorTest, FailBuildsUnexpectedValues) {
  Result<int> r = Fail("bad input");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "bad input");

  Status s = Fail(kErrSentinel);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrSentinel));
}

}  // namespace
}  // namespace velmor::core
