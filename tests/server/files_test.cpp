// Files handed over in the chat, over loopback: serving what the assistant
// delivered (and never as a page of this origin), opening it, its cards in
// the chat and in a reopened conversation, its removal with the
// conversation; the person's files put into the working folder and named to
// the model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "approvals/store.h"
#include "config/store.h"
#include "core/url.h"
#include "credentials/store.h"
#include "media/store.h"
#include "server/files.h"
#include "server/live_server.h"
#include "server/server.h"
#include "server/ws_client.h"
#include "session/session_manager.h"
#include "testutil/temp_dir.h"

namespace velmor::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Conversation keys are this prefix followed by a conversation id, as in kAnn + "conv-1"; the
// server reaches only keys under the prefix of the account saved in SetUp, while kBob's keys stand
// for another account's data.
const std::string kAnn = "u:Ann@example.com:";
const std::string kBob = "u:bob@example.com:";

// Builds a message with just a role and content; every other field keeps its default, which is all
// the session store needs for these tests.
message::Message Msg(std::string role, std::string content) {
  message::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The scope that deliver stores each file under: the conversation key appended to a fixed prefix,
// which the server matches against when it serves a file or deletes a conversation.
std::string scopeOf(const std::string& key) { return "tool:send_file:desktop:" + key; }

// Runs a real server on a loopback port. The chat and open hooks are replaced with fakes that
// record what they receive into vectors guarded by mu_, because the server calls them from its own
// threads.
class FilesTest : public ::testing::Test {
 protected:
  // The stores are built before serve, because serve hands them to the server. The credentials
  // saved here and the API key set in serve use the same key, so requests count as signed in until
  // the credentials are cleared.
  void SetUp() override {
    creds_ = credentials::NewStore(dir_.path()).value();
    ASSERT_TRUE(creds_->Save(credentials::Data{"Ann@example.com", "sk-ann"}));
    sessions_ = session::NewSessionManager(dir_ / "sessions");
    media_ = std::make_shared<media::FileStore>(dir_ / "media");
    workspace_ = dir_ / "workspace";
    fs::create_directories(workspace_);
    fs::create_directories(dir_ / "src");
    serve("full");
  }

  // Rebuilds the server with a given access level. The old listener is dropped first. The
  // credentials, session and media stores are shared objects that outlive the restart, so files
  // and conversations stored earlier stay reachable.
  void serve(const std::string& level) {
    live_.reset();
    config::Config c = config::DefaultConfig();
    c.Agent.AccessLevel = level;
    cfg_ = std::make_shared<config::Store>(c);
    cfg_->SetAPIKey("sk-ann");
    Deps deps;
    deps.cfg = cfg_;
    deps.creds = creds_;
    deps.approvals = approvals::NewStore(dir_ / "approvals.json").value();
    deps.sessions = sessions_;
    deps.media = media_;
    deps.workspace = workspace_;
    deps.upload_limit = kLimit;
    // Records the path instead of asking the system to open it, and reports success.
    deps.open_path = [this](const std::string& path) -> core::Status {
      std::lock_guard lk(mu_);
      opened_.push_back(path);
      return {};
    };
    // The fake model records the text it was handed. When deliver_ holds refs, it reports a
    // send_file step twice, first with no status and then as done with those refs as its media, so
    // the server turns it into a tool result frame. It always answers "ok".
    deps.chat = [this](const core::Context&, const std::string&, const std::string& text,
                       const TextFunc&, const ApproveFunc&,
                       const ToolFunc& onTool) -> core::Result<std::string> {
      {
        std::lock_guard lk(mu_);
        texts_.push_back(text);
      }
      if (!deliver_.empty()) {
        agent::ToolStep step{"call_1", "send_file", R"({"path":"a.png"})", "", "", {}};
        onTool(step);
        step.status = "done";
        step.media = deliver_;
        onTool(step);
      }
      return "ok";
    };
    deps.launch_secret = kTestSecret;
    srv_ = Server::New(std::move(deps));
    live_ = std::make_unique<Live>(srv_->Handler());
  }

  // A file stored by the media store in the conversation key with the type.
  std::string deliver(const std::string& key, const std::string& name, const std::string& type,
                      const std::string& bytes) {
    // The source file is written under dir_/src, then given to the media store with its name and
    // type. If storing fails, the test fails and the ref comes back as an empty string.
    const std::string src = dir_ / ("src/" + name);
    testutil::WriteAll(src, bytes);
    auto ref = media_->Store(src, {name, type, "tool:send_file", "forget_only"}, scopeOf(key));
    EXPECT_TRUE(ref.has_value());
    return ref.value_or("");
  }
  // The ref must be one the media store issued, because the optional is dereferenced without a
  // check.
  static std::string idOf(const std::string& ref) { return *media::IDOf(ref); }

  Reply Do(const std::string& method, const std::string& target, std::string body = {}) {
    return DoRequest(live_->Port(), method, target, std::move(body));
  }

  // Returns the names in the uploads folder, or an empty list when the folder does not exist yet.
  // They are sorted so comparisons do not depend on the order the directory is listed in.
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    if (!fs::exists(workspace_ + "/uploads")) return out;
    for (const auto& e : fs::directory_iterator(workspace_ + "/uploads")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The upload limit in bytes. The 413 message in RefusedUploadsWriteNothing quotes it as 64.
  static constexpr std::int64_t kLimit = 64;
  testutil::TempDir dir_;
  std::string workspace_;
  std::shared_ptr<credentials::Store> creds_;
  std::shared_ptr<config::Store> cfg_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<media::FileStore> media_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<Live> live_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> texts_;
  // Refs that the fake chat reports as delivered; while it is empty, the chat reports no tool
  // step.
  std::vector<std::string> deliver_;
};

struct ServeCase {
  std::string name;
  std::string type;         // stored media type
  bool download;            // ?download=1
  std::string disposition;  // the start of Content-Disposition
  std::string sentType;     // Content-Type of the answer
};

class MediaServeTest : public FilesTest, public ::testing::WithParamInterface<ServeCase> {};

// The body is markup with a script and must come back byte for byte. Whether it may render is
// settled only by the headers: nosniff stops the browser guessing a type, and a sandbox policy
// confines whatever it does show.
TEST_P(MediaServeTest, ServesTheBytesWithSafeHeaders) {
  const ServeCase& c = GetParam();
  const std::string bytes = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  const std::string ref = deliver(kAnn + "conv-1", "файл 1.dat", c.type, bytes);
  Reply r = Do("GET", "/api/media/" + idOf(ref) + (c.download ? "?download=1" : ""));
  ASSERT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), bytes);
  EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(std::string(r[http::field::content_type]), c.sentType);
  const std::string disposition(r["Content-Disposition"]);
  EXPECT_TRUE(disposition.starts_with(c.disposition)) << disposition;
  // The non-ASCII name and its space are expected in the UTF-8 filename* form, percent-encoded.
  EXPECT_NE(disposition.find("filename*=UTF-8''%D1%84%D0%B0%D0%B9%D0%BB%201.dat"), std::string::npos)
      << disposition;
  EXPECT_NE(std::string(r["Content-Security-Policy"]).find("sandbox"), std::string::npos);
}

