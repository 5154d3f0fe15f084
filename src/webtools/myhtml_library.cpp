/*
 * Loads the MyHTML library at most once per process through std::call_once, and hands every caller
 * the same cached handle or the same failure text.
 */
#include "webtools/myhtml_library.h"

#include <mutex>

#include "platform/shared_library.h"

namespace velmor::webtools {

void* OpenMyHTML(std::string& error) {
  static std::once_flag once;
  static void* library = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    library = platform::OpenSharedLibrary(platform::kModestLibrary, "MyHTML", failure);
  });
  if (library == nullptr) error = failure;
  return library;
}

}  // namespace velmor::webtools
