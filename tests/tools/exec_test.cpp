/*
 * Tests ExecTool, which runs shell commands in the workspace in one of two ways. A synchronous run
 * returns formatted output and exit status. A background run becomes a session in a shared
 * SessionManager, which later poll, read, write, send-keys, kill and list actions reach by an
 * 8-character id. The fixture builds the tool over a temporary workspace, and its helpers send
 * JSON arguments through Execute, parse replies, and poll or read until a condition holds. Process
 * checks read /proc/<pid>/stat, so the tests can confirm that timeouts, kills, cancellation and
 * shutdown end whole process trees, including children that ignore TERM.
 */
#include "tools/exec.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// True while the process exists and is not a zombie.
bool alive(long pid) {
  // A stat line reads "pid (comm) state ...", and the command name may itself contain ')'. So the
  // state letter is the one two characters after the last ')'. A zombie counts as gone, because a
  // killed child keeps its entry until its parent reaps it. A missing file means the process no
  // longer exists.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits a little for a killed process to be gone.
bool gone(long pid) {
  // Polls for at most 200 × 10 ms, which is 2 s.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(tmp_.path()).string();
    // The workspace check is off, no paths are allowed, and sessions_ is passed by reference.
    // tool_ is declared after sessions_, so it is destroyed first and never outlives the table.
    tool_ = std::make_unique<ExecTool>(ws_, false, AllowedPathPatterns{}, sessions_);
  }

  // Execute returns an optional. An empty result is reported as a failure and replaced by an error
  // result, so the caller can keep checking.
  ToolResult call(const json& args, const core::Context& ctx = core::Context::Background()) {
    std::optional<ToolResult> r = tool_->Execute(ctx, args);
    EXPECT_TRUE(r.has_value());
    return r.value_or(ErrorResult("no result"));
  }

  ToolResult run(const std::string& command) { return call({{"action", "run"}, {"command", command}}); }

  // Starts a background session; its id.
  std::string start(const std::string& command, bool pty = false) {
    // When on, the pty flag is sent as the string "true"; when off, as a boolean. This exercises
    // both spellings.
    ToolResult r = call({{"action", "run"}, {"command", command}, {"background", true},
                         {"pty", pty ? json("true") : json(false)}});
    EXPECT_FALSE(r.IsError) << r.ForLLM;
    // Parsing without exceptions yields a discarded value on bad text, so a malformed reply shows
    // up as a failed expectation instead of a crash.
    json reply = json::parse(r.ForLLM, nullptr, false);
    EXPECT_EQ(reply["status"], "running") << r.ForLLM;
    std::string id = reply.value("sessionId", "");
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(r.ForUser, "Session " + id + " started");
    return id;
  }

  json reply(const json& args) {
    ToolResult r = call(args);
    EXPECT_FALSE(r.IsError) << r.ForLLM;
    return json::parse(r.ForLLM, nullptr, false);
  }

  // Polls until the session is done; the last poll reply.
  json waitDone(const std::string& id, std::chrono::seconds limit = 10s) {
    // The deadline bounds the loop. On timeout the last reply is still returned, so the caller's
    // checks report what was seen.
    const auto end = std::chrono::steady_clock::now() + limit;
    json last;
    while (std::chrono::steady_clock::now() < end) {
      last = reply({{"action", "poll"}, {"sessionId", id}});
      if (last["status"] == "done") return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "session " << id << " still running: " << last.dump();
    return last;
  }

  // Reads output until it contains needle (reading empties the buffer).
  std::string readUntil(const std::string& id, std::string_view needle) {
    std::string all;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Each read empties the session's buffer, so the pieces are joined until the needle appears or
    // 10 s pass.
    while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
      all += reply({{"action", "read"}, {"sessionId", id}}).value("output", "");
      std::this_thread::sleep_for(10ms);
    }
    return all;
  }

  testutil::TempDir tmp_;
  std::string ws_;
  SessionManager sessions_{std::chrono::hours(1)};
  std::unique_ptr<ExecTool> tool_;
};

