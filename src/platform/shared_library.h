// Shared libraries loaded while the program runs, for the parts (the
// window, the outgoing client, page conversion, file types) that only some
// runs need: a program that never uses them never maps them.
#pragma once

#include <mutex>
#include <string>

namespace velmor::platform {

// Loads the library `file` for this process, its symbols kept to itself.
// Null with "failed to load <what>: <reason>" in error when it cannot.
void* OpenSharedLibrary(const char* file, const std::string& what, std::string& error);

// The function `name` of a loaded library; null with
// "failed to load <what>: no <name>" in error when it has none.
void* SharedLibrarySymbol(void* library, const char* name, const std::string& what,
                          std::string& error);

// File names of the libraries loaded on first use.
extern const char* const kModestLibrary;  // MyHTML, the HTML parser of web pages
extern const char* const kMagicLibrary;   // libmagic, file types from content

// A library loaded the first time it is needed, once for the process, and
// the table of its functions. `resolve` fills the table (with
// SharedLibrarySymbol) and says whether every function was found. A
// library whose functions are split over several tables has one owner that
// loads it (`open`, giving the handle or null with the reason) and a
// LazyLibrary per table made with that owner.
template <typename Functions>
class LazyLibrary {
 public:
  using Resolve = bool (*)(void* library, const std::string& what, Functions& functions,
                           std::string& error);
  using Open = void* (*)(std::string& error);
  LazyLibrary(const char* file, std::string what, Resolve resolve)
      : file_(file), what_(std::move(what)), resolve_(resolve) {}
  LazyLibrary(Open open, std::string what, Resolve resolve)
      : open_(open), what_(std::move(what)), resolve_(resolve) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Loads it on the first call (thread-safe); every call gives that first
  // outcome: the table, or null with the reason in `error`.
  const Functions* Get(std::string& error) {
    std::call_once(once_, [this] {
      void* library =
          open_ != nullptr ? open_(failure_) : OpenSharedLibrary(file_, what_, failure_);
      ok_ = library != nullptr && resolve_(library, what_, functions_, failure_);
    });
    if (!ok_) {
      error = failure_;
      return nullptr;
    }
    return &functions_;
  }

  // The table, for a thread that has had it from Get() already.
  const Functions& Loaded() const { return functions_; }

 private:
  const char* file_ = nullptr;
  Open open_ = nullptr;
  std::string what_;
  Resolve resolve_;
  std::once_flag once_;
  bool ok_ = false;
  std::string failure_;
  Functions functions_{};
};

// Fills member `name` of a function table from the library symbol
// `prefix name`, or makes the enclosing resolve function give up. For use
// in a resolve function whose parameters are named library, what,
// functions and error.
#define VELMOR_RESOLVE_FUNCTION(prefix, name)                                                \
  functions.name = reinterpret_cast<decltype(functions.name)>(                               \
      ::velmor::platform::SharedLibrarySymbol(library, prefix #name, what, error));          \
  if (functions.name == nullptr) return false;

}  // namespace velmor::platform
