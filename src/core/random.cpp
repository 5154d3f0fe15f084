#include "core/random.h"

#include <array>
#include <climits>
#include <cstdint>
#include <random>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace velmor::core {

Status RandomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int length; fill large buffers in pieces.
  while (!out.empty()) {
    const size_t n = out.size() < INT_MAX ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      return Fail(std::string("random source: ") + reason);
    }
    out = out.subspan(n);
  }
  return {};
}

Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b;
  if (auto st = RandomBytes(b); !st) return Fail(st.error());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

namespace {

// Names (temporary files and the like) need to be unlikely to collide, not
// secret: they come from the standard library's device, which reads the
// operating system's source and costs nothing to set up. OpenSSL's
// generator maps and initialises megabytes of the library on first use,
// which a program that only saved its configuration would carry for good.
// Where the device is missing, OpenSSL's generator serves.
Status nameBytes(std::span<unsigned char> out) {
  try {
    std::random_device device;
    for (size_t i = 0; i < out.size();) {
      auto v = device();
      for (size_t k = 0; k < sizeof v && i < out.size(); ++k, ++i) {
        out[i] = static_cast<unsigned char>(v >> (8 * k));
      }
    }
    return {};
  } catch (const std::exception&) {
    return RandomBytes(out);
  }
}

}  // namespace

Result<std::string> RandomDigits(size_t n) {
  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> pool;
  while (out.size() < n) {
    if (auto st = nameBytes(pool); !st) return Fail(st.error());
    for (unsigned char c : pool) {
      // 250 is the largest multiple of 10 in a byte: rejecting the bytes at
      // or above it keeps every digit equally likely.
      if (c >= 250) continue;
      out += static_cast<char>('0' + c % 10);
      if (out.size() == n) break;
    }
  }
  return out;
}

Result<std::string> RandomDecimalUint32() {
  std::array<unsigned char, 4> b;
  if (auto st = nameBytes(b); !st) return Fail(st.error());
  const uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 |
                     uint32_t{b[2]} << 8 | uint32_t{b[3]};
  return std::to_string(v);
}

}  // namespace velmor::core
