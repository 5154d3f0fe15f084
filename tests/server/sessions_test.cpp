// The conversation routes over loopback: list, reopen, rename, delete.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "approvals/store.h"
#include "config/store.h"
#include "credentials/store.h"
#include "message/protocoltypes.h"
#include "server/live_server.h"
#include "server/server.h"
#include "session/session_manager.h"
#include "testutil/temp_dir.h"

namespace velmor::server {
namespace {

using namespace std::chrono_literals;
using message::Message;

// Session keys are "u:" plus the signed-in e-mail plus ":" and then the conversation id. The tests
// expect only keys that start with exactly this prefix, case included, to be listed for Ann.
const std::string kAnn = "u:Ann@example.com:";
const std::string kBob = "u:bob@example.com:";

// Sets only role, content and an optional creation time. Tool calls and call ids stay empty.
Message Msg(std::string role, std::string content, std::optional<core::WallTime> at = {}) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = at;
  return m;
}

// Adds an offset to a fixed base of 1,700,000,000 seconds, so At(10) always sorts before At(20)
// and times are comparable across a test.
core::WallTime At(int seconds) {
  return core::WallTime(std::chrono::seconds(1'700'000'000 + seconds));
}

// Each test gets a fresh temp directory as VELMOR_HOME, saved credentials for Ann, a session
// manager over dir/sessions and a running loopback server, all built in SetUp.
class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Credentials are saved before serve(), so every request counts as signed in as Ann unless a
    // test clears them.
    creds_ = credentials::NewStore(dir_.path()).value();
    ASSERT_TRUE(creds_->Save(credentials::Data{"Ann@example.com", "sk-ann"}));
    // The same shared manager is handed to the server. Conversations that tests write through
    // sessions_ are therefore what the routes read.
    sessions_ = session::NewSessionManager(dir_ / "sessions");
    serve();
  }

  // (Re)starts the backend over the current stores.
  void serve() {
    // The old listener is dropped before a new Server is built over the current stores. Tests that
    // replace sessions_ call this to mimic a restart that reads from disk.
    live_.reset();
    Deps deps;
    deps.cfg = std::make_shared<config::Store>(config::DefaultConfig());
    deps.creds = creds_;
    deps.approvals = approvals::NewStore(dir_ / "approvals.json").value();
    deps.sessions = sessions_;
    deps.launch_secret = kTestSecret;
    srv_ = Server::New(std::move(deps));
    live_ = std::make_unique<Live>(srv_->Handler());
  }

  // An assistant turn whose only content is a tool call with id c1. The title and count tests
  // expect it to be skipped. The reopen test expects the call to show as cancelled when no tool
  // answer carries c1.
  static Message CallOnly(std::optional<core::WallTime> at = {}) {
    Message m = Msg("assistant", "", at);
    message::ToolCall call;
    call.ID = "c1";
    call.Type = "function";
    call.Function = message::FunctionCall{"exec", "{}", ""};
    m.ToolCalls.push_back(call);
    return m;
  }


  // Adds the messages under key and saves the conversation's file.
  void Add(const std::string& key, std::vector<Message> messages) {
    // Every message is added first and the key is saved once afterwards. A failed save fails the
    // calling test.
    for (auto& m : messages) sessions_->AddFullMessage(key, m);
    ASSERT_TRUE(sessions_->Save(key));
  }

  Reply Get(const std::string& target) { return DoRequest(live_->Port(), "GET", target); }
  Reply Delete(const std::string& target) { return DoRequest(live_->Port(), "DELETE", target); }
  Reply Put(const std::string& target, const std::string& body) {
    return DoRequest(live_->Port(), "PUT", target, body);
  }

  // Checks the 200 status and JSON content type before parsing, so a wrong answer is reported
  // rather than only a parse exception.
  nlohmann::json List(const std::string& query = "") {
    Reply r = Get("/api/sessions" + query);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r[http::field::content_type], "application/json; charset=utf-8");
    return nlohmann::json::parse(r.body());
  }

