#include "tools/send_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testutil/temp_dir.h"

namespace velmor::tools {
namespace {

namespace fs = std::filesystem;

class RecordingStore : public MediaStore {
 public:
  // The other store members return fixed values; only Store records anything.
  core::Status ReleaseAll(const std::string&) override { return {}; }
  core::Result<std::string> Resolve(const std::string&) override { return core::Fail("unused"); }
  core::Result<std::pair<std::string, MediaMeta>> ResolveWithMeta(const std::string&) override {
    return core::Fail("unused");
  }
  core::Result<std::string> Store(const std::string& path, const MediaMeta& meta,
                                  const std::string& scope) override {
    paths.push_back(path);
    metas.push_back(meta);
    scopes.push_back(scope);
    return "media://" + std::to_string(paths.size());
  }
  std::vector<std::string> paths, scopes;
  std::vector<MediaMeta> metas;
};

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves any symlinks in the temporary path, so the paths the tool stores compare
    // equal to ws_ + "/report.bin".
    ws_ = fs::canonical(tmp_.path()).string();
    const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
                                 'I',  'H', 'D', 'R', 0,    0,    0,    1,    0, 0, 0, 1,
                                 8,    2,   0,   0,   0};
    testutil::WriteAll(ws_ + "/report.bin", std::string(reinterpret_cast<const char*>(png), sizeof png));
    testutil::WriteAll(ws_ + "/noext", std::string("\x01\x02\x03\xff\xfe", 5));
    testutil::WriteAll(ws_ + "/notes.txt", "plain words\n");
    // Exactly 1000 bytes, the size limit used in WithAStoreAndATarget.
    testutil::WriteAll(ws_ + "/exact.dat", std::string(1000, 'x'));
    fs::create_directories(ws_ + "/folder");
  }
  testutil::TempDir tmp_;
  std::string ws_;
};

TEST_F(SendFileTest, WithoutAChannelAndChatThereIsNoTarget) {
  // The arguments are the workspace, a confinement flag (false here, true for `confined` below), a
  // byte limit and an empty last argument.
  auto tool = NewSendFileTool(ws_, false, 20971520, {});
  auto run = [&](const nlohmann::json& args) {
    return tool->Execute(core::Context::Background(), args).value();
  };
  EXPECT_EQ(run({{"path", "notes.txt"}}).ForLLM, "no target channel/chat available");
  // Blank and non-string paths both count as missing, and this is reported even with no target, so
  // the path is checked first.
  EXPECT_EQ(run({{"path", "   "}}).ForLLM, "path is required");
  EXPECT_EQ(run({{"path", 3}}).ForLLM, "path is required");
}

TEST_F(SendFileTest, WithAStoreAndATarget) {
  auto tool = NewSendFileTool(ws_, false, 1000, {});
  auto store = std::make_shared<RecordingStore>();
  auto run = [&](const nlohmann::json& args) {
    return tool->Execute(core::Context::Background(), args).value();
  };
  tool->SetContext("web", "chat-1");
  // A target is set but no store yet: the store is checked after the path and target.
  EXPECT_EQ(run({{"path", "notes.txt"}}).ForLLM, "media store not configured");
  tool->SetMediaStore(store);

  ToolResult png = run({{"path", "report.bin"}});
  EXPECT_FALSE(png.IsError) << png.ForLLM;
  EXPECT_EQ(png.ForLLM, "File \"report.bin\" sent to user");
  EXPECT_TRUE(png.ResponseHandled);
  EXPECT_EQ(png.Media, std::vector<std::string>{"media://1"});
  // ContentForLLM adds the delivered notice once; the second find, started past the first match,
  // proves it is not doubled.
  std::string content = png.ContentForLLM();
  EXPECT_TRUE(content.starts_with("File \"report.bin\" sent to user\nThe requested output has "
                                  "already been delivered"));
  EXPECT_EQ(content.find("already been delivered", content.find("already been delivered") + 1),
            std::string::npos);
  EXPECT_EQ(store->paths[0], ws_ + "/report.bin");
  // The content type follows the file's content: "report.bin" is stored as image/png even though
  // its extension says nothing.
  EXPECT_EQ(store->metas[0].ContentType, "image/png");
  EXPECT_EQ(store->metas[0].Source, "tool:send_file");
  EXPECT_EQ(store->metas[0].CleanupPolicy, "forget_only");
  // The scope joins the source, channel and chat with colons.
  EXPECT_EQ(store->scopes[0], "tool:send_file:web:chat-1");

  // The "filename" argument sets the name in the metadata, and non-ASCII names are kept unchanged.
  EXPECT_FALSE(run({{"path", "notes.txt"}, {"filename", "Заметки.txt"}}).IsError);
  EXPECT_EQ(store->metas[1].Filename, "Заметки.txt");
  EXPECT_EQ(store->metas[1].ContentType, "text/plain");
  // An absolute path inside the workspace is accepted; content of no known type becomes
  // application/octet-stream.
  EXPECT_FALSE(run({{"path", ws_ + "/noext"}}).IsError);
  EXPECT_EQ(store->metas[2].ContentType, "application/octet-stream");

  EXPECT_FALSE(run({{"path", "exact.dat"}}).IsError);
  testutil::WriteAll(ws_ + "/exact.dat", std::string(1001, 'x'));
  // 1000 bytes passes and 1001 fails, so the limit is inclusive.
  EXPECT_EQ(run({{"path", "exact.dat"}}).ForLLM, "file too large: 1001 bytes (max 1000 bytes)");
  EXPECT_EQ(run({{"path", "folder"}}).ForLLM, "path is a directory, expected a file");
  EXPECT_EQ(run({{"path", "missing"}}).ForLLM,
            "file not found: stat " + ws_ + "/missing: no such file or directory");

  auto confined = NewSendFileTool(ws_, true, 1000, {});
  confined->SetContext("web", "chat-1");
  confined->SetMediaStore(store);
  // With confinement on, an absolute path outside the workspace is refused before the file is
  // read.
  EXPECT_EQ(confined->Execute(core::Context::Background(), {{"path", "/etc/hostname"}})->ForLLM,
            "invalid path: access denied: path is outside the workspace");
}

}  // namespace
}  // namespace velmor::tools
