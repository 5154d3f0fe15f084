/*
 * POSIX systems keep no device names and no drive prefixes, so both checks are false.
 */
#if !defined(_WIN32)

#include "platform/file_names.h"

namespace velmor::platform {

bool IsReservedDeviceName(std::string_view) { return false; }

bool StartsWithDrive(std::string_view) { return false; }

}  // namespace velmor::platform

#endif
