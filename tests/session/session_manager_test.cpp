/*
 * Tests the session store and its file codec. NewSessionManager with an empty path gives a store
 * that lives only in memory. With a folder, it creates the folder, removes leftover session-N.tmp
 * files and loads each decodable .json file in name order. AddFullMessage stamps untimed messages
 * and never keeps thought-only ones, and Save writes the key's file in a fixed JSON layout. A
 * failed Save leaves the old file in place, and SaveFailure remembers the error until a later save
 * succeeds or Delete runs. EncodeSession and DecodeSession are the file format used by Save and by
 * loading.
 */
#include "session/session_manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "core/json.h"
#include "testutil/temp_dir.h"

namespace velmor::session {
namespace {

using testutil::FileSizeLimit;

using message::Message;
using testutil::ListNames;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// Builds a message with only role and content; CreatedAt stays unset, so the store gives it the
// time of the call.
Message Msg(const char* role, const std::string& content) {
  Message m;
  m.Role = role;
  m.Content = content;
  return m;
}

// An assistant message whose only content is reasoning; the tests below show the store never keeps
// such a message, in memory or on load.
Message Thought() {
  Message m = Msg("assistant", "");
  m.ReasoningContent = "only thinking";
  return m;
}

// A bad time text fails the test but still returns the default WallTime, so the calling test keeps
// running and reports its other checks.
core::WallTime At(std::string_view text) {
  auto t = core::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : core::WallTime{};
}

TEST(SanitizeFilename, ReplacesSeparatorsOnly) {
  struct Case {
    const char* key;
    const char* name;
  };
  for (const Case& c : {Case{"u:ann.lee@mail.ru:abc_1", "u_ann.lee@mail.ru_abc_1"},
                        Case{"a/b\\c:d", "a_b_c_d"}, Case{"plain", "plain"}, Case{"", ""},
                        Case{"..", ".."}, Case{"/etc/passwd", "_etc_passwd"},
                        Case{"ключ:1", "ключ_1"}}) {
    // Only ':', '/' and '\' become '_'. Dots, '@' and non-ASCII letters stay, so ".." maps to ".."
    // and Save must refuse it itself.
    EXPECT_EQ(sanitizeFilename(c.key), c.name) << c.key;
  }
}

TEST(SessionManagerMemory, AddAndReadHistory) {
  // An empty folder path gives a store that lives only in memory.
  auto store = NewSessionManager("");
  // before and after bracket the adds, so a stamp given by the store must fall between them.
  const auto before = std::chrono::system_clock::now();
  store->AddFullMessage("k", Msg("user", "привет"));
  store->AddFullMessage("k", Thought());  // never stored
  Message stamped = Msg("assistant", "ответ");
  stamped.CreatedAt = At("2025-03-01T13:15:02.417+03:00");
  store->AddFullMessage("k", stamped);
  const auto after = std::chrono::system_clock::now();

  auto history = store->GetHistory("k");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Content, "привет");
  ASSERT_TRUE(history[0].CreatedAt);
  EXPECT_GE(*history[0].CreatedAt, before);
  EXPECT_LE(*history[0].CreatedAt, after);
  EXPECT_EQ(history[1].CreatedAt, stamped.CreatedAt);  // a given time is kept

  // The list is a copy.
  history[0].Content = "changed";
  // Changing and clearing the returned vector must not touch what the store holds.
  history.clear();
  EXPECT_EQ(store->GetHistory("k")[0].Content, "привет");

