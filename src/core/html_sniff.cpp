#include "core/html_sniff.h"

#include <string>

#include "core/strings.h"

namespace velmor::core {

namespace {

constexpr std::string_view kHTMLStarts[] = {"<!doctype html", "<html", "<head", "<body"};
constexpr size_t kLongestStart = 14;  // "<!doctype html"

std::string_view SkipBlanks(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\v' || body[i] == '\f' || body[i] == '\r')) {
    ++i;
  }
  return body.substr(i);
}

}  // namespace

bool StartsLikeHTML(std::string_view body) {
  const std::string head = AsciiLower(SkipBlanks(body).substr(0, kLongestStart));
  for (std::string_view start : kHTMLStarts) {
    if (head.starts_with(start)) return true;
  }
  return false;
}

std::optional<bool> StartsLikeHTMLSoFar(std::string_view head) {
  if (StartsLikeHTML(head)) return true;
  const std::string_view rest = SkipBlanks(head);
  if (rest.empty()) return std::nullopt;
  const std::string start = AsciiLower(rest.substr(0, kLongestStart));
  for (std::string_view prefix : kHTMLStarts) {
    if (prefix.starts_with(start)) return std::nullopt;
  }
  return false;
}

}  // namespace velmor::core
