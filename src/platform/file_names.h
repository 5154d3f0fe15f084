// Rules the system puts on the names of files.
#pragma once

#include <string_view>

namespace velmor::platform {

// A name the system keeps for a device, with or without an extension
// (Windows: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, any letter
// case, trailing blanks of the base ignored). None on POSIX systems.
bool IsReservedDeviceName(std::string_view name);

// The name starts with a drive ("C:"), which makes it a path of its own
// rather than a name inside a folder (Windows). Never on POSIX systems.
bool StartsWithDrive(std::string_view name);

}  // namespace velmor::platform
