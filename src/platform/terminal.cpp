/*
 * Answers whether a descriptor or C stream is an interactive terminal; the stream form finds the
 * stream's descriptor and asks the descriptor form.
 */
#include "platform/terminal.h"

#include <cstdint>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmor::platform {

bool IsTerminal(int fd) {
  if (fd < 0) return false;
#ifdef _WIN32
  const intptr_t raw = _get_osfhandle(fd);
  if (raw == -1) return false;
  DWORD mode = 0;
  // A redirected file or pipe has a handle but no console mode, so the query fails and answers
  // false.
  return GetConsoleMode(reinterpret_cast<HANDLE>(raw), &mode) != 0;
#else
  return ::isatty(fd) == 1;
#endif
}

bool IsTerminal(std::FILE* stream) {
  if (stream == nullptr) return false;
#ifdef _WIN32
  return IsTerminal(_fileno(stream));
#else
  return IsTerminal(::fileno(stream));
#endif
}

}  // namespace velmor::platform