// Images and plain text are shown inline unless ?download=1 is given. A PDF is always an
// attachment. Every markup or script type, including html with a charset parameter and a missing
// type, is sent as octet-stream and as an attachment, whatever was stored.
INSTANTIATE_TEST_SUITE_P(
    Types, MediaServeTest,
    ::testing::Values(
        ServeCase{"png_shown", "image/png", false, "inline;", "image/png"},
        ServeCase{"png_asked_as_download", "image/png", true, "attachment;", "image/png"},
        ServeCase{"plain_text_shown", "text/plain", false, "inline;", "text/plain"},
        ServeCase{"pdf_downloaded", "application/pdf", false, "attachment;", "application/pdf"},
        ServeCase{"svg_never_rendered", "image/svg+xml", false, "attachment;", "application/octet-stream"},
        ServeCase{"html_never_rendered", "text/html", false, "attachment;", "application/octet-stream"},
        ServeCase{"html_with_charset", "text/html; charset=utf-8", false, "attachment;", "application/octet-stream"},
        ServeCase{"xhtml_never_rendered", "application/xhtml+xml", false, "attachment;", "application/octet-stream"},
        ServeCase{"xml_never_rendered", "application/xml", false, "attachment;", "application/octet-stream"},
        ServeCase{"other_xml_never_rendered", "application/rss+xml", false, "attachment;", "application/octet-stream"},
        ServeCase{"javascript_never_run", "text/javascript", false, "attachment;", "application/octet-stream"},
        ServeCase{"no_type", "", false, "attachment;", "application/octet-stream"}),
    [](const ::testing::TestParamInfo<ServeCase>& info) { return info.param.name; });