TEST_F(ExecTest, SynchronousRuns) {
  struct Case {
    std::string command;
    std::string want;
    bool isError;
  };
  // Output format, traced: standard output, then "\nSTDERR:\n" and standard error when there is
  // any, then "\n\n[Command exited with code N]" when N is not zero. Empty output reads "(no
  // output)". Output is cut at 10000 characters, and the 20000 'a's leave "10000 more chars"
  // behind. A non-zero exit or a guard refusal sets IsError.
  std::vector<Case> cases = {
      {"true", "(no output)", false},
      {"printf abc", "abc", false},
      {"cat", "(no output)", false},  // standard input is empty
      {"echo out; echo err >&2; exit 3",
       "out\n\nSTDERR:\nerr\n\n\n[Command exited with code 3]", true},
      {"echo only-err >&2", "\nSTDERR:\nonly-err\n", false},
      {"exit 1", "\n\n[Command exited with code 1]", true},
      {"pwd", ws_ + "\n", false},
      {"head -c 20000 /dev/zero | tr '\\0' a",
       std::string(10000, 'a') + "\n... (truncated, 10000 more chars)", false},
      {"sudo ls", "Command blocked by safety guard (dangerous pattern detected)", true},
  };
  for (const auto& c : cases) {
    ToolResult r = run(c.command);
    EXPECT_EQ(r.ForLLM, c.want) << c.command;
    EXPECT_EQ(r.IsError, c.isError) << c.command;
    // ForUser is compared only on success; an error's ForUser is not checked here.
    if (!c.isError) {
      EXPECT_EQ(r.ForUser, c.want) << c.command;
    }
  }
  // Both streams are drained together: a command filling standard error
  // first does not block.
  ToolResult both = run("head -c 200000 /dev/zero >&2; echo done");
  EXPECT_TRUE(both.ForLLM.starts_with("done\n\nSTDERR:\n")) << both.ForLLM.substr(0, 40);
  // A relative working folder starts in the workspace.
  fs::create_directories(ws_ + "/sub");
  // A relative cwd is resolved against the workspace.
  EXPECT_EQ(call({{"action", "run"}, {"command", "pwd"}, {"cwd", "sub"}}).ForLLM, ws_ + "/sub\n");
}

TEST_F(ExecTest, TimeoutEndsTheWholeTree) {
  tool_->SetTimeout(1s);
  const auto begin = std::chrono::steady_clock::now();
  // A grandchild that ignores TERM and keeps the output open.
  ToolResult r = run("(trap '' TERM; exec sleep 30) & echo started $!; wait");
  // Finishing well under 30 s shows the run returned at the timeout rather than waiting for the
  // grandchild to close the pipe.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  EXPECT_TRUE(r.IsError);
  ASSERT_TRUE(r.ForLLM.starts_with("Command timed out after 1s\n\nPartial output before timeout:\nstarted "))
      << r.ForLLM;
  EXPECT_EQ(r.ForUser, r.ForLLM);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->Message().starts_with("command timeout: ")) << r.Err->Message();
  // The pid is the last word of the output. stol stops at the trailing newline.
  long grandchild = std::stol(r.ForLLM.substr(r.ForLLM.rfind(' ') + 1));
  EXPECT_TRUE(gone(grandchild)) << grandchild;

  tool_->SetTimeout(1s);
  // With no output, the "Partial output" part is left out.
  ToolResult silent = run("sleep 30");
  EXPECT_EQ(silent.ForLLM, "Command timed out after 1s");
}

// A command that puts something in the background and returns: what it
// left behind in its process group ends with the run, also when it let go
// of the output streams, so the run returned at once.
TEST_F(ExecTest, SynchronousRunEndsWhatItLeftInTheBackground) {
  struct Case {
    std::string name;
    std::string command;
  };
  std::vector<Case> cases = {
      {"detached from the output", "sleep 777 > /dev/null 2>&1 & echo $!"},
      {"ignoring TERM", "(trap '' TERM; exec sleep 777) > /dev/null 2>&1 & echo $!"},
      {"a failing run", "sleep 777 > /dev/null 2>&1 & echo $!; exit 3"},
  };
  for (const auto& c : cases) {
    ToolResult r = run(c.command);
    ASSERT_FALSE(r.ForLLM.empty()) << c.name;
    // The output is the background pid followed by a newline.
    long grandchild = std::stol(r.ForLLM);
    ASSERT_GT(grandchild, 1) << c.name;
    EXPECT_TRUE(gone(grandchild)) << c.name << ": " << grandchild << " still runs";
  }
}

