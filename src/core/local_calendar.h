// Calendar steps in local time (TZ). Defined in timefmt.cpp, beside the
// other readings of the local clock; a header of its own so the widely
// included timefmt.h stays as it is.
#pragma once

#include <string>

#include "core/timefmt.h"

namespace velmor::core {

// The local date ("2006-01-02") of the same day and time `years` years
// before t; a day the earlier year lacks rolls over as the C library's
// mktime rolls it (29 February becomes 1 March).
std::string LocalDateYearsBefore(WallTime t, int years);

}  // namespace velmor::core
