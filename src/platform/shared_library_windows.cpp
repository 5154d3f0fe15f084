// Windows: libraries loaded with LoadLibraryW, names and messages in UTF-8.
#include <windows.h>

#include "platform/shared_library.h"

namespace velmor::platform {

const char* const kModestLibrary = "libmodest.dll";
const char* const kMagicLibrary = "libmagic-1.dll";

namespace {

// Two passes: the first gives the length including the NUL (the -1 length counts it), the second
// fills the buffer, then the NUL is cut. A failed conversion gives an empty string.
std::wstring widen(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The system's message for an error code, in UTF-8 without the line end.
std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text through the pointer cast, and it must be
  // freed with LocalFree.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr,
                                  nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (text != nullptr) LocalFree(text);
  // Without a message the code itself is shown, so code 5 gives "error 5".
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace

void* OpenSharedLibrary(const char* file, const std::string& what, std::string& error) {
  // The reason puts the file name ahead of the system's message for the load error.
  HMODULE library = LoadLibraryW(widen(file).c_str());
  if (library == nullptr) {
    error = "failed to load " + what + ": " + file + ": " + systemMessage(GetLastError());
  }
  return reinterpret_cast<void*>(library);
}

void* SharedLibrarySymbol(void* library, const char* name, const std::string& what,
                          std::string& error) {
  // GetProcAddress takes the narrow name, and its function pointer is handed back as void* for the
  // caller to cast.
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), name);
  if (symbol == nullptr) error = "failed to load " + what + ": no " + name;
  return reinterpret_cast<void*>(symbol);
}

}  // namespace velmor::platform
