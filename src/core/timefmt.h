// Wall-clock time as text: RFC 3339 (with whole seconds, and with up to nine
// fractional digits), the HTTP header date, and the local date, clock and
// log-line stamps. The local zone's offset comes from platform/local_zone.h;
// the calendar arithmetic is done here, for every year 0001 to 9999.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::core {

// An instant of wall-clock time: whole seconds since 1970-01-01T00:00:00Z
// and the nanoseconds within that second. It holds every time of the years
// 0001 to 9999 to the nanosecond, where the system clock's 64-bit
// nanosecond count ends at about 1678 and 2262; a time point of the system
// clock converts to it without loss.
class WallTime {
 public:
  using duration = std::chrono::nanoseconds;

  // 1970-01-01T00:00:00Z.
  constexpr WallTime() = default;
  constexpr WallTime(std::chrono::system_clock::time_point t)  // NOLINT: implicit on purpose
      : WallTime(std::chrono::duration_cast<duration>(t.time_since_epoch())) {}
  // The instant `since_epoch` after 1970-01-01T00:00:00Z (before it when negative).
  constexpr explicit WallTime(duration since_epoch) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    secs_ = secs.count();
    nanos_ = static_cast<std::int32_t>((since_epoch - secs).count());
  }
  // nanos may be any value; it is carried into the seconds.
  static constexpr WallTime FromUnix(std::int64_t seconds, std::int64_t nanos) {
    WallTime t;
    t.secs_ = seconds + nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --t.secs_;
    }
    t.nanos_ = static_cast<std::int32_t>(nanos);
    return t;
  }

  constexpr std::int64_t UnixSeconds() const { return secs_; }
  constexpr std::int32_t Nanos() const { return nanos_; }  // 0 .. 999999999

  friend constexpr WallTime operator+(WallTime t, duration d) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(d);
    return FromUnix(t.secs_ + secs.count(), t.nanos_ + (d - secs).count());
  }
  friend constexpr bool operator==(const WallTime&, const WallTime&) = default;
  friend constexpr std::strong_ordering operator<=>(const WallTime&, const WallTime&) = default;

 private:
  std::int64_t secs_ = 0;
  std::int32_t nanos_ = 0;
};

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits with
// trailing zeros dropped (no dot for a whole second). With utc the time is
// written in UTC with "Z"; otherwise in local time (TZ) with its offset,
// "+03:00" or "-05:30", and "Z" when the local offset is zero.
std::string FormatRFC3339Nano(WallTime t, bool utc);

// The same without the fraction: "2006-01-02T15:04:05Z07:00".
std::string FormatRFC3339(WallTime t, bool utc);

// The date of an HTTP header (RFC 9110's IMF-fixdate), always in UTC:
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(WallTime t);

// Reads "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|±hh:mm)" ('T' and 'Z' in either
// case), any year 0000 to 9999. Fields are range-checked (day against the
// month, leap years included). The error names the input quoted as Quote
// (gofmt.h) writes it.
Result<WallTime> ParseRFC3339(std::string_view text);

// Local date "2006-01-02".
std::string LocalDate(WallTime t);
// Local clock "15:04:05".
std::string LocalClock(WallTime t);
// Local stamp of the plain log line: "2006/01/02 15:04:05".
std::string PlainLogStamp(WallTime t);

}  // namespace velmor::core
