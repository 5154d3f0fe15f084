// The encrypted sign-in record: credentials.enc (12-byte nonce, AES-256-GCM
// ciphertext, 16-byte tag) under a random per-device key in device.key.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace velmor::credentials {

struct Data {
  std::string email;
  std::string api_key;
};

class Store {
 public:
  Store(std::string credentials_path, std::string key_path)
      : path_(std::move(credentials_path)), keyPath_(std::move(key_path)) {}

  // The stored record; nullopt with no error when no one is signed in.
  core::Result<std::optional<Data>> Load();
  // Replaces the stored record (creates the device key on first use).
  // A null record fails with "credentials: пустые данные".
  core::Status Save(const Data* record);
  core::Status Save(const Data& record) { return Save(&record); }
  // Removes the stored record; a record already gone is not an error.
  core::Status Clear();

 private:
  core::Result<std::string> deviceKey(bool create);

  std::mutex mu_;
  const std::string path_;
  const std::string keyPath_;
};

// Creates the data folder (0700) and a store on <home>/credentials.enc and
// <home>/device.key. No file is written until the first Save.
core::Result<std::shared_ptr<Store>> NewStore(const std::string& home);

}  // namespace velmor::credentials
