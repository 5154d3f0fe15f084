/*
 * Compares a body's opening bytes with lower-case prefixes after lowering only as many bytes as
 * the longest prefix; the streaming variant tries a full match first, then asks whether the bytes
 * so far could still grow into one.
 */
#include "core/html_sniff.h"

#include <algorithm>
#include <string>

#include "core/strings.h"

namespace velmor::core {

namespace {

std::string_view SkipBlanks(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\v' || body[i] == '\f' || body[i] == '\r')) {
    ++i;
  }
  return body.substr(i);
}

size_t Longest(std::span<const std::string_view> starts) {
  size_t n = 0;
  for (std::string_view s : starts) n = std::max(n, s.size());
  return n;
}

}  // namespace

bool StartsWithAnyFold(std::string_view body, std::span<const std::string_view> starts,
                       bool skip_blanks) {
  if (skip_blanks) body = SkipBlanks(body);
  // Only Longest(starts) bytes are lowered; a shorter body just fails starts_with.
  const std::string head = AsciiLower(body.substr(0, Longest(starts)));
  for (std::string_view start : starts) {
    if (head.starts_with(start)) return true;
  }
  return false;
}

std::optional<bool> StartsWithAnyFoldSoFar(std::string_view head,
                                           std::span<const std::string_view> starts,
                                           bool skip_blanks) {
  if (StartsWithAnyFold(head, starts, skip_blanks)) return true;
  const std::string_view rest = skip_blanks ? SkipBlanks(head) : head;
  // Nothing but blanks so far decides nothing yet.
  if (rest.empty()) return std::nullopt;
  const std::string begun = AsciiLower(rest.substr(0, Longest(starts)));
  for (std::string_view start : starts) {
    // Reversed test: "<ht" is a beginning of "<html", so more bytes could still match.
    if (start.starts_with(begun)) return std::nullopt;
  }
  return false;
}

}  // namespace velmor::core
