/*
 * Turns release version texts into lists of numbers and compares two such lists component by
 * component, treating absent trailing components as 0.
 */
#include "updater/version.h"

#include <charconv>

#include "core/strings.h"

namespace velmor::updater {

std::vector<uint64_t> parseVersion(std::string_view text) {
  text = core::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  // "1.4.0-beta" becomes "1.4.0". With no "-", find gives npos and the whole text stays.
  text = text.substr(0, text.find('-'));
  std::vector<uint64_t> parts;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Refuses an empty piece ("1..2", "1."), trailing non-digits ("4a") and a value too large for
    // uint64_t.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return {};
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool isNewer(std::string_view current, std::string_view offered) {
  const std::vector<uint64_t> have = parseVersion(current);
  const std::vector<uint64_t> want = parseVersion(offered);
  if (want.empty()) return false;
  // "1.4" against "1.4.1" compares 1=1, 4=4, then 0<1, so the offer is newer.
  const size_t n = std::max(have.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t a = i < have.size() ? have[i] : 0;
    const uint64_t b = i < want.size() ? want[i] : 0;
    if (a != b) return b > a;
  }
  return false;
}

}  // namespace velmor::updater
