// The chat connection over loopback: upgrade rules, frames in both
// directions, the turn queue, approvals and the connection's end.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "approvals/store.h"
#include "config/store.h"
#include "core/url.h"
#include "credentials/store.h"
#include "server/humanize.h"
#include "server/live_server.h"
#include "server/server.h"
#include "server/ws_client.h"
#include "testutil/captured_output.h"
#include "testutil/temp_dir.h"

namespace velmor::server {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A gate the fake turn waits at until the test opens it.
class Gate {
 public:
  // open_ is set under the lock before notifying, so a woken waiter that checks the flag always
  // sees it.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for Open or the end of ctx; false on the latter.
  bool Wait(const core::Context& ctx) {
    std::unique_lock lk(mu_);
    // Wraps core::WaitUntil so a test can wait either for Open or for the turn's context to end.
    return core::WaitUntil(ctx, lk, cv_, [&] { return open_; }).has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A fake turn: what the agent's Chat gets, but the tool handler.
using Turn = std::function<core::Result<std::string>(
    const core::Context& ctx, const std::string& sessionKey, const std::string& userText,
    const TextFunc& onText, const ApproveFunc& approve)>;

// The session key and text that one chat call received, recorded in the order the calls happened.
struct TurnCall {
  std::string key;
  std::string text;
};

// Fixture with Ann signed in and the matching key in the config. Timeouts and devOrigins_ are
// copied into the server by serve, so a test must change them before calling it.
class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    creds_ = credentials::NewStore(dir_.path()).value();
    ASSERT_TRUE(creds_->Save(credentials::Data{"Ann@example.com", "sk-ann"}));
    cfg_ = std::make_shared<config::Store>(config::DefaultConfig());
    cfg_->SetAPIKey("sk-ann");
    approvals_ = approvals::NewStore(dir_ / "approvals.json").value();
  }

  // Starts the backend with turn as the agent.
  void serve(Turn turn) {
    // Adapts a five-argument fake turn to ChatFunc by ignoring the tool callback.
    serve(ChatFunc([turn = std::move(turn)](const core::Context& ctx, const std::string& key,
                                            const std::string& text, const TextFunc& onText,
                                            const ApproveFunc& approve, const ToolFunc&) {
      return turn(ctx, key, text, onText, approve);
    }));
  }
  // Every call is recorded in calls_ under mu_ before the turn runs. Tests can then count how many
  // turns actually reached the agent and with which session key.
  void serve(ChatFunc turn) {
    Deps deps;
    deps.cfg = cfg_;
    deps.creds = creds_;
    deps.approvals = approvals_;
    deps.chat = [this, turn = std::move(turn)](
                    const core::Context& ctx, const std::string& key, const std::string& text,
                    const TextFunc& onText, const ApproveFunc& approve, const ToolFunc& onTool) {
      {
        std::lock_guard lk(mu_);
        calls_.push_back({key, text});
      }
      return turn(ctx, key, text, onText, approve, onTool);
    };
    deps.chat_read_timeout = readTimeout_;
    deps.chat_write_timeout = writeTimeout_;
    deps.approval_timeout = approvalTimeout_;
    deps.launch_secret = kTestSecret;
    deps.dev_origins = devOrigins_;
    // serve may be called again within one test. srv_ is replaced, and the previous Live is
    // destroyed when live_ is reassigned.
    srv_ = Server::New(std::move(deps));
    live_ = std::make_unique<Live>(srv_->Handler());
  }

  // An empty session id leaves out the query parameter entirely. Any other id is query-escaped, so
  // spaces, dots and slashes reach the server as sent.
  std::unique_ptr<WsClient> open(const std::string& sessionID = "conv-1",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string target = "/api/chat/ws";
    if (!sessionID.empty()) target += "?session_id=" + core::QueryEscape(sessionID);
    return std::make_unique<WsClient>(live_->Port(), target, std::move(headers));
  }

  static json send(std::string id, std::string content) {
    return {{"type", "message.send"}, {"id", std::move(id)}, {"payload", {{"content", content}}}};
  }
  // An answer to an approval question; `payload` as the page would send it.
  static json answer(json payload) {
    return {{"type", "approval.response"}, {"payload", std::move(payload)}};
  }

  // Returns a copy taken under the lock, because turns append from server threads.
  std::vector<TurnCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  // Frames without a type show up as an empty string instead of throwing.
  static std::vector<std::string> types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.value("type", ""));
    return out;
  }

  testutil::TempDir dir_;
  std::shared_ptr<credentials::Store> creds_;
  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<approvals::Store> approvals_;
  // Whether the backend trusts the development server's pages.
  bool devOrigins_ = true;
  // These default to the server's own timeouts. Tests shorten them so deadlines are reached in
  // milliseconds.
  std::chrono::nanoseconds readTimeout_ = kChatReadTimeout;
  std::chrono::nanoseconds writeTimeout_ = kChatWriteTimeout;
  std::chrono::nanoseconds approvalTimeout_ = kApprovalTimeout;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
  std::mutex mu_;
  std::vector<TurnCall> calls_;
};

