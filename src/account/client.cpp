/*
 * Builds the client for the account service and signs in with it. New normalises the base URL and
 * makes an HTTP client with the sign-in time-out and the answer-size cap. Login posts the trimmed
 * e-mail and the password as JSON, turns status codes into the header's errors, and decodes the
 * API key from a 200 answer. Host gives a short name for messages from the stored URL.
 */
#include "account/client.h"

#include <nlohmann/json.hpp>

#include "buildinfo/build_info.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/url.h"

namespace velmor::account {

using core::Error;
using core::Fail;

namespace {

// Both New and the test hook build their client here, so both cap the answer at kMaxAnswerBytes;
// only the time-out differs.
net::Client makeHTTP(std::chrono::nanoseconds timeout) {
  net::ClientOptions options;
  options.timeout = timeout;
  options.max_body_bytes = kMaxAnswerBytes;
  return net::Client(options);
}

// ErrUnavailable stays the wrapped cause, so callers can still match it, while the message adds
// the detail after a colon.
core::Error unavailable(std::string_view detail) {
  return Error::Wrap(ErrUnavailable.Message() + ": " + std::string(detail), ErrUnavailable);
}

}  // namespace

Client Client::New(std::string_view base_url) {
  std::string url(core::TrimSpace(base_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Only a URL that is empty after trimming and dropping slashes falls back to the built-in
  // address; for example "  //  " becomes empty and falls back.
  if (url.empty()) url = buildinfo::kAccountBaseURL;
  return Client(std::move(url), makeHTTP(kLoginTimeout));
}

void Client::SetTimeoutForTesting(std::chrono::nanoseconds timeout) { http_ = makeHTTP(timeout); }

// A URL that does not parse, or has no host name, is returned whole, so a message always has
// something to show.
std::string Client::Host() const {
  auto parsed = core::ParseURL(baseUrl_);
  if (!parsed || parsed->Hostname().empty()) return baseUrl_;
  return parsed->Hostname();
}

core::Result<Account> Client::Login(const core::Context& ctx, std::string_view email,
                                    const std::string& password) const {
  nlohmann::ordered_json body;
  body["email"] = std::string(core::TrimSpace(email));
  body["password"] = password;

  net::Request req;
  req.method = "POST";
  req.url = baseUrl_ + "/api/v1/app/auth";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  req.headers.Add("User-Agent", "Velmor-Desktop");
  req.body = core::json::Dump(body);

  auto resp = http_.Do(ctx, req);
  // A request that got no status at all, such as one that timed out, is reported as unavailability
  // with the transport's message.
  if (!resp) return Fail(unavailable(resp.error().Message()));

  // Only 200 goes on to decoding; for example a 500 becomes ErrUnavailable with "HTTP 500" after
  // it.
  switch (resp->status) {
    case 200:
      break;
    case 401:
      return Fail(ErrInvalidCredentials);
    case 429:
      return Fail(ErrRateLimited);
    default:
      return Fail(unavailable("HTTP " + std::to_string(resp->status)));
  }

  // The record is built once, on the first call, and later calls reuse it; only the api_key field
  // is mapped.
  static const auto kRecord =
      core::json::Record<Account>("Account").Field("api_key", &Account::APIKey);
  Account account;
  if (!kRecord.Decode(resp->body, account, core::json::Mode::kLenient)) {
    return Fail(unavailable("некорректный ответ"));
  }
  // A key made only of whitespace counts as missing, so a successful Login always returns a
  // non-blank key.
  if (core::TrimSpace(account.APIKey).empty()) return Fail(unavailable("сервер не выдал ключ"));
  return account;
}

}  // namespace velmor::account