  testutil::TempDir dir_;
  // Members are built in declaration order, so dir_ already has its path when the variable is
  // pointed at it.
  testutil::ScopedEnv home_{"VELMOR_HOME", dir_.path()};
  std::shared_ptr<credentials::Store> creds_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
};

TEST_F(SessionsTest, EveryRouteNeedsASignIn) {
  // With credentials cleared, every route in the table, settings included, must answer 401 with
  // the same JSON error body.
  ASSERT_TRUE(creds_->Clear());
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/api/sessions", ""},         {"GET", "/api/sessions/a", ""},
      {"DELETE", "/api/sessions/a", ""},    {"PUT", "/api/sessions/a", R"({"title":"x"})"},
      {"GET", "/api/settings", ""},
      {"PUT", "/api/settings", "{}"},       {"POST", "/api/settings/test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = DoRequest(live_->Port(), c.method, c.target, c.body);
    EXPECT_EQ(r.result_int(), 401);
    EXPECT_EQ(r.body(), "{\"error\":\"требуется вход в аккаунт\"}\n");
  }
}

TEST_F(SessionsTest, ListHoldsTheUsersConversationsNewestFirst) {
  // Ann's three conversations end at 20, 40 and 35 seconds. The list orders by that latest time,
  // which gives new, mid, old.
  Add(kAnn + "old", {Msg("user", "first", At(10)), Msg("assistant", "hi", At(20))});
  Add(kAnn + "new", {Msg("user", "second", At(30)), Msg("assistant", "hello", At(40))});
  // Only the first message carries a time: that one counts.
  Add(kAnn + "mid", {Msg("user", "third", At(35))});
  // Bob's key, a lookalike prefix and a lower-case address must all be left out. The prefix match
  // is exact and case-sensitive.
  Add(kBob + "theirs", {Msg("user", "not Ann's", At(50))});
  // Another e-mail that merely starts like Ann's.
  Add("u:Ann@example.com.evil:x", {Msg("user", "no", At(60))});
  Add("u:ann@example.com:lower", {Msg("user", "case differs", At(70))});

  nlohmann::json list = List();
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["id"], "new");
  EXPECT_EQ(list[1]["id"], "mid");
  EXPECT_EQ(list[2]["id"], "old");
  // updated_at is the last message's time: 40 for "new", and 35 for "mid", whose single message is
  // also its last.
  EXPECT_EQ(list[0]["updated_at"], message::FormatRecordTime(At(40)));
  EXPECT_EQ(list[1]["updated_at"], message::FormatRecordTime(At(35)));
  // The title comes from the first user message, and the count is both messages.
  EXPECT_EQ(list[0]["title"], "second");
  EXPECT_EQ(list[0]["message_count"], 2);
  // The whole answer, keys in their record order.
  EXPECT_EQ(Get("/api/sessions?limit=1").body(),
            "[{\"id\":\"new\",\"title\":\"second\",\"updated_at\":\"" +
                message::FormatRecordTime(At(40)) + "\",\"message_count\":2}]\n");
}

TEST_F(SessionsTest, NoConversationsGiveAnEmptyArray) {
  // Only Bob has a conversation, so Ann's list must be the literal empty array plus a newline.
  Add(kBob + "theirs", {Msg("user", "x", At(1))});
  Reply r = Get("/api/sessions");
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "[]\n");
}

