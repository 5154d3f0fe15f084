/*
 * Tests Agent::Chat and its helpers against a fake chat-completions server, a temporary session
 * folder and probe tools. A turn records the user message and asks the model. It runs any tool
 * calls the model returns, answers each call with a tool message, and asks again until it gets a
 * plain answer or hits the round limit. The tests check what is streamed, what each request
 * carries, what is written to disk, and how failures, cancellation, approval and file delivery end
 * a turn. Later tests cover the helpers that convert tool calls between wire and decoded forms,
 * rebuild a step from a stored call, and recognise a rejected request.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "fakes/model_fake.h"
#include "testutil/captured_output.h"
#include "log/logger.h"
#include "message/protocoltypes_json.h"
#include "testutil/temp_dir.h"

namespace velmor::agent {
namespace {

using fakes::FakeCompletion;
using fakes::FakeReply;
using fakes::FakeToolCall;
using message::Message;

// A tool the test registers: answers "<name> ran" and records its
// arguments.
class ProbeTool : public tools::Tool {
 public:
  explicit ProbeTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "probe " + name_; }
  std::optional<tools::ToolResult> Execute(const core::Context&,
                                           const nlohmann::json& args) override {
    // The lock guards seen_, which the test may read on its own thread while a turn running
    // elsewhere executes this tool.
    std::lock_guard lock(mu_);
    seen_.push_back(args);
    return tools::NewToolResult(name_ + " ran");
  }
  std::string Name() const override { return name_; }
  nlohmann::json Parameters() const override {
    return {{"type", "object"}, {"properties", nlohmann::json::object()}};
  }
  // Returns a copy taken under the lock, so the caller can iterate it while the tool keeps
  // running.
  std::vector<nlohmann::json> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string name_;
  // Mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::vector<nlohmann::json> seen_;
};

FakeToolCall call(std::string id, std::string name, std::string arguments) {
  FakeToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

FakeReply toolReply(std::vector<FakeToolCall> calls, std::string content = "") {
  FakeCompletion c;
  c.content = std::move(content);
  c.tool_calls = std::move(calls);
  // finish_reason "tool_calls" marks the reply as a tool round; content is optional text sent
  // alongside the calls.
  c.finish_reason = "tool_calls";
  return FakeReply::Of(c);
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets fresh tools and a session manager in its own temporary folder; fetch_ stays
    // null unless a test sets it.
    probe_ = std::make_shared<ProbeTool>("probe");
    exec_ = std::make_shared<ProbeTool>("exec");
    sessions_ = session::NewSessionManager(dir_ / "sessions");
  }

  // The configuration of a turn against the fake; tools: "probe" at every
  // level, "exec" at "full".
  std::unique_ptr<Agent> makeAgent(std::string level = "internet_only",
                                   std::int64_t maxIterations = 5) {
    config::Config cfg;
    cfg.LLM.BaseURL = fake_.BaseURL();
    cfg.LLM.Model = "test-model";
    cfg.LLM.APIKey = "sk-test";
    cfg.Agent.SystemPrompt = "SYS";
    cfg.Agent.AccessLevel = level;
    cfg.Agent.MaxToolIterations = maxIterations;
    cfg.Agent.ContextWindow = 32000;
    AgentOptions opts;
    ToolFactories f;
    // Every factory ignores its argument and hands back the fixture's shared tool, so tests can
    // inspect what ran. A null fetch_ leaves web_fetch out, which is why the first test expects
    // probe as the only tool.
    f.web_search = [this](const std::string&) { return probe_; };
    f.web_fetch = [this](const std::string&) { return fetch_; };
    f.exec = [this](const std::string&) { return exec_; };
    opts.tools = f;
    opts.workspace = dir_ / "workspace";
    return std::make_unique<Agent>(std::make_shared<config::Store>(cfg), sessions_,
                                   std::move(opts));
  }

  std::vector<std::string> roles(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& m : sessions_->GetHistory(key)) out.push_back(m.Role);
    return out;
  }

  testutil::TempDir dir_;
  fakes::ModelFake fake_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<ProbeTool> probe_;
  std::shared_ptr<ProbeTool> exec_;
  // web_fetch when a test sets one.
  std::shared_ptr<tools::Tool> fetch_;
};

TEST_F(AgentTest, PlainAnswerIsStreamedAndRecorded) {
  // The second argument splits the streamed text into four-character chunks, and the handler hears
  // the growing text after each one: 4, 8, then all 11 characters.
  fake_.Enqueue(FakeReply::Text("Hello there", 4));
  std::vector<std::string> heard;
  auto agent = makeAgent();
  auto result = agent->Chat(core::Context{}, "k", "  hi  ",
                            [&](const std::string& soFar) { heard.push_back(soFar); }, nullptr);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Content, "Hello there");
  EXPECT_EQ(heard, (std::vector<std::string>{"Hell", "Hello th", "Hello there"}));

  auto history = sessions_->GetHistory("k");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Role, "user");
  // The user text is stored untrimmed.
  EXPECT_EQ(history[0].Content, "  hi  ");
  EXPECT_EQ(history[1].Role, "assistant");
  EXPECT_EQ(history[1].Content, "Hello there");

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  nlohmann::json body = reqs[0].body;  // a copy: missing keys read as null
  EXPECT_EQ(body["model"], "test-model");
  // Requests are streamed with temperature 0.7. The system message is the configured prompt
  // followed by the system context of the same access level.
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["stream"], true);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  std::string system = body["messages"][0]["content"];
  config::Config expectCfg;
  expectCfg.Agent.AccessLevel = "internet_only";
  EXPECT_EQ(system, "SYS" + expectCfg.SystemContext());
  EXPECT_EQ(body["messages"][1], nlohmann::json({{"role", "user"}, {"content", "  hi  "}}));
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "probe");

  // The file on disk already holds the turn.
  auto reloaded = session::NewSessionManager(dir_ / "sessions");
  // A second manager on the same folder sees the turn, so it was written to disk before Chat
  // returned.
  EXPECT_EQ(reloaded->GetHistory("k").size(), 2u);
}

TEST_F(AgentTest, WithoutTextHandlerTheAnswerStillArrives) {
  // Without a text handler the reply is still streamed and assembled into the result.
  fake_.Enqueue(FakeReply::Text("streamed anyway", 3));
  auto result = makeAgent()->Chat(core::Context{}, "k", "hi", nullptr, nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Content, "streamed anyway");
}

TEST_F(AgentTest, BlankTextFailsAndRecordsNothing) {
  // Blank text fails before anything is stored or sent.
  auto result = makeAgent()->Chat(core::Context{}, "k", " \t\n", nullptr, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "пустое сообщение");
  EXPECT_FALSE(sessions_->HasSession("k"));
  EXPECT_EQ(fake_.RequestCount(), 0u);
}

TEST_F(AgentTest, ToolRoundThenAnswer) {
  // One reply with two calls, one of them to a tool that is not registered. Text sent with the
  // calls is kept on the stored assistant message.
  fake_.Enqueue(toolReply({call("call_1", "probe", R"({"q":"x","n":2})"),
                           call("call_2", "missing", "{}")},
                          "let me look"));
  fake_.Enqueue(FakeReply::Text("found it"));
  auto result = makeAgent()->Chat(core::Context{}, "k", "find x", nullptr, nullptr);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Content, "found it");
  ASSERT_EQ(probe_->seen().size(), 1u);
  EXPECT_EQ(probe_->seen()[0], nlohmann::json({{"q", "x"}, {"n", 2}}));

  auto history = sessions_->GetHistory("k");
  EXPECT_EQ(roles("k"), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
  const Message& call = history[1];
  EXPECT_EQ(call.Content, "let me look");
  ASSERT_EQ(call.ToolCalls.size(), 2u);
  EXPECT_EQ(call.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(call.ToolCalls[0].Type, "function");
  ASSERT_TRUE(call.ToolCalls[0].Function.has_value());
  EXPECT_EQ(call.ToolCalls[0].Function->Name, "probe");
  EXPECT_EQ(nlohmann::json::parse(call.ToolCalls[0].Function->Arguments),
            nlohmann::json({{"q", "x"}, {"n", 2}}));
  EXPECT_EQ(history[2].ToolCallID, "call_1");
  EXPECT_EQ(history[2].Content, "probe ran");
  EXPECT_EQ(history[3].ToolCallID, "call_2");
  // An unknown tool does not end the turn. Its call is answered with this text, so every call
  // keeps an answer.
  EXPECT_EQ(history[3].Content, "tool \"missing\" not found");
  EXPECT_EQ(history[4].Content, "found it");

  // The second request carries the round after the user message.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  nlohmann::json msgs = reqs[1].body["messages"];  // a copy: missing keys read as null
  // System, user, the assistant's calls and the two answers, in that order.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[1]["role"], "user");
  EXPECT_EQ(msgs[2]["role"], "assistant");
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["name"], "probe");
  EXPECT_EQ(msgs[3]["tool_call_id"], "call_1");
  EXPECT_EQ(msgs[4]["tool_call_id"], "call_2");
}

// Every assistant tool call a request carries must have an id, type
// "function" and a function with a name and JSON arguments text.
void expectValidToolCalls(const nlohmann::json& body) {
  // Counting calls keeps the check from passing vacuously on a request that has none.
  int calls = 0;
  for (const auto& m : body["messages"]) {
    if (!m.contains("tool_calls")) continue;
    for (const auto& tc : m["tool_calls"]) {
      ++calls;
      EXPECT_FALSE(tc.value("id", "").empty()) << tc;
      EXPECT_EQ(tc.value("type", ""), "function") << tc;
      ASSERT_TRUE(tc.contains("function")) << tc;
      EXPECT_FALSE(tc["function"].value("name", "").empty()) << tc;
      ASSERT_TRUE(tc["function"]["arguments"].is_string()) << tc;
      EXPECT_TRUE(nlohmann::json::accept(tc["function"]["arguments"].get<std::string>())) << tc;
    }
  }
  EXPECT_GT(calls, 0);
}

TEST_F(AgentTest, ToolRoundSurvivesRestart) {
  // The first turn stores four messages: the user text, the assistant call, the tool answer and
  // the final answer.
  fake_.Enqueue(toolReply({call("call_1", "probe", R"({"q":"y"})")}));
  fake_.Enqueue(FakeReply::Text("first answer"));
  ASSERT_TRUE(makeAgent()->Chat(core::Context{}, "web:a", "one", nullptr, nullptr));

  // A new store on the same folder, as after a restart.
  sessions_ = session::NewSessionManager(dir_ / "sessions");
  ASSERT_EQ(sessions_->GetHistory("web:a").size(), 4u);
  fake_.Enqueue(FakeReply::Text("second answer"));
  auto result = makeAgent()->Chat(core::Context{}, "web:a", "two", nullptr, nullptr);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Content, "second answer");

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  nlohmann::json body = reqs[2].body;  // a copy: missing keys read as null
  expectValidToolCalls(body);
  // Messages 0 and 1 are the system message and the first user text, so index 2 is the stored
  // call, sent back in wire form with its arguments as JSON text.
  nlohmann::json call = body["messages"][2]["tool_calls"][0];
  EXPECT_EQ(call["id"], "call_1");
  EXPECT_EQ(call["function"]["name"], "probe");
  EXPECT_EQ(nlohmann::json::parse(call["function"]["arguments"].get<std::string>()),
            nlohmann::json({{"q", "y"}}));
  EXPECT_EQ(body["messages"][3]["tool_call_id"], "call_1");
  EXPECT_EQ(body["messages"].back()["content"], "two");
}

// A store that records what it is given and hands out numbered references.
class RecordingMediaStore : public tools::MediaStore {
 public:
  // Only Store is used by send_file here; the other members are stubs.
  core::Status ReleaseAll(const std::string&) override { return {}; }
  core::Result<std::string> Resolve(const std::string&) override { return core::Fail("unused"); }
  core::Result<std::pair<std::string, tools::MediaMeta>> ResolveWithMeta(const std::string&) override {
    return core::Fail("unused");
  }
  core::Result<std::string> Store(const std::string& path, const tools::MediaMeta& meta,
                                  const std::string& scope) override {
    stored.push_back({path, meta.Filename, scope});
    return "media://" + std::to_string(stored.size());
  }
  struct Entry {
    std::string path, name, scope;
  };
  std::vector<Entry> stored;
};

TEST_F(AgentTest, SendFileDeliversIntoTheConversationAndTheReferenceIsKept) {
  const std::string workspace = dir_ / "workspace";
  std::filesystem::create_directories(workspace);
  testutil::WriteAll(workspace + "/plan.txt", "купить хлеб\n");
  auto store = std::make_shared<RecordingMediaStore>();

  config::Config cfg;
  cfg.LLM.BaseURL = fake_.BaseURL();
  cfg.LLM.Model = "test-model";
  cfg.LLM.APIKey = "sk-test";
  cfg.Agent.AccessLevel = "full";
  cfg.Agent.ContextWindow = 32000;
  AgentOptions opts;
  opts.workspace = workspace;
  opts.media = store;
  // Only send_file is taken from the default factories, bound to the recording store, so no other
  // tool is offered.
  ToolFactories all = DefaultToolFactories(store);
  ToolFactories f;
  f.send_file = all.send_file;
  opts.tools = f;
  Agent agent(std::make_shared<config::Store>(cfg), sessions_, std::move(opts));

  fake_.Enqueue(toolReply({call("c1", "send_file", R"({"path":"plan.txt"})")}));
  fake_.Enqueue(FakeReply::Text("Отправил."));
  std::vector<ToolStep> steps;
  const std::string key = "u:me@example.com:conv-1";
  // The last argument hears each tool step: once when the call starts and once when it ends.
  auto result = agent.Chat(core::Context{}, key, "пришли план", nullptr, nullptr,
                           [&](const ToolStep& s) { steps.push_back(s); });
  ASSERT_TRUE(result) << result.error().Message();

  // Delivered into this conversation: the desktop channel and the key.
  ASSERT_EQ(store->stored.size(), 1u);
  EXPECT_EQ(store->stored[0].path, workspace + "/plan.txt");
  EXPECT_EQ(store->stored[0].name, "plan.txt");
  // The scope names the tool, the desktop channel and the conversation key, which ties the file to
  // this conversation.
  EXPECT_EQ(store->stored[0].scope, "tool:send_file:desktop:" + key);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].status, "done");
  EXPECT_EQ(steps[1].media, std::vector<std::string>{"media://1"});

  // The model hears it was delivered, once.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string told = reqs[1].body["messages"].back()["content"].get<std::string>();
  EXPECT_TRUE(told.starts_with("File \"plan.txt\" sent to user")) << told;
  // find and rfind agree only when the delivery notice appears exactly once.
  EXPECT_EQ(told.find(tools::kDeliveredNotice), told.rfind(tools::kDeliveredNotice));
  // The reference is not passed to the model as an attachment.
  EXPECT_FALSE(reqs[1].body["messages"].back().contains("attachments"));

  // The reference outlives a restart and comes back with the reopened call.
  sessions_ = session::NewSessionManager(dir_ / "sessions");
  const auto history = sessions_->GetHistory(key);
  ASSERT_EQ(history.size(), 4u);
  ASSERT_EQ(history[2].Role, "tool");
  ASSERT_EQ(history[2].Attachments.size(), 1u);
  EXPECT_EQ(history[2].Attachments[0].Type, "media");
  EXPECT_EQ(history[2].Attachments[0].Ref, "media://1");
  // storedToolStep rebuilds the step from the stored call and its answer, so a reopened
  // conversation shows the same outcome and media.
  ToolStep reopened = storedToolStep(history[1].ToolCalls[0], &history[2]);
  EXPECT_EQ(reopened.status, "done");
  EXPECT_EQ(reopened.media, std::vector<std::string>{"media://1"});
}

TEST_F(AgentTest, SendFileWithoutAStoreDeliversNothing) {
  const std::string workspace = dir_ / "workspace";
  std::filesystem::create_directories(workspace);
  testutil::WriteAll(workspace + "/plan.txt", "x");
  config::Config cfg;
  cfg.LLM.BaseURL = fake_.BaseURL();
  cfg.LLM.Model = "test-model";
  cfg.LLM.APIKey = "sk-test";
  cfg.Agent.AccessLevel = "full";
  cfg.Agent.ContextWindow = 32000;
  AgentOptions opts;
  opts.workspace = workspace;
  ToolFactories f;
  // These default factories have no store, so send_file is offered but cannot deliver.
  f.send_file = DefaultToolFactories().send_file;
  opts.tools = f;
  Agent agent(std::make_shared<config::Store>(cfg), sessions_, std::move(opts));
  fake_.Enqueue(toolReply({call("c1", "send_file", R"({"path":"plan.txt"})")}));
  fake_.Enqueue(FakeReply::Text("Не вышло."));
  std::vector<ToolStep> steps;
  ASSERT_TRUE(agent.Chat(core::Context{}, "k", "пришли", nullptr, nullptr,
                         [&](const ToolStep& s) { steps.push_back(s); }));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].status, "error");
  // The missing store shows up as an error step, and the stored answer carries no attachment.
  EXPECT_EQ(steps[1].detail, "media store not configured");
  EXPECT_TRUE(steps[1].media.empty());
  EXPECT_TRUE(sessions_->GetHistory("k")[2].Attachments.empty());
}

// One round-limit expectation: the access level, the configured MaxToolIterations, and the number
// of model requests the turn makes.
struct LimitCase {
  std::string level;
  std::int64_t configured;
  size_t calls;
};

TEST_F(AgentTest, RoundLimit) {
  // Each turn makes one request more than its round limit. The counts show a non-positive setting
  // treated as 5, and at "full" a setting below 15 treated as 15, while 2 at "files_and_internet"
  // and 20 at "full" hold as set. For "full" with 3 that means 16 requests and 2 + 2 × 16 = 34
  // stored messages.
  std::vector<LimitCase> cases = {
      {"internet_only", 0, 6},  {"internet_only", -3, 6}, {"files_and_internet", 2, 3},
      {"full", 3, 16},          {"full", 15, 16},         {"full", 20, 21},
  };
  // Every request gets the same tool call, so the turn can only end at the limit.
  fake_.SetDefault(toolReply({call("c", "probe", "{}")}));
  size_t before = 0;
  for (const auto& c : cases) {
    // A distinct session per case keeps the histories apart.
    std::string key = c.level + std::to_string(c.configured);
    auto result = makeAgent(c.level, c.configured)->Chat(core::Context{}, key, "go", nullptr,
                                                         nullptr);
    ASSERT_TRUE(result) << key << ": " << result.error().Message();
    EXPECT_EQ(fake_.RequestCount() - before, c.calls) << key;
    before = fake_.RequestCount();
    EXPECT_EQ(result->Content, kRoundLimitAnswer) << key;
    auto history = sessions_->GetHistory(key);
    // The user message, one call and one answer per request, then the limit answer.
    ASSERT_EQ(history.size(), 2 + 2 * c.calls) << key;
    EXPECT_EQ(history.back().Role, "assistant");
    EXPECT_EQ(history.back().Content, kRoundLimitAnswer);
  }
}

TEST_F(AgentTest, RoundLimitKeepsTheLastReplysText) {
  // Reply text sent with the calls replaces kRoundLimitAnswer as the final answer.
  fake_.SetDefault(toolReply({call("c", "probe", "{}")}, "still busy"));
  auto result = makeAgent("internet_only", 1)->Chat(core::Context{}, "k", "go", nullptr, nullptr);
  ASSERT_TRUE(result);
  // A limit of 1 gives one tool round and then one more request.
  EXPECT_EQ(fake_.RequestCount(), 2u);
  EXPECT_EQ(result->Content, "still busy");
  EXPECT_EQ(sessions_->GetHistory("k").back().Content, "still busy");
}

TEST_F(AgentTest, UsageOfTheLastReplyThatHadIt) {
  // The first reply carries usage and the second has none, so the result keeps the earlier
  // figures.
  FakeCompletion first;
  first.tool_calls = {call("c", "probe", "{}")};
  first.usage = fakes::FakeUsage{10, 5, 15};
  FakeCompletion second;
  second.content = "done";
  fake_.Enqueue(FakeReply::Of(first));
  fake_.Enqueue(FakeReply::Of(second));
  auto result = makeAgent()->Chat(core::Context{}, "k", "go", nullptr, nullptr);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->Usage.has_value());
  EXPECT_EQ(*result->Usage, (message::UsageInfo{10, 5, 15}));

  // When the final reply has usage of its own, it replaces the earlier figures.
  second.usage = fakes::FakeUsage{20, 7, 27};
  fake_.Enqueue(FakeReply::Of(first));
  fake_.Enqueue(FakeReply::Of(second));
  result = makeAgent()->Chat(core::Context{}, "k2", "go", nullptr, nullptr);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->Usage.has_value());
  EXPECT_EQ(*result->Usage, (message::UsageInfo{20, 7, 27}));

  // With no reply carrying usage, the result has none at all.
  fake_.Enqueue(FakeReply::Text("plain"));
  result = makeAgent()->Chat(core::Context{}, "k3", "go", nullptr, nullptr);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->Usage.has_value());
}

TEST_F(AgentTest, RetryWithoutToolsOnBadRequest) {
  // A 400 while tools are offered is retried once, with the same messages and without the tools.
  fake_.Enqueue(FakeReply::Error(400, "tools are not supported"));
  fake_.Enqueue(FakeReply::Text("plain answer"));
  log::testing::CapturedOutput out;
  // Logging is redirected only around Chat, and restored before any assertion can end the test
  // early.
  log::SetOutputForTesting(out.file());
  auto result = makeAgent()->Chat(core::Context{}, "k", "hi", nullptr, nullptr);
  log::SetOutputForTesting(nullptr);
  std::string logged = out.Text();
  EXPECT_NE(logged.find("WRN agent agent/agent.cpp:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("> provider rejected tools, retrying without them error="),
            std::string::npos)
      << logged;
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Content, "plain answer");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].body.contains("tools"));
  EXPECT_FALSE(reqs[1].body.contains("tools"));
  EXPECT_EQ(reqs[0].body["messages"], reqs[1].body["messages"]);
}

TEST_F(AgentTest, FailedRetryAndOtherErrorsEndTheTurn) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    size_t requests;
    std::string inError;
  };
  // In every case the turn fails, the error text contains the expected part, and only the user
  // message is stored.
  std::vector<Case> cases = {
      {"400 twice", {FakeReply::Error(400, "bad one"), FakeReply::Error(400, "bad two")}, 2,
       "bad two"},
      {"500 is not retried", {FakeReply::Error(500, "server down")}, 1, "Status: 500"},
      // A 200 that is no stream is a failure, not an empty answer.
      {"HTML page", {FakeReply::HTMLPage(200)}, 1, "returned HTML instead of JSON"},
      {"plain JSON", {FakeReply::Raw(200, "application/json", R"({"choices":[]})")}, 1,
       "API stream ended without any event"},
      {"error event",
       {FakeReply::Raw(200, "text/event-stream",
                       "data: {\"error\":{\"message\":\"quota gone\",\"code\":402}}\n\n")},
       1, "API stream error: quota gone (code 402)"},
  };
  size_t before = 0;
  for (auto& c : cases) {
    for (auto& r : c.replies) fake_.Enqueue(r);
    auto result = makeAgent()->Chat(core::Context{}, c.name, "hi", nullptr, nullptr);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().Message().find(c.inError), std::string::npos)
        << c.name << ": " << result.error().Message();
    EXPECT_EQ(fake_.RequestCount() - before, c.requests) << c.name;
    before = fake_.RequestCount();
    EXPECT_EQ(roles(c.name), (std::vector<std::string>{"user"})) << c.name;
  }
}

TEST(CallModelTest, BadRequestWithoutToolsIsNotRetried) {
  fakes::ModelFake fake;
  fake.Enqueue(FakeReply::Error(400, "no"));
  auto llm = providers::NewOpenAICompatible("sk", fake.BaseURL(), "m");
  tools::Registry empty;
  config::Config cfg;
  cfg.LLM.Model = "m";
  Message user;
  user.Role = "user";
  user.Content = "hi";
  // With no tools there is nothing to drop, so callModel makes one request and fails.
  auto resp = callModel(core::Context{}, *llm, {user}, empty, nullptr, cfg);
  ASSERT_FALSE(resp);
  EXPECT_EQ(fake.RequestCount(), 1u);
}

TEST_F(AgentTest, FailureAfterAToolRoundKeepsTheRound) {
  fake_.Enqueue(toolReply({call("c", "probe", "{}")}));
  // The model fails after one round; that round stays on disk without a final answer.
  fake_.Enqueue(FakeReply::Error(500, "gone"));
  auto result = makeAgent()->Chat(core::Context{}, "k", "go", nullptr, nullptr);
  ASSERT_FALSE(result);
  auto reloaded = session::NewSessionManager(dir_ / "sessions");
  std::vector<std::string> saved;
  for (const auto& m : reloaded->GetHistory("k")) saved.push_back(m.Role);
  EXPECT_EQ(saved, (std::vector<std::string>{"user", "assistant", "tool"}));
}

TEST_F(AgentTest, CancelledContextEndsTheTurnAfterTheUserMessage) {
  auto [ctx, cancel] = core::WithCancel(core::Context{});
  cancel();
  // Even a context cancelled before Chat starts stores the user message, then fails with
  // ErrCanceled before any answer.
  auto result = makeAgent()->Chat(ctx, "k", "hi", nullptr, nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::ErrCanceled)) << result.error().Message();
  EXPECT_EQ(roles("k"), (std::vector<std::string>{"user"}));
}

TEST_F(AgentTest, EarlierTurnsComeBetweenSystemAndUser) {
  fake_.Enqueue(FakeReply::Text("A1"));
  fake_.Enqueue(FakeReply::Text("A2"));
  auto agent = makeAgent();
  ASSERT_TRUE(agent->Chat(core::Context{}, "k", "Q1", nullptr, nullptr));
  ASSERT_TRUE(agent->Chat(core::Context{}, "k", "Q2", nullptr, nullptr));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  nlohmann::json msgs = reqs[1].body["messages"];  // a copy: missing keys read as null
  std::vector<std::string> contents;
  for (const auto& m : msgs) contents.push_back(m["content"]);
  ASSERT_EQ(contents.size(), 4u);
  // After the system message, the earlier turns come in order before the new question.
  EXPECT_EQ(std::vector<std::string>(contents.begin() + 1, contents.end()),
            (std::vector<std::string>{"Q1", "A1", "Q2"}));
}

// One approval scenario: whether a handler is given, what it answers, the tool answer that gets
// stored, and whether exec actually runs.
struct ApprovalCase {
  std::string name;
  bool withHandler;
  core::Result<bool> answer;
  std::string toolAnswer;
  bool ran;
};

TEST_F(AgentTest, ExecAsksForApproval) {
  std::vector<ApprovalCase> cases = {
      {"allowed", true, true, "exec ran", true},
      {"refused", true, false, "Пользователь не разрешил выполнение действия.", false},
      {"handler failed", true, std::unexpected(core::Error::New("approval timed out")),
       "Не удалось получить подтверждение: approval timed out", false},
      {"no handler", false, true, "Выполнение команд требует подтверждения пользователя.", false},
  };
  for (const auto& c : cases) {
    fake_.Enqueue(toolReply({call("c", "exec", R"({"command":"ls -la"})")}));
    fake_.Enqueue(FakeReply::Text("ok"));
    std::vector<std::string> details;
    ApprovalHandler handler;
    if (c.withHandler) {
      // The handler receives the command text as the detail to show, and its answer decides
      // whether exec runs.
      handler = [&](const core::Context&, const std::string& detail) {
        details.push_back(detail);
        return c.answer;
      };
    }
    size_t ranBefore = exec_->seen().size();
    auto result = makeAgent("full")->Chat(core::Context{}, c.name, "list", nullptr, handler);
    ASSERT_TRUE(result) << c.name;
    auto history = sessions_->GetHistory(c.name);
    ASSERT_EQ(history.size(), 4u) << c.name;
    EXPECT_EQ(history[2].Content, c.toolAnswer) << c.name;
    // Only an allowed call runs the tool. A refusal, a failed handler and a missing handler each
    // become a stored tool answer instead.
    EXPECT_EQ(exec_->seen().size() - ranBefore, c.ran ? 1u : 0u) << c.name;
    if (c.withHandler) {
      EXPECT_EQ(details, (std::vector<std::string>{"ls -la"})) << c.name;
    }
  }
}

TEST(ToolCallNameAndArgsTest, WireFormFirstThenDecodedForm) {
  // Each case gives a call's wire form (Function) and decoded form (Name, Arguments), and the name
  // and arguments the agent should use.
  struct Case {
    std::string name;
    std::optional<message::FunctionCall> function;
    std::string decodedName;
    std::optional<nlohmann::json> decodedArgs;
    std::string wantName;
    nlohmann::json wantArgs;
  };
  auto fn = [](std::string name, std::string args) {
    message::FunctionCall f;
    f.Name = std::move(name);
    f.Arguments = std::move(args);
    return f;
  };
  nlohmann::json empty = nlohmann::json::object();
  // The wire form wins wherever it has content. Arguments that are not valid JSON, or not an
  // object, are kept as {"_raw": text}; blank arguments become {}; empty wire parts are filled
  // from the decoded form.
  std::vector<Case> cases = {
      {"wire", fn("read_file", R"({"path":"a"})"), "", std::nullopt, "read_file", {{"path", "a"}}},
      {"invalid JSON", fn("exec", "{not json"), "", std::nullopt, "exec", {{"_raw", "{not json"}}},
      {"not an object", fn("exec", "[1]"), "", std::nullopt, "exec", {{"_raw", "[1]"}}},
      {"blank arguments", fn("exec", "  "), "", std::nullopt, "exec", empty},
      {"wire wins", fn("a", R"({"x":1})"), "b", nlohmann::json{{"y", 2}}, "a", {{"x", 1}}},
      {"decoded args fill empty wire args", fn("a", ""), "b", nlohmann::json{{"y", 2}}, "a",
       {{"y", 2}}},
      {"decoded name fills empty wire name", fn("", R"({"x":1})"), "b", std::nullopt, "b",
       {{"x", 1}}},
      {"decoded only", std::nullopt, "list_dir", nlohmann::json{{"path", "."}}, "list_dir",
       {{"path", "."}}},
      {"nothing", std::nullopt, "", std::nullopt, "", empty},
  };
  for (const auto& c : cases) {
    message::ToolCall call;
    call.ID = "id";
    call.Function = c.function;
    call.Name = c.decodedName;
    if (c.decodedArgs) call.Arguments = message::MakeSharedJSON(*c.decodedArgs);
    ToolInvocation inv = toolCallNameAndArgs(call);
    EXPECT_EQ(inv.name, c.wantName) << c.name;
    // args is never null, even for a call that has nothing.
    ASSERT_NE(inv.args, nullptr) << c.name;
    EXPECT_EQ(*inv.args, c.wantArgs) << c.name;
  }
}

TEST(WireToolCallTest, DecodedCallBecomesWireForm) {
  message::ToolCall decoded;
  decoded.ID = "call_9";
  decoded.Name = "write_file";
  decoded.Arguments = message::MakeSharedJSON({{"path", "a.txt"}, {"content", "<b>"}});
  // The wire form gets type "function" and the arguments serialized as JSON text.
  message::ToolCall wire = wireToolCall(decoded);
  EXPECT_EQ(wire.ID, "call_9");
  EXPECT_EQ(wire.Type, "function");
  ASSERT_TRUE(wire.Function.has_value());
  EXPECT_EQ(wire.Function->Name, "write_file");
  EXPECT_EQ(nlohmann::json::parse(wire.Function->Arguments), *decoded.Arguments);

  // Through the file and back, the call keeps what the model needs.
  Message m;
  m.Role = "assistant";
  m.ToolCalls = {wire};
  // Saving to JSON and loading back keeps enough for toolCallNameAndArgs to recover the name and
  // arguments.
  auto back = message::MessageFromJSON(message::MessageToJSON(m));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->ToolCalls.size(), 1u);
  EXPECT_EQ(toolCallNameAndArgs(back->ToolCalls[0]).name, "write_file");
  EXPECT_EQ(*toolCallNameAndArgs(back->ToolCalls[0]).args, *decoded.Arguments);

  message::ToolCall noArgs;
  noArgs.Name = "list_dir";
  // A call without arguments serializes them as "{}", which is still valid JSON.
  EXPECT_EQ(wireToolCall(noArgs).Function->Arguments, "{}");
}

// A tool that says it has started and then waits for its turn to be
// cancelled, as a long command does when the person presses stop.
class WaitingTool : public tools::Tool {
 public:
  std::string Description() const override { return "waits"; }
  std::optional<tools::ToolResult> Execute(const core::Context& ctx,
                                           const nlohmann::json&) override {
    // Tells the test that execution has begun. A promise can be set only once, so each instance
    // runs once.
    started_.set_value();
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    (void)core::WaitUntil(ctx, lk, cv, [] { return false; });
    return tools::ErrorResult("interrupted");
  }
  // Named web_fetch so it can fill the fixture's fetch_ slot.
  std::string Name() const override { return "web_fetch"; }
  nlohmann::json Parameters() const override {
    return {{"type", "object"}, {"properties", nlohmann::json::object()}};
  }
  // get_future may be called only once per promise.
  std::future<void> Started() { return started_.get_future(); }

 private:
  std::promise<void> started_;
};

TEST_F(AgentTest, ToolCallsAreReportedWhenTheyStartAndEnd) {
  fake_.Enqueue(toolReply({call("c1", "probe", R"({"query":"погода"})"),
                           call("c2", "missing", "{}"), call("c3", "exec", R"({"command":"rm x"})")}));
  fake_.Enqueue(FakeReply::Text("ok"));
  std::vector<ToolStep> steps;
  // Refuses every approval, so exec never runs.
  ApprovalHandler refuse = [](const core::Context&, const std::string&) { return false; };
  auto result = makeAgent("full")->Chat(core::Context{}, "k", "go", nullptr, refuse,
                                        [&](const ToolStep& s) { steps.push_back(s); });
  ASSERT_TRUE(result) << result.error().Message();
  // Two steps per call, start then end, in call order.
  ASSERT_EQ(steps.size(), 6u);
  struct Want {
    std::string id, name, arguments, status, detail;
  };
  // Start steps have an empty status and detail. End steps say done, error or refused, and carry
  // the tool's answer as detail when the call did not succeed.
  const std::vector<Want> want = {
      {"c1", "probe", R"({"query":"погода"})", "", ""},
      {"c1", "probe", R"({"query":"погода"})", "done", ""},
      {"c2", "missing", "{}", "", ""},
      {"c2", "missing", "{}", "error", "tool \"missing\" not found"},
      {"c3", "exec", R"({"command":"rm x"})", "", ""},
      {"c3", "exec", R"({"command":"rm x"})", "refused",
       "Пользователь не разрешил выполнение действия."},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].id, want[i].id);
    EXPECT_EQ(steps[i].name, want[i].name);
    EXPECT_EQ(nlohmann::json::parse(steps[i].arguments), nlohmann::json::parse(want[i].arguments));
    EXPECT_EQ(steps[i].status, want[i].status);
    EXPECT_EQ(steps[i].detail, want[i].detail);
  }
  EXPECT_TRUE(exec_->seen().empty());
}

TEST_F(AgentTest, StoppingWhileAToolRunsLeavesNoCallWithoutAnAnswer) {
  auto waiting = std::make_shared<WaitingTool>();
  fetch_ = waiting;
  auto started = waiting->Started();
  fake_.Enqueue(toolReply({call("c1", "web_fetch", "{}"), call("c2", "probe", "{}")}));
  auto [ctx, cancel] = core::WithCancel(core::Context{});
  std::vector<ToolStep> steps;
  auto agent = makeAgent();
  // ctx is copied into the lambda, and the turn runs in the background so the test can cancel
  // while the tool waits.
  auto turn = std::async(std::launch::async, [&, ctx = ctx] {
    return agent->Chat(ctx, "k", "go", nullptr, nullptr,
                       [&](const ToolStep& s) { steps.push_back(s); });
  });
  // Waiting for the start signal makes sure the cancel lands while web_fetch runs, not before the
  // turn begins.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // While the tool runs, another turn on this conversation reads a
  // history it could send to the model.
  EXPECT_EQ(roles("k"), (std::vector<std::string>{"user"}));
  // Cancelling wakes the waiting tool, which returns its own error answer.
  cancel();
  auto result = turn.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::ErrCanceled)) << result.error().Message();

  // The call stopped midway keeps its own answer, the one not yet begun
  // never runs and is answered as cancelled; so is the file.
  EXPECT_TRUE(probe_->seen().empty());
  auto reloaded = session::NewSessionManager(dir_ / "sessions");
  auto history = reloaded->GetHistory("k");
  // The user text, the assistant call, and one answer for each of its two calls.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].ToolCalls.size(), 2u);
  EXPECT_EQ(history[2].ToolCallID, "c1");
  EXPECT_EQ(history[2].Content, "interrupted");
  EXPECT_EQ(history[3].ToolCallID, "c2");
  EXPECT_EQ(history[3].Content, kToolCancelledAnswer);
  ASSERT_EQ(steps.size(), 4u);
  // Both end steps report cancelled, even the one whose tool returned its own answer.
  EXPECT_EQ(steps[1].status, "cancelled");
  EXPECT_EQ(steps[3].status, "cancelled");

  // The next turn sends the model a history where every call is answered.
  fake_.Enqueue(FakeReply::Text("again"));
  ASSERT_TRUE(agent->Chat(core::Context{}, "k", "next", nullptr, nullptr));
  nlohmann::json msgs = fake_.Requests().back().body["messages"];
  std::vector<std::string> order;
  // The role and tool_call_id pairs show each call answered right after the assistant message and
  // before the new user text.
  for (const auto& m : msgs) order.push_back(m.value("role", "") + ":" + m.value("tool_call_id", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"system:", "user:", "assistant:", "tool:c1",
                                             "tool:c2", "user:"}));
}

TEST_F(AgentTest, CallsLeftWithoutAnswerInAStoredConversationAreAnsweredAsCancelled) {
  Message user;
  user.Role = "user";
  user.Content = "go";
  Message assistant;
  assistant.Role = "assistant";
  message::ToolCall a;
  a.ID = "c1";
  a.Name = "web_search";
  message::ToolCall b = a;
  b.ID = "c2";
  // Two calls stored in wire form with only c1 answered, as a conversation stopped between calls
  // would be.
  assistant.ToolCalls = {wireToolCall(a), wireToolCall(b)};
  Message answered;
  answered.Role = "tool";
  answered.ToolCallID = "c1";
  answered.Content = "found";
  // AddFullMessage writes straight to the store, without going through Chat.
  for (const Message& m : {user, assistant, answered}) sessions_->AddFullMessage("k", m);

  fake_.Enqueue(FakeReply::Text("ok"));
  ASSERT_TRUE(makeAgent()->Chat(core::Context{}, "k", "next", nullptr, nullptr));
  nlohmann::json msgs = fake_.Requests().back().body["messages"];
  // The unanswered c2 gets a cancelled answer inserted before the new user message, making six
  // messages in all.
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[3]["tool_call_id"], "c1");
  EXPECT_EQ(msgs[3]["content"], "found");
  EXPECT_EQ(msgs[4]["role"], "tool");
  EXPECT_EQ(msgs[4]["tool_call_id"], "c2");
  EXPECT_EQ(msgs[4]["content"], kToolCancelledAnswer);
  EXPECT_EQ(msgs[5]["content"], "next");
}

TEST(StoredToolStepTest, OutcomeAndDetailFromTheStoredAnswer) {
  struct Case {
    std::string label;
    std::string name;
    std::string arguments;
    std::optional<std::string> answer;  // nullopt: none stored
    std::string status;
    std::string detail;  // expected detail, or a part of it when partial
    bool partial = false;
  };
  // An answered call is done unless its text is an error, a refusal or the cancelled answer, and
  // no stored answer means cancelled. The detail depends on the tool: command output and search
  // results appear as answered, web_fetch shows its URL, read_file shows nothing, and edit_file
  // shows a diff.
  const std::vector<Case> cases = {
      {"command output", "exec", R"({"command":"ls"})", "a.txt\n", "done", "a.txt\n"},
      {"search results", "web_search", R"({"query":"q"})", "1. Result", "done", "1. Result"},
      {"page address", "web_fetch", R"({"url":"https://example.com/a"})", "{\"text\":\"…\"}",
       "done", "https://example.com/a"},
      {"file read shows no content", "read_file", R"({"path":"a.txt"})", "secret", "done", ""},
      {"edit as a diff", "edit_file", R"({"path":"a.txt","old_text":"one\n","new_text":"two\n"})",
       "File edited: a.txt", "done", "-one\n+two", true},
      {"no answer stored", "exec", R"({"command":"ls"})", std::nullopt, "cancelled", ""},
      {"cancelled answer", "exec", "{}", std::string(kToolCancelledAnswer), "cancelled", ""},
      {"refused", "exec", "{}", "Пользователь не разрешил выполнение действия.", "refused",
       "Пользователь не разрешил выполнение действия."},
      {"approval cut off", "exec", "{}", "Не удалось получить подтверждение: context canceled",
       "cancelled", "Не удалось получить подтверждение: context canceled"},
      {"unknown tool", "nope", "{}", "tool \"nope\" not found", "error", "tool \"nope\" not found"},
      {"missing argument", "read_file", "{}", "path is required", "error", "path is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    message::ToolCall tc;
    tc.ID = "id-1";
    // Only the wire form is filled, as it is for a stored call.
    tc.Function = message::FunctionCall{c.name, c.arguments, {}};
    Message answer;
    answer.Role = "tool";
    answer.ToolCallID = "id-1";
    if (c.answer) answer.Content = *c.answer;
    // Passing nullptr means no answer was stored.
    ToolStep step = storedToolStep(tc, c.answer ? &answer : nullptr);
    EXPECT_EQ(step.id, "id-1");
    EXPECT_EQ(step.name, c.name);
    EXPECT_EQ(nlohmann::json::parse(step.arguments), nlohmann::json::parse(c.arguments));
    EXPECT_EQ(step.status, c.status);
    if (c.partial) {
      EXPECT_NE(step.detail.find(c.detail), std::string::npos) << step.detail;
    } else {
      EXPECT_EQ(step.detail, c.detail);
    }
  }
}

TEST(IsBadRequestTest, Texts) {
  // A 400 is recognised from "Status: 400" or "status 400" in the error text; the lower-case form
  // with a colon is not.
  EXPECT_TRUE(isBadRequest(core::Error::New("API request failed:\n  Status: 400\n  Body: x")));
  EXPECT_TRUE(isBadRequest(core::Error::New("upstream status 400")));
  EXPECT_FALSE(isBadRequest(core::Error::New("Status: 500")));
  EXPECT_FALSE(isBadRequest(core::Error::New("status: 400")));
}

}  // namespace
}  // namespace velmor::agent
