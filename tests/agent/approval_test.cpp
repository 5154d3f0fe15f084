#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/tools_policy.h"
#include "testutil/temp_dir.h"

namespace velmor::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefused = "Пользователь не разрешил выполнение действия.";

class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return name_; }
  std::optional<tools::ToolResult> Execute(const core::Context&, const nlohmann::json&) override {
    return tools::NewToolResult(name_);
  }
  std::string Name() const override { return name_; }
  nlohmann::json Parameters() const override { return {{"type", "object"}}; }

 private:
  std::string name_;
};

// A workspace and a folder outside it, both with their links resolved, and
// inside the workspace a link that leads outside.
class ApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string();
    ws_ = root_ + "/workspace";
    outside_ = root_ + "/documents";
    fs::create_directories(ws_ + "/notes");
    fs::create_directories(outside_);
    fs::create_symlink(outside_, ws_ + "/docs-link");
    std::ofstream(ws_ + "/notes/a.txt") << "a";
    std::ofstream(outside_ + "/secret.txt") << "s";
  }

  // Runs the approval step with a handler that records the question and
  // says no.
  ApprovalOutcome ask(std::string_view name, const nlohmann::json& args, std::string level) {
    asked_.clear();
    ApprovalHandler handler = [this](const core::Context&, const std::string& detail) {
      asked_.push_back(detail);
      return core::Result<bool>(false);
    };
    return approveToolCall(core::Context{}, name, args, level, handler, ws_);
  }

  testutil::TempDir tmp_;
  std::string root_, ws_, outside_;
  std::vector<std::string> asked_;
};

struct StepCase {
  std::string name;
  std::string tool;
  nlohmann::json args;
  std::string level;
  std::string question;  // empty: the call runs without a question
};

TEST_F(ApprovalTest, WhichCallsAreAsked) {
  std::string secret = outside_ + "/secret.txt";
  std::vector<StepCase> cases = {
      {"exec without action", "exec", {{"command", "dir"}}, "full", "dir"},
      {"exec run", "exec", {{"command", "ls -la"}, {"action", "run"}}, "full", "ls -la"},
      {"exec empty action", "exec", {{"command", "ls"}, {"action", ""}}, "full", "ls"},
      {"exec action not text", "exec", {{"command", "ls"}, {"action", 3}}, "full", "ls"},
      {"exec blank command", "exec", {{"command", "   "}}, "full", "выполнить команду"},
      {"exec command not text", "exec", {{"command", 7}}, "full", "выполнить команду"},
      {"exec command kept as is", "exec", {{"command", " ls "}}, "full", " ls "},
      {"exec at a lower level", "exec", {{"command", "ls"}}, "internet_only", "ls"},
      {"exec poll needs nothing", "exec", {{"action", "poll"}, {"session_id", "s1"}}, "full", ""},
      {"wallpaper at full", "remove_wallpaper", nlohmann::json::object(), "full",
       "убрать обои рабочего стола"},
      {"wallpaper below full", "remove_wallpaper", nlohmann::json::object(),
       "files_and_internet", ""},
      {"read outside", "read_file", {{"path", secret}}, "full", "прочитать файл: " + secret},
      {"list outside", "list_dir", {{"path", outside_}}, "full", "просмотреть папку: " + outside_},
      {"write outside", "write_file", {{"path", outside_ + "/new.txt"}}, "full",
       "записать файл: " + outside_ + "/new.txt"},
      {"edit outside", "edit_file", {{"path", secret}}, "full", "записать файл: " + secret},
      {"append outside", "append_file", {{"path", secret}}, "full", "записать файл: " + secret},
      {"send outside", "send_file", {{"path", secret}}, "full", "отправить файл: " + secret},
      {"read inside relative", "read_file", {{"path", "notes/a.txt"}}, "full", ""},
      {"read inside absolute", "read_file", {{"path", ws_ + "/notes/a.txt"}}, "full", ""},
      {"new file inside", "write_file", {{"path", "notes/new.txt"}}, "full", ""},
      {"workspace itself", "list_dir", {{"path", ws_}}, "full", ""},
      {"dot-dot out", "read_file", {{"path", "../documents/secret.txt"}}, "full",
       "прочитать файл: ../documents/secret.txt"},
      {"link out of the workspace", "read_file", {{"path", "docs-link/secret.txt"}}, "full",
       "прочитать файл: docs-link/secret.txt"},
      {"link folder itself", "list_dir", {{"path", ws_ + "/docs-link"}}, "full",
       "просмотреть папку: " + ws_ + "/docs-link"},
      {"blank path", "read_file", {{"path", "  "}}, "full", ""},
      {"path not text", "read_file", {{"path", 5}}, "full", ""},
      {"no path", "read_file", nlohmann::json::object(), "full", ""},
      {"other tool outside", "web_fetch", {{"path", secret}}, "full", ""},
      {"outside at files_and_internet", "read_file", {{"path", secret}}, "files_and_internet", ""},
      {"outside at internet_only", "read_file", {{"path", secret}}, "internet_only", ""},
  };
  for (const auto& c : cases) {
    ApprovalOutcome out = ask(c.tool, c.args, c.level);
    if (c.question.empty()) {
      EXPECT_TRUE(out.allowed) << c.name;
      EXPECT_TRUE(asked_.empty()) << c.name;
    } else {
      EXPECT_FALSE(out.allowed) << c.name;
      EXPECT_EQ(out.answer, kRefused) << c.name;
      EXPECT_EQ(asked_, std::vector<std::string>{c.question}) << c.name;
    }
  }
}

