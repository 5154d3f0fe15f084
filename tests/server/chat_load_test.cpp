// Many conversations at once through the real agent against a streaming
// fake model: no error frames, every answer whole, every message stored
// exactly once.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "approvals/store.h"
#include "config/store.h"
#include "credentials/store.h"
#include "fakes/model_fake.h"
#include "server/live_server.h"
#include "server/server.h"
#include "server/ws_client.h"
#include "session/session_manager.h"
#include "testutil/temp_dir.h"

namespace velmor::server {
namespace {

using json = nlohmann::json;

// 50 conversations of 20 turns give 1000 turns in all. Each turn stores a user and an assistant
// message, so every history must hold 40 entries.
constexpr int kConversations = 50;
constexpr int kTurns = 20;

TEST(ChatLoadTest, FiftyConversationsOfTwentyTurns) {
  testutil::TempDir dir;
  fakes::ModelFake model;
  model.RecordRequests(false);

  auto creds = credentials::NewStore(dir.path()).value();
  // The stored account and the config key match, so every connection passes the sign-in checks.
  ASSERT_TRUE(creds->Save(credentials::Data{"load@example.com", "sk-load"}));
  config::Config c = config::DefaultConfig();
  c.LLM.BaseURL = model.BaseURL();
  c.LLM.Model = "test-model";
  c.LLM.APIKey = "sk-load";
  auto cfg = std::make_shared<config::Store>(c);
  auto sessions = session::NewSessionManager(dir / "sessions");
  agent::AgentOptions opts;
  // opts.workspace sets the agent's workspace to a folder inside the temporary directory.
  opts.workspace = dir / "workspace";
  Deps deps;
  deps.cfg = cfg;
  deps.creds = creds;
  deps.approvals = approvals::NewStore(dir / "approvals.json").value();
  deps.sessions = sessions;
  deps.agent = std::make_shared<agent::Agent>(cfg, sessions, opts);
  deps.launch_secret = kTestSecret;
  auto srv = Server::New(std::move(deps));
  auto live = std::make_unique<Live>(srv->Handler());

  // One slot per conversation, written only by that conversation's thread, so no lock is needed.
  // An empty string means the conversation succeeded.
  std::vector<std::string> failures(kConversations);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kConversations; ++i) {
      clients.emplace_back([&, i] {
        std::string& fail = failures[static_cast<size_t>(i)];
        WsClient ws(live->Port(), "/api/chat/ws?session_id=load-" + std::to_string(i));
        if (!ws.Ok()) {
          fail = "no upgrade";
          return;
        }
        for (int t = 0; t < kTurns && fail.empty(); ++t) {
          const std::string text = "сообщение " + std::to_string(i) + "-" + std::to_string(t);
          ws.Send({{"type", "message.send"}, {"id", "m" + std::to_string(t)},
                   {"payload", {{"content", text}}}});
          auto frames = ws.ReadUntil("typing.stop", std::chrono::seconds(60));
          // A whole turn has at least typing.start, message.create, a final message.update and
          // typing.stop. Fewer than four frames means the turn was cut short.
          if (frames.size() < 4) {
            fail = "turn " + std::to_string(t) + " ended early";
            break;
          }
          for (const auto& f : frames) {
            if (f["type"] == "error") fail = "error frame " + f.dump();
          }
          // The frame just before typing.stop is the final update, and it must hold the complete
          // reply.
          const json& final = frames[frames.size() - 2];
          if (final["payload"]["content"] != "fake reply: " + text) {
            fail = "answer " + final.dump();
          }
        }
      });
    }
  }
  for (int i = 0; i < kConversations; ++i) EXPECT_EQ(failures[static_cast<size_t>(i)], "") << i;
  // The server is shut down before the files are read back by a separate session manager.
  live.reset();

  // A fresh store reads what was written: every turn once, in order.
  auto reread = session::NewSessionManager(dir / "sessions");
  for (int i = 0; i < kConversations; ++i) {
    // Stored conversations are keyed as u:<account e-mail>:<session_id>.
    auto history = reread->GetHistory("u:load@example.com:load-" + std::to_string(i));
    // Expects 2 × 20 = 40 messages: the user's message and the answer for each turn, alternating
    // in order.
    ASSERT_EQ(history.size(), size_t{2} * kTurns) << i;
    for (int t = 0; t < kTurns; ++t) {
      const std::string text = "сообщение " + std::to_string(i) + "-" + std::to_string(t);
      EXPECT_EQ(history[2 * t].Role, "user");
      EXPECT_EQ(history[2 * t].Content, text);
      EXPECT_EQ(history[2 * t + 1].Role, "assistant");
      EXPECT_EQ(history[2 * t + 1].Content, "fake reply: " + text);
    }
  }
}

}  // namespace
}  // namespace velmor::server
