// Shared libraries loaded while the program runs, for the parts (the
// window, the outgoing client) that only some runs need.
#pragma once

#include <string>

namespace velmor::platform {

// Loads the library `file` for this process, its symbols kept to itself.
// Null with "failed to load <what>: <reason>" in error when it cannot.
void* OpenSharedLibrary(const char* file, const std::string& what, std::string& error);

// The function `name` of a loaded library; null with
// "failed to load <what>: no <name>" in error when it has none.
void* SharedLibrarySymbol(void* library, const char* name, const std::string& what,
                          std::string& error);

}  // namespace velmor::platform
