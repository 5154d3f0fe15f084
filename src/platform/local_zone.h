// The local time zone's offset from UTC at an instant: the one reading of
// the local clock's zone that the time formatting in core needs. Below core
// (it uses nothing of the project), so core's formatting can depend on it.
#pragma once

#include <cstdint>

namespace velmor::platform {

struct ZoneOffset {
  std::int64_t seconds_east = 0;  // local time minus UTC, in seconds
  bool daylight_saving = false;
};

// The offset of the local time zone (TZ where it is set) at `unix_seconds`
// seconds after 1970-01-01T00:00:00Z, for any instant of the years 0001 to
// 9999. A zone the system cannot read counts as UTC.
ZoneOffset LocalZoneOffset(std::int64_t unix_seconds);

}  // namespace velmor::platform