TEST_F(FilesTest, OnlyTheAccountsOwnDeliveredFilesAreReachable) {
  const std::string bobs = deliver(kBob + "conv-1", "secret.txt", "text/plain", "Bob's");
  // Ann's e-mail as a prefix of another account's.
  const std::string lookalike = deliver("u:Ann@example.com.evil:c", "x.txt", "text/plain", "x");
  // Covers another account's file, a lookalike account's file, an id of the right shape that was
  // never issued, an encoded path climb and a malformed id. Each must give the same 404 body, so a
  // foreign file cannot be told apart from a missing one.
  for (const std::string& target : std::vector<std::string>{
           "/api/media/" + idOf(bobs), "/api/media/" + idOf(lookalike),
           "/api/media/0123456789abcdef0123456789abcdef", "/api/media/..%2F..%2Fsessions",
           "/api/media/ABC"}) {
    SCOPED_TRACE(target);
    Reply r = Do("GET", target);
    EXPECT_EQ(r.result_int(), 404);
    EXPECT_EQ(r.body(), "{\"error\":\"файл не найден\"}\n");
    EXPECT_EQ(Do("POST", target + "/open").result_int(), 404);
    EXPECT_EQ(Do("POST", target + "/reveal").result_int(), 404);
  }
  // None of these requests may reach the open hook.
  EXPECT_TRUE(opened_.empty());

  // With the credentials gone, even the account's own file and an upload are refused with 401
  // rather than 404.
  ASSERT_TRUE(creds_->Clear());
  const std::string ann = deliver(kAnn + "c", "a.txt", "text/plain", "a");
  for (const std::string method : {"GET", "POST"}) {
    Reply r = Do(method, "/api/media/" + idOf(ann) + (method == "POST" ? "/open" : ""));
    EXPECT_EQ(r.result_int(), 401);
  }
  EXPECT_EQ(Do("POST", "/api/uploads?name=a.txt", "x").result_int(), 401);
}

// Open passes the stored file's own path to the system, while reveal passes the folder that holds
// it, in the order the calls were made.
TEST_F(FilesTest, OpenAndRevealHandTheCopyToTheSystem) {
  const std::string ref = deliver(kAnn + "conv-1", "отчёт.pdf", "application/pdf", "%PDF");
  const std::string path = media_->Describe(ref)->path;
  EXPECT_EQ(Do("POST", "/api/media/" + idOf(ref) + "/open").result_int(), 200);
  EXPECT_EQ(Do("POST", "/api/media/" + idOf(ref) + "/reveal").result_int(), 200);
  EXPECT_EQ(opened_, (std::vector<std::string>{path, fs::path(path).parent_path().string()}));
}

TEST_F(FilesTest, DeletingAConversationDeletesItsMediaOnly) {
  sessions_->AddFullMessage(kAnn + "conv-1", Msg("user", "hi"));
  ASSERT_TRUE(sessions_->Save(kAnn + "conv-1"));
  const std::string gone = deliver(kAnn + "conv-1", "a.png", "image/png", "a");
  // conv-10 starts with the text "conv-1", so deleting conv-1 must match the whole key and not a
  // prefix; this file has to survive.
  const std::string kept = deliver(kAnn + "conv-10", "b.png", "image/png", "b");
  // The test expects the whole folder that holds the deleted conversation's file to be gone, not
  // just the file.
  const std::string goneDir = fs::path(media_->Describe(gone)->path).parent_path().string();

  EXPECT_EQ(Do("DELETE", "/api/sessions/conv-1").result_int(), 204);
  EXPECT_FALSE(fs::exists(goneDir));
  EXPECT_EQ(Do("GET", "/api/media/" + idOf(gone)).result_int(), 404);
  EXPECT_EQ(Do("GET", "/api/media/" + idOf(kept)).body(), "b");
}