  EXPECT_TRUE(store->GetHistory("unknown").empty());
  EXPECT_EQ(store->ListSessions(), std::vector<std::string>{"k"});
  EXPECT_TRUE(store->HasSession("k"));
  // A thought alone does not create a conversation.
  store->AddFullMessage("thought-only", Thought());
  EXPECT_FALSE(store->HasSession("thought-only"));
  // Without a folder, Save and Delete touch nothing and succeed.
  EXPECT_TRUE(store->Save("k"));
  EXPECT_TRUE(store->Delete("k"));
  // Delete removes the conversation from memory even when there is no file to remove.
  EXPECT_TRUE(store->ListSessions().empty());
}

// The store keeps messages in a compact encoded form; every serialized
// field must come back exactly.
TEST(SessionManagerMemory, EveryStoredFieldComesBack) {
  auto store = NewSessionManager("");
  Message rich = Msg("assistant", "ответ с \"кавычками\", \\ и\nпереводом <b>&</b> \t");
  rich.ModelName = "m-1";
  rich.CreatedAt = At("2025-03-01T13:15:02.417123456+03:00");
  rich.Media = {"data:image/png;base64,AAAA"};
  rich.Attachments = {message::Attachment{"file", "r1", "https://x/y", "a b.txt", "text/plain"}};
  rich.ReasoningContent = "думаю";
  rich.SystemParts = {
      message::ContentBlock{"text", "часть", message::CacheControl{"ephemeral"}, "", "", ""}};
  // The tool call fills every nested field, including the function signature and extra content, so
  // a field dropped by the compact form would show in the comparison.
  message::ToolCall call;
  call.ID = "c1";
  call.Type = "function";
  call.Function = message::FunctionCall{"exec", "{\"cmd\": \"ls -l\"}", "sig"};
  call.ExtraContent = message::ExtraContent{message::GoogleExtra{"g-sig"}, "why"};
  rich.ToolCalls = {call};
  Message answer = Msg("tool", "");
  answer.ToolCallID = "c1";
  answer.CreatedAt = rich.CreatedAt;
  store->AddFullMessage("k", rich);
  store->AddFullMessage("k", answer);
  // Whole-message equality covers every field at once, including the nanosecond part of the time
  // and the nested tool call.
  EXPECT_EQ(store->GetHistory("k"), (std::vector<Message>{rich, answer}));
}

class SessionStore : public ::testing::Test {
 protected:
  // Joins a name onto the temporary folder and returns it as a string path.
  std::string File(const std::string& name) const { return dir_ / name; }
  TempDir dir_;
};

TEST_F(SessionStore, SaveWritesTheFileFormat) {
  auto store = NewSessionManager(dir_.path());
  Message m = Msg("user", "a <b> & c");
  m.CreatedAt = At("2025-03-01T10:15:02.417Z");
  store->AddFullMessage("u:ann@mail.ru:id-1", m);
  ASSERT_TRUE(store->Save("u:ann@mail.ru:id-1"));

  // The colons of the key become underscores in the file name.
  const std::string path = File("u_ann@mail.ru_id-1.json");
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"u_ann@mail.ru_id-1.json"});
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = ReadAll(path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  // The expected time text comes from FormatRecordTime, so this check does not depend on how
  // record times are spelled.
  const std::string created = message::FormatRecordTime(*m.CreatedAt);
  const std::string prefix = "{\n  \"key\": \"u:ann@mail.ru:id-1\",\n  \"messages\": [\n    {\n"
                             "      \"role\": \"user\",\n"
                             "      \"content\": \"a \\u003cb\\u003e \\u0026 c\",\n"
                             "      \"created_at\": \"" + created + "\"\n    }\n  ],\n"
                             "  \"created\": \"";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // The updated value is not fixed by the test, so only the presence of its key is checked.
  EXPECT_NE(text.find("\n  \"updated\": \""), std::string::npos);

  // Read back by a new store: the same conversation.
  auto again = NewSessionManager(dir_.path());
  // A second store reading the same folder must rebuild the same history from the file.
  EXPECT_EQ(again->GetHistory("u:ann@mail.ru:id-1"), store->GetHistory("u:ann@mail.ru:id-1"));
}

TEST_F(SessionStore, SessionEncodingRoundTrips) {
  Session s;
  s.Key = "u:x@y.z:1";
  s.Summary = "earlier talk";
  s.Created = At("2025-01-02T03:04:05.123456789Z");
  s.Updated = At("2025-01-02T03:04:06Z");
  // \xff is not valid UTF-8; encoding replaces it, so this one field is compared separately and
  // then patched before comparing the rest.
  Message user = Msg("user", "bad \xff byte, ünïcödé");
  user.CreatedAt = s.Created;
  Message call = Msg("assistant", "");
  call.ToolCalls.emplace_back().ID = "c1";
  call.ToolCalls[0].Function = message::FunctionCall{"read_file", "{\"path\":\"a\"}", ""};
  call.CreatedAt = s.Updated;
  s.Messages = {user, call};

  const std::string text = EncodeSession(s);
  auto back = DecodeSession(text);
  ASSERT_TRUE(back) << back.error().Message();
  // The invalid byte comes back as U+FFFD, while the valid non-ASCII letters survive as they were.
  EXPECT_EQ(back->Messages[0].Content, "bad \uFFFD byte, ünïcödé");
  back->Messages[0].Content = s.Messages[0].Content;
  EXPECT_EQ(*back, s);

  // Times never set are written as the zero time and read back as unset.
  Session bare;
  bare.Key = "k";
  const std::string bare_text = EncodeSession(bare);
  // The zero time 0001-01-01T00:00:00Z stands for an unset time on disk, and decoding turns it
  // back into unset.
  EXPECT_EQ(bare_text,
            "{\n  \"key\": \"k\",\n  \"messages\": [],\n  \"created\": "
            "\"0001-01-01T00:00:00Z\",\n  \"updated\": \"0001-01-01T00:00:00Z\"\n}");
  auto bare_back = DecodeSession(bare_text);
  ASSERT_TRUE(bare_back);
  EXPECT_EQ(*bare_back, bare);
}