TEST_F(ApprovalTest, AnswersWithoutAHandler) {
  struct Case {
    std::string tool;
    nlohmann::json args;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"exec", {{"command", "ls"}}, "Выполнение команд требует подтверждения пользователя."},
      {"remove_wallpaper", nlohmann::json::object(),
       "Изменение обоев требует подтверждения пользователя."},
      {"read_file", {{"path", outside_ + "/secret.txt"}},
       "Действие вне рабочей папки требует подтверждения пользователя."},
  };
  for (const auto& c : cases) {
    ApprovalOutcome out = approveToolCall(core::Context{}, c.tool, c.args, "full", nullptr, ws_);
    EXPECT_FALSE(out.allowed) << c.tool;
    EXPECT_EQ(out.answer, c.answer) << c.tool;
  }
  EXPECT_TRUE(
      approveToolCall(core::Context{}, "read_file", {{"path", "a"}}, "full", nullptr, ws_).allowed);
}

TEST(RequestApprovalTest, HandlerAnswers) {
  struct Case {
    std::string name;
    core::Result<bool> answer;
    bool allowed;
    std::string text;
  };
  std::vector<Case> cases = {
      {"yes", true, true, ""},
      {"no", false, false, "Пользователь не разрешил выполнение действия."},
      {"error", std::unexpected(core::Error::New("время ожидания истекло")), false,
       "Не удалось получить подтверждение: время ожидания истекло"},
  };
  for (const auto& c : cases) {
    core::Context seen;
    std::string detail;
    auto [ctx, cancel] = core::WithCancel(core::Context{});
    ApprovalOutcome out =
        requestApproval(ctx, [&](const core::Context& given, const std::string& d) {
          seen = given;
          detail = d;
          return c.answer;
        }, "rm -rf build", "no handler");
    EXPECT_EQ(out.allowed, c.allowed) << c.name;
    EXPECT_EQ(out.answer, c.text) << c.name;
    EXPECT_EQ(detail, "rm -rf build") << c.name;
    cancel();
    EXPECT_TRUE(seen.Done()) << c.name << ": the handler gets the turn's context";
  }
  ApprovalOutcome none = requestApproval(core::Context{}, nullptr, "x", "no handler");
  EXPECT_FALSE(none.allowed);
  EXPECT_EQ(none.answer, "no handler");
}