TEST_F(FilesTest, AReopenedConversationShowsItsCardsAndAttachedFiles) {
  const std::string key = kAnn + "conv-1";
  const std::string ref = deliver(key, "график.png", "image/png", "PNGDATA");
  fs::create_directories(workspace_ + "/uploads");
  testutil::WriteAll(workspace_ + "/uploads/данные.csv", "a,b\n");
  // One of the two upload lines names a file that exists and the other names one that was never
  // written.
  message::Message user = Msg("user", WithUploadLines("посчитай", {"uploads/данные.csv", "uploads/gone.txt"}));
  message::Message calls = Msg("assistant", "");
  message::ToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function = message::FunctionCall{"send_file", R"({"path":"g.png"})", ""};
  calls.ToolCalls.push_back(call);
  message::Message answer = Msg("tool", "File \"график.png\" sent to user");
  answer.ToolCallID = "c1";
  message::Attachment a;
  a.Type = "media";
  a.Ref = ref;
  answer.Attachments.push_back(a);
  // An attachment can point at a file stored under another account's key; the reopened
  // conversation must leave it out.
  message::Attachment foreign;  // another account's item is never shown
  foreign.Type = "media";
  foreign.Ref = deliver(kBob + "conv-1", "b.png", "image/png", "b");
  answer.Attachments.push_back(foreign);
  for (auto m : {user, calls, answer, Msg("assistant", "Готово")}) {
    sessions_->AddFullMessage(key, m);
  }
  ASSERT_TRUE(sessions_->Save(key));

  // The list names it by the person's words, or by the files alone.
  sessions_->AddFullMessage(kAnn + "conv-2", Msg("user", WithUploadLines("", {"uploads/a.txt", "uploads/b.txt"})));
  ASSERT_TRUE(sessions_->Save(kAnn + "conv-2"));
  json list = json::parse(Do("GET", "/api/sessions").body());
  std::map<std::string, std::string> titles;
  for (const json& item : list) titles[item["id"]] = item["title"];
  EXPECT_EQ(titles["conv-1"], "посчитай");
  EXPECT_EQ(titles["conv-2"], "a.txt, b.txt");

  Reply r = Do("GET", "/api/sessions/conv-1");
  ASSERT_EQ(r.result_int(), 200);
  json body = json::parse(r.body());
  // The four stored messages come back as two: the user's, and one assistant message that carries
  // the tool call together with its result.
  ASSERT_EQ(body["messages"].size(), 2u);
  const json& u = body["messages"][0];
  EXPECT_EQ(u["content"], "посчитай");
  // Only the file that still exists gets a size, 4 being the length of "a,b\n"; the missing one
  // keeps its name and path so its card can still be shown.
  EXPECT_EQ(u["files"], json::parse(R"([{"name":"данные.csv","path":"uploads/данные.csv","size":4},
                                         {"name":"gone.txt","path":"uploads/gone.txt"}])"));
  const json& tools = body["messages"][1]["tools"];
  ASSERT_EQ(tools.size(), 1u);
  // The size of 7 is the length of "PNGDATA". Only Ann's file appears, because the foreign
  // attachment is dropped.
  EXPECT_EQ(tools[0]["media"], (json::array({{{"id", idOf(ref)},
                                              {"name", "график.png"},
                                              {"size", 7},
                                              {"type", "image/png"},
                                              {"url", "/api/media/" + idOf(ref)}}})));
}

TEST_F(FilesTest, ResultFrameOfADeliveryCarriesItsCard) {
  const std::string ref = deliver(kAnn + "conv-1", "a.png", "image/png", "PNG");
  // The second ref has an id that was never issued, so the result frame must carry a card for the
  // first ref only.
  deliver_ = {ref, "media://ffffffffffffffffffffffffffffffff"};
  serve("full");
  WsClient ws(live_->Port(), "/api/chat/ws?session_id=conv-1");
  ASSERT_TRUE(ws.Ok());
  ASSERT_TRUE(ws.Send(json{{"type", "message.send"}, {"id", "m1"}, {"payload", {{"content", "дай"}}}}));
  json result;
  // Reads frames until typing stops and keeps the last tool.result among them.
  for (const json& f : ws.ReadUntil("typing.stop")) {
    if (f["type"] == "tool.result") result = f;
  }
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["payload"]["status"], "done");
  EXPECT_EQ(result["payload"]["media"],
            (json::array({{{"id", idOf(ref)}, {"name", "a.png"}, {"size", 3}, {"type", "image/png"},
                           {"url", "/api/media/" + idOf(ref)}}})));
}

