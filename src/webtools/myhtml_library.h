// MyHTML (in libmodest), loaded once for the process by its one owner:
// the page converter and the tree helpers (myhtml_state.cpp) each look
// their functions up in this handle, made as
//   platform::LazyLibrary<Table> table(OpenMyHTML, "MyHTML", resolve);
#pragma once

#include <string>

namespace velmor::webtools {

// The library, loaded on the first call (thread-safe); every call gives
// that first outcome: the handle, or null with
// "failed to load MyHTML: <reason>" in error.
void* OpenMyHTML(std::string& error);

}  // namespace velmor::webtools