// A title is one more key after "summary"; a conversation without one is
// written exactly as before titles existed.
TEST_F(SessionStore, TitleIsAnOptionalKey) {
  Session s;
  s.Key = "k";
  s.Summary = "s";
  s.Title = "Поездка «на море»";
  const std::string text = EncodeSession(s);
  EXPECT_EQ(text,
            "{\n  \"key\": \"k\",\n  \"messages\": [],\n  \"summary\": \"s\",\n  \"title\": "
            "\"Поездка «на море»\",\n  \"created\": \"0001-01-01T00:00:00Z\",\n  \"updated\": "
            "\"0001-01-01T00:00:00Z\"\n}");
  auto back = DecodeSession(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);

  // Read leniently: a title of another kind is dropped, the rest loads.
  for (const char* file : {R"({"key":"k","messages":[{"role":"user","content":"x"}],"title":7})",
                           R"({"key":"k","messages":[{"role":"user","content":"x"}],"title":["a"]})",
                           R"({"key":"k","messages":[{"role":"user","content":"x"}],"title":null})"}) {
    SCOPED_TRACE(file);
    auto lenient = DecodeSession(file);
    ASSERT_TRUE(lenient) << lenient.error().Message();
    EXPECT_EQ(lenient->Title, "");
    ASSERT_EQ(lenient->Messages.size(), 1u);
  }
}

TEST_F(SessionStore, TitleIsKeptInMemoryAndWrittenBySave) {
  // A file written before titles existed loads, and an untitled save
  // writes it back unchanged.
  const std::string old_file =
      "{\n  \"key\": \"u:a:1\",\n  \"messages\": [\n    {\n      \"role\": \"user\",\n"
      "      \"content\": \"привет\",\n      \"created_at\": \"2025-03-01T10:15:02Z\"\n    }\n"
      "  ],\n  \"created\": \"2025-03-01T10:15:02Z\",\n  \"updated\": \"2025-03-01T10:15:02Z\"\n}";
  // A file in the older layout, without a title key, byte for byte as Save would write it.
  WriteAll(File("u_a_1.json"), old_file);
  auto store = NewSessionManager(dir_.path());
  EXPECT_EQ(store->Title("u:a:1"), "");
  ASSERT_TRUE(store->Save("u:a:1"));
  // Loading and then saving an untitled conversation must reproduce the file exactly.
  EXPECT_EQ(ReadAll(File("u_a_1.json")), old_file);

  // SetTitle on an unknown key fails and must not create a conversation.
  EXPECT_FALSE(store->SetTitle("u:a:unknown", "x"));
  EXPECT_FALSE(store->HasSession("u:a:unknown"));
  EXPECT_EQ(store->Title("u:a:unknown"), "");

  ASSERT_TRUE(store->SetTitle("u:a:1", "Мой диалог"));
  EXPECT_EQ(store->Title("u:a:1"), "Мой диалог");
  // Memory only until saved.
  EXPECT_EQ(NewSessionManager(dir_.path())->Title("u:a:1"), "");
  ASSERT_TRUE(store->Save("u:a:1"));
  auto reloaded = NewSessionManager(dir_.path());
  EXPECT_EQ(reloaded->Title("u:a:1"), "Мой диалог");
  EXPECT_EQ(reloaded->GetHistory("u:a:1"), store->GetHistory("u:a:1"));

  // A later message keeps the title; removing it writes the old form again.
  Message m = Msg("assistant", "ответ");
  m.CreatedAt = At("2025-03-01T10:15:03Z");
  // Adding a message to a reloaded conversation must not lose the title read from its file.
  reloaded->AddFullMessage("u:a:1", m);
  ASSERT_TRUE(reloaded->Save("u:a:1"));
  EXPECT_EQ(NewSessionManager(dir_.path())->Title("u:a:1"), "Мой диалог");
  // An empty title removes the key from the file, bringing back the older layout.
  ASSERT_TRUE(reloaded->SetTitle("u:a:1", ""));
  ASSERT_TRUE(reloaded->Save("u:a:1"));
  EXPECT_EQ(ReadAll(File("u_a_1.json")).find("\"title\""), std::string::npos);
}

