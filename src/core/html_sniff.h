// Whether a body starts as an HTML document, read from its first bytes: the
// one rule for every part that has to guess (a model provider answering
// with an error page, a fetched page served without text/html).
#pragma once

#include <optional>
#include <string_view>

namespace velmor::core {

// After leading ASCII blanks (space, \t, \n, \v, \f, \r), the body starts
// with "<!doctype html", "<html", "<head" or "<body", letter case ignored.
bool StartsLikeHTML(std::string_view body);

// StartsLikeHTML for the first bytes of a body still arriving: true or
// false once they decide, nullopt while they are blank or a beginning of
// one of those starts (more bytes could still make it one).
std::optional<bool> StartsLikeHTMLSoFar(std::string_view head);

}  // namespace velmor::core
