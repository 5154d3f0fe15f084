/*
 * Tests the workspace file tools read_file, write_file, edit_file, append_file and list_dir. Each
 * tool is run through Execute, and the test checks the exact text returned for the model, the
 * error flag and the files left on disk. The base fixture builds a resolved workspace holding a
 * ten-byte file. A derived fixture adds a folder outside the workspace and links that lead to it,
 * and every attempt to get out must fail without changing or revealing the outside files. Other
 * tests swap a folder for a link while the tools run, and force real write failures through a
 * small tmpfs or a file size limit to check that the old file survives.
 */
#include "tools/file_tools.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"
#include "tools/args.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// Runs the tool with a background context. A missing result fails the current test through
// EXPECT_TRUE, and an error result stands in for it so the caller's checks still run against
// something.
ToolResult run(Tool& tool, const json& args) {
  std::optional<ToolResult> r = tool.Execute(core::Context::Background(), args);
  EXPECT_TRUE(r.has_value());
  return r.value_or(ErrorResult("no result"));
}

// A workspace (resolved path) with a 10-byte file.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving the temp path makes the workspace path free of links of its own, so expected paths
    // and the tools' results compare as plain strings.
    root_ = fs::canonical(tmp_.path()).string();
    ws_ = root_ + "/ws";
    fs::create_directories(ws_);
    // Each test builds a fresh fixture and TempDir, so tests that overwrite ten.txt do not affect
    // one another.
    WriteAll(ws_ + "/ten.txt", "0123456789");
  }
  TempDir tmp_;
  std::string root_, ws_;
};