// Only regular files ending in lowercase .json are read. notes.txt, upper.JSON, the .tmp file and
// the folder named folder.json are skipped. broken.json and wrong-kind.json fail to decode and add
// no conversation.
TEST_F(SessionStore, LoadsOnlyValidJsonFilesInNameOrder) {
  WriteAll(File("a.json"), R"({"key":"same","messages":[{"role":"user","content":"from a"}]})");
  WriteAll(File("b.json"), R"({"key":"same","messages":[{"role":"user","content":"from b"}]})");
  WriteAll(File("good.json"), R"({"key":"u:k:2","messages":[{"role":"user","content":"hi"}]})");
  WriteAll(File("broken.json"), R"({"key":"broken","messages":[)");
  WriteAll(File("wrong-kind.json"), R"({"key":"wrong","messages":"x"})");
  WriteAll(File("notes.txt"), R"({"key":"txt","messages":[]})");
  WriteAll(File("upper.JSON"), R"({"key":"upper","messages":[]})");
  WriteAll(File("session-123.tmp"), R"({"key":"tmp","messages":[]})");
  std::filesystem::create_directory(File("folder.json"));

  auto store = NewSessionManager(dir_.path());
  auto keys = store->ListSessions();
  std::sort(keys.begin(), keys.end());
  // Both a.json and b.json hold the key "same"; b.json comes later in name order, so its content
  // replaces a's.
  EXPECT_EQ(keys, (std::vector<std::string>{"same", "u:k:2"}));
  // The later file in name order wins.
  EXPECT_EQ(store->GetHistory("same").at(0).Content, "from b");
  // Damaged files stay on disk.
  EXPECT_TRUE(std::filesystem::exists(File("broken.json")));
}

// Times far from today (any year 0001-9999) are times like others: the
// conversation loads, and a later save keeps them.
TEST_F(SessionStore, TimesOfAnyYearLoadAndSaveUnchanged) {
  WriteAll(File("far.json"), R"({"key":"far","messages":[
    {"role":"user","content":"early","created_at":"0001-01-02T03:04:05.123456789Z"},
    {"role":"assistant","content":"late","created_at":"9999-12-30T23:59:59.999999999Z"}],
    "created":"2300-05-06T07:08:09+03:00","updated":"9999-12-30T00:00:00Z"})");
  // The zero time written with fractional digits must still count as unset; the other years are
  // ordinary times.
  WriteAll(File("zero.json"), R"({"key":"zero","messages":[
    {"role":"user","content":"x","created_at":"1000-01-01T00:00:00Z"}],
    "created":"0001-01-01T00:00:00.000Z","updated":"1600-02-29T12:00:00Z"})");
  auto store = NewSessionManager(dir_.path());
  auto keys = store->ListSessions();
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys, (std::vector<std::string>{"far", "zero"}));

  const auto far = store->GetHistory("far");
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0].CreatedAt, At("0001-01-02T03:04:05.123456789Z"));
  EXPECT_EQ(far[1].CreatedAt, At("9999-12-30T23:59:59.999999999Z"));
  ASSERT_TRUE(store->Save("far"));
  ASSERT_TRUE(store->Save("zero"));

  auto farBack = DecodeSession(ReadAll(File("far.json")));
  ASSERT_TRUE(farBack) << farBack.error().Message();
  EXPECT_EQ(farBack->Created, At("2300-05-06T07:08:09+03:00"));
  EXPECT_EQ(farBack->Updated, At("9999-12-30T00:00:00Z"));
  EXPECT_EQ(farBack->Messages, far);
  auto zeroBack = DecodeSession(ReadAll(File("zero.json")));
  ASSERT_TRUE(zeroBack) << zeroBack.error().Message();
  EXPECT_FALSE(zeroBack->Created);  // the zero time, however it was spelled
  EXPECT_EQ(zeroBack->Updated, At("1600-02-29T12:00:00Z"));
  ASSERT_EQ(zeroBack->Messages.size(), 1u);
  EXPECT_EQ(zeroBack->Messages[0].CreatedAt, At("1000-01-01T00:00:00Z"));
}

// A time of the last day of year 9999 written with a negative offset lies
// in year 10000 in UTC: the message keeps its text in memory (also when the
// file is read the general way), and the saved file loads again.
TEST_F(SessionStore, TimeAtTheEndOfTheLastYearSurvivesLoadAndSave) {
  // The -12:00 offset puts 9999-12-31T23:59:59.999999999 at 10000-01-01T11:59:59.999999999 in UTC,
  // past the last four-digit year. The "extra" key sends this file to the general reader as well.
  WriteAll(File("edge.json"), R"({"key":"edge","messages":[
    {"role":"assistant","content":"late","created_at":"9999-12-31T23:59:59.999999999-12:00"}],
    "updated":"9999-12-31T23:00:00-12:00","extra":1})");
  auto store = NewSessionManager(dir_.path());
  const auto history = store->GetHistory("edge");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Content, "late");
  EXPECT_EQ(history[0].CreatedAt, At("9999-12-31T23:59:59.999999999-12:00"));
  ASSERT_TRUE(store->Save("edge"));

  auto back = DecodeSession(ReadAll(File("edge.json")));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Messages, history);
  EXPECT_EQ(back->Updated, At("9999-12-31T23:00:00-12:00"));
}

