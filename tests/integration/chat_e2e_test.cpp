// One conversation through the real program: sign in at the fake account
// service, open the chat connection, a model reply that calls a tool, the
// approval question answered over the socket, the stored conversation; and
// the program stopped by SIGTERM in the middle of a streamed answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "fakes/account_fake.h"
#include "fakes/model_fake.h"
#include "integration/program.h"
#include "net/client.h"
#include "server/ws_client.h"
#include "testutil/temp_dir.h"

namespace velmor {
namespace {

using json = nlohmann::json;
using fakes::FakeCompletion;
using fakes::FakeReply;
using fakes::FakeToolCall;
using server::WsClient;

// Each test starts its own program against the fixture's fake account service and fake model.
// start() fills port_ and secret_, which call() and chat() depend on, so start() must come first.
class ChatE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::GlobalInit();
    // signIn() logs in with this same email and password, so the account must exist before any
    // test signs in.
    account_.AddAccount("demo@velmor.test", "demo", "sk-demo");
  }

  std::unique_ptr<Program> start() {
    // Program drops the test's own VELMOR_ variables and uses these instead. Because
    // VELMOR_UPDATE_DISABLED is already in the list, Program adds no update setting of its own.
    // The arguments don't fix a port, so the port is read back from the output.
    auto p = std::make_unique<Program>(
        std::vector<std::string>{"-headless", "-port", "0"},
        std::vector<std::string>{"VELMOR_HOME=" + home(), "VELMOR_UPDATE_DISABLED=1",
                                 "VELMOR_API_BASE=" + account_.BaseURL(),
                                 "VELMOR_LLM_BASE_URL=" + model_.BaseURL()});
    // Blocks for up to 60 seconds until the page address with its 64-hex-digit secret is printed.
    // The listening line is searched in the same text, and ListeningPort gives 0 if that line is
    // not there.
    const std::string out = p->ReadUntil(kPageAddress);
    port_ = ListeningPort(out);
    secret_ = PageSecret(out);
    // EXPECT is used here because ASSERT cannot appear in a function that returns a value. The
    // captured output is printed to show why start-up failed.
    EXPECT_GT(port_, 0) << p->Err();
    EXPECT_FALSE(secret_.empty()) << p->Err();
    return p;
  }

  // Passed to the program as VELMOR_HOME. sessionFiles() and the file-tool test look under it for
  // the sessions and workspace folders.
  std::string home() const { return dir_.path() + "/data"; }

  // The conversation files the program wrote.
  std::vector<std::filesystem::path> sessionFiles() const {
    std::vector<std::filesystem::path> files;
    // directory_iterator throws if the sessions folder was never created and lists entries in no
    // fixed order, so callers only check for exactly one file.
    for (const auto& e : std::filesystem::directory_iterator(home() + "/sessions")) {
      files.push_back(e.path());
    }
    return files;
  }

  // A REST call to the program; the status and the JSON answer.
  std::pair<int, json> call(const std::string& method, const std::string& path,
                            const json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers.Add("Authorization", "Bearer " + secret_);
    // A null body sends no body and no Content-Type, as for the GET of the sessions list.
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.Add("Content-Type", "application/json");
    }
    net::Client client;
    auto resp = client.Do(core::Context::Background(), req);
    // A transport failure is reported, then yields status 0 and a null body, so the caller's
    // status check fails rather than reading a missing response.
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {0, nullptr};
    // Parsing with exceptions turned off turns a non-JSON answer into a discarded value instead of
    // throwing inside the test.
    return {resp->status, json::parse(resp->body, nullptr, false)};
  }

  // An ASSERT failure here returns only from this helper, so the test runs on and fails at its
  // later checks. Each test picks its access level before the chat opens.
  void signIn(const std::string& level) {
    auto [st, body] = call("POST", "/api/auth/login", {{"email", "demo@velmor.test"}, {"password", "demo"}});
    ASSERT_EQ(st, 200) << body.dump();
    auto [st2, settings] = call("PUT", "/api/settings", {{"access_level", level}});
    ASSERT_EQ(st2, 200) << settings.dump();
  }

  // Declared first, so the temporary folder is removed last, after the fakes and after the test's
  // local Program.
  testutil::TempDir dir_;
  fakes::FakeAccountService account_;
  fakes::ModelFake model_;
  int port_ = 0;
  std::string secret_;

  // The chat connection with the page's secret.
  std::unique_ptr<WsClient> chat(const std::string& target) {
    return std::make_unique<WsClient>(static_cast<std::uint16_t>(port_), target,
                                      server::HeaderList{{"Authorization", "Bearer " + secret_}});
  }
};

