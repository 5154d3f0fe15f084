// The page's launch secret: the header readers, and the backend refusing
// every /api/ request and the chat connection without it.
#include "server/launch_secret.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/live_server.h"
#include "server/server.h"
#include "server/ws_client.h"

namespace velmor::server {
namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct CookieCase {
  std::string name;
  std::string header;
  bool held;
};

class CookieHoldsSecretTest : public ::testing::TestWithParam<CookieCase> {};

TEST_P(CookieHoldsSecretTest, FindsTheNamedCookie) {
  // Every case looks for the cookie named for port 8080. OtherPort and NamePrefixOnly therefore
  // show that the name must match whole, not just as a prefix.
  EXPECT_EQ(CookieHoldsSecret(GetParam().header, "velmor_8080", kSecret), GetParam().held);
}

// The parameter's name field becomes each case's test name. SecondOfTwoSameName expects true, so a
// matching value in a later cookie of the same name counts even when an earlier one is stale.
// Quoted expects true, so surrounding double quotes are stripped before comparing.
INSTANTIATE_TEST_SUITE_P(
    Headers, CookieHoldsSecretTest,
    ::testing::Values(
        CookieCase{"Alone", "velmor_8080=" + std::string(kSecret), true},
        CookieCase{"AmongOthers", "a=1; velmor_8080=" + std::string(kSecret) + "; b=2", true},
        CookieCase{"Quoted", "velmor_8080=\"" + std::string(kSecret) + "\"", true},
        CookieCase{"SecondOfTwoSameName",
                   "velmor_8080=stale; velmor_8080=" + std::string(kSecret), true},
        CookieCase{"OtherPort", "velmor_8081=" + std::string(kSecret), false},
        CookieCase{"NamePrefixOnly", "xvelmor_8080=" + std::string(kSecret), false},
        CookieCase{"Shortened", "velmor_8080=" + std::string(kSecret.substr(1)), false},
        CookieCase{"Longer", "velmor_8080=" + std::string(kSecret) + "0", false},
        CookieCase{"EmptyValue", "velmor_8080=", false},
        CookieCase{"NoValue", "velmor_8080", false},
        CookieCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// The scheme is matched without regard to case, and extra spaces around the token are accepted
// (the second check). The scheme must still be followed by whitespace, and the token must be
// exactly the secret.
TEST(LaunchSecretTest, AuthorizationNeedsTheBearerSchemeAndTheWholeSecret) {
  const std::string s(kSecret);
  EXPECT_TRUE(AuthorizationHoldsSecret("Bearer " + s, kSecret));
  EXPECT_TRUE(AuthorizationHoldsSecret("bearer  " + s + " ", kSecret));
  EXPECT_FALSE(AuthorizationHoldsSecret("Basic " + s, kSecret));
  EXPECT_FALSE(AuthorizationHoldsSecret("Bearer" + s, kSecret));
  EXPECT_FALSE(AuthorizationHoldsSecret(s, kSecret));
  EXPECT_FALSE(AuthorizationHoldsSecret("Bearer ", kSecret));
  EXPECT_FALSE(AuthorizationHoldsSecret("Bearer x", kSecret));
  // No secret at all matches nothing, not even an empty one.
  EXPECT_FALSE(AuthorizationHoldsSecret("Bearer ", ""));
  // An empty expected secret matches nothing, not even an equally empty value, so a backend left
  // with an empty secret cannot be opened.
  EXPECT_FALSE(LaunchSecretEquals("", ""));
}

// NewLaunchSecret returns something tested for truth before being dereferenced, so it can report
// failure. Two calls giving different values shows the result is not fixed.
TEST(LaunchSecretTest, NewSecretsAreWellFormedAndDiffer) {
  auto a = NewLaunchSecret();
  auto b = NewLaunchSecret();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsLaunchSecretShape(*a));
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(IsLaunchSecretShape(a->substr(1)));
  EXPECT_FALSE(IsLaunchSecretShape(std::string(64, 'G')));
  EXPECT_FALSE(IsLaunchSecretShape(""));
}

// A backend with only the secret set: no sign-in, no stored data.
class SecretGuardTest : public ::testing::Test {
 protected:
  // Fixtures start with development origins allowed; DevelopmentOriginsOnlyWhenAskedFor restarts
  // the backend through start(false) to cover the other case.
  void SetUp() override { start(true); }

  void start(bool devOrigins) {
    // The old Live goes first: its destructor closes the listener and joins its serving thread,
    // which runs the handler of the server that srv_ is about to replace.
    live_.reset();
    Deps deps;
    deps.launch_secret = std::string(kSecret);
    deps.dev_origins = devOrigins;
    srv_ = Server::New(std::move(deps));
    live_ = std::make_unique<Live>(srv_->Handler());
  }

  // Live listens on port 0, so the port and with it the cookie's name change with every start.
  // Tests must ask for the name rather than write it out.
  std::string cookieName() const { return LaunchSecretCookieName(live_->Port()); }

  // DoRequest adds the helper's own bearer, which differs from kSecret, unless the headers carry
  // an Authorization. An empty value removes it, which is why the cases pass {"Authorization", ""}
  // to send no bearer at all.
  Reply get(std::string_view target, HeaderList headers) {
    return DoRequest(live_->Port(), "GET", target, {}, std::move(headers));
  }

  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
};

TEST_F(SecretGuardTest, ApiNeedsTheSecretInTheCookieOrTheAuthorization) {
  const std::string s(kSecret);
  const std::string refused =
      "{\"error\":\"нет доступа: откройте Velmor из его окна или по ссылке, которую он показал "
      "при запуске\"}\n";
  struct Case {
    std::string name;
    std::string target;
    HeaderList headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing", "/api/auth/status", {{"Authorization", ""}}, 403},
      {"wrong bearer", "/api/auth/status", {{"Authorization", "Bearer " + s.substr(0, 63) + "0"}}, 403},
      {"bearer", "/api/auth/status", {{"Authorization", "Bearer " + s}}, 200},
      {"cookie", "/api/auth/status", {{"Authorization", ""}, {"Cookie", cookieName() + "=" + s}}, 200},
      {"other port's cookie", "/api/auth/status",
       {{"Authorization", ""}, {"Cookie", "velmor_1=" + s}}, 403},
      {"secret in the query", "/api/auth/status?token=" + s, {{"Authorization", ""}}, 403},
      {"encoded api path", "/%61pi/auth/status", {{"Authorization", ""}}, 403},
      {"sessions", "/api/sessions", {{"Authorization", ""}}, 403},
      {"update", "/api/update", {{"Authorization", ""}}, 403},
      // Outside /api/: the health check and the page itself (no data).
      {"health", "/health", {{"Authorization", ""}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get(c.target, c.headers);
    EXPECT_EQ(r.result_int(), c.status);
    // Only refused requests compare the body; the 200 answers come from the routes themselves.
    if (c.status == 403) EXPECT_EQ(r.body(), refused);
  }
  // Changing requests too, before anything else looks at them.
  Reply put = DoRequest(live_->Port(), "PUT", "/api/settings", "{\"level\":\"full\"}",
                        {{"Authorization", ""}, {"Content-Type", "application/json"}});
  // The body is well-formed JSON with the right Content-Type, yet the answer is still the secret
  // refusal, not a settings error.
  EXPECT_EQ(put.result_int(), 403);
  EXPECT_EQ(put.body(), refused);
}

TEST_F(SecretGuardTest, ChatConnectionNeedsTheSecret) {
  WsClient without(live_->Port(), "/api/chat/ws", {{"Authorization", ""}});
  EXPECT_FALSE(without.Ok());
  // Without the secret, the upgrade is refused with the same 403 as HTTP requests.
  EXPECT_EQ(without.Status(), 403u);
  // With it, the request reaches the sign-in gate.
  WsClient with(live_->Port(), "/api/chat/ws",
                {{"Authorization", ""}, {"Cookie", cookieName() + "=" + std::string(kSecret)}});
  EXPECT_FALSE(with.Ok());
  // With the cookie, 401 shows the request got past the secret check. Deps holds no credentials,
  // so the sign-in check rejects it next.
  EXPECT_EQ(with.Status(), 401u);
}

TEST_F(SecretGuardTest, FirstLoadHandsTheSecretOverAsACookieAndLeavesTheAddress) {
  const std::string s(kSecret);
  // The query may carry other parameters, and the path may be /index.html. The last target starts
  // with a backslash-prefixed host, yet Location is still "/", not built from the request target.
  for (const std::string& target : std::vector<std::string>
       {"/?token=" + s, "/?a=1&token=" + s, "/index.html?token=" + s, "/\\evil.example/?token=" + s}) {
    SCOPED_TRACE(target);
    Reply r = get(target, {{"Authorization", ""}});
    EXPECT_EQ(r.result_int(), 303);
    EXPECT_EQ(r[http::field::location], "/");
    // HttpOnly and SameSite=Strict are part of the exact expected header, so changing any
    // attribute breaks this check.
    EXPECT_EQ(r[http::field::set_cookie],
              cookieName() + "=" + s + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(r[http::field::cache_control], "no-store");
  }
  // The cookie it sets opens the API.
  Reply first = get("/?token=" + s, {{"Authorization", ""}});
  // The cookie is cut as the header's leading name=value pair: the name's length, one for '=', and
  // the 64 characters of the secret.
  const std::string cookie(first[http::field::set_cookie].substr(0, cookieName().size() + 1 + s.size()));
  EXPECT_EQ(get("/api/auth/status", {{"Authorization", ""}, {"Cookie", cookie}}).result_int(), 200);
  // A wrong or missing token sets nothing.
  for (const std::string& target : std::vector<std::string>{"/?token=" + s.substr(1), "/?token=", "/?token"}) {
    SCOPED_TRACE(target);
    Reply r = get(target, {{"Authorization", ""}});
    // A short, empty or valueless token gets no redirect and no Set-Cookie.
    EXPECT_NE(r.result_int(), 303);
    EXPECT_EQ(r.count(http::field::set_cookie), 0u);
  }
}

TEST_F(SecretGuardTest, AServerWithoutAGivenSecretMakesItsOwn) {
  // Deps{} leaves launch_secret unset, and the server generates a secret of the checked shape. An
  // empty bearer is then refused, while the generated one opens the API.
  auto own = Server::New(Deps{});
  EXPECT_TRUE(IsLaunchSecretShape(own->LaunchSecret()));
  Live live(own->Handler());
  Reply r = DoRequest(live.Port(), "GET", "/api/auth/status", {}, {{"Authorization", "Bearer "}});
  EXPECT_EQ(r.result_int(), 403);
  r = DoRequest(live.Port(), "GET", "/api/auth/status", {},
                {{"Authorization", "Bearer " + own->LaunchSecret()}});
  EXPECT_EQ(r.result_int(), 200);
}

// Release builds trust no development server: no CORS answer, changing
// requests refused from its origin (the chat connection's rule is tested
// with a sign-in, in chat_test).
TEST_F(SecretGuardTest, DevelopmentOriginsOnlyWhenAskedFor) {
  const std::string dev = "http://localhost:5173";
  struct Case {
    bool devOrigins;
    int applyStatus;
    const char* cors;
  };
  // In a development build, OPTIONS echoes the dev origin. The apply request reaches its route and
  // gets 400, and the settings PUT reaches the sign-in check and gets 401. In a release build,
  // OPTIONS still answers 204 but with an empty allow-origin, and both changing requests get 403.
  for (const Case& c : {Case{true, 400, "http://localhost:5173"}, Case{false, 403, ""}}) {
    SCOPED_TRACE(c.devOrigins ? "development build" : "release build");
    // Each case restarts the backend, so the port and the cookie name change between the two
    // iterations.
    start(c.devOrigins);
    const std::string bearer = "Bearer " + std::string(kSecret);
    Reply options = DoRequest(live_->Port(), "OPTIONS", "/api/settings", {}, {{"Origin", dev}});
    EXPECT_EQ(options.result_int(), 204);
    EXPECT_EQ(options[http::field::access_control_allow_origin], c.cors);
    Reply apply = DoRequest(live_->Port(), "POST", "/api/update/apply", {},
                            {{"Origin", dev}, {"Authorization", bearer}});
    EXPECT_EQ(apply.result_int(), c.applyStatus);
    Reply put = DoRequest(live_->Port(), "PUT", "/api/settings", "{}",
                          {{"Origin", dev}, {"Authorization", bearer}});
    EXPECT_EQ(put.result_int(), c.devOrigins ? 401 : 403);
  }
}

}  // namespace
}  // namespace velmor::server