// A save cut short leaves its temporary file; the next start removes
// exactly those and keeps every conversation.
TEST_F(SessionStore, LeftoverTemporaryFilesAreRemovedAtStart) {
  WriteAll(File("k.json"), R"({"key":"k","messages":[{"role":"user","content":"whole"}]})");
  // Leftovers from cut-short saves with half-written content; if they were read as sessions they
  // would fail to decode.
  for (const char* name : {"session-1.tmp", "session-4096123.tmp"}) {
    WriteAll(File(name), R"({"key":"k","messages":[{"role":"user","content":"ha)");
  }
  // Near misses of the session-<digits>.tmp pattern: no digits, a letter among the digits, another
  // prefix, or more text after .tmp. All must stay.
  const std::vector<std::string> others = {"session-.tmp", "session-12a.tmp", "other-1.tmp",
                                           "session-1.tmp.json", "session-7.tmp~"};
  for (const std::string& name : others) WriteAll(File(name), "{}");
  // A directory named like a leftover is not removed.
  std::filesystem::create_directory(File("session-2.tmp"));

  auto store = NewSessionManager(dir_.path());
  EXPECT_EQ(store->GetHistory("k").at(0).Content, "whole");
  std::vector<std::string> want = others;
  want.push_back("k.json");
  want.push_back("session-2.tmp");
  std::sort(want.begin(), want.end());
  auto names = ListNames(dir_.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);
}

TEST_F(SessionStore, ManyFilesLoadOnSeveralThreadsInNameOrder) {
  // Enough files for the parallel load; each key appears in two files and
  // the later name must win.
  for (int i = 0; i < 100; ++i) {
    // Files i and i+50 share key k(i mod 50). Zero-padded three-digit names make name order
    // numeric, so k3 appears in 003.json and 053.json and must end up with "053.json".
    const std::string key = "k" + std::to_string(i % 50);
    const std::string name = fmt::format("{:03}.json", i);
    WriteAll(File(name), R"({"key":")" + key + R"(","messages":[{"role":"user","content":")" +
                             name + R"("}]})");
  }
  auto store = NewSessionManager(dir_.path());
  EXPECT_EQ(store->ListSessions().size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(store->GetHistory("k" + std::to_string(i)).at(0).Content,
              fmt::format("{:03}.json", i + 50));
  }
}

TEST_F(SessionStore, MissingTimesAreBackFilledOnceAndWrittenOnSave) {
  // The first message has no time, the third has the zero time, and the second is a thought. Only
  // the last message carries a real time.
  WriteAll(File("old.json"), R"({"key":"old","messages":[
    {"role":"user","content":"no time"},
    {"role":"assistant","content":"","reasoning_content":"thought only"},
    {"role":"assistant","content":"zero time","created_at":"0001-01-01T00:00:00Z"},
    {"role":"user","content":"kept","created_at":"2024-05-06T07:08:09+03:00"}]})");
  const auto before = std::chrono::system_clock::now();
  auto store = NewSessionManager(dir_.path());
  const auto after = std::chrono::system_clock::now();

  auto history = store->GetHistory("old");
  ASSERT_EQ(history.size(), 3u);  // the thought is dropped
  ASSERT_TRUE(history[0].CreatedAt && history[1].CreatedAt);
  // Both missing times are filled with one instant taken while the store loads, not with a fresh
  // time per message.
  EXPECT_EQ(history[0].CreatedAt, history[1].CreatedAt);  // one instant per file
  EXPECT_GE(*history[0].CreatedAt, before);
  EXPECT_LE(*history[0].CreatedAt, after);
  EXPECT_EQ(history[2].CreatedAt, At("2024-05-06T07:08:09+03:00"));

  // Not written back by loading...
  EXPECT_EQ(ReadAll(File("old.json")).find("thought only") != std::string::npos, true);
  // ...but by the next Save, which also drops the thought from the file.
  ASSERT_TRUE(store->Save("old"));
  auto reread = DecodeSession(ReadAll(File("old.json")));
  ASSERT_TRUE(reread);
  // The saved file holds the filled-in times and no thought, matching memory exactly.
  EXPECT_EQ(reread->Messages, history);
}