TEST_F(SessionsTest, TitlesAndCounts) {
  // 60 ASCII characters is exactly the limit and is kept whole. One more character cuts the text
  // to 60 and appends an ellipsis.
  const std::string sixty(60, 'a');
  // Each of these 61 letters takes two UTF-8 bytes. The expected title is the first 120 bytes,
  // which is 60 letters, plus the ellipsis, so truncation counts characters, not bytes.
  const std::string cyr61 = [] {
    std::string s;
    for (int i = 0; i < 61; ++i) s += "ж";
    return s;
  }();
  const Message call_only = CallOnly();
  // The expected rules: the title is the first user message with non-blank text, with line breaks
  // and surrounding blanks collapsed, or else the default title. The count skips tool replies,
  // call-only turns and whitespace-only messages.
  struct Case {
    std::string id;
    std::vector<Message> history;
    std::string title;
    int count;
  } cases[] = {
      {"exact60", {Msg("user", sixty)}, sixty, 1},
      {"over60", {Msg("user", sixty + "b")}, sixty + "…", 1},
      {"cyrillic61", {Msg("user", cyr61)}, cyr61.substr(0, 120) + "…", 1},
      {"lines", {Msg("user", "\n  one\ntwo  \n")}, "one two", 1},
      {"blankfirst",
       {Msg("user", " \n\t "), Msg("assistant", "answer"), Msg("user", "real question")},
       "real question",
       2},
      {"toolsonly",
       {Msg("tool", "output"), call_only, Msg("assistant", "   ")},
       "Новый диалог",
       0},
      {"assistantfirst", {Msg("assistant", "greeting"), Msg("user", "q")}, "q", 2},
      {"mixed",
       {Msg("user", "q"), call_only, Msg("tool", "out"), Msg("assistant", "done")},
       "q",
       2},
  };
  int t = 0;
  for (auto& c : cases) {
    // t keeps rising across all cases, so every message from 1 to 12 gets a distinct time.
    for (auto& m : c.history) m.CreatedAt = At(++t);
    Add(kAnn + c.id, c.history);
  }
  nlohmann::json list = List();
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Order is not checked here, so each case is looked up by id.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const nlohmann::json& item) { return item["id"] == c.id; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ((*it)["title"], c.title);
    EXPECT_EQ((*it)["message_count"], c.count);
  }
}

TEST_F(SessionsTest, LimitRules) {
  // 105 conversations with times 0 to 104, so c104 is the newest and c0 the oldest.
  for (int i = 0; i < 105; ++i) Add(kAnn + "c" + std::to_string(i), {Msg("user", "q", At(i))});
  // The table expects a default of 20 for anything that is not a plain positive integer, including
  // empty, zero, negative, fractional, trailing junk and overflowing values. Values above 100 are
  // capped at 100, "%2B3" decodes to "+3" and counts as 3, and with a repeated limit the first one
  // wins.
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {
      {"", 20},          {"?limit=", 20},        {"?limit=0", 20},    {"?limit=-5", 20},
      {"?limit=abc", 20}, {"?limit=7x", 20},      {"?limit=1.5", 20},  {"?limit=500", 100},
      {"?limit=100", 100}, {"?limit=7", 7},      {"?limit=%2B3", 3},  {"?limit=2&limit=50", 2},
      {"?limit=99999999999999999999", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    nlohmann::json list = List(c.query);
    ASSERT_EQ(list.size(), c.count);
    // The newest ones are kept.
    EXPECT_EQ(list[0]["id"], "c104");
    // The kept block is the newest run. For a count of 7 the last item is c98, since 105 - 7 = 98.
    EXPECT_EQ(list[c.count - 1]["id"], "c" + std::to_string(105 - c.count));
  }
}

TEST_F(SessionsTest, ReopenShowsTheVisibleMessagesInOrder) {
  // The call sits at time 3, between the tool output at 2 and the answer at 4.
  const Message call_only = CallOnly(At(3));
  // The id holds a space and is requested as conv%201, so the route must decode the path to "conv
  // 1".
  Add(kAnn + "conv 1", {Msg("user", "  question \n", At(1)), Msg("tool", "out", At(2)),
                        call_only, Msg("assistant", "<b>answer</b>", At(4))});

  Reply r = Get("/api/sessions/conv%201");
  ASSERT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(),
            "{\"id\":\"conv 1\",\"messages\":["
            "{\"role\":\"user\",\"content\":\"  question \\n\",\"created_at\":\"" +
                message::FormatRecordTime(At(1)) +
                "\"},"
                "{\"role\":\"assistant\",\"content\":\"\\u003cb\\u003eanswer\\u003c/b\\u003e\","
                "\"created_at\":\"" +
                message::FormatRecordTime(At(4)) +
                "\",\"tools\":[{\"id\":\"c1\",\"name\":\"exec\",\"arguments\":\"{}\","
                "\"status\":\"cancelled\",\"detail\":\"\"}]}]}\n");
}