// Each partial text repeats the whole answer so far ("Ты", then "Ты написал"), and the returned
// value is the full final answer.
Turn Echo() {
  return [](const core::Context&, const std::string&, const std::string& text,
            const TextFunc& onText, const ApproveFunc&) -> core::Result<std::string> {
    onText("Ты");
    onText("Ты написал");
    return "Ты написал: " + text;
  };
}

TEST_F(ChatTest, TurnFramesComeInOrderWithTheirFields) {
  serve(Echo());
  auto ws = open("conv-1");
  ASSERT_TRUE(ws->Ok());
  // The content has spaces at both ends. The turn and the final answer both see it trimmed.
  ASSERT_TRUE(ws->Send(send("m1", "  привет  ")));
  auto frames = ws->ReadUntil("typing.stop");
  // Two message.update frames come from onText and the third carries the returned answer.
  ASSERT_EQ(types(frames), (std::vector<std::string>{"typing.start", "message.create",
                                                      "message.update", "message.update",
                                                      "message.update", "typing.stop"}));
  for (const auto& f : frames) {
    EXPECT_EQ(f["session_id"], "conv-1");
    EXPECT_TRUE(f["timestamp"].is_number_integer());
  }
  // typing.start carries only the shared fields: no request id and no payload.
  EXPECT_FALSE(frames[0].contains("id"));
  EXPECT_FALSE(frames[0].contains("payload"));
  const json& create = frames[1];
  EXPECT_EQ(create["id"], "m1");
  const std::string mid = create["payload"]["message_id"];
  // message_id must be a version-4 UUID written in lowercase hex.
  EXPECT_TRUE(std::regex_match(mid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(create["payload"], (json{{"content", ""}, {"kind", "normal"}, {"message_id", mid},
                                     {"session_id", "conv-1"}}));
  EXPECT_EQ(frames[2]["payload"]["content"], "Ты");
  EXPECT_EQ(frames[3]["payload"]["content"], "Ты написал");
  EXPECT_EQ(frames[4]["payload"],
            (json{{"content", "Ты написал: привет"}, {"message_id", mid}, {"session_id", "conv-1"}}));
  // The final update does not repeat the request id; only message.create carries it.
  EXPECT_FALSE(frames[4].contains("id"));

  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The session key joins the account e-mail, keeping its letter case, and the session id.
  EXPECT_EQ(c[0].key, "u:Ann@example.com:conv-1");
  EXPECT_EQ(c[0].text, "привет");
}

TEST_F(ChatTest, ToolCallsOfATurnAreSentAsStartAndResultFrames) {
  // A tool step reported with its last two fields empty becomes tool.start with its arguments. The
  // same step reported again with status "done" and a detail becomes tool.result. Both frames
  // carry the message id of the turn.
  serve(ChatFunc([](const core::Context&, const std::string&, const std::string&,
                    const TextFunc& onText, const ApproveFunc&,
                    const ToolFunc& onTool) -> core::Result<std::string> {
    agent::ToolStep step{"call_1", "exec", R"({"command":"ls <dir>"})", "", ""};
    onTool(step);
    step.status = "done";
    step.detail = "a.txt\nb.txt";
    onTool(step);
    onText("Готово");
    return "Готово";
  }));
  auto ws = open("conv-1");
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(send("m1", "покажи файлы")));
  auto frames = ws->ReadUntil("typing.stop");
  ASSERT_EQ(types(frames), (std::vector<std::string>{"typing.start", "message.create",
                                                      "tool.start", "tool.result",
                                                      "message.update", "message.update",
                                                      "typing.stop"}));
  const std::string mid = frames[1]["payload"]["message_id"];
  EXPECT_EQ(frames[2]["payload"], (json{{"arguments", R"({"command":"ls <dir>"})"},
                                        {"call_id", "call_1"},
                                        {"message_id", mid},
                                        {"name", "exec"},
                                        {"session_id", "conv-1"}}));
  EXPECT_EQ(frames[3]["payload"], (json{{"call_id", "call_1"},
                                        {"detail", "a.txt\nb.txt"},
                                        {"message_id", mid},
                                        {"session_id", "conv-1"},
                                        {"status", "done"}}));
}

TEST_F(ChatTest, FramesAreWrittenWithKeysInOrderAndALineFeed) {
  serve(Echo());
  auto ws = open("conv-1");
  ASSERT_TRUE(ws->Ok());
  // The id contains < and >, so the exact output shows how they are escaped.
  ASSERT_TRUE(ws->SendText(R"({"type":"ping","id":"p<1>"})"));
  auto text = ws->ReadText();
  ASSERT_TRUE(text);
  EXPECT_TRUE(std::regex_match(
      *text, std::regex(R"(\{"type":"pong","id":"p\\u003c1\\u003e","session_id":"conv-1","timestamp":[1-9][0-9]{12}\}\n)")))
      << *text;
  ASSERT_TRUE(ws->Send(json{{"type", "bogus"}, {"id", "x1"}}));
  text = ws->ReadText();
  ASSERT_TRUE(text);
  // The error frame has no top-level id; the request id moves into the payload as request_id.
  EXPECT_TRUE(std::regex_match(
      *text,
      std::regex(R"(\{"type":"error","session_id":"conv-1","timestamp":[0-9]+,"payload":\{"code":"unknown_type","message":"Неизвестный тип сообщения","request_id":"x1"\}\}\n)")))
      << *text;
}

TEST_F(ChatTest, MissingSessionIDGetsAGeneratedOne) {
  serve(Echo());
  auto ws = open("");
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(json{{"type", "ping"}, {"id", "p1"}}));
  json pong = ws->Read();
  ASSERT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong["id"], "p1");
  // The generated session id has 36 characters, the length of a hyphenated UUID.
  EXPECT_EQ(pong["session_id"].get<std::string>().size(), 36u);
}