// Loaded messages are kept as they stand in the file (without its
// blanks) and must read back exactly as the file decodes, through the quick
// reader and through the general one alike.
TEST_F(SessionStore, LoadedMessagesReadBackAsTheFileDecodes) {
  // Extra blanks around keys, every kind of escape, a surrogate pair, a tool call, a thought and
  // an unknown nested key. The store must give back exactly what DecodeSession makes of this text.
  const std::string messages = R"([
    {  "role" : "user",
       "content": "  spaces  \" quote \\ back\nline \u003ctag\u003e ёж \ud83d\ude00",
       "created_at": "2025-01-02T03:04:05.5+03:00" },
    {"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",
      "function":{"name":"exec","arguments":"{\"cmd\": \"ls  -l\"}"}}],
      "created_at":"2025-01-02T03:04:06Z"},
    {"role":"tool","content":"out\tput ","tool_call_id":"c1","created_at":"2025-01-02T03:04:07Z"},
    {"role":"assistant","content":"","reasoning_content":"thinking only",
      "created_at":"2025-01-02T03:04:07Z"},
    {"role":"user","content":"x","media":["data:image/png;base64,AAA="],
      "attachments":[{"type":"file","filename":"a b.txt"}],"unknown":{"deep":[1, "two words"]},
      "created_at":"2025-01-02T03:04:08Z"}
  ])";
  struct Case {
    const char* name;
    std::string text;
  };
  // The same messages in two files, one taken by the quick reader and one by the general reader,
  // so both load paths are compared with the same expectation.
  const Case cases[] = {
      {"quick", R"({"key":"quick","messages":)" + messages + "}"},
      // An unknown top-level key sends the file to the general reader.
      {"general", R"({"key":"general","extra":1,"messages":)" + messages + "}"},
  };
  for (const Case& c : cases) WriteAll(File(std::string(c.name) + ".json"), c.text);
  auto store = NewSessionManager(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeSession(c.text);
    ASSERT_TRUE(decoded);
    std::vector<Message> expected = decoded->Messages;
    // Index 3 is the thought-only message, which the store drops on load.
    expected.erase(expected.begin() + 3);  // the thought is dropped
    EXPECT_EQ(store->GetHistory(c.name), expected);
    ASSERT_TRUE(store->Save(c.name));
  }
  // After each conversation is saved, a new store must read back the same histories.
  auto again = NewSessionManager(dir_.path());
  for (const Case& c : cases) {
    EXPECT_EQ(again->GetHistory(c.name), store->GetHistory(c.name)) << c.name;
  }
}

// Compact must leave three kinds of conversation unchanged: one loaded and then extended, one
// loaded and untouched, and one only in memory.
TEST_F(SessionStore, CompactKeepsEveryConversationAsItWas) {
  // One conversation from a file (with a summary and fixed times) that gets
  // a new message, one left as loaded, one only in memory.
  Session loaded;
  loaded.Key = "u:a@b.c:loaded";
  loaded.Summary = "earlier talk";
  loaded.Created = At("2025-01-02T03:04:05Z");
  loaded.Updated = At("2025-01-02T03:05:00Z");
  Message first = Msg("user", "Привет");
  first.CreatedAt = At("2025-01-02T03:04:05Z");
  loaded.Messages = {first};
  WriteAll(File("u_a@b.c_loaded.json"), EncodeSession(loaded));
  Session untouched = loaded;
  untouched.Key = "u:a@b.c:untouched";
  WriteAll(File("u_a@b.c_untouched.json"), EncodeSession(untouched));

  auto store = NewSessionManager(dir_.path());
  // Appended without a time, so the store stamps it.
  store->AddFullMessage(loaded.Key, Msg("assistant", "Здравствуйте"));
  for (int i = 0; i < 30; ++i) {
    store->AddFullMessage("u:a@b.c:memory", Msg(i % 2 ? "assistant" : "user", fmt::format("m{}", i)));
  }
  const std::vector<std::string> keys = {loaded.Key, untouched.Key, "u:a@b.c:memory"};
  std::map<std::string, std::vector<Message>> before;
  for (const auto& key : keys) before[key] = store->GetHistory(key);
  // Saved before the snapshot of the file, so the later save can be compared byte for byte.
  ASSERT_TRUE(store->Save(loaded.Key));
  const std::string fileBefore = ReadAll(File("u_a@b.c_loaded.json"));

  // The second call follows the first with no writes between them.
  store->Compact();
  store->Compact();  // nothing written since: nothing to do

  auto listed = store->ListSessions();
  std::sort(listed.begin(), listed.end());
  auto sortedKeys = keys;
  std::sort(sortedKeys.begin(), sortedKeys.end());
  EXPECT_EQ(listed, sortedKeys);
  for (const auto& key : keys) EXPECT_EQ(store->GetHistory(key), before[key]) << key;
  ASSERT_TRUE(store->Save(loaded.Key));
  // The summary and the fixed created and updated times survive compaction, so the file comes out
  // identical.
  EXPECT_EQ(ReadAll(File("u_a@b.c_loaded.json")), fileBefore);  // summary and times kept

  // Writing goes on after a compaction, and the next one keeps it too.
  store->AddFullMessage("u:a@b.c:memory", Msg("user", "after"));
  store->Compact();
  const auto history = store->GetHistory("u:a@b.c:memory");
  ASSERT_EQ(history.size(), 31u);
  EXPECT_EQ(history.front().Content, "m0");
  EXPECT_EQ(history.back().Content, "after");
}

TEST_F(SessionStore, EmptyHistoryIsWrittenAsEmptyList) {
  // A null message list still makes a conversation the store knows.
  WriteAll(File("x.json"), R"({"key":"x","messages":null,"summary":"s"})");
  auto store = NewSessionManager(dir_.path());
  ASSERT_TRUE(store->HasSession("x"));
  ASSERT_TRUE(store->Save("x"));
  const std::string text = ReadAll(File("x.json"));
  // The empty list is written as [] and followed by the summary, not dropped or written as null.
  EXPECT_NE(text.find("\"messages\": [],\n  \"summary\": \"s\""), std::string::npos) << text;
}