TEST_F(SessionsTest, ReopenShowsEachTurnsToolCallsWithItsAnswer) {
  // The i-th call gets ids[i], so calls and ids must have the same length.
  auto withCalls = [](std::string content, std::vector<message::FunctionCall> calls,
                      std::vector<std::string> ids) {
    Message m = Msg("assistant", std::move(content));
    for (size_t i = 0; i < calls.size(); ++i) {
      message::ToolCall call;
      call.ID = ids[i];
      call.Type = "function";
      call.Function = calls[i];
      m.ToolCalls.push_back(call);
    }
    return m;
  };
  // A tool reply tied to its call through ToolCallID.
  auto answer = [](std::string id, std::string content) {
    Message m = Msg("tool", std::move(content));
    m.ToolCallID = std::move(id);
    return m;
  };
  Add(kAnn + "tools",
      {Msg("user", "q1"),
       withCalls("смотрю",
                 {{"exec", R"({"command":"ls"})", ""},
                  {"web_fetch", R"({"url":"https://example.com/"})", ""}},
                 {"c1", "c2"}),
       answer("c1", "a.txt\n"), answer("c2", "{\"text\":\"page\"}"), Msg("assistant", "готово"),
       Msg("user", "q2"), withCalls("", {{"read_file", R"({"path":"/etc/x"})", ""}}, {"c3"}),
       answer("c3", "Пользователь не разрешил выполнение действия."), Msg("user", "q3")});

  Reply r = Get("/api/sessions/tools");
  ASSERT_EQ(r.result_int(), 200);
  nlohmann::json body = nlohmann::json::parse(r.body());
  // Stored messages get the time they were added.
  for (auto& m : body["messages"]) EXPECT_EQ(m.erase("created_at"), 1u) << m;
  // Calls are matched to tool replies by id. The exec detail is its output, the web_fetch detail
  // is the URL from its arguments rather than the fetched text, and the refusal reply gives status
  // refused. Tool replies themselves do not appear as messages.
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"role":"user","content":"q1"},
    {"role":"assistant","content":"смотрю","tools":[
      {"id":"c1","name":"exec","arguments":"{\"command\":\"ls\"}","status":"done","detail":"a.txt\n"},
      {"id":"c2","name":"web_fetch","arguments":"{\"url\":\"https://example.com/\"}","status":"done",
       "detail":"https://example.com/"}]},
    {"role":"assistant","content":"готово"},
    {"role":"user","content":"q2"},
    {"role":"assistant","content":"","tools":[
      {"id":"c3","name":"read_file","arguments":"{\"path\":\"/etc/x\"}","status":"refused",
       "detail":"Пользователь не разрешил выполнение действия."}]},
    {"role":"user","content":"q3"}])");
  EXPECT_EQ(body["messages"], want);
  // The list still counts only messages with text.
  nlohmann::json list = List();
  ASSERT_EQ(list.size(), 1u);
  // Five are counted: q1, смотрю, готово, q2 and q3. The empty-text turn holding c3 and the three
  // tool replies are not counted.
  EXPECT_EQ(list[0]["message_count"], 5);
}

