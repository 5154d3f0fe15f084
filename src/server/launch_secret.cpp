/*
 * Makes and checks the launch secret. NewLaunchSecret draws 32 random bytes and writes them as 64
 * lowercase hex digits, and IsLaunchSecretShape tests that form. The cookie and Authorization
 * helpers take a candidate from a request header and compare it with LaunchSecretEquals, which
 * reads every byte of equal-length inputs instead of stopping at the first difference.
 */
#include "server/launch_secret.h"

#include <array>

#include "core/random.h"
#include "core/strings.h"

namespace velmor::server {

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::string_view kHexDigits = "0123456789abcdef";

// The pieces of s between separators, each trimmed of spaces and tabs.
template <typename F>
void forEachPiece(std::string_view s, char separator, F&& f) {
  // The callback returning true stops the walk; when no separator is left, substr takes the rest,
  // so "a=1; b=2" yields "a=1" then "b=2".
  while (true) {
    const std::size_t end = s.find(separator);
    std::string_view piece = s.substr(0, end);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (f(piece)) return;
    if (end == std::string_view::npos) return;
    s.remove_prefix(end + 1);
  }
}

}  // namespace

core::Result<std::string> NewLaunchSecret() {
  std::array<unsigned char, kSecretBytes> bytes{};
  if (auto st = core::RandomBytes(bytes); !st) return core::Fail(st.error());
  std::string out;
  out.reserve(kSecretBytes * 2);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xa7 gives "a7".
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0f];
  }
  return out;
}

bool IsLaunchSecretShape(std::string_view text) {
  // Uppercase digits are refused, since kHexDigits holds only lowercase ones.
  if (text.size() != kSecretBytes * 2) return false;
  for (char c : text) {
    if (kHexDigits.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool LaunchSecretEquals(std::string_view given, std::string_view secret) {
  // An empty secret matches nothing, so an unset secret admits no one.
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // The OR of the XORs stays zero only if every byte pair is equal.
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return diff == 0;
}

std::string LaunchSecretCookieName(std::uint16_t port) {
  return "velmor_" + std::to_string(port);
}

std::string LaunchSecretCookie(std::uint16_t port, std::string_view secret) {
  return LaunchSecretCookieName(port) + "=" + std::string(secret) +
         "; Path=/; HttpOnly; SameSite=Strict";
}

bool CookieHoldsSecret(std::string_view cookie_header, std::string_view name,
                       std::string_view secret) {
  bool held = false;
  forEachPiece(cookie_header, ';', [&](std::string_view piece) {
    const std::size_t eq = piece.find('=');
    // Returning false keeps scanning, so a later piece with the same name can still match after a
    // wrong value.
    if (eq == std::string_view::npos || piece.substr(0, eq) != name) return false;
    std::string_view value = piece.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    held = LaunchSecretEquals(value, secret);
    return held;
  });
  return held;
}

bool AuthorizationHoldsSecret(std::string_view authorization, std::string_view secret) {
  authorization = core::TrimSpace(authorization);
  constexpr std::string_view kScheme = "Bearer";
  // The scheme matches in any case but must be followed by a space or tab: "Bearer" alone or
  // "Bearerx..." fails.
  if (authorization.size() <= kScheme.size() ||
      !core::EqualFold(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return false;
  }
  return LaunchSecretEquals(core::TrimSpace(authorization.substr(kScheme.size())), secret);
}


}  // namespace velmor::server
