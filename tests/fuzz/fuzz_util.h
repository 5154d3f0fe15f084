// What the libFuzzer targets share: the input as text, and ending the run
// when two readings of one input disagree (libFuzzer then keeps the input as
// a crash file, and both readings are on standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt.h"

namespace velmor::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `sep`, empty parts kept.
inline std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A folder of the process's own under the temporary folder, made on the
// first call and removed at exit.
inline const std::string& ScratchFolder() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* const folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchFolder(), ec);
    });
    return made;
  }();
  return *folder;
}

[[noreturn]] inline void Disagree(std::string_view what, std::string_view input,
                                  std::string_view first, std::string_view second) {
  std::fprintf(stderr, "\n== %.*s\n-- input: %s\n-- first: %s\n-- second: %s\n",
               static_cast<int>(what.size()), what.data(), core::Quote(input).c_str(),
               core::Quote(first).c_str(), core::Quote(second).c_str());
  std::abort();
}

// A property of one reading that does not hold.
[[noreturn]] inline void Broken(std::string_view what, std::string_view input,
                                std::string_view reading = {}) {
  std::fprintf(stderr, "\n== %.*s\n-- input: %s\n-- reading: %s\n",
               static_cast<int>(what.size()), what.data(), core::Quote(input).c_str(),
               core::Quote(reading).c_str());
  std::abort();
}

}  // namespace velmor::fuzz