TEST_F(SessionsTest, ReopenUnknownOrSomeoneElsesAnswers404) {
  Add(kBob + "theirs", {Msg("user", "x", At(1))});
  Add(kAnn + "empty", {});
  // "..%2Ftheirs" decodes to "../theirs" and must not reach another key. All three get the same
  // 404 body, so Bob's conversation looks the same as a missing one.
  for (std::string id : {"missing", "theirs", "..%2Ftheirs"}) {
    SCOPED_TRACE(id);
    Reply r = Get("/api/sessions/" + id);
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "{\"error\":\"диалог не найден\"}\n");
  }
}

TEST_F(SessionsTest, DeleteRemovesOnlyTheUsersConversation) {
  Add(kAnn + "mine", {Msg("user", "x", At(1))});
  Add(kBob + "theirs", {Msg("user", "y", At(2))});
  // The file is the sanitized full key plus .json under sessions. The test builds the name the
  // same way to check the disk directly.
  const std::string mine_file = dir_ / "sessions/" + session::sanitizeFilename(kAnn + "mine") + ".json";
  const std::string theirs_file =
      dir_ / "sessions/" + session::sanitizeFilename(kBob + "theirs") + ".json";
  ASSERT_TRUE(std::filesystem::exists(mine_file));

  // Delete answers 204 with an empty body for Ann's own, Bob's and never-existing ids alike. Only
  // Ann's conversation leaves memory and disk.
  for (std::string id : {"mine", "theirs", "never-was"}) {
    SCOPED_TRACE(id);
    Reply r = Delete("/api/sessions/" + id);
    EXPECT_EQ(r.result_int(), 204);
    EXPECT_EQ(r.body(), "");
  }
  EXPECT_FALSE(sessions_->HasSession(kAnn + "mine"));
  EXPECT_FALSE(std::filesystem::exists(mine_file));
  EXPECT_TRUE(sessions_->HasSession(kBob + "theirs"));
  EXPECT_TRUE(std::filesystem::exists(theirs_file));
  EXPECT_EQ(Get("/api/sessions/mine").result_int(), 404);
}

TEST_F(SessionsTest, DeleteThatCannotRemoveTheFileAnswers500) {
  Add(kAnn + "stuck", {Msg("user", "x", At(1))});
  const std::string file = dir_ / "sessions/" + session::sanitizeFilename(kAnn + "stuck") + ".json";
  // A non-empty folder where the file should be cannot be unlinked.
  std::filesystem::remove(file);
  // The child folder makes the directory non-empty.
  std::filesystem::create_directories(file + "/inside");

  Reply r = Delete("/api/sessions/stuck");
  // Removal fails, so the route answers 500 with its own error body.
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"не удалось удалить диалог\"}\n");
  // Gone from memory all the same.
  EXPECT_EQ(List().size(), 0u);
}

// A given title replaces the one made from the first message in the list
// and the file; an empty one gives it back.
TEST_F(SessionsTest, RenameSetsTheTitleEverywhere) {
  Add(kAnn + "trip", {Msg("user", "Куда поехать летом?", At(1)), Msg("assistant", "На море.", At(2))});
  const std::string file = dir_ / "sessions/" + session::sanitizeFilename(kAnn + "trip") + ".json";

  // Trimmed, then the newline and the tab each become one space, giving "Отпуск 2025  «море»" with
  // two spaces after 2025. Runs of spaces are not collapsed here, unlike in the list title.
  Reply r = Put("/api/sessions/trip", R"({"title":"  Отпуск\n2025\t «море» "})");
  ASSERT_EQ(r.result_int(), 200) << r.body();
  // The reply is the conversation's list item. It is compared as parsed JSON, so key order does
  // not matter, and updated_at stays at the last message's time, 2.
  EXPECT_EQ(nlohmann::json::parse(r.body()),
            nlohmann::json::parse(R"({"id":"trip","title":"Отпуск 2025  «море»",)"
                                  R"("updated_at":")" + message::FormatRecordTime(At(2)) +
                                  R"(","message_count":2})"));
  EXPECT_EQ(List()[0]["title"], "Отпуск 2025  «море»");
  // The messages are not touched.
  Reply reopened = Get("/api/sessions/trip");
  EXPECT_EQ(nlohmann::json::parse(reopened.body())["messages"].size(), 2u);

  // Kept in the file: a restarted program lists it the same.
  sessions_ = session::NewSessionManager(dir_ / "sessions");
  serve();
  EXPECT_EQ(List()[0]["title"], "Отпуск 2025  «море»");

  // Blank gives the title made from the first message back, and the file
  // loses the key.
  r = Put("/api/sessions/trip", R"({"title":" \n "})");
  ASSERT_EQ(r.result_int(), 200) << r.body();
  EXPECT_EQ(nlohmann::json::parse(r.body())["title"], "Куда поехать летом?");
  EXPECT_EQ(List()[0]["title"], "Куда поехать летом?");
  // Clearing the title removes the key from the file, not just its value.
  EXPECT_EQ(testutil::ReadAll(file).find("\"title\""), std::string::npos);
}