// The program's end ends every session still running, with everything it
// started, also what ignores TERM; the sessions then read as killed.
TEST_F(ExecTest, EndAllEndsEverySession) {
  std::string plain = start("sleep 777");
  // The subshell ignores TERM; its pid is read from the session's output below.
  std::string stubborn = start("(trap '' TERM; exec sleep 777) & echo $!; wait");
  long grandchild = std::stol(readUntil(stubborn, "\n"));
  std::string finished = start("exit 2");
  waitDone(finished);
  std::vector<long> pids = {grandchild};
  // The pids are taken while the sessions are still in the table.
  for (const auto& id : {plain, stubborn}) pids.push_back((*sessions_.Get(id))->PID);

  sessions_.EndAll();
  for (long pid : pids) EXPECT_TRUE(gone(pid)) << pid << " still runs";
  for (const auto& id : {plain, stubborn}) {
    json polled = reply({{"action", "poll"}, {"sessionId", id}});
    EXPECT_EQ(polled["status"], "done") << id;
    // Sessions ended by EndAll report exit code -1, while the session that had already finished
    // keeps its own code of 2.
    EXPECT_EQ(polled["exitCode"], -1) << id;
  }
  EXPECT_EQ(reply({{"action", "poll"}, {"sessionId", finished}})["exitCode"], 2);
}

// The program's table is a static object: its end, when the program
// returns from main, is the same shutdown.
TEST(SessionShutdownTest, TheTablesEndEndsItsSessions) {
  testutil::TempDir tmp;
  long pid = 0;
  {
    // The manager lives only inside this block, so leaving the block destroys it while the session
    // still runs.
    SessionManager sessions(std::chrono::hours(1));
    ExecTool tool(tmp.path(), false, {}, sessions);
    auto r = tool.Execute(core::Context::Background(),
                          {{"action", "run"}, {"command", "sleep 777"}, {"background", true}});
    ASSERT_TRUE(r && !r->IsError);
    auto session = sessions.Get(json::parse(r->ForLLM).value("sessionId", ""));
    ASSERT_TRUE(session);
    pid = (*session)->PID;
    ASSERT_TRUE(alive(pid));
  }
  EXPECT_TRUE(gone(pid)) << pid << " still runs";
}

TEST_F(ExecTest, CancelledCallKillsTheCommand) {
  // cancel is called from another thread after 300 ms, while Execute is blocked in sleep 30.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  ToolResult r = call({{"action", "run"}, {"command", "echo begun; sleep 30"}}, ctx);
  canceller.join();
  EXPECT_TRUE(r.IsError);
  // A cancelled run reports code -1 with a killed-by-signal note, after the output gathered so
  // far.
  EXPECT_EQ(r.ForLLM, "begun\n\n\n[Command exited with code -1] (killed by signal)");
}