TEST_F(ChatE2ETest, ToolRoundWithApprovalEndsInTheStoredConversation) {
  auto program = start();
  signIn("full");

  // The model's first answer asks for one exec call and ends with finish_reason tool_calls. The
  // second is the plain text shown after the tool ran. The two model requests checked below take
  // these in the order they were queued.
  FakeCompletion withCall;
  FakeToolCall tc;
  tc.id = "call_1";
  tc.name = "exec";
  // arguments is a JSON string inside the call, as the model sends it. Its command comes back
  // unchanged in the approval question.
  tc.arguments = R"({"action":"run","command":"echo привет из команды"})";
  withCall.tool_calls = {tc};
  withCall.finish_reason = "tool_calls";
  model_.Enqueue(FakeReply::Of(withCall));
  model_.Enqueue(FakeReply::Text("Команда выполнена.", 5));

  // The session_id becomes the last part of the stored key and the id in the sessions list.
  auto ws_ptr = chat("/api/chat/ws?session_id=conv-e2e");
  WsClient& ws = *ws_ptr;
  ASSERT_TRUE(ws.Ok()) << ws.Status();
  ASSERT_TRUE(ws.Send({{"type", "message.send"}, {"id", "m1"},
                       {"payload", {{"content", "покажи файлы"}}}}));
  // Frames up to and including the approval.request, whose id the answer must send back.
  auto frames = ws.ReadUntil("approval.request");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["type"], "typing.start");
  EXPECT_EQ(frames[1]["type"], "message.create");
  const json& question = frames.back();
  EXPECT_EQ(question["payload"]["command"], "echo привет из команды");
  ASSERT_TRUE(ws.Send({{"type", "approval.response"},
                       {"payload", {{"id", question["id"]}, {"approved", true}, {"always", false}}}}));
  // typing.stop ends the turn, so the finished answer is the message.update just before it.
  frames = ws.ReadUntil("typing.stop");
  ASSERT_GE(frames.size(), 2u);
  const json& last = frames[frames.size() - 2];
  EXPECT_EQ(last["type"], "message.update");
  EXPECT_EQ(last["payload"]["content"], "Команда выполнена.");
  for (const auto& f : frames) EXPECT_NE(f["type"], "error") << f.dump();

  // The second model call saw the command's output.
  auto requests = model_.Requests();
  // Two model calls: one before the tool ran and one after, carrying its result.
  ASSERT_EQ(requests.size(), 2u);
  const json& sent = requests[1].body["messages"];
  ASSERT_GE(sent.size(), 4u);
  // The command's output, with echo's trailing newline, is the last message of the second request.
  EXPECT_EQ(sent[sent.size() - 1]["role"], "tool");
  EXPECT_EQ(sent[sent.size() - 1]["content"], "привет из команды\n");

  // The conversation on disk: user, the call, the tool's answer, the answer.
  const std::vector<std::filesystem::path> files = sessionFiles();
  ASSERT_EQ(files.size(), 1u);
  json stored = json::parse(testutil::ReadAll(files[0].string()));
  // The stored key joins the signed-in email with the session_id from the chat address.
  EXPECT_EQ(stored["key"], "u:demo@velmor.test:conv-e2e");
  const json& msgs = stored["messages"];
  // Exactly four messages, so the typing, approval and update frames are not stored as messages.
  ASSERT_EQ(msgs.size(), 4u) << stored.dump(2);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[0]["content"], "покажи файлы");
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(msgs[1]["tool_calls"][0]["function"]["name"], "exec");
  EXPECT_EQ(msgs[2]["role"], "tool");
  EXPECT_EQ(msgs[2]["tool_call_id"], "call_1");
  EXPECT_EQ(msgs[3]["role"], "assistant");
  EXPECT_EQ(msgs[3]["content"], "Команда выполнена.");

  // The sessions API lists it with its visible messages.
  auto [st, list] = call("GET", "/api/sessions");
  ASSERT_EQ(st, 200);
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], "conv-e2e");

  // The socket is closed before SIGTERM. Wait gives -1 for death by a signal or for a program
  // still running after 30 seconds, so 0 means a normal exit.
  ws.Close();
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
}