TEST_F(SessionsTest, RenameRefusals) {
  Add(kAnn + "mine", {Msg("user", "первый", At(1))});
  Add(kBob + "theirs", {Msg("user", "чужой", At(2))});
  // 201 ASCII characters is one over the limit.
  const std::string long_title(201, 'a');
  std::string cyrillic_200;
  for (int i = 0; i < 200; ++i) cyrillic_200 += "ж";
  // The expected outcomes: a missing or non-string title, an extra key or broken JSON gives 400
  // with one error, and an unknown id or someone else's id gives 404.
  struct Case {
    std::string id, body;
    int status;
    std::string error;
  } cases[] = {
      {"mine", R"({"title":")" + long_title + R"("})", 400, "название длиннее 200 символов"},
      {"mine", R"({})", 400, "некорректный запрос"},
      {"mine", R"({"title":null})", 400, "некорректный запрос"},
      {"mine", R"({"title":5})", 400, "некорректный запрос"},
      {"mine", R"({"title":"x","extra":1})", 400, "некорректный запрос"},
      {"mine", R"({"title":)", 400, "некорректный запрос"},
      {"missing", R"({"title":"x"})", 404, "диалог не найден"},
      {"theirs", R"({"title":"x"})", 404, "диалог не найден"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    Reply r = Put("/api/sessions/" + c.id, c.body);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(nlohmann::json::parse(r.body())["error"], c.error);
  }
  // After all the refusals nothing has changed. Ann's title still comes from her message, Bob's
  // stored title stays empty, and no "missing" conversation was created by the PUT.
  EXPECT_EQ(List()[0]["title"], "первый");
  EXPECT_EQ(sessions_->Title(kBob + "theirs"), "");
  EXPECT_FALSE(sessions_->HasSession(kAnn + "missing"));

  // 200 code points is the most, whatever their bytes.
  Reply r = Put("/api/sessions/mine", R"({"title":")" + cyrillic_200 + R"("})");
  EXPECT_EQ(r.result_int(), 200) << r.body();
  EXPECT_EQ(List()[0]["title"], cyrillic_200);
}

TEST_F(SessionsTest, RenameThatCannotBeSavedAnswers500AndKeepsTheOldTitle) {
  Add(kAnn + "stuck", {Msg("user", "первый", At(1))});
  // The first rename succeeds, so there is a stored title for the failing rename to keep.
  ASSERT_EQ(Put("/api/sessions/stuck", R"({"title":"старое"})").result_int(), 200);
  const std::string file = dir_ / "sessions/" + session::sanitizeFilename(kAnn + "stuck") + ".json";
  // A folder where the file should be: the rename over it fails.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/inside");

  Reply r = Put("/api/sessions/stuck", R"({"title":"новое"})");
  // The save fails, so the route answers 500 and the in-memory title goes back to "старое" instead
  // of keeping "новое".
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "{\"error\":\"не удалось сохранить название\"}\n");
  EXPECT_EQ(List()[0]["title"], "старое");
}

}  // namespace
}  // namespace velmor::server
