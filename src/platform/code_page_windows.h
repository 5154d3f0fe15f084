// Windows code pages to UTF-8, shared by the character sets of
// charset_windows.cpp and the console output of process_windows.cpp.
#pragma once

#include <string>
#include <string_view>

namespace velmor::platform {

// Bytes in a Windows code page (866, 1251, 932, 65001, ...) as UTF-8; every
// byte the code page does not map, and a sequence cut off at the end, gives
// U+FFFD. Empty text when the system does not know the code page.
std::string CodePageToUTF8(unsigned code_page, std::string_view bytes);

// Whether the system can convert from the code page.
bool CodePageKnown(unsigned code_page);

// The same conversion for text that arrives in pieces (a pipe's reads): a
// character cut between two pieces is held back until its rest comes.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(unsigned code_page) : code_page_(code_page) {}
  // The UTF-8 of what the piece completes.
  std::string Feed(std::string_view piece);
  // The UTF-8 of what is left at the stream's end (U+FFFD for a cut-off
  // character).
  std::string Finish();

 private:
  unsigned code_page_;
  std::string held_;
};

}  // namespace velmor::platform
