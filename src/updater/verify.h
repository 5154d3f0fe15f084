// Checking a downloaded program file against its manifest entry: the
// SHA-256 checksum, and the minisign signature with the public key in
// effect, whose trusted comment must name the release. Without a public key
// nothing is installed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::updater {

// The refusal of a build that has no public key to check releases with.
inline constexpr std::string_view kTextNoPublicKey =
    "эта сборка не может устанавливать обновления: в неё не встроен ключ для проверки "
    "подписи обновлений";

// The trusted comment a release's signature carries, as scripts/release.sh
// signs it: "velmor <version> <platform>", e.g. "velmor 1.4.0 linux/amd64".
std::string TrustedComment(std::string_view version, std::string_view platform);

// Checks data against checksum (64 hexadecimal digits, either case) and
// signature (a minisign signature's text) made by the secret key of
// public_key, whose trusted comment must be TrustedComment(version,
// platform). Checksum, signature and version are trimmed. The checksum is
// compared in constant time over all 32 bytes. A blank public key refuses
// the file (kTextNoPublicKey): a checksum from the same manifest proves
// nothing about where the file came from. Errors carry the texts shown to
// the person.
core::Status verify(std::string_view checksum, std::string_view signature,
                    std::string_view data, std::string_view public_key,
                    std::string_view version, std::string_view platform);

// The SHA-256 digest of data (32 bytes).
std::string SHA256(std::string_view data);

}  // namespace velmor::updater
