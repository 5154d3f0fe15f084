// Randomness: cryptographic bytes and version 4 UUIDs from OpenSSL's
// generator (seeded by the operating system), and decimal text for
// temporary names from the operating system's source.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/error.h"

namespace velmor::core {

// Fills out with random bytes.
Status RandomBytes(std::span<unsigned char> out);

// A random (version 4, RFC 4122 variant) UUID in lower case,
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b.
Result<std::string> NewUUID();

// n decimal digits, each uniform over 0-9 (leading zeros kept).
Result<std::string> RandomDigits(size_t n);

// The decimal text of a uniform random 32-bit value, no leading zeros: what
// a temporary file name carries in place of the "*" of its pattern
// ("x.tmp-*" -> "x.tmp-3141592653"; fileutil's CreateTemp).
Result<std::string> RandomDecimalUint32();

}  // namespace velmor::core
