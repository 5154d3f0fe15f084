/*
 * Checks a downloaded file against its manifest entry in a fixed order: required texts present,
 * the hex checksum decoded and compared with the data's SHA-256, then the minisign key and
 * signature parsed and verified, and finally the signed trusted comment matched against the
 * release on offer. Each step returns on its first failure with a text for the person. The
 * signature work starts only after the checksum matched.
 */
#include "updater/verify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>
#include <string>

#include "core/strings.h"
#include "updater/minisign.h"

namespace velmor::updater {

namespace {

using core::Error;
using core::Fail;

// The value 0–15 of one hexadecimal digit in either case, or -1 so that decodeHex can refuse the
// text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte, high nibble first: "aF" gives 0xAF. An odd length or any non-hex digit
// gives nullopt.
std::optional<std::string> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string SHA256(std::string_view data) {
  // Sized to the SHA-256 length beforehand so EVP_Digest can write straight into the string.
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1) {
    out.clear();  // never equal to a 32-byte checksum
  }
  return out;
}

std::string TrustedComment(std::string_view version, std::string_view platform) {
  return "velmor " + std::string(version) + " " + std::string(platform);
}

core::Status verify(std::string_view checksum, std::string_view signature, std::string_view data,
                    std::string_view public_key, std::string_view version,
                    std::string_view platform) {
  checksum = core::TrimSpace(checksum);
  signature = core::TrimSpace(signature);
  public_key = core::TrimSpace(public_key);
  version = core::TrimSpace(version);

  // The missing key is checked first, so a keyless build refuses every file whatever the manifest
  // holds.
  if (public_key.empty()) return Fail(std::string(kTextNoPublicKey));
  if (checksum.empty()) return Fail("в манифесте нет контрольной суммы обновления");
  if (signature.empty()) return Fail("в манифесте нет подписи обновления");
  const auto want = decodeHex(checksum);
  // Exactly 64 hex digits pass, since they decode to 32 bytes. A 62-digit text decodes to 31 bytes
  // and is refused here.
  if (!want || want->size() != 32) return Fail("некорректная контрольная сумма в манифесте");

  const std::string got = SHA256(data);
  // CRYPTO_memcmp looks at every byte whatever the first difference.
  if (got.size() != 32 || CRYPTO_memcmp(got.data(), want->data(), 32) != 0) {
    return Fail("контрольная сумма обновления не совпадает");
  }

  // Parsing and verification run only on data whose checksum already matched.
  auto key = minisign::ParsePublicKey(public_key);
  if (!key) return Fail(Error::Prefix("некорректный публичный ключ обновлений: ", key.error()));
  auto sig = minisign::ParseSignature(signature);
  if (!sig) return Fail(Error::Prefix("некорректная подпись обновления: ", sig.error()));
  if (!minisign::Verify(*key, *sig, data)) return Fail("подпись обновления недействительна");
  // Only now is the comment known to come from the key's owner: it says
  // which release the file is, and the manifest must be offering that one,
  // not an older file signed for another version or platform.
  if (sig->trusted_comment != TrustedComment(version, platform)) {
    return Fail("подпись обновления относится к другому выпуску: ожидалась версия " +
                std::string(version) + " для " + std::string(platform));
  }
  // A default Status: every check passed.
  return {};
}

}  // namespace velmor::updater