TEST_F(SessionStore, SaveOfUnknownKeyWritesNothing) {
  auto store = NewSessionManager(dir_.path());
  // Saving a key the store never held succeeds and creates no file.
  EXPECT_TRUE(store->Save("never-added"));
  EXPECT_TRUE(ListNames(dir_.path()).empty());
}

TEST_F(SessionStore, KeysThatSanitizeAlikeShareOneFile) {
  auto store = NewSessionManager(dir_.path());
  // "u:a" and "u_a" both map to u_a.json, so the second save overwrites the first and the file's
  // key is "u_a".
  store->AddFullMessage("u:a", Msg("user", "colon"));
  store->AddFullMessage("u_a", Msg("user", "underscore"));
  ASSERT_TRUE(store->Save("u:a"));
  ASSERT_TRUE(store->Save("u_a"));
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"u_a.json"});
  auto reread = DecodeSession(ReadAll(File("u_a.json")));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Key, "u_a");
  EXPECT_EQ(reread->Messages.at(0).Content, "underscore");
}

TEST_F(SessionStore, SaveRefusesNamesOutsideTheFolder) {
  auto store = NewSessionManager(dir_.path());
  // These three keys would name no file in the folder; each Save fails with EINVAL and writes
  // nothing.
  for (const char* key : {"", ".", ".."}) {
    store->AddFullMessage(key, Msg("user", "x"));
    auto st = store->Save(key);
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().Errno(), EINVAL);
    EXPECT_EQ(st.error().Message(), "invalid argument");
  }
  EXPECT_TRUE(ListNames(dir_.path()).empty());
  // Three dots are an ordinary name.
  store->AddFullMessage("...", Msg("user", "x"));
  EXPECT_TRUE(store->Save("..."));
  // "..." is a normal file name, so the store saves it as "....json".
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"....json"});
}

TEST_F(SessionStore, FailedSaveKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  auto store = NewSessionManager(dir_.path());
  store->AddFullMessage("k", Msg("user", "first"));
  ASSERT_TRUE(store->Save("k"));
  const std::string old_text = ReadAll(File("k.json"));

  // No failure is recorded for a key whose last save succeeded.
  EXPECT_FALSE(store->SaveFailure("k"));
  store->AddFullMessage("other", Msg("user", "elsewhere"));
  ASSERT_TRUE(store->Save("other"));

  // A 64 KiB message makes the next file far larger than the 4096-byte limit set below.
  store->AddFullMessage("k", Msg("user", std::string(64 * 1024, 'x')));
  {
    // The limit holds only inside this scope, so the write during this Save fails with EFBIG.
    FileSizeLimit limit(4096);
    auto st = store->Save("k");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), EFBIG) << st.error().Message();
  }
  EXPECT_EQ(ReadAll(File("k.json")), old_text);
  // The old k.json is untouched and no temporary file is left beside the two files.
  EXPECT_EQ(ListNames(dir_.path()), (std::vector<std::string>{"k.json", "other.json"}));
  // The store remembers that this conversation is ahead of its file.
  auto failure = store->SaveFailure("k");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Errno(), EFBIG);
  EXPECT_FALSE(store->SaveFailure("other"));

  // The conversation is still whole in memory and saves once space is back.
  ASSERT_TRUE(store->Save("k"));
  EXPECT_FALSE(store->SaveFailure("k"));
  auto reread = DecodeSession(ReadAll(File("k.json")));
  ASSERT_TRUE(reread);
  // Both messages of "k" reach the file: the first one and the large one.
  EXPECT_EQ(reread->Messages.size(), 2u);
}

TEST_F(SessionStore, SaveFailureEndsWithDelete) {
  auto store = NewSessionManager(dir_.path() + "/sub");
  store->AddFullMessage("k", Msg("user", "x"));
  // A file now sits where the folder was, so every write below the folder fails with ENOTDIR.
  std::filesystem::remove(dir_.path() + "/sub");
  WriteAll(dir_.path() + "/sub", "a file where the folder was");
  ASSERT_FALSE(store->Save("k"));
  auto failure = store->SaveFailure("k");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Errno(), ENOTDIR) << failure->Message();
  // The file cannot be removed either, but the conversation is forgotten.
  (void)store->Delete("k");
  EXPECT_FALSE(store->HasSession("k"));
  EXPECT_FALSE(store->SaveFailure("k"));
}

TEST_F(SessionStore, SaveIntoAMissingFolderFails) {
  auto store = NewSessionManager(dir_.path() + "/sub");
  store->AddFullMessage("k", Msg("user", "x"));
  std::filesystem::remove(dir_.path() + "/sub");
  WriteAll(dir_.path() + "/sub", "a file where the folder was");
  EXPECT_FALSE(store->Save("k"));
}

