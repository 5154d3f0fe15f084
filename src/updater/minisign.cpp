/*
 * Reads minisign public keys and signatures from their text forms, writes signatures back, and
 * verifies data with OpenSSL. Parsing splits the text into lines, decodes one line with strict
 * base64, checks the byte length and the two-byte algorithm tag, then copies the key id and key or
 * signature bytes into fixed arrays. Verify first requires matching key ids, then checks the
 * Ed25519 signature over the data or its BLAKE2b-512 hash, and finally the global signature over
 * the signature bytes followed by the trusted comment. Any failure in that chain returns false.
 */
#include "updater/minisign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace velmor::updater::minisign {

namespace {

using core::Fail;
using core::Result;

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A decoded key is a 2-byte tag, an 8-byte key id and a 32-byte Ed25519 key: 42 bytes, which
// base64 writes as 56 characters.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
// A decoded signature is 74 bytes: 24 full groups plus 2 left-over bytes, so its base64 line is
// 100 characters ending in one '='.
constexpr size_t kSignatureBytes = 2 + 8 + 64;

// The text split into lines; "\r\n" counts as one line end, and a final
// line end does not start an empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b"; empty text gives no lines at all, which every caller rejects by
  // count.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only one carriage return directly before the line feed is removed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Standard alphabet only: '-', '_' and '=' give -1, and '=' is handled by the caller.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Every setup failure returns false just like a wrong signature, so callers see only pass or fail.
bool ed25519Verify(const std::array<unsigned char, 32>& key,
                   const std::array<unsigned char, 64>& sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PKeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MDCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 in OpenSSL works one-shot on the whole message through
  // EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// nullopt when the digest fails or does not yield exactly 64 bytes.
std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_blake2b512(), nullptr) != 1 ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// Reads exactly N bytes from from, so from must hold at least N; every caller cuts it from a
// buffer whose length was already checked.
template <size_t N>
void copyBytes(std::array<unsigned char, N>& out, std::string_view from) {
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(from[i]);
}

}  // namespace

// Each group of four characters yields 24 bits, written out as one to three bytes depending on
// padding.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' is accepted only in the third or fourth place of the last group; "QQ==" gives n =
      // 4259840, writes the single byte 65 ('A'), and its low 16 bits are zero, so it passes.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // A non-'=' after padding is refused, so "AB=C" fails at 'C'; a '=' elsewhere falls to
      // base64Value and fails there.
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) |
                       unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // The bits that padding leaves over must be zero (one encoding only).
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  // The extra byte is room for the terminating NUL that EVP_EncodeBlock writes; resizing to its
  // returned count drops it, and empty input gives "".
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  std::string_view encoded;
  // A bare base64 line, or exactly two lines with the untrusted comment first; a final line end
  // adds no line.
  if (lines.size() == 1) {
    encoded = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    encoded = lines[1];
  } else {
    return Fail("a public key is one base64 line, or an untrusted comment and that line");
  }
  const auto raw = DecodeBase64(encoded);
  if (!raw) return Fail("the public key is not base64");
  if (raw->size() != kPublicKeyBytes) return Fail("the public key has the wrong length");
  // Only the "Ed" tag is accepted for keys; the prehashed "ED" tag belongs to signatures only.
  if (raw->substr(0, 2) != "Ed") return Fail("the public key's algorithm is not Ed25519");
  PublicKey key;
  copyBytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copyBytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> ParseSignature(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  // Exactly four lines: text with a blank line after the fourth splits into five and is refused.
  if (lines.size() != 4) return Fail("a signature has four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return Fail("the signature's first line is not an untrusted comment");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return Fail("the signature's third line is not a trusted comment");
  }
  const auto raw = DecodeBase64(lines[1]);
  if (!raw || raw->size() != kSignatureBytes) return Fail("the signature line is not valid");
  Signature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature over the BLAKE2b-512 hash, "Ed" one over the data itself; any other tag
  // is refused.
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return Fail("the signature's algorithm is not supported");
  }
  copyBytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copyBytes(sig.signature, std::string_view(*raw).substr(10, 64));
  const auto global = DecodeBase64(lines[3]);
  // The global signature is 64 raw bytes with no tag or key id.
  if (!global || global->size() != 64) return Fail("the global signature is not valid");
  copyBytes(sig.global_signature, *global);
  // Both comments are kept exactly as written after their prefixes; the trusted one must stay byte
  // for byte because Verify signs it.
  sig.untrusted_comment = lines[0].substr(kUntrustedPrefix.size());
  sig.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  return sig;
}

// Since DecodeBase64 accepts one encoding for each byte string, a signature parsed from "\n"-ended
// text formats back to the same text; "\r\n" endings come back as "\n".
std::string FormatSignature(const Signature& sig) {
  std::string raw = sig.prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(sig.key_id.data()), sig.key_id.size());
  raw.append(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  const std::string_view global(reinterpret_cast<const char*>(sig.global_signature.data()),
                                sig.global_signature.size());
  return std::string(kUntrustedPrefix) + sig.untrusted_comment + "\n" + EncodeBase64(raw) +
         "\n" + std::string(kTrustedPrefix) + sig.trusted_comment + "\n" +
         EncodeBase64(global) + "\n";
}

bool Verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  // A constant-time comparison; a key id mismatch returns false before any signature is checked.
  if (CRYPTO_memcmp(key.key_id.data(), sig.key_id.data(), key.key_id.size()) != 0) return false;
  if (sig.prehashed) {
    // For prehashed signatures the 64-byte hash is the signed message, so a failed hash also fails
    // verification.
    const auto hash = blake2b512(data);
    if (!hash || !ed25519Verify(key.key, sig.signature, *hash)) return false;
  } else if (!ed25519Verify(key.key, sig.signature, data)) {
    return false;
  }
  // The global signature covers the file's signature and the trusted comment.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()),
                             sig.signature.size());
  // The global message is the 64 signature bytes immediately followed by the trusted comment, with
  // no separator.
  global_message += sig.trusted_comment;
  return ed25519Verify(key.key, sig.global_signature, global_message);
}

}  // namespace velmor::updater::minisign