// At "files_and_internet" the model writes a file in the working folder and
// lists it; the next request carries the tools and their results.
TEST_F(ChatE2ETest, FileToolsWorkInTheWorkingFolder) {
  auto program = start();
  // At this level exec is not offered, and the file tools run without an approval question.
  signIn("files_and_internet");

  FakeCompletion calls;
  FakeToolCall write;
  write.id = "call_w";
  write.name = "write_file";
  write.arguments = R"({"path":"notes/plan.txt","content":"купить хлеб\n"})";
  write.pieces = 3;
  // A read outside the working folder; it must get a refusal message as its tool result, not an
  // error frame.
  FakeToolCall escape;
  escape.id = "call_x";
  escape.name = "read_file";
  escape.arguments = R"({"path":"../config.json"})";
  calls.tool_calls = {write, escape};
  calls.finish_reason = "tool_calls";
  model_.Enqueue(FakeReply::Of(calls));
  model_.Enqueue(FakeReply::Text("Записал план.", 4));

  auto ws_ptr = chat("/api/chat/ws?session_id=conv-files");
  WsClient& ws = *ws_ptr;
  ASSERT_TRUE(ws.Ok()) << ws.Status();
  ASSERT_TRUE(ws.Send({{"type", "message.send"}, {"id", "m1"},
                       {"payload", {{"content", "запиши план"}}}}));
  // No approval.request may appear, so reading goes straight to the end of the turn.
  auto frames = ws.ReadUntil("typing.stop");
  for (const auto& f : frames) {
    EXPECT_NE(f["type"], "error") << f.dump();
    EXPECT_NE(f["type"], "approval.request") << f.dump();
  }
  // The relative path in the write call resolves under home()/workspace.
  EXPECT_EQ(testutil::ReadAll(home() + "/workspace/notes/plan.txt"), "купить хлеб\n");

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> offered;
  // Names of the tools offered in the first request.
  for (const auto& t : requests[0].body["tools"]) offered.push_back(t["function"]["name"]);
  for (const char* name : {"append_file", "edit_file", "list_dir", "read_file", "write_file"}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  }
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "exec"), offered.end());
  EXPECT_EQ(requests[0].body["tool_choice"], "auto");
  const json& sent = requests[1].body["messages"];
  ASSERT_GE(sent.size(), 3u);
  // Tool results follow the order of the calls: the write's result is second to last and the
  // refused read is last.
  EXPECT_EQ(sent[sent.size() - 2]["role"], "tool");
  EXPECT_EQ(sent[sent.size() - 2]["tool_call_id"], "call_w");
  EXPECT_EQ(sent[sent.size() - 2]["content"], "File written: notes/plan.txt");
  EXPECT_EQ(sent[sent.size() - 1]["tool_call_id"], "call_x");
  EXPECT_EQ(sent[sent.size() - 1]["content"], "path escapes workspace: ../config.json");

  ws.Close();
  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
}

TEST_F(ChatE2ETest, SigtermDuringAStreamedAnswerEndsCleanly) {
  auto program = start();
  signIn("internet_only");
  // 4000 characters sent with a 20 ms write delay, so SIGTERM arrives while the answer is still
  // streaming.
  FakeReply slow = FakeReply::Text(std::string(4000, 'a'), 10);
  slow.write_delay = std::chrono::milliseconds(20);
  model_.Enqueue(slow);

  auto ws_ptr = chat("/api/chat/ws?session_id=conv-term");
  WsClient& ws = *ws_ptr;
  ASSERT_TRUE(ws.Ok());
  ASSERT_TRUE(ws.Send({{"type", "message.send"}, {"id", "m1"}, {"payload", {{"content", "пиши"}}}}));
  // The first message.update shows the stream has started before the signal is sent.
  auto frames = ws.ReadUntil("message.update");
  ASSERT_FALSE(frames.empty());

  program->Signal(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Err();
  // The socket ends with the program; whatever was sent before arrives first.
  for (int i = 0; i < 1000; ++i) {
    if (!ws.ReadText(std::chrono::seconds(5))) break;
  }
  // A timed-out read would mean the socket stayed open after the program had exited.
  EXPECT_FALSE(ws.TimedOut());
  // The user's message was stored before the model was asked.
  const std::vector<std::filesystem::path> files = sessionFiles();
  // The user's message is first in the stored conversation, though the answer never finished.
  ASSERT_EQ(files.size(), 1u);
  json stored = json::parse(testutil::ReadAll(files[0].string()));
  ASSERT_FALSE(stored["messages"].empty());
  EXPECT_EQ(stored["messages"][0]["content"], "пиши");
}

}  // namespace
}  // namespace velmor
