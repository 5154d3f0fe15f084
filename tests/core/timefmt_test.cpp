/*
 * Tests the time helpers: RFC 3339 output in UTC or the local zone, HTTP dates, local date and
 * clock stamps, RFC 3339 parsing with its error messages, and going back a number of years on the
 * local date. Cases build times with At from Unix seconds plus nanoseconds. Tests that depend on
 * the local zone use the TimeZoneTest fixture, which sets TZ through the C runtime and restores
 * the earlier value in TearDown, so a zone set in one test does not leak into the next. The
 * expected results change after each SetZone, so the local formatters read the zone when called.
 */
#include "core/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/gofmt.h"
#include "core/local_calendar.h"

namespace velmor::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Nanoseconds default to 0 and add to the whole seconds, so At(-1, 999'999'999) is one nanosecond
// before the epoch, as the formatting cases show.
WallTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return WallTime::FromUnix(unix_seconds, nanos);
}

// 2024-02-28T20:00:00Z
constexpr int64_t kLeapEve = 1709150400;

// Sets TZ for one test and restores the previous value afterwards.
// (The C runtime of Windows reads POSIX-style TZ values such as "EST+5" too.)
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) { Put(tz); }
  void SetUp() override {
    // The old value is recorded only when TZ is set. If TZ was unset, saved_ stays empty and
    // TearDown removes the variable instead of writing an empty one.
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  // Passing nullptr makes Put unset TZ, which brings back the state of a process that had none.
  void TearDown() override { Put(saved_ ? saved_->c_str() : nullptr); }

 private:
  static void Put(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz != nullptr ? tz : "");  // an empty value removes it
    // _tzset makes the C runtime read TZ again, so the next local conversion sees the new zone.
    _tzset();
#else
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library read TZ again. Without it, a conversion could still use the zone
    // that was read earlier.
    tzset();
#endif
  }

  // This is a copy, because the pointer from getenv may no longer be usable after the later setenv
  // call.
  std::optional<std::string> saved_;
};

