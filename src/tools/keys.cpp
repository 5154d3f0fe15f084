/*
 * Turns key names into the bytes a terminal would send, and tracks the cursor-key mode from
 * program output. encodeKeyToken normalises a token and handles the ctrl, alt and shift prefixes
 * directly. Otherwise it looks the name up, trying the application-cursor table first when the
 * mode asks for it. encodeKeySequence concatenates tokens through encodeKeyToken. detectPtyKeyMode
 * reads output chunks so callers know which mode to pass next.
 */
#include "tools/keys.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/strings.h"

namespace velmor::tools {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Maps each name to its bytes in normal cursor mode. Several names are aliases with identical
// bytes, and lookup returns the first exact match, so each name should appear only once.
constexpr std::array<Entry, 36> kKeys = {{
    {"enter", "\r"},        {"return", "\r"},       {"tab", "\t"},
    {"escape", "\x1b"},     {"esc", "\x1b"},        {"space", " "},
    {"backspace", "\x7f"},  {"bspace", "\x7f"},     {"up", "\x1b[A"},
    {"down", "\x1b[B"},     {"right", "\x1b[C"},    {"left", "\x1b[D"},
    {"home", "\x1b[1~"},    {"end", "\x1b[4~"},     {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},    {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},
    {"insert", "\x1b[2~"},  {"ic", "\x1b[2~"},      {"delete", "\x1b[3~"},
    {"del", "\x1b[3~"},     {"dc", "\x1b[3~"},      {"btab", "\x1b[Z"},
    {"f1", "\x1bOP"},       {"f2", "\x1bOQ"},       {"f3", "\x1bOR"},
    {"f4", "\x1bOS"},       {"f5", "\x1b[15~"},     {"f6", "\x1b[17~"},
    {"f7", "\x1b[18~"},     {"f8", "\x1b[19~"},     {"f9", "\x1b[20~"},
    {"f10", "\x1b[21~"},    {"f11", "\x1b[23~"},    {"f12", "\x1b[24~"},
}};

// Only these six names change in application mode; every other key falls through to kKeys.
constexpr std::array<Entry, 6> kApplicationCursor = {{
    {"up", "\x1bOA"}, {"down", "\x1bOB"}, {"right", "\x1bOC"},
    {"left", "\x1bOD"}, {"home", "\x1bOH"}, {"end", "\x1bOF"},
}};

template <size_t N>
std::optional<std::string_view> lookup(const std::array<Entry, N>& table, std::string_view name) {
  for (const auto& [key, bytes] : table) {
    if (key == name) return bytes;
  }
  return std::nullopt;
}

// The part after the first matching prefix, or nullopt.
std::optional<std::string_view> after(std::string_view t, std::string_view short_prefix,
                                      std::string_view long_prefix) {
  // The short prefix is tried first. A token such as "ctrl-c" does not start with "c-", so the
  // long form still reaches the second test.
  if (t.starts_with(short_prefix)) return t.substr(short_prefix.size());
  if (t.starts_with(long_prefix)) return t.substr(long_prefix.size());
  return std::nullopt;
}

}  // namespace

core::Result<std::string> encodeKeyToken(std::string_view token, PtyKeyMode mode) {
  // Trimming and lowercasing make "  Ctrl-C " and "ctrl-c" equal. A blank token yields no bytes
  // rather than an error.
  const std::string t = core::AsciiLower(core::TrimSpace(token));
  if (t.empty()) return std::string();
  if (auto rest = after(t, "c-", "ctrl-")) {
    if (rest->empty() || (*rest)[0] < 'a' || (*rest)[0] > 'z') {
      return core::Fail(fmt::format("invalid ctrl key: {}", t));
    }
    // Masking keeps the low five bits: 'c' is 0x63, and 0x63 & 0x1f gives byte 3.
    return std::string(1, static_cast<char>((*rest)[0] & 0x1f));
  }
  if (auto rest = after(t, "m-", "alt-")) {
    if (rest->size() != 1) return core::Fail(fmt::format("invalid alt key: {}", t));
    // Alt is sent as an escape byte followed by the single character, so "alt-x" gives two bytes.
    return std::string("\x1b") + (*rest)[0];
  }
  if (auto rest = after(t, "s-", "shift-")) {
    auto bytes = lookup(kKeys, *rest);
    if (!bytes) return core::Fail(fmt::format("unknown key with shift: {}", *rest));
    std::string out(*bytes);
    if (out.size() == 1 && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
    return out;
  }
  if (mode == PtyKeyMode::kApplication) {
    if (auto bytes = lookup(kApplicationCursor, t)) return std::string(*bytes);
  }
  if (auto bytes = lookup(kKeys, t)) return std::string(*bytes);
  return core::Fail(fmt::format("unknown key: {} (use write action for text input)", t));
}

core::Result<std::string> encodeKeySequence(const std::vector<std::string>& tokens,
                                            PtyKeyMode mode) {
  std::string out;
  for (const auto& token : tokens) {
    auto bytes = encodeKeyToken(token, mode);
    if (!bytes) return core::Fail(bytes.error());
    out += *bytes;
  }
  return out;
}

std::optional<PtyKeyMode> detectPtyKeyMode(std::string_view chunk) {
  // The last occurrence of each switch counts. With on at offset 10 and off at offset 2, the chunk
  // leaves application mode on.
  size_t on = chunk.rfind("\x1b[?1h");
  size_t off = chunk.rfind("\x1b[?1l");
  if (on == std::string_view::npos && off == std::string_view::npos) return std::nullopt;
  if (off == std::string_view::npos || (on != std::string_view::npos && on > off)) {
    return PtyKeyMode::kApplication;
  }
  return PtyKeyMode::kNormal;
}

}  // namespace velmor::tools
