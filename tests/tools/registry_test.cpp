/*
 * Tests the tool registry: lookup by exact, case-sensitive name, the error results it builds for
 * missing, empty and throwing tools, replacement on duplicate registration, definitions in byte
 * order, and concurrent use. FakeTool returns a fixed optional result and records how often it ran
 * and with what arguments, so a test can tell whether dispatch reached it. Each test builds its
 * own registry with NewRegistry and registers shared tool objects it keeps pointers to.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace velmor::tools {
namespace {

// A tool whose name and answer the test chooses; it remembers the last
// arguments it saw.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::optional<ToolResult> answer, std::string description = "d")
      : name_(std::move(name)), answer_(std::move(answer)), description_(std::move(description)) {}
  std::string Description() const override { return description_; }
  std::optional<ToolResult> Execute(const core::Context&, const nlohmann::json& args) override {
    // The atomic count is bumped outside the lock; the mutex guards only lastArgs_, which a json
    // value cannot update atomically.
    calls_.fetch_add(1);
    std::lock_guard lock(mu_);  // calls may come from several threads
    lastArgs_ = args;
    return answer_;
  }
  std::string Name() const override { return name_; }
  // Every fake reports the same schema with one required "path" string; DefinitionsInByteOrder
  // reads "required" back through the definition.
  nlohmann::json Parameters() const override {
    return {{"type", "object"},
            {"properties", {{"path", {{"type", "string"}, {"description", "p"}}}}},
            {"required", {"path"}}};
  }
  // Public so tests can read them after Execute; the count shows that a failed lookup never
  // reached the tool.
  std::atomic<int> calls_{0};
  std::mutex mu_;
  nlohmann::json lastArgs_;

 private:
  std::string name_;
  std::optional<ToolResult> answer_;
  std::string description_;
};

TEST(RegistryTest, ExecuteDispatchesByExactName) {
  auto reg = NewRegistry();
  auto tool = std::make_shared<FakeTool>("read_file", NewToolResult("contents"));
  reg->Register(tool);

  ToolResult ok = reg->Execute(core::Context{}, "read_file", {{"path", "a.txt"}});
  EXPECT_EQ(ok.ForLLM, "contents");
  EXPECT_FALSE(ok.IsError);
  EXPECT_EQ(tool->lastArgs_, nlohmann::json({{"path", "a.txt"}}));

  // The name differs from the registered one only in letter case, so the not-found result shows
  // that lookup does not fold case.
  ToolResult missing = reg->Execute(core::Context{}, "Read_File", nlohmann::json::object());
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.ForLLM, "tool \"Read_File\" not found");
  // One call in total: the miss above did not run the tool.
  EXPECT_EQ(tool->calls_.load(), 1);
  EXPECT_EQ(reg->Get("Read_File"), nullptr);
  EXPECT_EQ(reg->Get("read_file"), tool);
}

TEST(RegistryTest, ToolWithoutResult) {
  auto reg = NewRegistry();
  reg->Register(std::make_shared<FakeTool>("quiet", std::nullopt));
  ToolResult r = reg->Execute(core::Context{}, "quiet", nlohmann::json::object());
  EXPECT_TRUE(r.IsError);
  // A tool that returns nullopt gives an error result naming the tool, not an empty success.
  EXPECT_EQ(r.ForLLM, "tool \"quiet\" returned no result");
}

TEST(RegistryTest, NotFoundQuotesTheName) {
  auto reg = NewRegistry();
  // The name is quoted with escapes: the quote becomes \" and the newline \n, so the name cannot
  // end the quoted part early.
  EXPECT_EQ(reg->Execute(core::Context{}, "a\"b\n", nlohmann::json::object()).ForLLM,
            "tool \"a\\\"b\\n\" not found");
}

TEST(RegistryTest, ToolErrorResultPassesThroughUnchanged) {
  auto reg = NewRegistry();
  // The tool's own error result, including its Err cause, comes back as is and is not wrapped in a
  // registry message.
  ToolResult failure = ErrorResult("path is required").WithError(core::Error::New("cause"));
  reg->Register(std::make_shared<FakeTool>("read_file", failure));
  ToolResult r = reg->Execute(core::Context{}, "read_file", nlohmann::json::object());
  EXPECT_EQ(r.ForLLM, "path is required");
  EXPECT_TRUE(r.IsError);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "cause");
}

TEST(RegistryTest, LaterRegistrationReplaces) {
  auto reg = NewRegistry();
  reg->Register(std::make_shared<FakeTool>("exec", NewToolResult("first"), "first"));
  // The second tool with the same name replaces the first, both for Execute and in Definitions,
  // which keeps one entry.
  reg->Register(std::make_shared<FakeTool>("exec", NewToolResult("second"), "second"));
  EXPECT_EQ(reg->Execute(core::Context{}, "exec", nlohmann::json::object()).ForLLM, "second");
  auto defs = reg->Definitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].Function.Description, "second");
}

TEST(RegistryTest, DefinitionsInByteOrder) {
  auto reg = NewRegistry();
  EXPECT_TRUE(reg->Definitions().empty());
  // Sorting is by bytes: uppercase "Zeta" comes before every lowercase name ('Z' is 0x5A, 'a' is
  // 0x61), and the name whose first byte is 0xd0 sorts after all ASCII names.
  for (const char* name : {"read_file", "list_dir", "exec", "edit_file", "append_file", "Zeta",
                           "\xd0\xaf"}) {
    reg->Register(std::make_shared<FakeTool>(name, NewToolResult("x"), std::string("about ") + name));
  }
  std::vector<std::string> names;
  for (const auto& d : reg->Definitions()) names.push_back(d.Function.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "append_file", "edit_file", "exec",
                                             "list_dir", "read_file", "\xd0\xaf"}));

  auto defs = reg->Definitions();
  // Index 1 is append_file in that order; its definition is of type "function", carries the tool's
  // schema and has an empty PromptLayer.
  const auto& first = defs[1];
  EXPECT_EQ(first.Type, "function");
  EXPECT_EQ(first.Function.Description, "about append_file");
  ASSERT_NE(first.Function.Parameters, nullptr);
  EXPECT_EQ((*first.Function.Parameters)["required"], nlohmann::json({"path"}));
  EXPECT_TRUE(first.PromptLayer.empty());
}

TEST(RegistryTest, ConcurrentCallsRunSideBySide) {
  auto reg = NewRegistry();
  auto tool = std::make_shared<FakeTool>("t", NewToolResult("ok"));
  reg->Register(tool);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  // 8 threads × 50 calls each gives the 400 successful calls checked below; every call also reads
  // Definitions while other threads execute.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (reg->Execute(core::Context{}, "t", nlohmann::json::object()).ForLLM == "ok") ++ok;
        (void)reg->Definitions();
      }
    });
  }
  // Clearing the vector joins each jthread, so the count is final before it is checked.
  threads.clear();
  EXPECT_EQ(ok.load(), 400);
}

// A tool that throws ends its own call with an error for the model; the
// registry and the turn go on.
class ThrowingTool : public Tool {
 public:
  std::string Description() const override { return "throws"; }
  // Throws on every call; the registry must turn this into a result.
  std::optional<ToolResult> Execute(const core::Context&, const nlohmann::json&) override {
    throw std::runtime_error("disk on fire");
  }
  std::string Name() const override { return "thrower"; }
  nlohmann::json Parameters() const override { return {{"type", "object"}}; }
};

TEST(RegistryTest, ThrowingToolBecomesAnErrorResult) {
  auto reg = NewRegistry();
  reg->Register(std::make_shared<ThrowingTool>());
  reg->Register(std::make_shared<FakeTool>("ok", NewToolResult("fine")));
  ToolResult r = reg->Execute(core::Context{}, "thrower", nlohmann::json::object());
  EXPECT_TRUE(r.IsError);
  // The exception's message follows the tool name, and a later call to another tool still works.
  EXPECT_EQ(r.ForLLM, "tool \"thrower\" failed unexpectedly: disk on fire");
  EXPECT_EQ(reg->Execute(core::Context{}, "ok", nlohmann::json::object()).ForLLM, "fine");
}

}  // namespace
}  // namespace velmor::tools
