// POSIX: localtime_r, whose tm_gmtoff is the offset at that instant.
#include <ctime>

#include "platform/local_zone.h"

namespace velmor::platform {

ZoneOffset LocalZoneOffset(std::int64_t unix_seconds) {
  const std::time_t secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  return {static_cast<std::int64_t>(tm.tm_gmtoff), tm.tm_isdst > 0};
}

}  // namespace velmor::platform
