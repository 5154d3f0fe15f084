/*
 * Readers copy the configuration under a shared lock; writers copy it under the exclusive lock,
 * change the copy and swap the pointer, so no reader sees a half-made change.
 */
#include "config/store.h"

#include <mutex>

namespace velmor::config {

Store::Store(Config initial) : current_(std::make_shared<const Config>(std::move(initial))) {}

Config Store::Get() const {
  std::shared_lock lock(mu_);
  return *current_;
}

core::Status Store::Update(const std::function<core::Status(Config&)>& change) {
  std::unique_lock lock(mu_);
  auto next = std::make_shared<Config>(*current_);
  // change runs with mu_ held exclusively, so it must not call back into this store.
  if (auto st = change(*next); !st) return st;
  next->normalize();
  if (auto st = next->Validate(); !st) return st;
  if (auto st = next->Save(); !st) return st;
  current_ = std::move(next);
  return {};
}

void Store::SetAPIKey(std::string key) {
  std::unique_lock lock(mu_);
  auto next = std::make_shared<Config>(*current_);
  next->LLM.APIKey = std::move(key);
  current_ = std::move(next);
}

}  // namespace velmor::config