TEST_F(ChatTest, BadSessionIDsAreRefusedBeforeTheUpgrade) {
  serve(Echo());
  // Each id breaks the length limit of 64 or the character rule: dot, space, non-ASCII letter or
  // slash. The server refuses these with a plain-text 400 before the upgrade.
  for (const std::string& id : {std::string(65, 'a'), std::string("a.b"), std::string("a b"),
                               std::string("ж"), std::string("a/b")}) {
    auto ws = open(id);
    EXPECT_FALSE(ws->Ok()) << id;
    EXPECT_EQ(ws->Status(), 400u) << id;
    EXPECT_EQ(ws->Body(), "invalid session_id\n") << id;
  }
  auto longest = open(std::string(64, 'Z') );
  EXPECT_TRUE(longest->Ok());
  // Spaces around an otherwise valid id are trimmed, not refused.
  auto trimmed = open(" conv_2 ");
  EXPECT_TRUE(trimmed->Ok());
}

TEST_F(ChatTest, OriginRule) {
  serve(Echo());
  const std::string port = std::to_string(live_->Port());
  const std::string self = "http://127.0.0.1:" + port;
  struct Case {
    std::string origin;
    bool ok;
    std::string host;  // empty: the client's own, 127.0.0.1:<port>
  };
  for (const Case& c : std::vector<Case>{{self, true, ""},
                                         {"http://localhost:5173", true, ""},
                                         {"http://127.0.0.1:5173", true, ""},
                                         {"http://evil.example", false, ""},
                                         {"http://127.0.0.1:1", false, ""},
                                         {"null", false, ""},
                                         {"http://[::1", false, ""},
                                         {"", false, ""},  // sent, but empty
                                         {"http://localhost:" + port, true, "localhost:" + port},
                                         // The host must match exactly, letter case too.
                                         {"http://LOCALHOST:" + port, false, "localhost:" + port}}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", c.origin}};
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    auto ws = open("conv-1", headers);
    EXPECT_EQ(ws->Ok(), c.ok) << c.origin;
    // A refused origin gets 403, unlike the 400 for a bad session id.
    if (!c.ok) {
      EXPECT_EQ(ws->Status(), 403u) << c.origin;
    }
  }
  // No Origin header at all passes.
  EXPECT_TRUE(open("conv-1")->Ok());

  // Only development builds let the development server's pages in.
  devOrigins_ = false;
  serve(Echo());
  // With development origins turned off, both origins on port 5173 get 403, while the server's own
  // origin still passes.
  for (const std::string origin : {"http://localhost:5173", "http://127.0.0.1:5173"}) {
    auto ws = open("conv-1", {{"Origin", origin}});
    EXPECT_FALSE(ws->Ok()) << origin;
    EXPECT_EQ(ws->Status(), 403u) << origin;
  }
  EXPECT_TRUE(open("conv-1", {{"Origin", "http://127.0.0.1:" + std::to_string(live_->Port())}})->Ok());
}

TEST_F(ChatTest, NeedsASignIn) {
  // Without a stored account the upgrade itself is refused with 401.
  ASSERT_TRUE(creds_->Clear());
  serve(Echo());
  auto ws = open();
  EXPECT_FALSE(ws->Ok());
  EXPECT_EQ(ws->Status(), 401u);
}

