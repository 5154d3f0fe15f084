// Text in a named character set, converted to UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::platform {

// Converts bytes in the character set `charset` ("windows-1251", "koi8-r",
// "ISO-8859-5", ... as a web server or a page names it) to UTF-8. Bytes
// that are not valid in that set each become U+FFFD. nullopt when the
// character set is unknown here.
std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view bytes);

}  // namespace velmor::platform
