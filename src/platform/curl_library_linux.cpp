#include "platform/curl_library.h"

#include <mutex>

#include "platform/shared_library.h"

namespace velmor::platform {

namespace {
// The soname of libcurl 7.16 and later.
constexpr const char* kCurlLibrary = "libcurl.so.4";
}  // namespace

const CurlLibrary* LoadCurl(std::string& error) {
  static CurlLibrary api;
  static std::string failure;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string what = "libcurl";
    void* lib = OpenSharedLibrary(kCurlLibrary, what, failure);
    if (lib == nullptr) return;
#define VELMOR_CURL_LOOKUP(name)                                                             \
  api.name = reinterpret_cast<decltype(&::curl_##name)>(                                     \
      SharedLibrarySymbol(lib, "curl_" #name, what, failure));                               \
  if (api.name == nullptr) return;
    VELMOR_CURL_FUNCTIONS(VELMOR_CURL_LOOKUP)
#undef VELMOR_CURL_LOOKUP
    ok = true;
  });
  if (!ok) {
    error = failure;
    return nullptr;
  }
  return &api;
}

}  // namespace velmor::platform