// Every bad frame gets an error reply on the same connection, which stays open for the next case.
// invalid_message never carries a request_id, even when the frame had an id. unknown_type and
// empty_content carry it when an id was given.
TEST_F(ChatTest, BadFramesAreAnsweredAndTheConnectionStays) {
  serve(Echo());
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  struct Case {
    std::string text;
    std::string code;
    std::optional<std::string> requestID;
  };
  for (const Case& c : std::vector<Case>{
           {"not json", "invalid_message", std::nullopt},
           {"[1,2]", "invalid_message", std::nullopt},
           {R"({"type":"message.send","id":"a","payload":"text"})", "invalid_message", std::nullopt},
           {R"({"type":"ping","timestamp":"soon"})", "invalid_message", std::nullopt},
           {R"({"type":7})", "invalid_message", std::nullopt},
           {"null", "invalid_message", std::nullopt},
           {" \"ping\" ", "invalid_message", std::nullopt},
           // Nested deeper than any frame needs.
           {R"({"type":"ping","id":"d","payload":{"x":)" + std::string(70, '[') +
                std::string(70, ']') + "}}",
            "invalid_message", std::nullopt},
           {R"({"type":"message.delete","id":"d1"})", "unknown_type", "d1"},
           {R"({"type":"message.delete"})", "unknown_type", std::nullopt},
           {R"({"type":"message.send","id":"e1","payload":{"content":"   "}})", "empty_content", "e1"},
           {R"({"type":"media.send","id":"e2","payload":{"content":5}})", "empty_content", "e2"},
           {R"({"type":"message.send","id":"e3"})", "empty_content", "e3"},
       }) {
    ASSERT_TRUE(ws->SendText(c.text));
    json f = ws->Read();
    ASSERT_EQ(f["type"], "error") << c.text;
    EXPECT_EQ(f["payload"]["code"], c.code) << c.text;
    if (c.requestID) {
      EXPECT_EQ(f["payload"]["request_id"], *c.requestID) << c.text;
    } else {
      EXPECT_FALSE(f["payload"].contains("request_id")) << c.text;
    }
  }
  // Nesting that any real frame stays far below still decodes.
  ASSERT_TRUE(ws->SendText(R"({"type":"ping","id":"deep","payload":{"x":)" + std::string(60, '[') +
                           std::string(60, ']') + "}}"));
  json deep = ws->Read();
  EXPECT_EQ(deep["type"], "pong");
  EXPECT_EQ(deep["id"], "deep");
  // Keys match without regard to case, as the page's decoder would.
  ASSERT_TRUE(ws->SendText(R"({"TYPE":"ping","Id":"p9"})"));
  json pong = ws->Read();
  EXPECT_EQ(pong["type"], "pong");
  EXPECT_EQ(pong["id"], "p9");
  // None of these frames reached the agent.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ChatTest, AuthErrorsComeWithoutTypingFrames) {
  serve(Echo());
  auto ws = open();
  ASSERT_TRUE(ws->Ok());

  // A key of only spaces counts as no key. The error comes with no typing.start and no
  // message.create.
  cfg_->SetAPIKey("  ");
  ASSERT_TRUE(ws->Send(send("a1", "hi")));
  json f = ws->Read();
  EXPECT_EQ(f["type"], "error");
  EXPECT_EQ(f["payload"], (json{{"code", "auth"}, {"message", "Требуется войти в аккаунт"},
                                {"request_id", "a1"}}));

  cfg_->SetAPIKey("sk-ann");
  // With the key back but the record cleared, the same auth error is sent. Both checks run before
  // the turn is queued.
  ASSERT_TRUE(creds_->Clear());
  ASSERT_TRUE(ws->Send(send("a2", "hi")));
  f = ws->Read();
  EXPECT_EQ(f["payload"]["code"], "auth");
  EXPECT_EQ(f["payload"]["request_id"], "a2");
  EXPECT_TRUE(calls().empty());
}

TEST_F(ChatTest, FailedTurnStopsTypingThenReportsTheUsersText) {
  serve([](const core::Context&, const std::string&, const std::string&, const TextFunc&,
           const ApproveFunc&) -> core::Result<std::string> {
    return core::Fail("LLM call failed: API request failed:\n  Status: 401\n  Body: bad key");
  });
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  testutil::LogCapture logs;
  ASSERT_TRUE(ws->Send(send("m1", "hi")));
  auto frames = ws->ReadUntil("error");
  // On failure typing.stop is sent first, and the error comes last.
  ASSERT_EQ(types(frames),
            (std::vector<std::string>{"typing.start", "message.create", "typing.stop", "error"}));
  EXPECT_EQ(frames[3]["payload"]["code"], "llm_error");
  // The expected text is humanizeLLMError applied to an error holding only the status line. So the
  // full error chain must produce the same text as "Status: 401" alone.
  EXPECT_EQ(frames[3]["payload"]["message"], humanizeLLMError(core::Error::New("Status: 401")));
  EXPECT_EQ(frames[3]["payload"]["request_id"], "m1");
  // The full failure goes to the log, while the user sees only the humanized text.
  EXPECT_NE(logs.Text().find("turn failed"), std::string::npos);
}

