/*
 * Loads libraries with dlopen and finds functions with dlsym, filling the caller's error string
 * when either fails.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace velmor::platform {

const char* const kModestLibrary = "libmodest.so.0";
const char* const kMagicLibrary = "libmagic.so.1";

void* OpenSharedLibrary(const char* file, const std::string& what, std::string& error) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a first call, and RTLD_LOCAL keeps
  // the library's symbols from other libraries.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = "failed to load " + what + ": " + (why != nullptr ? why : file);
  }
  return library;
}

void* SharedLibrarySymbol(void* library, const char* name, const std::string& what,
                          std::string& error) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) error = "failed to load " + what + ": no " + name;
  return symbol;
}

}  // namespace velmor::platform
