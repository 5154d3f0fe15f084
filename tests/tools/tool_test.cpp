/*
 * Tests ToolResult: its constructors, the chaining With methods, the text ContentForLLM builds,
 * its JSON form, and the context keys for channel and chat. ContentForLLM starts from ForLLM or,
 * if that is empty, Err's message; it then appends the delivered notice when ResponseHandled is
 * set and, when there are ArtifactTags, a block listing them with kHint. Parts are joined by
 * newlines, and each is left out when the text already has it, so a second pass adds nothing.
 */
#include "tools/tool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/tool_json.h"

namespace velmor::tools {
namespace {

// Copied into a std::string so the cases can concatenate it.
const std::string kNotice(kDeliveredNotice);
// Must match exactly the line that follows the artifact path list.
const std::string kHint =
    "Use `send_file` with one of these paths to send it to the user, or use file/exec tools to "
    "save it inside the workspace if requested.";

TEST(ToolResultTest, ConstructorsSetOnlyTheirFields) {
  ToolResult plain = NewToolResult("a");
  EXPECT_EQ(plain.ForLLM, "a");
  EXPECT_TRUE(plain.ForUser.empty());
  // A plain result sets only ForLLM; every flag stays false.
  EXPECT_FALSE(plain.Silent || plain.IsError || plain.Async || plain.ResponseHandled);

  EXPECT_TRUE(SilentResult("s").Silent);
  EXPECT_FALSE(SilentResult("s").IsError);
  EXPECT_TRUE(ErrorResult("e").IsError);
  EXPECT_FALSE(ErrorResult("e").Silent);

  ToolResult user = UserResult("u");
  EXPECT_EQ(user.ForLLM, "u");
  EXPECT_EQ(user.ForUser, "u");

  ToolResult media = MediaResult("m", {"media://1", "media://2"});
  EXPECT_EQ(media.ForLLM, "m");
  EXPECT_EQ(media.Media, (std::vector<std::string>{"media://1", "media://2"}));
}

TEST(ToolResultTest, WithMethodsChainAndChangeInPlace) {
  ToolResult r = ErrorResult("x").WithError(core::Error::New("boom")).WithResponseHandled();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Message(), "boom");
  EXPECT_TRUE(r.ResponseHandled);

  ToolResult named = NewToolResult("y");
  // The With methods return a reference to the same object, so they chain and change the result in
  // place.
  ToolResult& same = named.WithResponseHandled();
  EXPECT_EQ(&same, &named);
  EXPECT_TRUE(named.ResponseHandled);
}

struct ContentCase {
  std::string name;
  ToolResult result;
  std::string want;
};

ToolResult handled(std::string text) { return NewToolResult(std::move(text)).WithResponseHandled(); }

ToolResult withTags(std::string text, std::vector<std::string> tags) {
  ToolResult r = NewToolResult(std::move(text));
  r.ArtifactTags = std::move(tags);
  return r;
}

TEST(ToolResultTest, ContentForLLM) {
  // Paths are joined by single spaces with no quoting, even for a path that contains a space.
  std::string block = "Local artifact paths: /tmp/a.png /tmp/b c.png\n" + kHint;
  ToolResult both = withTags("done", {"/tmp/a.png", "/tmp/b c.png"});
  both.ResponseHandled = true;
  // A default result with only Err set: its message stands in as the text.
  ToolResult errOnly;
  errOnly.Err = core::Error::New("open x: no such file or directory");
  ToolResult textAndErr = NewToolResult("text wins").WithError(core::Error::New("hidden"));
  ToolResult handledErr;
  handledErr.Err = core::Error::New("sent");
  handledErr.ResponseHandled = true;

  std::vector<ContentCase> cases = {
      {"plain", NewToolResult("hello"), "hello"},
      {"empty", ToolResult{}, ""},
      {"error message when text is empty", errOnly, "open x: no such file or directory"},
      {"text before error", textAndErr, "text wins"},
      {"notice alone", handled(""), kNotice},
      {"notice appended", handled("sent it"), "sent it\n" + kNotice},
      {"notice already at the end", handled("sent it\n" + kNotice), "sent it\n" + kNotice},
      {"notice after error text", handledErr, "sent\n" + kNotice},
      {"block alone", withTags("", {"/tmp/a.png", "/tmp/b c.png"}), block},
      {"block appended", withTags("made", {"/tmp/a.png", "/tmp/b c.png"}), "made\n" + block},
      {"block already present", withTags("made\n" + block, {"/tmp/a.png", "/tmp/b c.png"}),
       "made\n" + block},
      {"notice then block", both, "done\n" + kNotice + "\n" + block},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.ContentForLLM(), c.want) << c.name;
  }
}

TEST(ToolResultTest, ContentForLLMTwiceAddsNothing) {
  ToolResult r = withTags("made", {"/a"});
  r.ResponseHandled = true;
  ToolResult again = r;
  // Feeding the output back in as ForLLM must not grow it further.
  again.ForLLM = r.ContentForLLM();
  EXPECT_EQ(again.ContentForLLM(), r.ContentForLLM());
}

TEST(ToolResultTest, ContentForLLMOfNoResultIsEmpty) {
  // The free function takes a pointer and gives "" for null.
  EXPECT_EQ(ContentForLLM(nullptr), "");
  ToolResult r = NewToolResult("x");
  EXPECT_EQ(ContentForLLM(&r), "x");
}

TEST(ToolResultTest, JSONFormOfErrorResultHasTheFourKeys) {
  ToolResult r = ErrorResult("bad <path>").WithError(core::Error::New("never shown"));
  EXPECT_EQ(r.MarshalJSON(),
            R"({"for_llm":"bad \u003cpath\u003e","silent":false,"is_error":true,"async":false})");
}

TEST(ToolResultTest, JSONFormWithEveryKey) {
  ToolResult r = UserResult("t");
  r.Silent = true;
  r.Async = true;
  r.Media = {"m1"};
  r.ArtifactTags = {"/a"};
  r.ResponseHandled = true;
  message::Message hidden;
  hidden.Role = "user";
  hidden.Content = "never written";
  r.Messages.push_back(hidden);
  // The optional keys appear only when set, in this order; Messages is never written.
  EXPECT_EQ(r.MarshalJSON(),
            R"({"for_llm":"t","for_user":"t","silent":true,"is_error":false,"async":true,)"
            R"("media":["m1"],"artifact_tags":["/a"],"response_handled":true})");
}

TEST(ToolContextTest, ChannelAndChatID) {
  core::Context bg;
  EXPECT_EQ(ToolChannel(bg), "");
  EXPECT_EQ(ToolChatID(bg), "");

  // Channel and chat are layered one on the other, and both stay readable.
  core::Context ctx = WithToolChatID(WithToolChannel(bg, "telegram"), "42");
  EXPECT_EQ(ToolChannel(ctx), "telegram");
  EXPECT_EQ(ToolChatID(ctx), "42");

  // A value under another key of the same name is not ours.
  static constexpr core::ContextKey kOther("channel");
  // Lookup goes by the key object, not its name: another key also named "channel" is not seen.
  EXPECT_EQ(ToolChannel(core::WithValue(bg, kOther, std::string("x"))), "");
}

}  // namespace
}  // namespace velmor::tools