TEST_F(FilesTest, AttachedFilesAreNamedToTheModelOnLinesOfTheMessage) {
  fs::create_directories(workspace_ + "/uploads");
  testutil::WriteAll(workspace_ + "/uploads/отчёт.pdf", "%PDF");
  testutil::WriteAll(workspace_ + "/notes.txt", "not an upload");
  // The link sits in the uploads folder but points outside the working folder; like every other
  // bad entry here, it must not reach the model.
  fs::create_symlink(dir_ / "src", workspace_ + "/uploads/link");
  WsClient ws(live_->Port(), "/api/chat/ws?session_id=conv-1");
  ASSERT_TRUE(ws.Ok());
  // The list mixes a duplicate, paths outside uploads/, a climb out through .., a missing file,
  // the link, a non-string path and a bare string instead of an object. Only the one valid file
  // may be named, and only once.
  json attachments = json::array({{{"path", "uploads/отчёт.pdf"}},
                                  {{"path", "uploads/отчёт.pdf"}},  // twice: named once
                                  {{"path", "notes.txt"}},
                                  {{"path", "uploads/../notes.txt"}},
                                  {{"path", "uploads/missing.txt"}},
                                  {{"path", "uploads/link"}},
                                  {{"path", 5}},
                                  "uploads/отчёт.pdf"});
  // The content is trimmed, so " прочитай " reaches the model as "прочитай".
  ASSERT_TRUE(ws.Send(json{{"type", "message.send"},
                           {"id", "m1"},
                           {"payload", {{"content", " прочитай "}, {"attachments", attachments}}}}));
  ws.ReadUntil("typing.stop");
  // A file alone is a message too.
  ASSERT_TRUE(ws.Send(json{{"type", "message.send"},
                           {"id", "m2"},
                           {"payload", {{"content", ""}, {"attachments", json::array({{{"path", "uploads/отчёт.pdf"}}})}}}}));
  ws.ReadUntil("typing.stop");
  // Nothing valid and no text: still an empty message.
  ASSERT_TRUE(ws.Send(json{{"type", "message.send"},
                           {"id", "m3"},
                           {"payload", {{"content", " "}, {"attachments", json::array({{{"path", "notes.txt"}}})}}}}));
  // A message left with no text and no valid file is refused before the chat hook runs, so texts_
  // holds only the first two messages.
  json err = ws.Read();
  EXPECT_EQ(err["payload"]["code"], "empty_content");
  // The lock is needed because the chat hook appends to texts_ from the server's threads.
  std::lock_guard lk(mu_);
  EXPECT_EQ(texts_, (std::vector<std::string>{
                        "прочитай\n\nПриложен файл (в рабочей папке): uploads/отчёт.pdf",
                        "Приложен файл (в рабочей папке): uploads/отчёт.pdf"}));
}

struct SplitCase {
  std::string name;
  std::string content;
  std::string text;
  std::vector<std::string> paths;
};

class SplitUploadLinesTest : public ::testing::TestWithParam<SplitCase> {};

// Whenever lines are split off, joining them back must reproduce the original content exactly, so
// splitting and joining stay inverse operations.
TEST_P(SplitUploadLinesTest, TakesTheTrailingFileLinesOff) {
  UserText got = SplitUploadLines(GetParam().content);
  EXPECT_EQ(got.text, GetParam().text);
  EXPECT_EQ(got.paths, GetParam().paths);
  if (!got.paths.empty()) {
    EXPECT_EQ(WithUploadLines(got.text, got.paths), GetParam().content);
  }
}

// The prefix of each line that names an attached file, the same line the model is given in
// AttachedFilesAreNamedToTheModelOnLinesOfTheMessage.
const std::string kLine = "Приложен файл (в рабочей папке): ";

