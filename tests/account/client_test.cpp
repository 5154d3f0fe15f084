/*
 * Tests account::Client::Login against a local fake account service. They cover the request it
 * sends, how each kind of answer maps to one of three error sentinels with an exact message, the
 * 32 KiB read limit, transport and cancellation failures, and how the base address is cleaned up.
 */
#include "account/client.h"

#include <gtest/gtest.h>

#include "buildinfo/build_info.h"
#include "fakes/account_fake.h"

namespace velmor::account {
namespace {

class AccountClientTest : public ::testing::Test {
 protected:
  // net::GlobalInit runs before any client is made. The account's password keeps its surrounding
  // blanks so the wire test can show they are sent untouched.
  void SetUp() override {
    net::GlobalInit();
    ASSERT_TRUE(fake_.ok());
    fake_.AddAccount("user@example.com", "  secret  ", "sk-user");
  }
  fakes::FakeAccountService fake_;
};

TEST_F(AccountClientTest, SignsInWithTheWireFormat) {
  // The blanks and trailing slashes around the address are stripped, so BaseURL equals the fake's
  // own.
  Client client = Client::New("  " + fake_.BaseURL() + "//  ");
  EXPECT_EQ(client.BaseURL(), fake_.BaseURL());
  // The email is trimmed before sending but the password is not, as the recorded body below shows.
  auto account = client.Login(core::Context::Background(), "  user@example.com ", "  secret  ");
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->APIKey, "sk-user");

  // The fake records every request it receives; exactly one means no retry happened.
  const auto received = fake_.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, R"({"email":"user@example.com","password":"  secret  "})");
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(received[0].accept, "application/json");
  EXPECT_EQ(received[0].user_agent, "Velmor-Desktop");
}

TEST_F(AccountClientTest, AnswersMapToTheSentinels) {
  // Each case forces one reply and expects a sentinel and an exact message. Only 401 and 429 have
  // sentinels of their own. Every other failure is ErrUnavailable, including a 200 whose body is
  // not JSON or whose key is non-string, blank or absent.
  struct Case {
    int status;
    std::string body;
    const core::Error* sentinel;
    std::string message;
  } cases[] = {
      {401, "{}", &ErrInvalidCredentials, "неверный email или пароль"},
      {429, "{}", &ErrRateLimited, "слишком много попыток входа, попробуйте через минуту"},
      {500, "{}", &ErrUnavailable, "сервис авторизации недоступен: HTTP 500"},
      {403, "", &ErrUnavailable, "сервис авторизации недоступен: HTTP 403"},
      {200, "<html>", &ErrUnavailable, "сервис авторизации недоступен: некорректный ответ"},
      {200, R"({"api_key": 5})", &ErrUnavailable,
       "сервис авторизации недоступен: некорректный ответ"},
      {200, R"({"api_key": "  "})", &ErrUnavailable,
       "сервис авторизации недоступен: сервер не выдал ключ"},
      {200, "{}", &ErrUnavailable, "сервис авторизации недоступен: сервер не выдал ключ"},
      // Only the first 32 KiB are read: a key beyond them is never seen.
      {200, "{\"pad\":\"" + std::string(40000, 'x') + "\",\"api_key\":\"k\"}", &ErrUnavailable,
       "сервис авторизации недоступен: некорректный ответ"},
  };
  Client client = Client::New(fake_.BaseURL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Force makes the fake answer the following requests with this status and body.
    fake_.Force(c.status, c.body);
    auto account = client.Login(core::Context::Background(), "user@example.com", "x");
    ASSERT_FALSE(account);
    // Is matches the sentinel even when the message carries details such as the HTTP status.
    EXPECT_TRUE(account.error().Is(*c.sentinel));
    EXPECT_EQ(account.error().Message(), c.message);
  }
}

TEST_F(AccountClientTest, KeyWithinTheLimitIsRead) {
  // The key comes first and only blanks lie past the limit, so the first 32 KiB still parse as a
  // complete object.
  fake_.Force(200, "{\"api_key\":\"sk-long\"}" + std::string(40000, ' '));
  auto account = Client::New(fake_.BaseURL()).Login(core::Context::Background(), "a@b.c", "p");
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(account->APIKey, "sk-long");
}

TEST_F(AccountClientTest, NoAnswerIsUnavailableWithTheTransportReason) {
  // Nothing listens on loopback port 1, so the connection fails; the message names the method and
  // the full auth endpoint.
  Client client = Client::New("http://127.0.0.1:1");
  auto account = client.Login(core::Context::Background(), "a@b.c", "p");
  ASSERT_FALSE(account);
  EXPECT_TRUE(account.error().Is(ErrUnavailable));
  EXPECT_TRUE(account.error().Message().starts_with(
      "сервис авторизации недоступен: Post \"http://127.0.0.1:1/api/v1/app/auth\": "))
      << account.error().Message();

  // A context cancelled before the call also ends as ErrUnavailable, and the cause stays in the
  // text.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto cancelled = Client::New(fake_.BaseURL()).Login(ctx, "a@b.c", "p");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrUnavailable));
  EXPECT_NE(cancelled.error().Message().find("context canceled"), std::string::npos);
}

TEST(AccountClient, BuiltInAddressAndHost) {
  // A blank address falls back to the build's built-in one.
  Client client = Client::New("   ");
  EXPECT_EQ(client.BaseURL(), buildinfo::kAccountBaseURL);
  // Host drops the scheme, the port and the path.
  EXPECT_EQ(Client::New("https://accounts.example.org:8443/").Host(), "accounts.example.org");
}

}  // namespace
}  // namespace velmor::account
