// Opening an address (web page, mail link) with the operating system's
// default application.
#pragma once

#include <string>

#include "core/error.h"

namespace velmor::platform {

// Starts the default handler for address and returns without waiting for
// it. On Linux that is xdg-open, started with the address as its single
// argument (no shell), in its own session with standard streams on
// /dev/null; the child is reaped in the background. Fails only when the
// handler cannot be started.
core::Status OpenURL(const std::string& address);

// Opens a local file with its default program, or a folder in the file
// manager, the same way (the absolute path as the single argument).
core::Status OpenPath(const std::string& path);

}  // namespace velmor::platform
