// Whether a file descriptor is attached to a terminal (a console on Windows).
#pragma once

#include <cstdio>

namespace velmor::platform {

// True when fd refers to an interactive terminal: isatty on POSIX systems,
// a successful console-mode query of the descriptor's handle on Windows.
// Any failure (closed or invalid descriptor) answers false.
bool IsTerminal(int fd);

// The same question for a C stream (false for nullptr and for streams with
// no descriptor, such as memory streams).
bool IsTerminal(std::FILE* stream);

}  // namespace velmor::platform
