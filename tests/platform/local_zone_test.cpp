// The local zone's offset at an instant, read under TZ values that mean the
// same on glibc and on the C runtime of Windows.
#include "platform/local_zone.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmor::platform {
namespace {

// Sets TZ for one test and restores the previous value afterwards.
class ScopedZone {
 public:
  // A TZ that was unset beforehand leaves saved_ empty, so the destructor removes TZ instead of
  // setting it to an empty value.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    Put(tz);
  }
  ~ScopedZone() { Put(saved_ ? saved_->c_str() : nullptr); }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  // tzset or _tzset is called after every change so the C runtime reads TZ again; without it the
  // offset would come from the zone read earlier.
  static void Put(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz != nullptr ? tz : "");  // an empty value removes it
    _tzset();
#else
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }

  // Empty when TZ was not set before the test.
  std::optional<std::string> saved_;
};

struct Case {
  const char* name;
  const char* zone;
  std::int64_t unix_seconds;
  // Seconds east of UTC: POSIX TZ strings count hours west, so "IST-5:30" must give +19800 and
  // "NST+3:30" must give -12600.
  std::int64_t want_offset;
  bool want_dst;
};

class LocalZoneOffsetTest : public ::testing::TestWithParam<Case> {};

TEST_P(LocalZoneOffsetTest, OffsetAtTheInstant) {
  const Case& c = GetParam();
  // The zone is set before the call and stays set until the end of the test, when the destructor
  // puts the old TZ back.
  ScopedZone zone(c.zone);
  const ZoneOffset got = LocalZoneOffset(c.unix_seconds);
  EXPECT_EQ(got.seconds_east, c.want_offset);
  EXPECT_EQ(got.daylight_saving, c.want_dst);
}

constexpr std::int64_t kJuly2024 = 1719835200;     // 2024-07-01T12:00:00Z
constexpr std::int64_t kJanuary2024 = 1705320000;  // 2024-01-15T12:00:00Z
// 253386446400 is far beyond the largest signed 32-bit second count (2147483647), so the daylight
// saving rule must still be applied that far ahead.
constexpr std::int64_t kJuly9999 = 253386446400;   // 9999-07-01T12:00:00Z
constexpr std::int64_t kYear1 = -62135596800;      // 0001-01-01T00:00:00Z
constexpr std::int64_t kLast = 253402300799;       // 9999-12-31T23:59:59Z

// The cases reach past the plain hour: "LMT-2:30:17" must give 2*3600+30*60+17 = 9017 seconds, and
// -1, year one and the last second of 9999 check instants at both ends of the range.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalZoneOffsetTest,
    ::testing::Values(
        Case{"Utc", "UTC0", kJuly2024, 0, false},
        Case{"EastHalfHour", "IST-5:30", kJuly2024, 5 * 3600 + 30 * 60, false},
        Case{"WestHalfHour", "NST+3:30", kJanuary2024, -(3 * 3600 + 30 * 60), false},
        Case{"OffsetWithSeconds", "LMT-2:30:17", 0, 2 * 3600 + 30 * 60 + 17, false},
        Case{"JustBeforeTheEpoch", "PST+8", -1, -8 * 3600, false},
        Case{"YearOne", "IST-5:30", kYear1, 5 * 3600 + 30 * 60, false},
        Case{"LastSecondOfYear9999", "EST+5", kLast, -5 * 3600, false},
        Case{"DaylightSavingInSummer", "EST5EDT", kJuly2024, -4 * 3600, true},
        Case{"StandardTimeInWinter", "EST5EDT", kJanuary2024, -5 * 3600, false},
        Case{"DaylightSavingFarAhead", "EST5EDT", kJuly9999, -4 * 3600, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::platform
