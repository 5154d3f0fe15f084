/*
 * Keeps the sign-in record encrypted on disk. Save writes email and api_key as JSON, seals it with
 * AES-256-GCM under the device key and replaces the file atomically; Load reads, opens and decodes
 * it. The 32-byte device key lives in its own file and is created only by Save. Load, Save and
 * Clear hold the store's mutex throughout, and deviceKey runs only under it.
 */
#include "credentials/store.h"

#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/random.h"
#include "fileutil/atomic.h"
#include "platform/fs.h"

namespace velmor::credentials {

using core::Error;
using core::Fail;
using core::Result;
using core::Status;

namespace {

// Byte sizes of the AES-256 key, the GCM nonce and the full GCM tag.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// One error for every decryption failure, so a short input, a wrong key and altered bytes all look
// the same to the caller.
const Error& errAuth() {
  static const Error err = Error::New("cipher: message authentication failed");
  return err;
}

// Frees its OpenSSL context on every return path; a failed allocation leaves ctx null, which both
// callers check first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Lays out nonce, ciphertext and tag in one buffer: 20 plaintext bytes give 12 + 20 + 16 = 48. The
// fresh random nonce is written into the first 12 bytes and passed from there as the IV. GCM does
// not pad, so the tag lands right after plaintext.size() ciphertext bytes.
Result<std::string> seal(const std::string& key, std::string_view plaintext) {
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (auto st = core::RandomBytes(std::span(buf, kNonceSize)); !st) return Fail(st.error());
  CipherCtx c;
  int len = 0;
  int final_len = 0;
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), buf) != 1 ||
      EVP_EncryptUpdate(c.ctx, buf + kNonceSize, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, buf + kNonceSize + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          buf + kNonceSize + plaintext.size()) != 1) {
    return Fail("cipher: encryption failed");
  }
  return out;
}

// Splits 48 sealed bytes into a 12-byte nonce, a 20-byte body and a 16-byte tag. The tag is set
// before DecryptFinal, where GCM checks it, so any mismatch fails with errAuth instead of yielding
// plaintext.
Result<std::string> open(const std::string& key, std::string_view sealed) {
  if (sealed.size() < kNonceSize) return Fail("credentials: файл повреждён");
  // Too short to hold the tag: the same failure as a tag mismatch.
  if (sealed.size() < kNonceSize + kTagSize) return Fail(errAuth());
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string out(body.size(), '\0');
  CipherCtx c;
  int len = 0;
  int final_len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, dst, &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, dst + len, &final_len) != 1) {
    return Fail(errAuth());
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Store>> NewStore(const std::string& home) {
  if (auto st = platform::MkdirAll(home, 0700); !st) return Fail(st.error());
  return std::make_shared<Store>(platform::JoinPath(home, "credentials.enc"),
                                 platform::JoinPath(home, "device.key"));
}

// Accepts the key file only when it is exactly 32 bytes. A missing file or one of another length
// counts as no key: without create that fails, and with create it is replaced by new random bytes
// written with mode 0600.
Result<std::string> Store::deviceKey(bool create) {
  auto data = platform::ReadFile(keyPath_);
  if (data && data->size() == kKeySize) return *data;
  if (!data && !core::IsNotExist(data.error())) return Fail(data.error());
  if (!create) return Fail("credentials: ключ устройства не найден");
  std::string key(kKeySize, '\0');
  if (auto st = core::RandomBytes(
          std::span(reinterpret_cast<unsigned char*>(key.data()), key.size()));
      !st) {
    return Fail(st.error());
  }
  if (auto st = fileutil::WriteSmallFileAtomic(keyPath_, key, 0600); !st) {
    return Fail(st.error());
  }
  return key;
}

Result<std::optional<Data>> Store::Load() {
  std::lock_guard lock(mu_);
  auto sealed = platform::ReadFile(path_);
  if (!sealed) {
    // No credentials file means no one is signed in, so the key is not even read.
    if (core::IsNotExist(sealed.error())) return std::optional<Data>();
    return Fail(sealed.error());
  }
  auto key = deviceKey(false);
  if (!key) return Fail(key.error());
  auto plain = open(*key, *sealed);
  if (!plain) return Fail(plain.error());

  static const auto kRecord = core::json::Record<Data>("Data")
                                  .Field("email", &Data::email)
                                  .Field("api_key", &Data::api_key);
  Data record;
  if (auto st = kRecord.Decode(*plain, record, core::json::Mode::kLenient); !st) {
    return Fail(st.error());
  }
  return std::optional<Data>(std::move(record));
}

Status Store::Save(const Data* record) {
  if (record == nullptr) return Fail("credentials: пустые данные");
  std::lock_guard lock(mu_);
  auto key = deviceKey(true);
  if (!key) return Fail(key.error());
  nlohmann::ordered_json doc;
  doc["email"] = record->email;
  doc["api_key"] = record->api_key;
  auto sealed = seal(*key, core::json::Dump(doc, {.escape_html = true}));
  if (!sealed) return Fail(sealed.error());
  return fileutil::WriteSmallFileAtomic(path_, *sealed, 0600);
}

Status Store::Clear() {
  std::lock_guard lock(mu_);
  auto st = platform::Remove(path_);
  if (!st && !core::IsNotExist(st.error())) return st;
  return {};
}

}  // namespace velmor::credentials