TEST_F(ChatTest, StopEndsTheRunningTurnKeepingItsTextAndTheNextMessageRuns) {
  serve([](const core::Context& ctx, const std::string&, const std::string& text,
           const TextFunc& onText, const ApproveFunc&) -> core::Result<std::string> {
    // The second message answers at once. The first sends two partial texts and then blocks until
    // its context ends.
    if (text == "второй") return std::string("второй ответ");
    onText("Начало");
    onText("Начало ответа");
    // Runs until stopped.
    Gate never;
    if (!never.Wait(ctx)) return core::Fail("context canceled");
    return std::string("не дошло");
  });
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(send("m1", "первый")));
  // m2 is sent while m1 is running, so it waits in the queue.
  ASSERT_TRUE(ws->Send(send("m2", "второй")));
  ASSERT_FALSE(ws->ReadUntil("message.update").empty());
  std::vector<json> frames;
  // ReadUntil can stop at an earlier update, so reading continues until the latest partial text
  // has arrived.
  while (frames.empty() || frames.back()["payload"].value("content", "") != "Начало ответа") {
    auto more = ws->ReadUntil("message.update");
    ASSERT_FALSE(more.empty());
    frames.insert(frames.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(ws->Send(json{{"type", "message.stop"}, {"id", "s1"}}));
  auto closing = ws->ReadUntil("typing.stop");
  // On stop, the answer so far is sent as a final update, then typing.stop, with no error frame.
  ASSERT_EQ(types(closing), (std::vector<std::string>{"message.update", "typing.stop"}));
  EXPECT_EQ(closing[0]["payload"]["content"], "Начало ответа");
  // The waiting message runs next; no error came for the stopped one.
  auto next = ws->ReadUntil("typing.stop");
  for (const json& f : next) EXPECT_NE(f["type"], "error");
  ASSERT_GE(next.size(), 2u);
  EXPECT_EQ(next[next.size() - 2]["payload"]["content"], "второй ответ");
  // A stop between turns changes nothing.
  ASSERT_TRUE(ws->Send(json{{"type", "message.stop"}}));
  ASSERT_TRUE(ws->Send(json{{"type", "ping"}, {"id", "p1"}}));
  auto pong = ws->ReadUntil("pong");
  EXPECT_EQ(types(pong), (std::vector<std::string>{"pong"}));
}

TEST_F(ChatTest, QueueHoldsEightWhileATurnRunsAndPingsStillAnswer) {
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> first{true};
  serve([&](const core::Context& ctx, const std::string&, const std::string& text,
            const TextFunc&, const ApproveFunc&) -> core::Result<std::string> {
    // exchange returns true only for the first call, so only m0 blocks at the gate.
    if (first.exchange(false)) {
      started.set_value();
      if (!gate.Wait(ctx)) return core::Fail("cancelled");
    }
    return "ok " + text;
  });
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(send("m0", "0")));
  // Waits until m0 is running, so m1 to m9 arrive while a turn is busy and must be queued.
  started.get_future().wait();
  for (int i = 1; i <= 9; ++i) ASSERT_TRUE(ws->Send(send("m" + std::to_string(i), std::to_string(i))));
  ASSERT_TRUE(ws->Send(json{{"type", "ping"}, {"id", "p1"}}));

  std::vector<json> seen;
  bool busy = false, pong = false;
  while (!(busy && pong)) {
    json f = ws->Read();
    ASSERT_FALSE(f.is_null());
    if (f["type"] == "error") {
      // The queue holds eight (m1 to m8). m9 is refused as busy, and the ping is still answered
      // during the turn.
      EXPECT_EQ(f["payload"]["code"], "busy");
      EXPECT_EQ(f["payload"]["message"], "Слишком много сообщений. Дождитесь ответа");
      EXPECT_EQ(f["payload"]["request_id"], "m9");
      busy = true;
    } else if (f["type"] == "pong") {
      EXPECT_EQ(f["id"], "p1");
      pong = true;
    } else {
      seen.push_back(f);
    }
  }
  gate.Open();
  std::vector<std::string> created;
  for (const json& f : seen) {
    if (f["type"] == "message.create") created.push_back(f["id"]);
  }
  // After the gate opens, the queued turns run in the order they were sent, with no further
  // errors.
  while (created.size() < 9) {
    json f = ws->Read();
    ASSERT_FALSE(f.is_null());
    ASSERT_NE(f["type"], "error") << f.dump();
    if (f["type"] == "message.create") created.push_back(f["id"]);
  }
  EXPECT_EQ(created, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7",
                                               "m8"}));
  ws->ReadUntil("typing.stop");
  auto c = calls();
  // m0 plus the eight queued turns make nine calls; m9 never reached the agent.
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[8].text, "8");
}

// What the fake turn heard from its approval request.
struct Asked {
  std::optional<bool> approved;
  std::string error;
};