TEST_F(ApprovalTest, OutsideWorkspace) {
  struct Case {
    std::string path;
    bool outside;
  };
  std::vector<Case> cases = {
      {"", false},
      {" \t", false},
      {".", false},
      {"notes/../notes/a.txt", false},
      {ws_ + "/", false},
      {ws_ + "/missing/deep/file.txt", false},
      {ws_ + "x/file.txt", true},  // a sibling whose name starts like the workspace
      {"..", true},
      {"../workspace/notes/a.txt", false},
      {root_, true},
      {"/", true},
      {"docs-link", true},
      {" " + outside_ + " ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOutsideWorkspace(c.path, ws_), c.outside) << "path: " << c.path;
  }
}

// The data folder reached through a link (a linked home folder): files in
// the working folder are inside however the folder is named.
TEST_F(ApprovalTest, WorkspaceReachedThroughALink) {
  const std::string linked = root_ + "/home-link";
  fs::create_symlink(ws_, linked);
  struct Case {
    std::string path;
    bool outside;
  };
  std::vector<Case> cases = {
      {"notes/a.txt", false},
      {"notes/new.txt", false},
      {linked + "/notes/a.txt", false},
      {ws_ + "/notes/a.txt", false},
      {"docs-link/secret.txt", true},
      {outside_ + "/secret.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isOutsideWorkspace(c.path, linked), c.outside) << "path: " << c.path;
  }
  EXPECT_TRUE(ask("read_file", {{"path", "notes/a.txt"}}, "full").allowed);
  EXPECT_TRUE(asked_.empty());
}

// The tools this program offers, through the approval step and the
// registry: at "files_and_internet" they stay in the working folder, at
// "full" relative paths mean the working folder and other places ask.
TEST_F(ApprovalTest, DefaultFileToolsByLevel) {
  std::ofstream(ws_ + "/notes.txt") << "в рабочей папке";
  auto confined = BuildTools("files_and_internet", DefaultToolFactories(), ws_);
  auto read = [](tools::Registry& reg, const std::string& path) {
    return reg.Execute(core::Context{}, "read_file", {{"path", path}});
  };
  EXPECT_TRUE(read(*confined, "notes.txt").ForLLM.ends_with("в рабочей папке"));
  tools::ToolResult refused = read(*confined, outside_ + "/secret.txt");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.ForLLM, "path escapes workspace: " + outside_ + "/secret.txt");
  EXPECT_TRUE(read(*confined, "docs-link/secret.txt").IsError);

  auto whole = BuildTools("full", DefaultToolFactories(), ws_);
  EXPECT_TRUE(read(*whole, "notes.txt").ForLLM.ends_with("в рабочей папке"));
  EXPECT_TRUE(read(*whole, outside_ + "/secret.txt").ForLLM.ends_with("\n\ns"));
  ApprovalOutcome outside = ask("read_file", {{"path", outside_ + "/secret.txt"}}, "full");
  EXPECT_FALSE(outside.allowed);
  EXPECT_EQ(asked_, (std::vector<std::string>{"прочитать файл: " + outside_ + "/secret.txt"}));
  EXPECT_TRUE(ask("list_dir", nlohmann::json::object(), "full").allowed);

  for (const char* name : {"read_file", "write_file", "list_dir", "edit_file", "append_file"}) {
    EXPECT_NE(confined->Get(name), nullptr) << name;
    EXPECT_NE(whole->Get(name), nullptr) << name;
    EXPECT_EQ(BuildTools("internet_only", DefaultToolFactories(), ws_)->Get(name), nullptr) << name;
  }
  for (const char* name : {"exec", "remove_wallpaper", "send_file"}) {
    EXPECT_NE(whole->Get(name), nullptr) << name;
    EXPECT_EQ(confined->Get(name), nullptr) << name;
  }
  // exec runs in the working folder once approved; without a handler it
  // is refused.
  tools::ToolResult pwd =
      whole->Execute(core::Context{}, "exec", {{"action", "run"}, {"command", "pwd"}});
  EXPECT_EQ(pwd.ForLLM, ws_ + "\n");
  EXPECT_EQ(approveToolCall(core::Context{}, "exec", {{"command", "pwd"}}, "full", nullptr, ws_).answer,
            "Выполнение команд требует подтверждения пользователя.");
  EXPECT_EQ(whole->Execute(core::Context{}, "send_file", {{"path", "notes.txt"}}).ForLLM,
            "no target channel/chat available");
}

TEST_F(ApprovalTest, WorkspaceGivenWithTrailingSlashOrDots) {
  EXPECT_FALSE(isOutsideWorkspace("notes/a.txt", ws_ + "/"));
  EXPECT_FALSE(isOutsideWorkspace(ws_ + "/notes", ws_ + "/notes/.."));
  EXPECT_TRUE(isOutsideWorkspace(outside_, ws_ + "/"));
}

// A working folder with links inside it that lead out (to a folder deep
// outside, to a file, to nothing, to themselves) and one that stays in,
// reached directly or through a link to it. "{ws}" and "{root}" in a case
// stand for the folder as the case names it and for the test's top folder.
struct LinkCase {
  std::string name;
  std::string path;
  bool outside;
  bool viaLink = false;  // the working folder is named through a link to it
};

class LinkedPathsTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()).string();
    const std::string ws = root_ + "/ws";
    fs::create_directories(ws + "/sub");
    fs::create_directories(root_ + "/outside/deep/er");
    fs::create_directories(root_ + "/outside/deep/data");
    std::ofstream(ws + "/notes.txt") << "n";
    std::ofstream(root_ + "/outside/deep/data/device.key") << "k";
    std::ofstream(root_ + "/outside/secret.txt") << "s";
    fs::create_symlink(root_ + "/outside/deep/er", ws + "/up");
    fs::create_symlink("../outside/secret.txt", ws + "/file-link");
    fs::create_symlink(root_ + "/outside/not-yet.txt", ws + "/dangling");
    fs::create_symlink("loop", ws + "/loop");
    fs::create_symlink("sub", ws + "/in-link");
    fs::create_symlink(ws, root_ + "/ws-link");
    workspace_ = GetParam().viaLink ? root_ + "/ws-link" : ws;
  }

  std::string expand(std::string text) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{ws}", workspace_},
                              {"{root}", root_}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
      }
    }
    return text;
  }

  testutil::TempDir tmp_;
  std::string root_, workspace_;
};

