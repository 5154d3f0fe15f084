// A chat turn over the WebSocket in which the model reads a web page: the
// real agent and the real web_fetch tool (its whitelist lets it reach the
// loopback page), the fake model asking for the page, and the next model
// request carrying the page as Markdown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "approvals/store.h"
#include "config/store.h"
#include "credentials/store.h"
#include "fakes/model_fake.h"
#include "fakes/net_fake_server.h"
#include "net/client.h"
#include "server/live_server.h"
#include "server/server.h"
#include "server/ws_client.h"
#include "session/session_manager.h"
#include "testutil/temp_dir.h"
#include "webtools/web_fetch.h"

namespace velmor::server {
namespace {

using json = nlohmann::json;

// The page server answers every request with this same HTML whatever the path, so the "/weather"
// path only gives the tool a URL to fetch. The body is declared windows-1251 and holds non-ASCII
// bytes in that encoding, so the test can check that the tool converts text by the declared
// charset. The title, nav, table and relative link give the Markdown conversion parts to drop or
// keep.
TEST(WebFetchChatTest, TheModelReadsAPageAsMarkdown) {
  velmor::net::GlobalInit();
  testutil::TempDir dir;
  testfakes::NetFakeServer page([](const testfakes::NetFakeRequest&, testfakes::NetFakeConn& conn) {
    conn.Respond(200, {{"Content-Type", "text/html; charset=windows-1251"}},
                 "<html><head><title>t</title></head><body><nav>menu</nav>"
                 "<h1>\xCF\xEE\xE3\xEE\xE4\xE0</h1><table><tr><td>\xCF\xED</td><td>10</td></tr>"
                 "</table><p>See <a href=\"/more\">more</a></p></body></html>");
  });
  std::string url = page.URL("/weather");

  // The fake model returns its queued replies in order. The first asks for web_fetch, with the
  // page URL as JSON-encoded arguments. The second is the final text the user should receive after
  // the tool has run.
  fakes::ModelFake model;
  fakes::FakeCompletion ask;
  fakes::FakeToolCall call;
  call.id = "call_1";
  call.name = "web_fetch";
  call.arguments = json{{"url", url}}.dump();
  ask.tool_calls = {call};
  ask.finish_reason = "tool_calls";
  model.Enqueue(fakes::FakeReply::Of(ask));
  model.Enqueue(fakes::FakeReply::Text("В понедельник 10 градусов.", 6));

  config::Config cfg = config::DefaultConfig();
  cfg.LLM.BaseURL = model.BaseURL();
  cfg.LLM.Model = "test-model";
  auto cfgStore = std::make_shared<config::Store>(cfg);
  cfgStore->SetAPIKey("sk-test");
  auto creds = credentials::NewStore(dir.path()).value();
  ASSERT_TRUE(creds->Save(credentials::Data{"ann@example.com", "sk-test"}));
  auto sessions = session::NewSessionManager(dir / "sessions");

  agent::AgentOptions opts;
  agent::ToolFactories factories = agent::DefaultToolFactories();
  factories.web_search = nullptr;  // no search sites in this test
  factories.web_fetch = [](const std::string&) -> std::shared_ptr<tools::Tool> {
    return webtools::NewWebFetchToolWithConfig(50000, "", "markdown", 10485760, {"127.0.0.1"})
        .value();
  };
  opts.tools = factories;
  opts.workspace = dir / "workspace";

  Deps deps;
  deps.cfg = cfgStore;
  deps.creds = creds;
  deps.approvals = approvals::NewStore(dir / "approvals.json").value();
  deps.sessions = sessions;
  deps.agent = std::make_shared<agent::Agent>(cfgStore, sessions, std::move(opts));
  deps.launch_secret = kTestSecret;
  deps.dev_origins = true;
  auto srv = Server::New(std::move(deps));
  Live live(srv->Handler());

  WsClient ws(live.Port(), "/api/chat/ws?session_id=conv-web");
  ASSERT_TRUE(ws.Ok()) << ws.Status();
  ASSERT_TRUE(ws.Send({{"type", "message.send"}, {"id", "m1"},
                       {"payload", {{"content", "Какая погода?"}}}}));
  // ReadUntil returns an empty vector when typing.stop never arrives within its limit, so the size
  // check below also catches a stalled turn.
  auto frames = ws.ReadUntil("typing.stop");
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames) EXPECT_NE(f["type"], "error") << f.dump();
  // typing.stop is the last frame, so the frame just before it must carry the model's final
  // answer.
  EXPECT_EQ(frames[frames.size() - 2]["payload"]["content"], "В понедельник 10 градусов.");

  auto requests = model.Requests();
  // Exactly two model calls: one that ends in the tool request, and one made after the tool result
  // was added to the conversation.
  ASSERT_EQ(requests.size(), 2u);
  // The first request offered the tool.
  bool offered = false;
  for (const auto& t : requests[0].body["tools"]) offered |= t["function"]["name"] == "web_fetch";
  EXPECT_TRUE(offered);
  // The second carried the page, converted to UTF-8 and to Markdown.
  const json& sent = requests[1].body["messages"];
  ASSERT_GE(sent.size(), 4u);
  // The tool result must be the newest message of the second request, linked back to the scripted
  // call by its id.
  const json& toolMsg = sent[sent.size() - 1];
  EXPECT_EQ(toolMsg["role"], "tool");
  EXPECT_EQ(toolMsg["tool_call_id"], "call_1");
  // The tool message's content is itself a JSON document, so it is parsed here to check its fields
  // one by one.
  json answer = json::parse(toolMsg["content"].get<std::string>());
  EXPECT_EQ(answer["url"], url);
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["extractor"], "markdown");
  // The title and nav are dropped, the h1 becomes a level-one heading, and the table becomes a
  // pipe table with a separator row. The link keeps its relative target.
  EXPECT_EQ(answer["text"], "# Погода\n\n| Пн | 10 |\n| --- | --- |\n\nSee [more](/more)");
}

}  // namespace
}  // namespace velmor::server