// Asks for approval once with a fixed command and reports the outcome through the promise. A
// promise can be set only once, so each serve with AskOnce supports only one turn.
Turn AskOnce(std::promise<Asked>& out) {
  return [&out](const core::Context& ctx, const std::string&, const std::string&, const TextFunc&,
                const ApproveFunc& approve) -> core::Result<std::string> {
    auto r = approve(ctx, "exec: rm -rf ~/tmp");
    Asked a;
    if (r) a.approved = *r;
    else a.error = r.error().Message();
    out.set_value(a);
    return "done";
  };
}

TEST_F(ChatTest, ApprovalQuestionIsAnsweredBothWays) {
  for (bool given : {true, false}) {
    SCOPED_TRACE(given);
    std::promise<Asked> asked;
    serve(AskOnce(asked));
    auto ws = open();
    ASSERT_TRUE(ws->Ok());
    ASSERT_TRUE(ws->Send(send("m1", "удали")));
    auto frames = ws->ReadUntil("approval.request");
    ASSERT_FALSE(frames.empty());
    const json& q = frames.back();
    const std::string id = q["id"];
    EXPECT_EQ(q["payload"], (json{{"command", "exec: rm -rf ~/tmp"}, {"id", id}}));
    // An unknown id changes nothing; the second answer for an id is dropped.
    ASSERT_TRUE(ws->Send(answer({{"id", "other"}, {"approved", !given}})));
    ASSERT_TRUE(ws->Send(answer({{"id", id}, {"approved", given}, {"always", false}})));
    ASSERT_TRUE(ws->Send(answer({{"id", id}, {"approved", !given}})));
    Asked a = asked.get_future().get();
    ASSERT_TRUE(a.approved.has_value()) << a.error;
    EXPECT_EQ(*a.approved, given);
    EXPECT_FALSE(ws->ReadUntil("typing.stop").empty());
    // An answer with always set to false stores nothing.
    EXPECT_FALSE(approvals_->AlwaysAllow());
    // Shuts the server down before the next iteration builds a new one.
    live_.reset();
  }
}

TEST_F(ChatTest, AlwaysAllowIsStoredEvenForAnUnknownIdAndThenNoQuestionIsAsked) {
  std::promise<Asked> asked;
  serve(AskOnce(asked));
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  // A wrongly typed value counts as false: nothing stored.
  ASSERT_TRUE(ws->Send(answer({{"id", "nobody"}, {"approved", "yes"}, {"always", true}})));
  // The ping works as a barrier: the pong comes after the earlier answer has been handled.
  ASSERT_TRUE(ws->Send(json{{"type", "ping"}, {"id", "sync"}}));
  ASSERT_EQ(ws->Read()["type"], "pong");
  EXPECT_FALSE(approvals_->AlwaysAllow());

  ASSERT_TRUE(ws->Send(answer({{"id", "nobody"}, {"approved", true}, {"always", true}})));
  ASSERT_TRUE(ws->Send(json{{"type", "ping"}, {"id", "sync"}}));
  ASSERT_EQ(ws->Read()["type"], "pong");
  EXPECT_TRUE(approvals_->AlwaysAllow());
  // A new store reading the same file sees the preference, so it was written to disk.
  auto reopened = approvals::NewStore(dir_ / "approvals.json").value();
  EXPECT_TRUE(reopened->AlwaysAllow());

  ASSERT_TRUE(ws->Send(send("m1", "удали")));
  auto frames = ws->ReadUntil("typing.stop");
  // With always-allow stored, the turn gets approval at once and no approval.request frame is
  // sent.
  EXPECT_EQ(types(frames), (std::vector<std::string>{"typing.start", "message.create",
                                                      "message.update", "typing.stop"}));
  Asked a = asked.get_future().get();
  ASSERT_TRUE(a.approved.has_value());
  EXPECT_TRUE(*a.approved);
}

// "Always allow" whose file cannot be written: said in the chat, and it
// still holds for this run (the question is not asked again).
TEST_F(ChatTest, AlwaysAllowThatCannotBeSavedIsSaidAndHoldsForTheRun) {
  const std::string blocker = dir_ / "blocker";
  testutil::WriteAll(blocker, "a file where the preference's folder should be");
  // The preference's folder path is a regular file, so the file can never be saved.
  approvals_ = std::make_shared<approvals::Store>(blocker + "/approvals.json", false);
  std::promise<Asked> asked;
  serve(AskOnce(asked));
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(answer({{"id", "nobody"}, {"approved", true}, {"always", true}})));
  json said = ws->Read();
  EXPECT_EQ(said["type"], "error");
  EXPECT_EQ(said["payload"]["code"], "save_failed");
  // The failure to save is reported as a save_failed error, yet the preference is still on in
  // memory.
  EXPECT_EQ(said["payload"]["message"],
            "Не удалось сохранить выбор «Разрешать всегда»: папка недоступна. Он действует до "
            "закрытия программы; после перезапуска помощник снова будет спрашивать.");
  EXPECT_TRUE(approvals_->AlwaysAllow());

  ASSERT_TRUE(ws->Send(send("m1", "удали")));
  auto frames = ws->ReadUntil("typing.stop");
  EXPECT_EQ(types(frames), (std::vector<std::string>{"typing.start", "message.create",
                                                      "message.update", "typing.stop"}));
  Asked a = asked.get_future().get();
  ASSERT_TRUE(a.approved.has_value());
  EXPECT_TRUE(*a.approved);
  // Declining, or allowing once, writes nothing and says nothing.
  ASSERT_TRUE(ws->Send(answer({{"id", "nobody"}, {"approved", true}, {"always", false}})));
  ASSERT_TRUE(ws->Send(json{{"type", "ping"}, {"id", "sync"}}));
  EXPECT_EQ(ws->Read()["type"], "pong");
}

