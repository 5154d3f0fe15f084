// The account service client: signing in with e-mail and password yields
// the API key for the chat model.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/client.h"

namespace velmor::account {

inline const core::Error ErrInvalidCredentials = core::Error::New("неверный email или пароль");
inline const core::Error ErrRateLimited =
    core::Error::New("слишком много попыток входа, попробуйте через минуту");
inline const core::Error ErrUnavailable = core::Error::New("сервис авторизации недоступен");

// Total time allowed for one sign-in request.
inline constexpr std::chrono::seconds kLoginTimeout{25};
// Bytes of the answer that are read; the rest is ignored.
inline constexpr int64_t kMaxAnswerBytes = 32 << 10;

struct Account {
  std::string APIKey;  // "api_key"
};

class Client {
 public:
  // Trims the base URL and drops trailing slashes; empty means the built-in
  // account service address.
  static Client New(std::string_view base_url);

  // POST <BaseURL>/api/v1/app/auth. Errors wrap ErrInvalidCredentials (401),
  // ErrRateLimited (429) or ErrUnavailable (anything else).
  core::Result<Account> Login(const core::Context& ctx, std::string_view email,
                              const std::string& password) const;

  const std::string& BaseURL() const { return baseUrl_; }
  // The account service's host name, for messages.
  std::string Host() const;

  // Tests shorten the time-out.
  void SetTimeoutForTesting(std::chrono::nanoseconds timeout);

 private:
  Client(std::string base_url, net::Client http)
      : baseUrl_(std::move(base_url)), http_(std::move(http)) {}
  std::string baseUrl_;
  net::Client http_;
};

}  // namespace velmor::account
