// Minisign public keys and signatures in their text forms, and checking a
// file's bytes against them, on OpenSSL's Ed25519 and BLAKE2b-512.
//
//   auto key = minisign::ParsePublicKey(key_text);      // "RWQ..." or the .pub file
//   auto sig = minisign::ParseSignature(sig_text);      // the .minisig file
//   bool ok = minisign::Verify(*key, *sig, data);
//
// Both signature forms verify: "ED" (Ed25519 over the BLAKE2b-512 hash of the
// file, what minisign makes by default) and the legacy "Ed" (Ed25519 over
// the file itself). The trusted comment is covered by the global signature,
// which is checked too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmor::updater::minisign {

using KeyID = std::array<unsigned char, 8>;

struct PublicKey {
  KeyID key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash was signed
  KeyID key_id{};
  std::array<unsigned char, 64> signature{};
  std::string untrusted_comment;  // the first line, without "untrusted comment: "
  std::string trusted_comment;    // the third line, without "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// A public key: the bare base64 line, or the key file's text (an
// "untrusted comment:" line, then the base64 line).
core::Result<PublicKey> ParsePublicKey(std::string_view text);

// A signature file's four lines: untrusted comment, signature, trusted
// comment, global signature. Line ends may be "\n" or "\r\n".
core::Result<Signature> ParseSignature(std::string_view text);

// The signature's text form again, lines ended by "\n".
std::string FormatSignature(const Signature& sig);

// True when sig was made for data by the secret key of key, including the
// global signature over the trusted comment.
bool Verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Strict standard base64 (padding required, no white space); nullopt when
// the text is not that.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

}  // namespace velmor::updater::minisign
