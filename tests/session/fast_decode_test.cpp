/*
 * Checks that the quick session reader either declines a file or decodes it exactly as the general
 * decoder does. It also checks that DecodeSession, the combined entry point, always ends with the
 * general decoder's result or error message. Each Case pairs a file text with whether the quick
 * reader should take it. The samples cover escapes, nulls, unknown message keys, titles, invalid
 * encodings, repeated keys, trailing text and files that are not objects.
 */
#include "session/fast_decode.h"

#include <gtest/gtest.h>

namespace velmor::session::detail {
namespace {

// Each file must decode the same way whichever reader takes it; `fast`
// says whether the quick reader is expected to take it at all.
struct Case {
  // Used as the test name suffix by the name generator at the end of the instantiation, so each
  // name must be a valid test identifier and unique.
  const char* name;
  const char* text;
  bool fast;
};

class FastDecode : public ::testing::TestWithParam<Case> {};

TEST_P(FastDecode, AgreesWithTheGeneralDecoder) {
  const Case& c = GetParam();
  Session fast;
  // FastDecodeSession fills `fast` and returns whether it took the file; `fast` is only compared
  // when it did.
  const bool took = FastDecodeSession(c.text, fast);
  EXPECT_EQ(took, c.fast);
  auto general = DecodeSessionGeneral(c.text);
  auto combined = DecodeSession(c.text);
  // The combined decoder must succeed exactly when the general one does, whichever reader it used
  // inside.
  ASSERT_EQ(general.has_value(), combined.has_value());
  // A file the quick reader takes must also be valid for the general decoder, and both must give
  // equal sessions.
  if (took) {
    ASSERT_TRUE(general) << general.error().Message();
    EXPECT_EQ(fast, *general);
  }
  // On failure, the combined decoder must report the general decoder's own error message, so
  // declining quickly never changes the error a caller sees.
  if (general) EXPECT_EQ(*combined, *general);
  else EXPECT_EQ(combined.error().Message(), general.error().Message());
}

// Files expected true use only forms the quick reader handles: every JSON string escape, surrogate
// pairs, nulls in place of values, an empty message object, unknown keys inside messages and
// string or null titles. Files expected false must still come out of DecodeSession the same way as
// from the general decoder. Some of these load (an odd title, an unknown top-level key), some fail
// (bad kind, bad time, broken or trailing text), and some are invalid UTF-8 or repeated keys.
INSTANTIATE_TEST_SUITE_P(
    Files, FastDecode,
    ::testing::Values(
        Case{"Typical",
             R"({
  "key": "u:a@b.c:1",
  "messages": [
    {
      "role": "user",
      "content": "Привет \u003cb\u003e \ud83d\udc4b \"q\" \\ \/ \b\f\n\r\t",
      "created_at": "2025-03-01T13:15:02.417+03:00"
    },
    {
      "role": "assistant",
      "content": "",
      "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\":\"a\"}"}}]
    },
    {"role": "tool", "content": "ok", "tool_call_id": "c1", "created_at": "0001-01-01T00:00:00Z"}
  ],
  "summary": "s",
  "created": "2025-03-01T13:15:02Z",
  "updated": "2025-03-01T13:16:02.5Z"
})",
             true},
        Case{"EmptyAndNulls",
             R"({"key":null,"messages":[null,{}],"created":null,"updated":"0001-01-01T00:00:00Z"})",
             true},
        Case{"NullMessages", R"({"key":"k","messages":null})", true},
        Case{"ListsOfRecordsAndUnknownMessageKeys",
             R"({"key":"k","messages":[{"role":"user","media":["data:image/png;base64,AA"],"attachments":[{"type":"file"}],"system_parts":[{"type":"text","text":"t","cache_control":{"type":"e"}}],"future":{"a":[1,2.5,true,null]},"Content":"case"}]})",
             true},
        Case{"Title", R"({"key":"k","messages":[],"summary":"s","title":"Отпуск \"2025\"","created":null})",
             true},
        Case{"NullTitle", R"({"key":"k","title":null,"messages":[]})", true},
        // A title of another kind is dropped (the file still loads); only
        // the general decoder knows that rule.
        Case{"TitleOfAnotherKind", R"({"key":"k","messages":[],"title":{"text":"x"}})", false},
        Case{"TitleNumber", R"({"key":"k","messages":[],"title":12})", false},
        Case{"TitleBrokenLiteral", R"({"key":"k","messages":[],"title":tru})", false},
        Case{"TitleOtherCase", R"({"key":"k","messages":[],"Title":"x"})", false},
        Case{"InvalidUtf8", "{\"key\":\"k\",\"messages\":[{\"role\":\"user\",\"content\":\"bad \xff\"}]}",
             false},
        Case{"LoneSurrogate", R"({"key":"k","messages":[{"role":"user","content":"\ud800"}]})", false},
        Case{"UnknownTopLevelKey", R"({"key":"k","messages":[],"extra":1})", false},
        Case{"WrongKind", R"({"key":"k","messages":[{"role":1}]})", false},
        Case{"BadTime", R"({"key":"k","created":"yesterday"})", false},
        Case{"Broken", R"({"key":"k","messages":[)", false},
        Case{"TrailingText", R"({"key":"k"} x)", false},
        // A key repeated in one object: the general reader keeps its last
        // value at its first place, so the quick one gives up.
        Case{"RepeatedMessageKeyAroundAnotherSpelling",
             R"({"key":"k","messages":[{"content":"a","Content":"b","content":"c"}]})", false},
        Case{"RepeatedListKeyAroundAnotherSpelling",
             R"({"key":"k","messages":[{"tool_calls":[{"id":"1"}],"Tool_calls":[{"id":"2"}],"tool_calls":[{"id":"3"}]}]})",
             false},
        Case{"RepeatedMessageTimeThenNull",
             R"({"key":"k","messages":[{"created_at":"2025-03-01T13:15:02Z","created_at":null}]})",
             false},
        Case{"RepeatedSessionTimeThenNull",
             R"({"key":"k","created":"2025-03-01T13:15:02Z","created":null})", false},
        Case{"NotAnObject", R"([])", false},
        Case{"Null", "null", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::session::detail
