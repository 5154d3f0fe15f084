// Windows internals shared by the platform's Windows forms: UTF-8 inside
// the program and UTF-16 at the system's calls, the system's error codes
// as errors that carry errno, and a command line for CreateProcessW.
// Included only by *_windows.cpp files (and their tests).
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmor::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The errno that stands for a Win32 error code (ERROR_FILE_NOT_FOUND:
// ENOENT, ...), 0 when none does.
int ErrnoFromWin32(unsigned long code);

// "<op> <path>: <reason>" for a Win32 error code: the errno text (and
// errno, so core::IsNotExist works) where one fits, else the system's own
// text.
core::Error Win32Error(unsigned long code, std::string_view op, std::string_view path);
// The same for an NTSTATUS of the native calls.
core::Error NtStatusError(long status, std::string_view op, std::string_view path);

// A path as the system names it once every link is resolved, without the
// "\\?\" prefix ("\\?\UNC\host\share" becomes "\\host\share"), for a handle.
core::Result<std::string> FinalPathOf(void* handle, std::string_view path);

// One argument quoted so that CommandLineToArgvW (and the C runtime's
// parser) reads it back unchanged: unquoted when it has no blank and no
// quote, otherwise in quotes with backslashes doubled before a quote and at
// the end.
std::string QuoteArgument(std::string_view arg);
// The program and its arguments as one command line.
std::string CommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmor::platform

#endif