TEST_F(ChatTest, UnansweredApprovalRunsOutAndALateAnswerIsIgnored) {
  // Approval waits run out after 300 ms instead of the default.
  approvalTimeout_ = 300ms;
  std::promise<Asked> asked;
  serve(AskOnce(asked));
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(send("m1", "удали")));
  auto frames = ws->ReadUntil("approval.request");
  ASSERT_FALSE(frames.empty());
  Asked a = asked.get_future().get();
  EXPECT_FALSE(a.approved.has_value());
  // An approval that runs out reaches the turn as an error, and the turn still completes with
  // typing.stop.
  EXPECT_EQ(a.error, "время ожидания подтверждения истекло");
  ASSERT_FALSE(ws->ReadUntil("typing.stop").empty());
  // An answer sent after the timeout is ignored, and the connection keeps answering pings.
  ASSERT_TRUE(ws->Send(answer({{"id", frames.back()["id"]}, {"approved", true}})));
  ASSERT_TRUE(ws->Send(json{{"type", "ping"}, {"id", "p"}}));
  EXPECT_EQ(ws->Read()["type"], "pong");
}

TEST_F(ChatTest, ClosingTheConnectionCancelsTheTurnAndItsApprovalWait) {
  std::promise<Asked> asked;
  serve(AskOnce(asked));
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(send("m1", "удали")));
  ASSERT_FALSE(ws->ReadUntil("approval.request").empty());
  ws->Close();
  auto fut = asked.get_future();
  // Closing the connection cancels the approval wait. The turn reports "context canceled" instead
  // of waiting out the approval timeout.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  Asked a = fut.get();
  EXPECT_FALSE(a.approved.has_value());
  EXPECT_EQ(a.error, "context canceled");
}

// A connection belongs to the account it was opened under: once another
// account has signed in, its turns get "auth" and reach no conversation;
// a new connection works under the new account, and the old one works
// again when its own account is back.
TEST_F(ChatTest, TurnsOfAnotherAccountsConnectionAreRefused) {
  serve(Echo());
  auto ws = open("conv-9");
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(creds_->Save(credentials::Data{"bob@example.com", "sk-bob"}));
  ASSERT_TRUE(ws->Send(send("m1", "hi")));
  json f = ws->Read();
  EXPECT_EQ(f["type"], "error");
  EXPECT_EQ(f["payload"], (json{{"code", "auth"}, {"message", "Требуется войти в аккаунт"},
                                {"request_id", "m1"}}));
  EXPECT_TRUE(calls().empty());

  auto again = open("conv-9");
  ASSERT_TRUE(again->Ok());
  ASSERT_TRUE(again->Send(send("m2", "hi")));
  ASSERT_FALSE(again->ReadUntil("typing.stop").empty());

  ASSERT_TRUE(creds_->Save(credentials::Data{"Ann@example.com", "sk-ann"}));
  ASSERT_TRUE(ws->Send(send("m3", "hi")));
  ASSERT_FALSE(ws->ReadUntil("typing.stop").empty());
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // m1 was refused, so only m2 under bob and m3 under Ann reached the agent, each keyed by its own
  // account.
  EXPECT_EQ(c[0].key, "u:bob@example.com:conv-9");
  EXPECT_EQ(c[1].key, "u:Ann@example.com:conv-9");
}

TEST_F(ChatTest, QuietConnectionIsClosedAtTheReadDeadlineAndItsTurnCancelled) {
  // The connection is closed after 400 ms with no frame from the client.
  readTimeout_ = 400ms;
  std::promise<std::string> ended;
  serve([&](const core::Context& ctx, const std::string&, const std::string&, const TextFunc&,
            const ApproveFunc&) -> core::Result<std::string> {
    Gate never;
    never.Wait(ctx);
    ended.set_value(ctx.Err() ? ctx.Err()->Message() : "");
    return core::Fail("cancelled");
  });
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  ASSERT_TRUE(ws->Send(send("m1", "hi")));
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The turn's context is cancelled when the read deadline closes the connection.
  EXPECT_EQ(fut.get(), "context canceled");
  // Everything sent before the close may still arrive; then the end.
  for (int i = 0; i < 10; ++i) {
    if (!ws->ReadText(5s)) break;
  }
  // TimedOut being false means reads stopped because the connection ended, not because a
  // five-second wait ran out.
  EXPECT_FALSE(ws->TimedOut());
}

