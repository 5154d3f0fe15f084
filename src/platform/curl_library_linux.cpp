#include "platform/curl_library.h"

#include <dlfcn.h>

#include <mutex>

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
    void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      failure = std::string("failed to load libcurl: ") + (why != nullptr ? why : kCurlLibrary);
      return;
    }
#define VELMOR_CURL_LOOKUP(name)                                                             \
  api.name = reinterpret_cast<decltype(&::curl_##name)>(dlsym(lib, "curl_" #name));         \
  if (api.name == nullptr) {                                                                 \
    failure = "failed to load libcurl: no curl_" #name;                                      \
    return;                                                                                  \
  }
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