TEST_F(ExecTest, ChildStartsWithACleanSignalStateAndNoStrayDescriptors) {
  // The program blocks SIGINT/SIGTERM in headless mode and never wants
  // SIGPIPE; a command must inherit neither, nor any other descriptor.
  sigset_t block, old;
  // The parent blocks TERM and INT, ignores SIGPIPE and opens an inheritable descriptor. All three
  // are undone before the assertions below.
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  // Prints the SigBlk and SigIgn lines of the command's own status.
  ToolResult status = run("grep '^Sig[BI][lg][kn]' /proc/self/status");
  // exec makes ls itself the process whose descriptors are listed. The expected 0 to 3 leaves no
  // room for the stray descriptor.
  ToolResult fds = run("exec ls /proc/self/fd");
  // And a background command still obeys TERM from a kill.
  std::string id = start("sleep 30");
  auto info = sessions_.Get(id);
  ASSERT_TRUE(info);
  long pid = (*info)->PID;
  json killed = reply({{"action", "kill"}, {"sessionId", id}});
  ::close(stray);
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // No signal blocked; none of the standard signals (1-31) ignored. The C
  // library's own real-time signals may show as ignored after a spawn.
  ASSERT_TRUE(status.ForLLM.starts_with("SigBlk:\t0000000000000000\nSigIgn:\t")) << status.ForLLM;
  // SigIgn is a hexadecimal mask with bit n-1 for signal n, so 0x7fffffff covers signals 1 to 31.
  unsigned long long ignored = std::stoull(status.ForLLM.substr(status.ForLLM.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << status.ForLLM;
  EXPECT_EQ(fds.ForLLM, "0\n1\n2\n3\n");
  EXPECT_EQ(killed["status"], "done");
  EXPECT_TRUE(gone(pid));
}

TEST_F(ExecTest, BackgroundSessionLifecycle) {
  std::string id = start("echo hi; read line; echo got:$line; exit 4");
  // write sends data to the command's standard input, which its read consumes.
  json wrote = reply({{"action", "write"}, {"sessionId", id}, {"data", "abc\n"}});
  EXPECT_EQ(wrote["sessionId"], id);
  json done = waitDone(id);
  EXPECT_EQ(done["exitCode"], 4);
  json first = reply({{"action", "read"}, {"sessionId", id}});
  EXPECT_EQ(first["output"], "hi\ngot:abc\n");
  EXPECT_EQ(first["status"], "done");
  json second = reply({{"action", "read"}, {"sessionId", id}});
  // Once the buffer has been drained, a read reply has no output member at all.
  EXPECT_FALSE(second.contains("output")) << second.dump();
  ToolResult late = call({{"action", "write"}, {"sessionId", id}, {"data", "x"}});
  EXPECT_TRUE(late.IsError);
  EXPECT_EQ(late.ForLLM, "process already exited with code 4");

  std::string ok = start("true");
  json okDone = waitDone(ok);
  // An exit code of zero is left out of the reply.
  EXPECT_FALSE(okDone.contains("exitCode")) << okDone.dump();
  ToolResult list = call({{"action", "list"}});
  // ordered_json keeps the order of the keys, so the check below also fixes the order of the
  // fields.
  auto listed = nlohmann::ordered_json::parse(list.ForLLM);
  ASSERT_EQ(listed["sessions"].size(), 2u);
  // list counts every session still in the table, finished ones included.
  EXPECT_EQ(list.ForUser, "2 active sessions");
  for (const auto& s : listed["sessions"]) {
    EXPECT_EQ(std::vector<std::string>({"id", "command", "status", "pid", "startedAt"}),
              [&] {
                std::vector<std::string> keys;
                for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
                return keys;
              }());
  }
  // Standard error comes after standard output in the session's output.
  std::string mixed = start("echo e1 >&2; sleep 0.2; echo o1");
  waitDone(mixed);
  // e1 was written first but reads last: standard error is placed after standard output.
  EXPECT_EQ(reply({{"action", "read"}, {"sessionId", mixed}})["output"], "o1\ne1\n");
}

TEST_F(ExecTest, OutputBeyondTheCapGetsTheMarkerOnce) {
  // 3000000 bytes is more than kMaxSessionOutput. The standard error line written afterwards is
  // dropped along with the rest.
  std::string id = start("head -c 3000000 /dev/zero | tr '\\0' x; echo tail >&2");
  waitDone(id);
  std::string out = reply({{"action", "read"}, {"sessionId", id}}).value("output", "");
  const std::string marker = "\n... [output truncated, exceeded 1MB]\n";
  size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.find(marker, at + 1), std::string::npos);
  EXPECT_GE(at, kMaxSessionOutput);
  // The marker lands at or just past the cap, at most 4096 bytes beyond it, and nothing follows
  // it.
  EXPECT_LT(at, kMaxSessionOutput + 4096);
  EXPECT_EQ(out.size(), at + marker.size());
}

TEST_F(ExecTest, KillEndsTheTreeAndForgetsTheSession) {
  std::string id = start("(trap '' TERM; exec sleep 30) & echo $!; sleep 30");
  std::string out = readUntil(id, "\n");
  long grandchild = std::stol(out);
  ToolResult killed = call({{"action", "kill"}, {"sessionId", id}});
  EXPECT_EQ(json::parse(killed.ForLLM), json({{"sessionId", id}, {"status", "done"}}));
  EXPECT_EQ(killed.ForUser, "Session " + id + " killed");
  // kill also removes the session, so a later poll reports it as not found.
  ToolResult forgotten = call({{"action", "poll"}, {"sessionId", id}});
  EXPECT_TRUE(forgotten.IsError);
  EXPECT_EQ(forgotten.ForLLM, "session not found: " + id);
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(ExecTest, ArgumentErrors) {
  std::string done = start("true");
  waitDone(done);
  struct Case {
    json args;
    std::string want;
  };
  // The session-not-found case for send-keys shows a missing session is reported before the
  // already-exited check. "enter,bogus" on a finished session shows keys are parsed before that
  // check too. Keys are split on commas and trimmed, so " , ," counts as empty.
  std::vector<Case> cases = {
      {json::object(), "action is required"},
      {{{"action", 5}}, "action is required"},
      {{{"action", "Run"}}, "unknown action: Run"},
      {{{"action", "run"}}, "command is required"},
      {{{"action", "poll"}}, "sessionId is required"},
      {{{"action", "read"}, {"sessionId", "nope"}}, "session not found: nope"},
      {{{"action", "write"}, {"sessionId", done}}, "data is required"},
      {{{"action", "kill"}, {"sessionId", done}}, "process already exited with code 0"},
      {{{"action", "send-keys"}, {"sessionId", done}}, "keys must be a string"},
      {{{"action", "send-keys"}, {"sessionId", done}, {"keys", ""}}, "keys cannot be empty"},
      {{{"action", "send-keys"}, {"sessionId", done}, {"keys", " , ,"}}, "keys cannot be empty"},
      {{{"action", "send-keys"}, {"sessionId", "nope"}, {"keys", "enter"}},
       "session not found: nope"},
      {{{"action", "send-keys"}, {"sessionId", done}, {"keys", "enter,bogus"}},
       "invalid key: unknown key: bogus (use write action for text input)"},
      {{{"action", "send-keys"}, {"sessionId", done}, {"keys", "enter"}},
       "process already exited with code 0"},
  };
  for (const auto& c : cases) {
    ToolResult r = call(c.args);
    EXPECT_TRUE(r.IsError) << c.args.dump();
    EXPECT_EQ(r.ForLLM, c.want) << c.args.dump();
  }
}

TEST_F(ExecTest, PseudoTerminalKeys) {
  // The program switches to application cursor keys and reads three raw
  // bytes: the up arrow must arrive as ESC O A.
  std::string id = start(
      "stty raw -echo; printf 'ready\\033[?1h'; dd bs=1 count=3 2>/dev/null | od -An -tx1", true);
  // Waiting for the mode switch makes sure the key is sent only after the program has changed
  // modes.
  readUntil(id, "\x1b[?1h");
  json sent = reply({{"action", "send-keys"}, {"sessionId", id}, {"keys", "up"}});
  EXPECT_EQ(sent["output"], "Sent keys: [up]");
  EXPECT_EQ(sent["status"], "running");
  waitDone(id);
  std::string out = readUntil(id, "41");
  EXPECT_NE(out.find("1b 4f 41"), std::string::npos) << out;

  // Ctrl-C reaches the program through the terminal.
  std::string sleeper = start("echo waiting; sleep 30", true);
  readUntil(sleeper, "waiting");
  // Key names are split on commas, trimmed and matched in any case, and are echoed back as given.
  json sent2 = reply({{"action", "send-keys"}, {"sessionId", sleeper}, {"keys", "Enter, ctrl-c"}});
  EXPECT_EQ(sent2["output"], "Sent keys: [Enter ctrl-c]");
  // The 5 s limit, shorter than sleep 30, shows that ctrl-c ended the program.
  waitDone(sleeper, 5s);
}

TEST(SessionManagerTest, SweepRemovesOnlyOldFinishedSessions) {
  SessionManager table(std::chrono::hours(1));
  auto make = [&](std::string id, std::string status, std::int64_t started) {
    auto s = std::make_shared<ProcessSession>();
    s->ID = std::move(id);
    s->StartTime = started;
    s->SetStatus(std::move(status));
    table.Add(s);
  };
  // Ages of 31 and 29 minutes put the cutoff between them. A running session stays at any age, and
  // Sweep returns the number of sessions it removed.
  const std::int64_t now = 1'800'000'000;
  make("old-done", "done", now - 31 * 60);
  make("new-done", "done", now - 29 * 60);
  make("old-running", "running", now - 3600);
  EXPECT_EQ(table.Sweep(now), 1u);
  EXPECT_FALSE(table.Get("old-done"));
  EXPECT_TRUE(table.Get("new-done"));
  EXPECT_TRUE(table.Get("old-running"));
  EXPECT_EQ(table.Get("old-done").error().Message(), "session not found");
}

TEST(ExecResponseTest, OmitsEmptyMembers) {
  // Empty members are left out entirely, so an empty response serializes to "{}".
  EXPECT_EQ(ExecResponse{}.MarshalJSON(), "{}");
  ExecResponse r;
  r.SessionID = "abcd1234";
  r.Status = "done";
  r.ExitCode = -1;
  r.Output = "<b>&";
  r.Sessions = {{"abcd1234", "ls", "done", 42, 1700000000}};
  EXPECT_EQ(r.MarshalJSON(),
            "{\"sessionId\":\"abcd1234\",\"status\":\"done\",\"exitCode\":-1,\"output\":"
            "\"\\u003cb\\u003e\\u0026\",\"sessions\":[{\"id\":\"abcd1234\",\"command\":\"ls\","
            "\"status\":\"done\",\"pid\":42,\"startedAt\":1700000000}]}");
}

}  // namespace
}  // namespace velmor::tools