TEST_F(ChatTest, OversizedMessageEndsTheConnection) {
  serve(Echo());
  auto ws = open();
  ASSERT_TRUE(ws->Ok());
  // The content alone is 1 MiB, so the whole frame is over the limit.
  ASSERT_TRUE(ws->Send(send("m1", std::string(1 << 20, 'a'))));
  for (int i = 0; i < 10; ++i) {
    if (!ws->ReadText(5s)) break;
  }
  EXPECT_FALSE(ws->TimedOut());
  // The limit itself is allowed: a frame of exactly 1 MiB.
  auto ok = open();
  ASSERT_TRUE(ok->Ok());
  std::string frame = R"({"type":"ping","id":")";
  // The prefix is 21 characters, so the filler is 1048576 − 21 − 2 = 1048553 x's. With the closing
  // quote and brace, the frame is exactly 1048576 bytes.
  frame += std::string((1 << 20) - frame.size() - 2, 'x') + "\"}";
  ASSERT_EQ(frame.size(), size_t{1} << 20);
  ASSERT_TRUE(ok->SendText(frame));
  EXPECT_EQ(ok->Read()["type"], "pong");
}

TEST_F(ChatTest, StuckClientDoesNotHoldTheWorkerOrOtherConnections) {
  // Writes to a client that stops reading are given up after 500 ms.
  writeTimeout_ = 500ms;
  std::promise<void> finished;
  std::atomic<bool> firstTurn{true};
  serve([&](const core::Context&, const std::string&, const std::string& text,
            const TextFunc& onText, const ApproveFunc&) -> core::Result<std::string> {
    // Only the first turn floods; the turn on the other connection answers at once.
    if (!firstTurn.exchange(false)) return "ok " + text;
    // Far more than the socket buffers hold; the reader never reads.
    std::string big(256 << 10, 'x');
    // 400 × 256 KiB is 100 MiB of updates that the stuck client never reads.
    for (int i = 0; i < 400; ++i) onText(big);
    finished.set_value();
    return "done";
  });
  auto stuck = open("stuck");
  ASSERT_TRUE(stuck->Ok());
  ASSERT_TRUE(stuck->Send(send("m1", "hi")));

  auto other = open("other");
  ASSERT_TRUE(other->Ok());
  ASSERT_TRUE(other->Send(json{{"type", "ping"}, {"id", "p1"}}));
  // The other connection must still answer a ping within five seconds and finish a turn while the
  // stuck one is blocked.
  EXPECT_EQ(other->Read(5s)["type"], "pong");
  ASSERT_TRUE(other->Send(send("m2", "hi")));
  EXPECT_FALSE(other->ReadUntil("typing.stop").empty());

  auto fut = finished.get_future();
  // After the write deadline onText stops blocking, so the flooding turn returns within 20
  // seconds.
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
}

// The reader waits for its pong, queued behind answer updates the client
// never reads; when the write deadline closes the socket, the dropped pong
// must not leave the connection half alive: the turn is cancelled.
TEST_F(ChatTest, ReaderWaitingBehindAStuckWriteStillSeesTheEnd) {
  writeTimeout_ = 1500ms;
  // Shared: the turn outlives a failed test body until the server closes.
  auto ended = std::make_shared<std::promise<std::string>>();
  serve([ended](const core::Context& ctx, const std::string&, const std::string&,
                const TextFunc& onText, const ApproveFunc&) -> core::Result<std::string> {
    std::string big(256 << 10, 'x');
    // 40 × 256 KiB is 10 MiB of updates. The loop ends early once the context is done.
    for (int i = 0; i < 40 && !ctx.Done(); ++i) onText(big);
    Gate never;
    never.Wait(ctx);
    ended->set_value(ctx.Err() ? ctx.Err()->Message() : "");
    return core::Fail("cancelled");
  });
  auto stuck = open("stuck");
  ASSERT_TRUE(stuck->Ok());
  ASSERT_TRUE(stuck->Send(send("m1", "hi")));
  std::this_thread::sleep_for(300ms);  // the updates now fill the socket
  ASSERT_TRUE(stuck->Send(json{{"type", "ping"}, {"id", "p1"}}));
  auto fut = ended->get_future();
  // The turn must be cancelled after the write deadline closes the socket, even though the ping's
  // reply was never sent.
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "context canceled");
}

}  // namespace
}  // namespace velmor::server
