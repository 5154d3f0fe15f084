// Whether a body starts as an HTML document, read from its first bytes.
// The reading (letter case ignored, leading ASCII blanks skipped or not, a
// body still arriving answered "not yet") is done here for every part that
// has to guess; which starts count is each caller's own rule.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace velmor::core {

// What a model provider's error page starts with (its reply is HTML when
// any of these begins it after leading blanks).
inline constexpr std::string_view kHTMLDocumentStarts[] = {"<!doctype html", "<html", "<head",
                                                           "<body"};

// The body starts with one of `starts` (written in lower case), letter
// case ignored; with skip_blanks, after leading ASCII blanks (space, \t,
// \n, \v, \f, \r).
bool StartsWithAnyFold(std::string_view body, std::span<const std::string_view> starts,
                       bool skip_blanks);

// The same for the first bytes of a body still arriving: true or false
// once they decide, nullopt while they are blank (with skip_blanks) or a
// beginning of one of the starts, so that more bytes could still make it
// one.
std::optional<bool> StartsWithAnyFoldSoFar(std::string_view head,
                                           std::span<const std::string_view> starts,
                                           bool skip_blanks);

}  // namespace velmor::core
