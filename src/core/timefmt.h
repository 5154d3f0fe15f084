// Wall-clock time as text: RFC 3339 (Go's time.RFC3339 and RFC3339Nano
// forms) and the local date, clock and log-line stamps.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::core {

using WallTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits with
// trailing zeros dropped (no dot for a whole second). With utc the time is
// written in UTC with "Z"; otherwise in local time (TZ) with its offset,
// "+03:00" or "-05:30", and "Z" when the local offset is zero.
std::string FormatRFC3339Nano(WallTime t, bool utc);

// The same without the fraction: "2006-01-02T15:04:05Z07:00".
std::string FormatRFC3339(WallTime t, bool utc);

// Reads "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|±hh:mm)" ('T' and 'Z' in either
// case). Fields are range-checked (day against the month, leap years
// included). The error names the input as %q.
Result<WallTime> ParseRFC3339(std::string_view text);

// Local date "2006-01-02".
std::string LocalDate(WallTime t);
// Local clock "15:04:05".
std::string LocalClock(WallTime t);
// Local stamp of the plain log line: "2006/01/02 15:04:05".
std::string PlainLogStamp(WallTime t);

}  // namespace velmor::core