TEST_F(SessionStore, NewStoreCreatesItsFolder) {
  // Several missing levels of folders are created, and the last one gets mode 0700.
  const std::string nested = dir_.path() + "/a/b/sessions";
  auto store = NewSessionManager(nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(ModeOf(nested), 0700u);
  // A folder that cannot be made leaves a working, empty store.
  WriteAll(File("file"), "x");
  // A path under a regular file cannot become a folder, yet the store still works in memory.
  auto broken = NewSessionManager(File("file") + "/sessions");
  EXPECT_TRUE(broken->ListSessions().empty());
  broken->AddFullMessage("k", Msg("user", "x"));
  EXPECT_EQ(broken->GetHistory("k").size(), 1u);
}

TEST_F(SessionStore, Delete) {
  auto store = NewSessionManager(dir_.path());
  store->AddFullMessage("u:a:1", Msg("user", "x"));
  store->AddFullMessage("u:a:2", Msg("user", "y"));
  ASSERT_TRUE(store->Save("u:a:1"));
  ASSERT_TRUE(store->Save("u:a:2"));

  ASSERT_TRUE(store->Delete("u:a:1"));
  EXPECT_FALSE(store->HasSession("u:a:1"));
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"u_a_2.json"});

  // A file removed by hand is not an error.
  std::filesystem::remove(File("u_a_2.json"));
  EXPECT_TRUE(store->Delete("u:a:2"));
  EXPECT_TRUE(store->ListSessions().empty());

  // A key not in memory removes nothing, even when a file has its name.
  WriteAll(File("u_a_3.json"), "{}");
  // Delete only removes files of conversations the store holds, so u_a_3.json stays.
  EXPECT_TRUE(store->Delete("u:a:3"));
  EXPECT_TRUE(std::filesystem::exists(File("u_a_3.json")));

  // Any other removal error is returned; the conversation is gone anyway.
  store->AddFullMessage("u:a:4", Msg("user", "z"));
  // A non-empty directory at the file's path makes removal fail. The error names the file, yet the
  // conversation is still dropped.
  std::filesystem::create_directory(File("u_a_4.json"));
  WriteAll(File("u_a_4.json") + "/inside", "x");
  auto st = store->Delete("u:a:4");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("u_a_4.json"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(store->HasSession("u:a:4"));
}

TEST_F(SessionStore, ConcurrentAddAndSaveAlwaysLeaveACompleteFile) {
  auto store = NewSessionManager(dir_.path());
  // Three writers of 200 messages each should leave 600 messages in "shared".
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 200;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> save_errors{0};

  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        store->AddFullMessage("shared", Msg("user", fmt::format("w{} m{}", w, i)));
        store->AddFullMessage(fmt::format("own-{}", w), Msg("user", "x"));
        // i values of 0, 25, …, 175 give each writer eight saves of "shared" while it keeps
        // writing.
        if (i % 25 == 0 && !store->Save("shared")) ++save_errors;
      }
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      while (!done) {
        if (!store->Save("shared")) ++save_errors;
      }
    });
  }
  // Reads the file while saves run. Any non-empty read must decode, so a reader never sees a
  // half-written file.
  threads.emplace_back([&] {
    while (!done) {
      const std::string text = ReadAll(File("shared.json"));
      if (!text.empty() && !DecodeSession(text)) ++bad_reads;
      (void)store->GetHistory("shared");
      (void)store->ListSessions();
      store->Compact();
    }
  });
  // The first kWriters threads are the writers; once they finish, the savers and the reader are
  // told to stop.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  // Destroying the jthreads joins the savers and the reader.
  threads.clear();

  EXPECT_EQ(save_errors, 0);
  EXPECT_EQ(bad_reads, 0);
  // A final save after all writes holds every message, whatever the earlier saves caught.
  ASSERT_TRUE(store->Save("shared"));
  auto reread = DecodeSession(ReadAll(File("shared.json")));
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->Messages.size(), static_cast<size_t>(kWriters * kPerWriter));
  // Each writer's messages are in its own order.
  for (int w = 0; w < kWriters; ++w) {
    // Messages of different writers may interleave, but each writer's own messages must appear as
    // m0, m1, … with none missing.
    int next = 0;
    for (const Message& m : reread->Messages) {
      if (m.Content.starts_with(fmt::format("w{} ", w))) {
        EXPECT_EQ(m.Content, fmt::format("w{} m{}", w, next));
        ++next;
      }
    }
    EXPECT_EQ(next, kPerWriter);
  }
  // The own-N conversations were never saved and no temporary file is left, so shared.json is the
  // only file.
  EXPECT_EQ(ListNames(dir_.path()), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace velmor::session