TEST_P(LinkedPathsTest, OutsideIsJudgedWhereTheLinksLead) {
  const std::string path = expand(GetParam().path);
  EXPECT_EQ(isOutsideWorkspace(path, workspace_), GetParam().outside) << path;
  // The same judgement through the approval step, for a read and a write.
  for (auto [tool, label] : {std::pair<std::string, std::string>{"read_file", "прочитать файл"},
                             {"write_file", "записать файл"}}) {
    std::vector<std::string> asked;
    ApprovalHandler handler = [&](const core::Context&, const std::string& detail) {
      asked.push_back(detail);
      return core::Result<bool>(false);
    };
    ApprovalOutcome out =
        approveToolCall(core::Context{}, tool, {{"path", path}}, "full", handler, workspace_);
    if (GetParam().outside) {
      EXPECT_FALSE(out.allowed) << tool;
      EXPECT_EQ(asked, std::vector<std::string>{label + ": " + path}) << tool;
    } else {
      EXPECT_TRUE(out.allowed) << tool;
      EXPECT_TRUE(asked.empty()) << tool;
    }
  }
}

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.path; }

std::string linkCaseName(const ::testing::TestParamInfo<LinkCase>& info) {
  std::string out;
  for (char c : info.param.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LinkedPathsTest,
    ::testing::Values(
        LinkCase{"new folders below a link out", "up/newdir/escaped.txt", true},
        LinkCase{"new file below a link out", "{ws}/up/new.txt", true},
        LinkCase{"dot-dot after a link out", "{ws}/up/../x.txt", true},
        LinkCase{"dot-dot after a link to the data folder", "{ws}/up/../data/device.key", true},
        LinkCase{"relative dot-dot after a link out", "up/../../secret.txt", true},
        LinkCase{"the link folder itself", "up", true},
        LinkCase{"the folder above a link", "up/..", true},
        LinkCase{"link to a file", "file-link", true},
        LinkCase{"link to a missing file outside", "dangling", true},
        LinkCase{"link loop", "loop/x.txt", true},
        LinkCase{"below a file", "notes.txt/x", true},
        LinkCase{"missing folder then back into a link", "newdir/../up/x.txt", true},
        LinkCase{"plain file", "notes.txt", false},
        LinkCase{"new file", "sub/new/deeper.txt", false},
        LinkCase{"link inside", "in-link/new.txt", false},
        LinkCase{"dot-dot after a link inside", "in-link/../notes.txt", false},
        LinkCase{"missing folder then back", "newdir/../notes.txt", false},
        LinkCase{"dot-dot out and back", "../ws/notes.txt", false},
        LinkCase{"through the linked name", "notes.txt", false, true},
        LinkCase{"linked name absolute", "{ws}/sub/new.txt", false, true},
        LinkCase{"linked name then its real name", "{ws}/../ws/notes.txt", false, true},
        LinkCase{"above the linked name", "{ws}/..", true, true},
        LinkCase{"dot-dot after a link out of the linked name", "{ws}/up/../x.txt", true,
                 true},
        LinkCase{"sibling through the linked name", "{root}/outside/secret.txt", true, true}),
    linkCaseName);

// Input to a running command is a command of its own: a write or keys
// sent to a session started as an innocent "sh" ask again, showing the
// session's command and the input; looking at sessions and ending them
// does not.
TEST_F(ApprovalTest, InputToARunningSessionIsAsked) {
  auto registry = BuildTools("full", DefaultToolFactories(), ws_);
  tools::ToolResult started = registry->Execute(
      core::Context{}, "exec",
      {{"action", "run"}, {"command", "sh"}, {"background", true}});
  ASSERT_FALSE(started.IsError) << started.ForLLM;
  const std::string id =
      nlohmann::json::parse(started.ForLLM, nullptr, false).value("sessionId", "");
  ASSERT_FALSE(id.empty()) << started.ForLLM;

  struct Case {
    nlohmann::json args;
    std::string question;  // empty: runs without a question
  };
  std::vector<Case> cases = {
      {{{"action", "write"}, {"sessionId", id}, {"data", "id > out.txt\n"}},
       "ввести данные в запущенную команду \"sh\": \"id > out.txt\\n\""},
      {{{"action", "send-keys"}, {"sessionId", id}, {"keys", "ctrl-c, enter"}},
       "нажать клавиши в запущенной команде \"sh\": \"ctrl-c, enter\""},
      {{{"action", "poll"}, {"sessionId", id}}, ""},
      {{{"action", "read"}, {"sessionId", id}}, ""},
      {{{"action", "list"}}, ""},
      {{{"action", "write"}, {"sessionId", "no-such"}, {"data", "x"}}, ""},
      {{{"action", "write"}, {"sessionId", id}}, ""},
  };
  for (const auto& c : cases) {
    ApprovalOutcome out = ask("exec", c.args, "full");
    if (c.question.empty()) {
      EXPECT_TRUE(out.allowed) << c.args.dump();
      EXPECT_TRUE(asked_.empty()) << c.args.dump();
    } else {
      EXPECT_FALSE(out.allowed) << c.args.dump();
      EXPECT_EQ(out.answer, kRefused) << c.args.dump();
      EXPECT_EQ(asked_, std::vector<std::string>{c.question}) << c.args.dump();
    }
  }
  // Without a way to ask, the input is refused like a command.
  ApprovalOutcome unasked = approveToolCall(
      core::Context{}, "exec", {{"action", "write"}, {"sessionId", id}, {"data", "id\n"}}, "full",
      nullptr, ws_);
  EXPECT_FALSE(unasked.allowed);
  EXPECT_EQ(unasked.answer, "Выполнение команд требует подтверждения пользователя.");

  EXPECT_TRUE(ask("exec", {{"action", "kill"}, {"sessionId", id}}, "full").allowed);
  EXPECT_TRUE(asked_.empty());
  tools::ToolResult killed =
      registry->Execute(core::Context{}, "exec", {{"action", "kill"}, {"sessionId", id}});
  EXPECT_FALSE(killed.IsError) << killed.ForLLM;
  // An ended session is gone and takes no input, so nothing is asked.
  EXPECT_TRUE(ask("exec", {{"action", "write"}, {"sessionId", id}, {"data", "x"}}, "full").allowed);
  EXPECT_TRUE(asked_.empty());
}

TEST(FsApprovalDetailTest, DetailKeepsThePathAsGiven) {
  testutil::TempDir tmp;
  std::string ws = fs::canonical(tmp.path()).string();
  auto [detail, needed] = fsApprovalDetail("read_file", {{"path", " /etc/hostname"}}, ws);
  EXPECT_TRUE(needed);
  EXPECT_EQ(detail, "прочитать файл:  /etc/hostname");
  auto [none, notNeeded] = fsApprovalDetail("exec", {{"path", "/etc/hostname"}}, ws);
  EXPECT_FALSE(notNeeded);
  EXPECT_EQ(none, "");
}

struct LevelCase {
  std::string level;
  std::vector<std::string> names;
};

TEST(BuildToolsTest, ToolsByLevel) {
  std::vector<std::pair<bool, std::string>> fileCalls;
  ToolFactories f;
  f.web_search = [](const std::string&) { return std::make_shared<NamedTool>("web_search"); };
  f.web_fetch = [](const std::string&) { return std::make_shared<NamedTool>("web_fetch"); };
  f.file_tools = [&](bool whole, const std::string& ws) {
    fileCalls.emplace_back(whole, ws);
    std::vector<std::shared_ptr<tools::Tool>> out;
    for (const char* n : {"read_file", "write_file", "list_dir", "edit_file", "append_file"}) {
      out.push_back(std::make_shared<NamedTool>(n));
    }
    return out;
  };
  f.exec = [](const std::string&) { return std::make_shared<NamedTool>("exec"); };
  f.remove_wallpaper = [](const std::string&) {
    return std::make_shared<NamedTool>("remove_wallpaper");
  };
  f.send_file = [](const std::string&) { return std::make_shared<NamedTool>("send_file"); };

  std::vector<std::string> files = {"append_file", "edit_file", "list_dir", "read_file",
                                    "write_file"};
  std::vector<LevelCase> cases = {
      {"internet_only", {"web_fetch", "web_search"}},
      {"", {"web_fetch", "web_search"}},
      {"FULL", {"web_fetch", "web_search"}},
      {"files_and_internet",
       {"append_file", "edit_file", "list_dir", "read_file", "web_fetch", "web_search",
        "write_file"}},
      {"full",
       {"append_file", "edit_file", "exec", "list_dir", "read_file", "remove_wallpaper",
        "send_file", "web_fetch", "web_search", "write_file"}},
  };
  for (const auto& c : cases) {
    fileCalls.clear();
    auto reg = BuildTools(c.level, f, "/ws");
    std::vector<std::string> names;
    for (const auto& d : reg->Definitions()) names.push_back(d.Function.Name);
    EXPECT_EQ(names, c.names) << c.level;
    if (c.level == "full") {
      EXPECT_EQ(fileCalls, (std::vector<std::pair<bool, std::string>>{{true, "/ws"}}));
    } else if (c.level == "files_and_internet") {
      EXPECT_EQ(fileCalls, (std::vector<std::pair<bool, std::string>>{{false, "/ws"}}));
    } else {
      EXPECT_TRUE(fileCalls.empty()) << c.level;
    }
  }
}

TEST(BuildToolsTest, ToolsThatCannotBeMadeAreLeftOut) {
  ToolFactories f;
  f.web_search = [](const std::string&) { return std::shared_ptr<tools::Tool>(); };
  f.web_fetch = [](const std::string&) { return std::make_shared<NamedTool>("web_fetch"); };
  f.exec = [](const std::string&) { return std::shared_ptr<tools::Tool>(); };
  auto reg = BuildTools("full", f, "/ws");
  auto defs = reg->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].Function.Name, "web_fetch");
  EXPECT_EQ(reg->Execute(core::Context{}, "read_file", nlohmann::json::object()).ForLLM,
            "tool \"read_file\" not found");
}

TEST(BuildToolsTest, EachCallMakesANewRegistry) {
  ToolFactories f;
  f.web_fetch = [](const std::string&) { return std::make_shared<NamedTool>("web_fetch"); };
  auto a = BuildTools("internet_only", f, "/ws");
  auto b = BuildTools("internet_only", f, "/ws");
  EXPECT_NE(a, b);
  EXPECT_NE(a->Get("web_fetch"), b->Get("web_fetch"));
}

}  // namespace
}  // namespace velmor::agent
