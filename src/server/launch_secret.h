// The page's per-launch secret. Every /api/ request and the chat
// connection must carry it, so that no other program on the machine (nor
// another user of it) can drive the backend through its loopback port.
//
// The secret reaches the page once: the window (and the address printed by
// the headless program) opens "/?token=<secret>"; that request is answered
// with a cookie holding it and a redirect to "/", so the address bar and
// the history keep no copy. Scripts may send "Authorization: Bearer
// <secret>" instead of the cookie.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::server {

// The query key of the first page load.
inline constexpr std::string_view kLaunchSecretQueryKey = "token";

// 32 random bytes as 64 lower-case hexadecimal digits.
core::Result<std::string> NewLaunchSecret();

// True for text shaped like NewLaunchSecret's.
bool IsLaunchSecretShape(std::string_view text);

// Compares in time that does not depend on where the texts differ.
bool LaunchSecretEquals(std::string_view given, std::string_view secret);

// The cookie's name: per port, so two programs on one machine (one per
// user, say) do not overwrite each other's cookie in a shared browser.
std::string LaunchSecretCookieName(std::uint16_t port);

// The Set-Cookie value that hands the secret to the page.
std::string LaunchSecretCookie(std::uint16_t port, std::string_view secret);

// True when the Cookie header value holds a cookie `name` equal to secret.
bool CookieHoldsSecret(std::string_view cookie_header, std::string_view name,
                       std::string_view secret);

// True when the Authorization header value is "Bearer <secret>".
bool AuthorizationHoldsSecret(std::string_view authorization, std::string_view secret);

}  // namespace velmor::server
