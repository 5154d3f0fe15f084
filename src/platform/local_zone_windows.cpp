// Windows: the C runtime's _localtime64_s, which reads TZ when it is set and
// the system's zone otherwise. It knows only 1970-01-01 to 3000-12-31 and
// its broken-down time has no offset field: an instant outside that range is
// moved into it by whole 400-year cycles (the Gregorian calendar repeats
// after one, weekdays included, so a zone's rules fall on the same days), and
// the offset is the local fields read back as if they were UTC, minus the
// instant.
#include <ctime>

#include "platform/local_zone.h"

namespace velmor::platform {

namespace {

constexpr std::int64_t kCycleSeconds = std::int64_t{146097} * 86400;  // 400 years
constexpr std::int64_t kFirst = 0;                                     // 1970-01-01T00:00:00Z
constexpr std::int64_t kLast = 32503680000 - 1 - 86400;  // 2999-12-30T23:59:59Z, a day inside

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

ZoneOffset LocalZoneOffset(std::int64_t unix_seconds) {
  std::int64_t secs = unix_seconds;
  if (secs < kFirst + 86400) {
    secs += ((kFirst + 86400 - secs) / kCycleSeconds + 1) * kCycleSeconds;
  } else if (secs > kLast) {
    secs -= ((secs - kLast) / kCycleSeconds + 1) * kCycleSeconds;
  }
  const __time64_t t = secs;
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return {};
  const std::int64_t local =
      daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday)) * 86400 +
      tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return {local - secs, tm.tm_isdst > 0};
}

}  // namespace velmor::platform
