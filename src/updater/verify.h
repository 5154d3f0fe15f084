// Checking a downloaded program file against its manifest entry: the
// SHA-256 checksum always, the minisign signature when a public key is in
// effect.
#pragma once

#include <string_view>

#include "core/error.h"

namespace velmor::updater {

// Checks data against checksum (64 hexadecimal digits, either case) and,
// when public_key is not blank, against signature (a minisign signature's
// text). Checksum and signature are trimmed. The checksum is compared in
// constant time over all 32 bytes. Without a public key a signature is not
// examined. Errors carry the texts shown to the person.
core::Status verify(std::string_view checksum, std::string_view signature,
                    std::string_view data, std::string_view public_key);

// The SHA-256 digest of data (32 bytes).
std::string SHA256(std::string_view data);

}  // namespace velmor::updater