// Lines count only as a trailing block. A blank line separates them from the text, except when a
// message holds nothing but lines. A line followed by more words stays text, and so does a path
// that is not under uploads/.
INSTANTIATE_TEST_SUITE_P(
    Messages, SplitUploadLinesTest,
    ::testing::Values(
        SplitCase{"plain_text", "просто текст", "просто текст", {}},
        SplitCase{"text_and_two_files", "текст\n\n" + kLine + "uploads/a.txt\n" + kLine + "uploads/b c.txt",
                  "текст", {"uploads/a.txt", "uploads/b c.txt"}},
        SplitCase{"file_only", kLine + "uploads/a.txt", "", {"uploads/a.txt"}},
        SplitCase{"line_in_the_middle_stays_text", kLine + "uploads/a.txt\nи ещё слово",
                  kLine + "uploads/a.txt\nи ещё слово", {}},
        SplitCase{"line_outside_uploads_stays_text", "x\n\n" + kLine + "/etc/passwd",
                  "x\n\n" + kLine + "/etc/passwd", {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// An upload answers 201 with its relative path, name and size; a second file with the same name
// gets " (1)" inserted before the extension instead of overwriting the first.
TEST_F(FilesTest, UploadLandsInTheWorkingFolderUnderAFreeName) {
  Reply first = Do("POST", "/api/uploads?name=" + core::QueryEscape("отчёт.pdf"), "first");
  ASSERT_EQ(first.result_int(), 201) << first.body();
  EXPECT_EQ(json::parse(first.body()),
            (json{{"path", "uploads/отчёт.pdf"}, {"name", "отчёт.pdf"}, {"size", 5}}));
  Reply second = Do("POST", "/api/uploads?name=" + core::QueryEscape("отчёт.pdf"), "second");
  ASSERT_EQ(second.result_int(), 201);
  EXPECT_EQ(json::parse(second.body())["path"], "uploads/отчёт (1).pdf");
  // A name with a path keeps only its last element.
  Reply third = Do("POST", "/api/uploads?name=" + core::QueryEscape("../../config.json"), "{}");
  ASSERT_EQ(third.result_int(), 201);
  EXPECT_EQ(json::parse(third.body())["path"], "uploads/config.json");
  // Exactly the limit is fine.
  Reply full = Do("POST", "/api/uploads?name=full.bin", std::string(kLimit, 'x'));
  EXPECT_EQ(full.result_int(), 201);

  EXPECT_EQ(uploads(), (std::vector<std::string>{"config.json", "full.bin", "отчёт (1).pdf", "отчёт.pdf"}));
  EXPECT_EQ(testutil::ReadAll(workspace_ + "/uploads/отчёт.pdf"), "first");
  EXPECT_EQ(testutil::ReadAll(workspace_ + "/uploads/отчёт (1).pdf"), "second");
  // The stored file must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((workspace_ + "/uploads/отчёт.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The name "../../config.json" must not write anything above the working folder.
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(FilesTest, RefusedUploadsWriteNothing) {
  Reply big = Do("POST", "/api/uploads?name=big.bin", std::string(kLimit + 1, 'x'));
  EXPECT_EQ(big.result_int(), 413);
  EXPECT_EQ(json::parse(big.body())["error"],
            "Файл «big.bin» больше 64 Б. Такие файлы передать нельзя.");
  // An upload without a name is refused with 400 before anything is written.
  EXPECT_EQ(Do("POST", "/api/uploads", "x").result_int(), 400);
  EXPECT_TRUE(uploads().empty());

  // The uploads folder swapped for a link out of the working folder.
  fs::create_directory_symlink(dir_ / "src", workspace_ + "/uploads");
  EXPECT_EQ(Do("POST", "/api/uploads?name=a.txt", "x").result_int(), 500);
  EXPECT_FALSE(fs::exists(dir_ / "src/a.txt"));
  // The link is removed so the check after the restart starts with no uploads folder.
  fs::remove(workspace_ + "/uploads");

  // At the internet_only access level the assistant has no files, so uploads are refused with 403
  // and an explanation of where to change the level.
  serve("internet_only");
  Reply r = Do("POST", "/api/uploads?name=a.txt", "x");
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(json::parse(r.body())["error"],
            "На уровне доступа «Только интернет» у помощника нет доступа к файлам. Выберите "
            "другой уровень в настройках, чтобы передавать ему файлы.");
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace velmor::server