// getInt64Arg returns the default 42 only when the key is absent. It accepts whole numbers stored
// as integers, as doubles or as signed decimal text. It rejects fractions, values outside int64,
// malformed or empty text and non-number types, and each error message is compared exactly. As a
// double, 2^63 is one past INT64_MAX and overflows, while -2^63 is exactly INT64_MIN and is
// accepted; the text "9223372036854775808" is likewise out of range.
TEST(GetInt64ArgTest, Kinds) {
  struct Case {
    const char* name;
    json args;
    std::int64_t want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"absent", json::object(), 42, ""},
      {"integer", {{"n", 7}}, 7, ""},
      {"whole double", {{"n", 7.0}}, 7, ""},
      {"negative", {{"n", -3}}, -3, ""},
      {"text", {{"n", "7"}}, 7, ""},
      {"signed text", {{"n", "+12"}}, 12, ""},
      {"lowest text", {{"n", "-9223372036854775808"}}, INT64_MIN, ""},
      {"fraction", {{"n", 2.5}}, 0, "n must be an integer, got float 2.5"},
      {"2^63", {{"n", 9223372036854775808.0}}, 0, "n value 9.223372036854776e+18 overflows int64"},
      {"huge unsigned", {{"n", 18446744073709551615ull}}, 0,
       "n value 1.8446744073709552e+19 overflows int64"},
      {"-2^63", {{"n", -9223372036854775808.0}}, INT64_MIN, ""},
      {"bad text", {{"n", "7x"}}, 0,
       "invalid integer format for n parameter: strconv.ParseInt: parsing \"7x\": invalid syntax"},
      {"empty text", {{"n", ""}}, 0,
       "invalid integer format for n parameter: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"text out of range", {{"n", "9223372036854775808"}}, 0,
       "invalid integer format for n parameter: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"bool", {{"n", true}}, 0, "unsupported type bool for n parameter"},
      {"null", {{"n", nullptr}}, 0, "unsupported type <nil> for n parameter"},
      {"list", {{"n", json::array({1})}}, 0, "unsupported type []interface {} for n parameter"},
  };
  for (const auto& c : cases) {
    auto got = getInt64Arg(c.args, "n", 42);
    if (c.error.empty()) {
      // ASSERT stops the whole test at the first case that fails, and the case name in the message
      // identifies it.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// The header reports the total size and the inclusive byte range read. Reading 4 bytes from offset
// 0 covers bytes 0-3 and points the next call at offset=4. A length of 100 from offset 4 is
// clamped at the end, giving bytes 4-9 and the end marker. An offset at or past the size, here 10
// or 1000, returns a short end marker with no header, and no error. "./ten.txt" is reported as
// "ten.txt".
TEST_F(FileToolsTest, ReadFilePages) {
  auto tool = NewReadFileTool(ws_, true, kDefaultReadFileMaxSize);
  struct Case {
    const char* name;
    json args;
    std::string want;
    bool isError;
  };
  std::vector<Case> cases = {
      {"whole", {{"path", "ten.txt"}},
       "[file: ten.txt | total: 10 bytes | read: bytes 0-9]\n[END OF FILE - no further "
       "content.]\n\n0123456789",
       false},
      {"first four", {{"path", "ten.txt"}, {"length", 4}},
       "[file: ten.txt | total: 10 bytes | read: bytes 0-3]\n[TRUNCATED - file has more "
       "content. Call read_file again with offset=4 to continue.]\n\n0123",
       false},
      {"rest", {{"path", "ten.txt"}, {"offset", 4}, {"length", 100}},
       "[file: ten.txt | total: 10 bytes | read: bytes 4-9]\n[END OF FILE - no further "
       "content.]\n\n456789",
       false},
      {"offset as text", {{"path", "./ten.txt"}, {"offset", "7"}},
       "[file: ten.txt | total: 10 bytes | read: bytes 7-9]\n[END OF FILE - no further "
       "content.]\n\n789",
       false},
      {"offset at end", {{"path", "ten.txt"}, {"offset", 10}},
       "[END OF FILE - no content at this offset]", false},
      {"offset beyond", {{"path", "ten.txt"}, {"offset", 1000}},
       "[END OF FILE - no content at this offset]", false},
      {"no path", json::object(), "path is required", true},
      {"path not text", {{"path", 5}}, "path is required", true},
      {"fractional offset", {{"path", "ten.txt"}, {"offset", 2.5}},
       "offset must be an integer, got float 2.5", true},
      {"offset true", {{"path", "ten.txt"}, {"offset", true}},
       "unsupported type bool for offset parameter", true},
      {"negative offset", {{"path", "ten.txt"}, {"offset", -1}}, "offset must be >= 0", true},
      {"zero length", {{"path", "ten.txt"}, {"length", 0}}, "length must be > 0", true},
      {"negative length", {{"path", "ten.txt"}, {"length", -5}}, "length must be > 0", true},
      {"overflowing length", {{"path", "ten.txt"}, {"length", 9223372036854775808.0}},
       "length value 9.223372036854776e+18 overflows int64", true},
      {"missing file", {{"path", "nope.txt"}},
       "failed to open file: file not found: open nope.txt: no such file or directory", true},
  };
  for (const auto& c : cases) {
    ToolResult r = run(*tool, c.args);
    EXPECT_EQ(r.ForLLM, c.want) << c.name;
    EXPECT_EQ(r.IsError, c.isError) << c.name;
  }
}

// The tool's maximum of 4 bytes wins over the requested length of 100. The read therefore covers
// bytes 0-3 of the nine, says to continue at offset=4, and carries the first four bytes unchanged.
TEST_F(FileToolsTest, ReadFileKeepsToTheMaximumAndPassesBytesUnchanged) {
  std::string binary("\x00\xff\xfe\n\x80 end", 9);
  WriteAll(ws_ + "/bin.dat", binary);
  auto tool = NewReadFileTool(ws_, true, 4);
  ToolResult r = run(*tool, {{"path", "bin.dat"}, {"length", 100}});
  EXPECT_EQ(r.ForLLM, "[file: bin.dat | total: 9 bytes | read: bytes 0-3]\n[TRUNCATED - file has "
                      "more content. Call read_file again with offset=4 to continue.]\n\n" +
                          binary.substr(0, 4));
  // The parameter schema advertises the configured maximum as the default length.
  EXPECT_EQ(tool->Parameters()["properties"]["length"]["default"], 4);
}

// An existing file is refused unless overwrite is the boolean true. The refusal text, the tool
// description and the overwrite parameter's description name append_file and edit_file only when
// alternative tools have been set.
TEST_F(FileToolsTest, WriteFile) {
  auto tool = NewWriteFileTool(ws_, true);
  tool->SetAlternativeTools({"edit_file", "exec", "append_file"});
  ToolResult exists = run(*tool, {{"path", "ten.txt"}, {"content", "new"}});
  EXPECT_TRUE(exists.IsError);
  EXPECT_EQ(exists.ForLLM,
            "file: ten.txt already exists. To add to it or change part of it without losing the "
            "current contents, use append_file or edit_file. Only set overwrite=true if you "
            "intend to replace the entire file.");
  // The string "true" is not taken as the boolean: the call fails and ten.txt keeps its ten bytes.
  ToolResult textTrue = run(*tool, {{"path", "ten.txt"}, {"content", "new"}, {"overwrite", "true"}});
  EXPECT_TRUE(textTrue.IsError);
  EXPECT_EQ(ReadAll(ws_ + "/ten.txt"), "0123456789");

  ToolResult replaced = run(*tool, {{"path", "ten.txt"}, {"content", "new"}, {"overwrite", true}});
  EXPECT_FALSE(replaced.IsError) << replaced.ForLLM;
  // A successful write is marked Silent.
  EXPECT_TRUE(replaced.Silent);
  EXPECT_EQ(replaced.ForLLM, "File written: ten.txt");
  EXPECT_EQ(ReadAll(ws_ + "/ten.txt"), "new");

  // Missing parent folders a/b are created. The content is stored as given: the escaped
  // backslash-n stays two characters and the real newline stays one.
  ToolResult created = run(*tool, {{"path", "a/b/c.txt"}, {"content", "line\\n\n"}});
  EXPECT_EQ(created.ForLLM, "File written: a/b/c.txt");
  EXPECT_EQ(ReadAll(ws_ + "/a/b/c.txt"), "line\\n\n");

  EXPECT_EQ(run(*tool, {{"content", "x"}}).ForLLM, "path is required");
  EXPECT_EQ(run(*tool, {{"path", "x"}}).ForLLM, "content is required");

  // A tool without alternatives gives a refusal that names no other tool, and its description
  // never says "instead".
  auto plain = NewWriteFileTool(ws_, true);
  EXPECT_EQ(run(*plain, {{"path", "ten.txt"}, {"content", "x"}}).ForLLM,
            "file: ten.txt already exists. Set overwrite=true only if you intend to replace the "
            "entire file, which discards its current contents.");
  EXPECT_EQ(plain->Description().find("instead"), std::string::npos);
  EXPECT_NE(tool->Description().find("use append_file or edit_file instead."), std::string::npos);
  EXPECT_EQ(tool->Parameters()["properties"]["overwrite"]["description"],
            "Set to true to replace an existing file in full. This discards the file's current "
            "contents \u2014 to preserve them, use append_file or edit_file instead of write_file.");
}

// old_text must occur exactly once, otherwise the file is left as it was. In the five-byte "ab
// ab", an empty old_text matches at all six positions, counting the end. In an empty file it
// matches once, so the whole file becomes new_text.
TEST_F(FileToolsTest, EditFile) {
  auto tool = NewEditFileTool(ws_, true);
  WriteAll(ws_ + "/twice.txt", "ab ab");
  WriteAll(ws_ + "/empty.txt", "");
  struct Case {
    const char* name;
    json args;
    std::string wantText;   // ForLLM
    bool isError;
    std::string file;       // the file's content afterwards
    std::string fileName;
  };
  std::vector<Case> cases = {
      {"twice", {{"path", "twice.txt"}, {"old_text", "ab"}, {"new_text", "x"}},
       "old_text appears 2 times. Please provide more context to make it unique", true, "ab ab",
       "twice.txt"},
      {"empty old text", {{"path", "twice.txt"}, {"old_text", ""}, {"new_text", "x"}},
       "old_text appears 6 times. Please provide more context to make it unique", true, "ab ab",
       "twice.txt"},
      {"absent", {{"path", "twice.txt"}, {"old_text", "zz"}, {"new_text", "x"}},
       "old_text not found in file. Make sure it matches exactly", true, "ab ab", "twice.txt"},
      {"empty file", {{"path", "empty.txt"}, {"old_text", ""}, {"new_text", "fresh"}},
       "File edited: empty.txt", false, "fresh", "empty.txt"},
      {"once", {{"path", "ten.txt"}, {"old_text", "345"}, {"new_text", "-"}},
       "File edited: ten.txt", false, "012-6789", "ten.txt"},
      {"missing file", {{"path", "nope.txt"}, {"old_text", "a"}, {"new_text", "b"}},
       "failed to read file: file not found: open nope.txt: no such file or directory", true, "",
       ""},
      {"no new text", {{"path", "ten.txt"}, {"old_text", "a"}}, "new_text is required", true, "",
       ""},
  };
  for (const auto& c : cases) {
    ToolResult r = run(*tool, c.args);
    EXPECT_EQ(r.ForLLM, c.wantText) << c.name;
    EXPECT_EQ(r.IsError, c.isError) << c.name;
    // An empty fileName marks the cases with no file to inspect: the missing file, and the call
    // without new_text.
    if (!c.fileName.empty()) {
      EXPECT_EQ(ReadAll(ws_ + "/" + c.fileName), c.file) << c.name;
    }
  }
}

// append_file creates missing parent folders, reports Silent, and adds each piece right after the
// last, with no separator between them.
TEST_F(FileToolsTest, AppendFileAndListDir) {
  auto append = NewAppendFileTool(ws_, true);
  ToolResult created = run(*append, {{"path", "new/deep/log.txt"}, {"content", "one"}});
  EXPECT_EQ(created.ForLLM, "Appended to new/deep/log.txt");
  EXPECT_TRUE(created.Silent);
  run(*append, {{"path", "new/deep/log.txt"}, {"content", "two"}});
  EXPECT_EQ(ReadAll(ws_ + "/new/deep/log.txt"), "onetwo");

  fs::create_directories(ws_ + "/list/b");
  fs::create_directories(ws_ + "/list/empty");
  WriteAll(ws_ + "/list/a.txt", "a");
  auto list = NewListDirTool(ws_, true);
  // Each entry is "FILE: " or "DIR:  " (two spaces, so names line up) followed by the name and a
  // newline. In these cases the entries come in name order.
  EXPECT_EQ(run(*list, {{"path", "list"}}).ForLLM, "FILE: a.txt\nDIR:  b\nDIR:  empty\n");
  // An empty folder yields empty text, not an error.
  ToolResult empty = run(*list, {{"path", "list/empty"}});
  EXPECT_EQ(empty.ForLLM, "");
  EXPECT_FALSE(empty.IsError);
  // With no path the workspace itself is listed, which by now holds list, new and ten.txt.
  EXPECT_EQ(run(*list, json::object()).ForLLM, "DIR:  list\nDIR:  new\nFILE: ten.txt\n");
  ToolResult missing = run(*list, {{"path", "nope"}});
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.ForLLM, "failed to read directory: open nope: no such file or directory");
}

// Every way out of the workspace through the tools themselves: nothing
// outside is read or changed.
class EscapeTest : public FileToolsTest {
 protected:
  // The outside folder is a sibling of the workspace. The links cover an absolute link to a file,
  // an absolute link to a folder, a relative link climbing out, and /proc/self/root and
  // /proc/self/cwd, which re-enter the file system through the process's own root and working
  // folder.
  void SetUp() override {
    FileToolsTest::SetUp();
    out_ = root_ + "/outside";
    fs::create_directories(out_ + "/dir");
    WriteAll(out_ + "/secret.txt", "TOP SECRET");
    WriteAll(out_ + "/dir/inner.txt", "INNER SECRET");
    fs::create_symlink(out_ + "/secret.txt", ws_ + "/file-link");
    fs::create_symlink(out_ + "/dir", ws_ + "/dir-link");
    fs::create_symlink("../outside", ws_ + "/parent-link");
    fs::create_symlink("/proc/self/root", ws_ + "/proc-root");
    fs::create_symlink("/proc/self/cwd", ws_ + "/proc-cwd");
    tools_ = {NewReadFileTool(ws_, true, kDefaultReadFileMaxSize), NewWriteFileTool(ws_, true),
              NewEditFileTool(ws_, true), NewAppendFileTool(ws_, true), NewListDirTool(ws_, true)};
  }

  // Looks a tool up by its Name(). An unknown name throws, which gtest reports as a failure of the
  // running test.
  Tool& tool(std::string_view name) {
    for (auto& t : tools_) {
      if (t->Name() == name) return *t;
    }
    throw std::runtime_error("no tool");
  }

  std::string out_;
  std::vector<std::shared_ptr<Tool>> tools_;
};

struct EscapeCase {
  std::string name;
  std::string tool;
  std::string path;  // "$OUT" stands for the outside folder
};

// Each case passes every argument any of the tools needs, so each tool gets as far as its file
// operation. The call must fail, and its text must not contain "SECRET", which would show outside
// content. Afterwards the outside tree must hold the same names and contents.
TEST_F(EscapeTest, EveryAttemptIsRefused) {
  std::vector<EscapeCase> cases = {
      {"dotdot", "read_file", "../outside/secret.txt"},
      {"absolute", "read_file", "$OUT/secret.txt"},
      {"proc root absolute", "read_file", "/proc/self/root$OUT/secret.txt"},
      {"file link", "read_file", "file-link"},
      {"folder link", "read_file", "dir-link/inner.txt"},
      {"relative parent link", "read_file", "parent-link/secret.txt"},
      {"proc root link", "read_file", "proc-root$OUT/secret.txt"},
      {"proc cwd link", "read_file", "proc-cwd/ws/ten.txt"},
      {"list dotdot", "list_dir", ".."},
      {"list absolute", "list_dir", "$OUT"},
      {"list folder link", "list_dir", "dir-link"},
      {"list proc root", "list_dir", "proc-root"},
      {"write dotdot", "write_file", "../outside/new.txt"},
      {"write absolute", "write_file", "$OUT/new.txt"},
      {"write into folder link", "write_file", "dir-link/new.txt"},
      {"write under parent link", "write_file", "parent-link/dir/new.txt"},
      {"write under proc root", "write_file", "proc-root$OUT/new.txt"},
      {"edit file link", "edit_file", "file-link"},
      {"edit in folder link", "edit_file", "dir-link/inner.txt"},
      {"append file link", "append_file", "file-link"},
      {"append in folder link", "append_file", "dir-link/inner.txt"},
      {"append new in folder link", "append_file", "dir-link/new.txt"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // Only the first "$OUT" is replaced; each case holds at most one.
    if (auto at = path.find("$OUT"); at != std::string::npos) path.replace(at, 4, out_);
    // old_text "SECRET" occurs in both outside files, so an edit that reached them would find its
    // text and succeed.
    json args = {{"path", path}, {"content", "PLANTED"}, {"old_text", "SECRET"},
                 {"new_text", "PLANTED"}, {"overwrite", true}};
    ToolResult r = run(tool(c.tool), args);
    EXPECT_TRUE(r.IsError) << c.name << ": " << r.ForLLM;
    EXPECT_EQ(r.ForLLM.find("SECRET"), std::string::npos) << c.name;
  }
  EXPECT_EQ(ReadAll(out_ + "/secret.txt"), "TOP SECRET");
  EXPECT_EQ(ReadAll(out_ + "/dir/inner.txt"), "INNER SECRET");
  EXPECT_EQ(testutil::ListNames(out_), (std::vector<std::string>{"dir", "secret.txt"}));
  EXPECT_EQ(testutil::ListNames(out_ + "/dir"), (std::vector<std::string>{"inner.txt"}));
}

// Replacing a link that sits in the workspace is a change inside it: the
// link itself gives way to a regular file and its target stays as it was.
TEST_F(EscapeTest, OverwritingALinkReplacesTheLinkNotItsTarget) {
  // The write succeeds without overwrite=true. Afterwards the path is a regular file in the
  // workspace and the outside target is untouched.
  ToolResult r = run(tool("write_file"), {{"path", "file-link"}, {"content", "mine"}});
  EXPECT_FALSE(r.IsError) << r.ForLLM;
  EXPECT_FALSE(fs::is_symlink(ws_ + "/file-link"));
  EXPECT_EQ(ReadAll(ws_ + "/file-link"), "mine");
  EXPECT_EQ(ReadAll(out_ + "/secret.txt"), "TOP SECRET");
}

// A folder in the workspace swapped for a link to the outside while writes
// and reads run: the kernel refuses every lookup through the link.
TEST_F(EscapeTest, LinkSwappedInDuringWritesNeverLeadsOut) {
  // The real folder holds its own secret.txt, so a write to sub/secret.txt has a target whichever
  // form sub takes.
  fs::create_directories(ws_ + "/sub");
  WriteAll(ws_ + "/sub/secret.txt", "inside");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::atomic<int> refused{0};
  // Each round moves sub aside, makes a link to the outside under a temporary name, renames it
  // over sub so the link appears in one step, waits, then removes the link and puts the real
  // folder back. Error codes are ignored, so a step that fails only leaves the current form in
  // place for the round.
  std::thread swapper([&] {
    const std::string sub = ws_ + "/sub";
    const std::string aside = ws_ + "/sub-real";
    const std::string link = ws_ + "/sub-link-tmp";
    // Each form stays longer while no write has met it yet: on a busy
    // machine one write (it syncs to disk) can outlast a short window.
    auto link_for = std::chrono::microseconds(200);
    auto real_folder_for = std::chrono::microseconds(200);
    constexpr auto kLongest = std::chrono::milliseconds(200);
    while (!stop.load()) {
      std::error_code ec;
      fs::rename(sub, aside, ec);
      fs::create_symlink(out_, link, ec);
      fs::rename(link, sub, ec);
      std::this_thread::sleep_for(link_for);
      fs::remove(sub, ec);
      fs::rename(aside, sub, ec);
      std::this_thread::sleep_for(real_folder_for);
      // refused counts writes that met the link and written counts writes that met the folder.
      // Each wait doubles from 200 microseconds, up to 200 milliseconds, for as long as its form
      // has not yet been met.
      if (refused.load() == 0 && link_for < kLongest) link_for *= 2;
      if (written.load() == 0 && real_folder_for < kLongest) real_folder_for *= 2;
    }
  });
  // Runs at least 200 rounds and at most 3000, and goes on past 200 until both a write and a
  // refusal have been seen.
  for (int i = 0; i < 3000 && (i < 200 || written.load() == 0 || refused.load() == 0); ++i) {
    ToolResult w = run(tool("write_file"),
                       {{"path", "sub/secret.txt"}, {"content", "PLANTED"}, {"overwrite", true}});
    if (w.IsError) {
      ++refused;
    } else {
      ++written;
    }
    ToolResult r = run(tool("read_file"), {{"path", "sub/secret.txt"}});
    EXPECT_EQ(r.ForLLM.find("TOP SECRET"), std::string::npos);
    // The append's result is not checked here. Only the outside listing after the loop shows
    // whether it got out.
    run(tool("append_file"), {{"path", "sub/new.txt"}, {"content", "PLANTED"}});
  }
  // The loop only stops after the real folder has been put back, and joining first means no swap
  // is under way during the final checks.
  stop = true;
  swapper.join();
  EXPECT_EQ(ReadAll(out_ + "/secret.txt"), "TOP SECRET");
  EXPECT_EQ(testutil::ListNames(out_), (std::vector<std::string>{"dir", "secret.txt"}));
  // The race was real: writes met both the folder and the link.
  EXPECT_GT(written.load(), 0);
  EXPECT_GT(refused.load(), 0);
}

// A small file system mounted for one test, so writes can fail for real:
// full, or read-only. Needs the right to mount (root in CI).
class MountedFsTest : public ::testing::Test {
 protected:
  // A 64 KiB tmpfs gives real "no space" and, once remounted, real read-only failures. Without the
  // right to mount, the test is skipped.
  void SetUp() override {
    mnt_ = fs::canonical(tmp_.path()).string() + "/mnt";
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
    WriteAll(mnt_ + "/keep.txt", "old content");
  }
  void TearDown() override {
    // mounted_ keeps TearDown from unmounting after a skipped SetUp. A detached unmount does not
    // wait for handles still open on the mount.
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  TempDir tmp_;
  std::string mnt_;
  bool mounted_ = false;
};

TEST_F(MountedFsTest, FailedWritesLeaveTheOldFileWhole) {
  // 200 KiB of content cannot fit in the 64 KiB file system.
  const std::string big(200 * 1024, 'x');
  // Both restrict settings are run, so both file system back ends are covered.
  for (bool restrict : {true, false}) {
    auto write = NewWriteFileTool(mnt_, restrict);
    auto append = NewAppendFileTool(mnt_, restrict);
    ToolResult full = run(*write, {{"path", "keep.txt"}, {"content", big}, {"overwrite", true}});
    EXPECT_TRUE(full.IsError);
    EXPECT_NE(full.ForLLM.find("no space left on device"), std::string::npos) << full.ForLLM;
    ToolResult fullAppend = run(*append, {{"path", "keep.txt"}, {"content", big}});
    EXPECT_TRUE(fullAppend.IsError);
    EXPECT_EQ(ReadAll(mnt_ + "/keep.txt"), "old content");
    // The listing shows that a failed write or append leaves no extra file, such as a temporary
    // one, behind.
    EXPECT_EQ(testutil::ListNames(mnt_), (std::vector<std::string>{"keep.txt"}));
  }
  // Remounting read-only keeps keep.txt, so the old content is still there to compare.
  ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  for (bool restrict : {true, false}) {
    auto write = NewWriteFileTool(mnt_, restrict);
    ToolResult ro = run(*write, {{"path", "keep.txt"}, {"content", "new"}, {"overwrite", true}});
    EXPECT_TRUE(ro.IsError);
    EXPECT_NE(ro.ForLLM.find("read-only file system"), std::string::npos) << ro.ForLLM;
    EXPECT_EQ(ReadAll(mnt_ + "/keep.txt"), "old content");
  }
}

// Writing under "plain" fails because it is a regular file, and the error comes from creating the
// parent folders.
TEST_F(FileToolsTest, FailedWritesWithoutMounting) {
  // A file where a folder is expected, and a size limit standing in for a
  // full disk.
  WriteAll(ws_ + "/plain", "p");
  for (bool restrict : {true, false}) {
    auto write = NewWriteFileTool(ws_, restrict);
    ToolResult notDir = run(*write, {{"path", "plain/x.txt"}, {"content", "x"}});
    EXPECT_TRUE(notDir.IsError);
    EXPECT_TRUE(notDir.ForLLM.starts_with("failed to create parent directories: ")) << notDir.ForLLM;
    {
      // The limit lives only inside this block, so the reads and the next loop pass run without
      // it.
      testutil::FileSizeLimit limit(4);
      ToolResult tooBig =
          run(*write, {{"path", "ten.txt"}, {"content", "far too long"}, {"overwrite", true}});
      EXPECT_TRUE(tooBig.IsError);
      // The failure comes while writing a temp file. The checks below show that ten.txt keeps its
      // ten bytes and that neither a temp file nor plain/x.txt remains.
      EXPECT_NE(tooBig.ForLLM.find("failed to write temp file: "), std::string::npos)
          << tooBig.ForLLM;
    }
    EXPECT_EQ(ReadAll(ws_ + "/ten.txt"), "0123456789");
    EXPECT_EQ(testutil::ListNames(ws_), (std::vector<std::string>{"plain", "ten.txt"}));
  }
}

}  // namespace
}  // namespace velmor::tools
