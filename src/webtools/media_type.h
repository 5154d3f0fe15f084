// Content-Type values read as `type/subtype; name=value; ...`: "text/html;
// Charset=\"utf-8\"" gives type "text/html" and charset "utf-8". The type
// is a token or two joined by "/" (a lone "text" passes); a value is a token
// or a double-quoted string with backslash escapes; blanks around ";" and
// "=" and one trailing ";" are allowed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::webtools {

struct MediaType {
  std::string type;                           // lower case: "text/html"
  std::map<std::string, std::string> params;  // names lower case, values unquoted
};

// Errors: "mime: no media type", "mime: expected slash after first token",
// "mime: expected token after slash", "mime: unexpected content after media
// subtype", "mime: invalid media parameter", "mime: duplicate parameter name".
core::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace velmor::webtools