TEST(FormatRFC3339Test, FractionDropsTrailingZeros) {
  struct Case {
    WallTime t;
    std::string want;
  };
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {At(0, 500'000'000), "1970-01-01T00:00:00.5Z"},
      {At(0, 120'000'000), "1970-01-01T00:00:00.12Z"},
      {At(0, 123'456'789), "1970-01-01T00:00:00.123456789Z"},
      {At(0, 100'000), "1970-01-01T00:00:00.0001Z"},
      {At(-1, 999'999'999), "1969-12-31T23:59:59.999999999Z"},
      {At(kLeapEve + 4 * 3600 + 30 * 60), "2024-02-29T00:30:00Z"},
      {At(4102444800), "2100-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // The fraction has up to nine digits and its trailing zeros are stripped. 120'000'000 ns gives
    // ".12", while 100'000 ns gives ".0001" because the leading zeros must stay.
    EXPECT_EQ(FormatRFC3339Nano(c.t, true), c.want);
  }
  // Without Nano the fraction is left out entirely.
  EXPECT_EQ(FormatRFC3339(At(0, 123'456'789), true), "1970-01-01T00:00:00Z");
}

TEST_F(TimeZoneTest, HTTPDateIsUTCWithTheWeekday) {
  struct Case {
    WallTime t;
    std::string want;
  };
  const Case cases[] = {
      {At(0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {At(784111777, 999'999'999), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {At(kLeapEve + 4 * 3600 + 30 * 60), "Thu, 29 Feb 2024 00:30:00 GMT"},
      {At(-1), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {At(-62135596800), "Mon, 01 Jan 0001 00:00:00 GMT"},
      {At(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  // A non-UTC zone shows the output ignores it. The 1994 case with .999999999 still prints :37, so
  // the fraction is cut off, not rounded.
  SetZone("IST-5:30");  // the local zone plays no part
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPDate(c.t), c.want);
  }
}

TEST_F(TimeZoneTest, LocalOffsetsAndStamps) {
  const WallTime t = At(kLeapEve, 250'000'000);

  SetZone("IST-5:30");
  // At UTC+5:30, 20:00 on the 28th becomes 01:30 on the 29th, so the local date crosses the leap
  // day.
  EXPECT_EQ(FormatRFC3339Nano(t, false), "2024-02-29T01:30:00.25+05:30");
  EXPECT_EQ(FormatRFC3339(t, false), "2024-02-29T01:30:00+05:30");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2024-02-28T20:00:00.25Z");
  EXPECT_EQ(LocalDate(t), "2024-02-29");
  EXPECT_EQ(LocalClock(t), "01:30:00");
  EXPECT_EQ(PlainLogStamp(t), "2024/02/29 01:30:00");

  // POSIX TZ strings invert the sign, so "NST+3:30" is 3:30 west of UTC and is printed as -03:30.
  SetZone("NST+3:30");
  EXPECT_EQ(FormatRFC3339(t, false), "2024-02-28T16:30:00-03:30");

  SetZone("EST+5");
  EXPECT_EQ(FormatRFC3339(t, false), "2024-02-28T15:00:00-05:00");
  EXPECT_EQ(PlainLogStamp(t), "2024/02/28 15:00:00");

  SetZone("UTC0");
  // A zero offset is printed as Z rather than +00:00.
  EXPECT_EQ(FormatRFC3339(t, false), "2024-02-28T20:00:00Z");
}

TEST_F(TimeZoneTest, FormatThenParseRoundTrips) {
  const WallTime times[] = {At(0),
                            At(kLeapEve, 1),
                            At(-86400 * 365, 999'999'999),
                            At(1700000000, 123'000'000),
                            At(-62135596800),                      // 0001-01-01
                            At(-30610224000, 5),                   // 1000-01-01
                            At(10426870800, 123'456'789),          // 2300-06-01
                            At(253402300799 - 86400, 999'999'999)};  // 9999-12-30
  // The last zone's offset has seconds, as local mean time before
  // standard time had: written to the minute, the text still names the
  // same instant.
  for (const char* zone : {"UTC0", "IST-5:30", "PST+8", "LMT-2:30:17"}) {
    // Each text carries its own offset, so the round trip must hold whichever zone produced it,
    // including the ends of the year range at 0001 and 9999.
    SetZone(zone);
    for (const WallTime t : times) {
      for (bool utc : {true, false}) {
        const std::string text = FormatRFC3339Nano(t, utc);
        auto parsed = ParseRFC3339(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().Message();
        EXPECT_EQ(*parsed, t) << text;
      }
    }
  }
}

TEST(ParseRFC3339Test, AcceptedForms) {
  struct Case {
    std::string text;
    WallTime want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", At(0)},
      {"1970-01-01t00:00:00z", At(0)},
      {"1970-01-01T00:00:00.5Z", At(0, 500'000'000)},
      {"1970-01-01T00:00:00.000000001Z", At(0, 1)},
      {"1970-01-01T03:00:00+03:00", At(0)},
      {"1969-12-31T19:00:00-05:00", At(0)},
      {"2024-02-29T01:30:00.25+05:30", At(kLeapEve, 250'000'000)},
      {"2000-02-29T00:00:00Z", At(951782400)},
      {"2023-12-31T23:59:59+23:59", At(1704067199 - 23 * 3600 - 59 * 60)},
      // Far from 1970: beyond what a 64-bit nanosecond count reaches.
      {"0001-01-01T00:00:00Z", At(-62135596800)},
      {"0001-01-01T00:00:00.000Z", At(-62135596800)},
      {"1000-01-01T00:00:00.000000001Z", At(-30610224000, 1)},
      {"2300-06-01T12:00:00+03:00", At(10426870800)},
      {"9999-12-31T23:59:59.999999999Z", At(253402300799, 999'999'999)},
  };
  for (const auto& c : cases) {
    // The accepted forms include a lower-case t and z, and offsets up to +23:59. The offset is
    // subtracted from the clock to get UTC, so 03:00+03:00 is the epoch.
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRFC3339Test, RejectsWithTheQuotedInput) {
  struct Case {
    std::string text;
    std::string reason;  // part of the message
  };
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-13-01T00:00:00Z", "month out of range"},
      {"2024-00-01T00:00:00Z", "month out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:60Z", "second out of range"},
      {"2024-01-01T00:00:00+24:00", "offset out of range"},
      {"2024-01-01T00:00:00+05:60", "offset out of range"},
      {"2024-01-01T00:00:00.1234567891Z", "nine"},
      {"2024-01-01T00:00:00.Z", "digits"},
      {"2024-01-01T00:00:00", "zone"},
      {"2024-01-01T00:00:00+0500", "zone"},
      {"2024-01-01 00:00:00Z", "'T'"},
      {"2024-01-01", "'T'"},
      {"24-01-01T00:00:00Z", "date"},
      {"2024-01-01T00:00:00Z ", "extra"},
      {"", "date"},
      {"2024-01-01T0a:00:00Z", "clock"},
  };
  for (const auto& c : cases) {
    // Each message must quote the input via Quote and name the stage that rejected it. 1900 has no
    // 29 February because century years are leap years only when divisible by 400, unlike 2000
    // above. "+0500" fails as a zone without its colon, and a trailing space fails as extra text.
    auto got = ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    const std::string& msg = got.error().Message();
    EXPECT_NE(msg.find(Quote(c.text)), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
  }
}

TEST_F(TimeZoneTest, LocalDateYearsBefore) {
  SetZone("IST-5:30");
  // 2024-02-29 01:30 local: the year before has no 29 February.
  EXPECT_EQ(LocalDateYearsBefore(At(kLeapEve), 1), "2023-03-01");
  // Four years back lands on an existing 29 February, so the day does not roll over.
  EXPECT_EQ(LocalDateYearsBefore(At(kLeapEve), 4), "2020-02-29");
  // 2024-02-28 20:00 UTC is still the 28th in UTC, the 29th in IST.
  SetZone("UTC0");
  // The result follows the local date of the instant, so the same time gives 28 February here and
  // a rolled-over 1 March under IST.
  EXPECT_EQ(LocalDateYearsBefore(At(kLeapEve), 1), "2023-02-28");
}

}  // namespace
}  // namespace velmor::core
