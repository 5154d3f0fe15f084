/*
 * Tests the JSON layer built on nlohmann::json. Dump writes Go-style text: HTML escaping, one
 * U+FFFD per invalid byte, Go number forms, key order by container type, and deep nesting without
 * recursion. Parse and ParseOrdered report Go's error messages, enforce a depth limit and can read
 * only the first value. Also covered are Go kind names, typed argument getters, and Record<T>,
 * which maps JSON objects onto structs over their defaults, refuses unknown keys in strict mode
 * and leaves the target untouched on failure.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmor::core::json {
namespace {

using nlohmann::ordered_json;

// ---- Dump ---------------------------------------------------------------------

struct StringCase {
  std::string in;
  bool escape_html;
  std::string want;
};

TEST(JsonDump, StringsAreEscapedAsGoDoes) {
  const std::vector<StringCase> cases = {
      {"plain", true, R"("plain")"},
      {"a\"b\\c/d", true, R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", true, R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"\x7f", true, "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", true, R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"<a>&", false, R"("<a>&")"},
      {"x\u2028y\u2029z", true, R"("x\u2028y\u2029z")"},
      {"x\u2028y\u2029z", false, "\"x\u2028y\u2029z\""},
      {"Привет, 世界 😀", true, "\"Привет, 世界 😀\""},
      // Invalid UTF-8: one \ufffd per invalid byte, like Go.
      {"a\xff", true, R"("a\ufffd")"},
      {"a\xe2\x82", true, R"("a\ufffd\ufffd")"},   // truncated sequence
      {"\xe2\x82z", true, R"("\ufffd\ufffdz")"},
      {"\xc0\x80", true, R"("\ufffd\ufffd")"},       // overlong NUL
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xef\xbf\xbd", true, "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(nlohmann::json(c.in), {.escape_html = c.escape_html}), c.want)
        << "input: " << c.in;
    // Inside longer plain text, at every offset of a 16-byte block (plain
    // runs are skipped a block at a time).
    std::string inner = c.want.substr(1, c.want.size() - 2);
    // Pads 0 through 17 put the interesting bytes at every offset of a 16-byte block and past it,
    // and the 20 trailing bytes make the run cross a block edge after them too.
    for (size_t pad = 0; pad <= 17; ++pad) {
      std::string before(pad, 'x');
      std::string after(20, 'y');
      EXPECT_EQ(Dump(nlohmann::json(before + c.in + after), {.escape_html = c.escape_html}),
                "\"" + before + inner + after + "\"")
          << "input: " << c.in << " after " << pad << " plain bytes";
    }
  }
}

TEST(JsonDump, KeysAreEscapedLikeStrings) {
  nlohmann::json v = {{"<k>\xff", 1}};
  EXPECT_EQ(Dump(v), R"({"\u003ck\u003e\ufffd":1})");
}

TEST(JsonDump, NumbersUseGoForms) {
  struct Case {
    nlohmann::json in;
    std::string want;
  };
  // Integers print exactly, including the int64 minimum and the uint64 maximum. Floats print their
  // shortest digits in plain form until 1e21, padded with zeros, and use an exponent below 1e-6,
  // written without zero padding as in "1e-7". NaN and infinity become null.
  const std::vector<Case> cases = {
      {1, "1"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.0, "3"},
      {123456789.0, "123456789"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},  // shortest digits, then zeros
      {1152921504606846976.0, "1152921504606847000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.5e-300, "1.5e-300"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.in), c.want) << c.want;
}

TEST(JsonDump, NumbersAsFloat64LoseWhatGoLoses) {
  DumpOptions o{.numbers_as_float64 = true};
  // Integers pass through a double, so values beyond its exact range come out rounded as shown,
  // while small ones are unchanged.
  EXPECT_EQ(Dump(nlohmann::json(9007199254740993LL), o), "9007199254740992");
  EXPECT_EQ(Dump(nlohmann::json(12345678901234567890ULL), o), "12345678901234567000");
  EXPECT_EQ(Dump(nlohmann::json(42), o), "42");
}

TEST(JsonDump, LayoutCompactAndIndented) {
  ordered_json v = ordered_json::object();
  v["version"] = 2;
  v["list"] = {1, "two", nullptr, true};
  v["empty_obj"] = ordered_json::object();
  v["empty_arr"] = ordered_json::array();
  v["nested"] = {{"z", false}, {"a", {{"deep", 1.5}}}};

  EXPECT_EQ(Dump(v),
            R"({"version":2,"list":[1,"two",null,true],"empty_obj":{},"empty_arr":[],)"
            R"("nested":{"z":false,"a":{"deep":1.5}}})");
  // With indent 2, each element and member sits on its own line, keys are followed by ": ", and
  // empty containers stay "{}" and "[]".
  EXPECT_EQ(Dump(v, {.indent = 2}),
            "{\n"
            "  \"version\": 2,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"nested\": {\n"
            "    \"z\": false,\n"
            "    \"a\": {\n"
            "      \"deep\": 1.5\n"
            "    }\n"
            "  }\n"
            "}");
  // Empty containers and scalars come out the same as in compact form.
  EXPECT_EQ(Dump(ordered_json::array(), {.indent = 2}), "[]");
  EXPECT_EQ(Dump(ordered_json("x"), {.indent = 2}), "\"x\"");
}

TEST(JsonDump, MapKeysSortedRecordKeysInInsertionOrder) {
  // nlohmann::json keeps objects in a sorted map, so keys come out sorted; ordered_json keeps
  // insertion order, and Dump follows whichever order the container holds.
  nlohmann::json sorted;
  sorted["b"] = 1;
  sorted["a"] = 2;
  ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(Dump(sorted), R"({"a":2,"b":1})");
  EXPECT_EQ(Dump(ordered), R"({"b":1,"a":2})");
}

TEST(JsonDump, BinaryAsBase64AndDeepValuesWithoutRecursion) {
  // Binary values become a standard padded base64 string.
  EXPECT_EQ(Dump(nlohmann::json::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");

  nlohmann::json deep = nlohmann::json::array();
  // Wraps the initial empty array 100000 times, giving 100001 levels and two characters each. The
  // move avoids copying the whole tree on every pass.
  for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
  std::string out = Dump(deep);
  EXPECT_EQ(out.size(), 2u * 100001u);
  EXPECT_EQ(out.substr(0, 3), "[[[");
  EXPECT_EQ(out.substr(out.size() - 3), "]]]");
}

// ---- Parse ----------------------------------------------------------------------

struct ErrorCase {
  std::string in;
  std::string want;
};

TEST(JsonParse, SyntaxErrorsReadLikeGo) {
  // Cut-off input reports "unexpected end of JSON input". Other errors name the offending
  // character and the parser state. When a literal or number is cut off by the end of input, the
  // character named is ' '.
  const std::vector<ErrorCase> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      // A syntax error anywhere wins over a number that does not fit.
      {"[1e400, x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << "input: " << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << "input: " << c.in;
  }
}

TEST(JsonParse, NestingLimitIsGos) {
  // n opening brackets followed by n closing ones.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Exactly 10000 levels parse; one more fails at the first '[' past the limit.
  EXPECT_TRUE(Parse(nested(10000)).has_value());
  auto r = Parse(nested(10001));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid character '[' exceeded max depth");
  // A caller may ask for less.
  EXPECT_TRUE(ParseOrdered(nested(5), {.max_depth = 5}).has_value());
  // The object counts as a level: the object plus five arrays make six, one over the max_depth of
  // 5.
  auto shallow = ParseOrdered("{\"a\":" + nested(5) + "}", {.max_depth = 5});
  ASSERT_FALSE(shallow.has_value());
  EXPECT_EQ(shallow.error().Message(), "invalid character '[' exceeded max depth");
}

TEST(JsonParse, ValuesAndNumberKinds) {
  auto r = Parse(R"( {"i": 5, "n": -5, "u": 18446744073709551615, "huge": 1e2000000000000,)"
                 R"( "f": 1.5, "e": 1e2, "tiny": -1e-400, "big": 123456789012345678901234,)"
                 R"( "s": "x", "t": true, "z": null, "a": [1, {}], "o": {"k": []}} )");
  // One overflowing number fails the whole document, although every other value is valid.
  ASSERT_FALSE(r.has_value());  // "huge" overflows a float64
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal number 1e2000000000000 into Go value of type float64");

  r = Parse(R"( {"i": 5, "n": -5, "u": 18446744073709551615, "f": 1.5, "e": 1e2,)"
            R"( "tiny": -1e-400, "big": 123456789012345678901234, "s": "x", "t": true,)"
            R"( "z": null, "a": [1, {}], "o": {"k": []}} )");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const nlohmann::json& v = *r;
  // A small non-negative literal stays a signed integer; only values beyond the int64 range become
  // unsigned.
  EXPECT_TRUE(v["i"].is_number_integer() && !v["i"].is_number_unsigned());
  EXPECT_EQ(v["i"].get<int>(), 5);
  EXPECT_EQ(v["n"].get<int>(), -5);
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());  // an exponent makes it a float, as in Go
  EXPECT_EQ(v["e"].get<double>(), 100.0);
  // Underflow is not an error: the value rounds to zero and keeps its sign.
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(v["tiny"].get<double>()));
  // Too large for uint64 as well, so the value becomes a float.
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_DOUBLE_EQ(v["big"].get<double>(), 1.2345678901234568e23);
  EXPECT_EQ(v["s"], "x");
  EXPECT_EQ(v["t"], true);
  EXPECT_TRUE(v["z"].is_null());
  EXPECT_EQ(Dump(v["a"]), "[1,{}]");
  EXPECT_EQ(Dump(v["o"]), R"({"k":[]})");
}

TEST(JsonParse, StringsDecodeAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A lone or unpaired surrogate escape becomes one U+FFFD, and any escape that follows still
  // decodes normally.
  const std::vector<Case> cases = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e16")", "é世"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},           // lone high surrogate
      {R"("\udc00")", "\xEF\xBF\xBD"},             // lone low surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},   // high surrogate, then a normal escape
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},            // invalid byte
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated: one per byte
      {"\"Привет\"", "Привет"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
}

TEST(JsonParse, ObjectsKeepLastDuplicateAndOrderWhenAsked) {
  // The last duplicate key wins, and the sorted container puts "a" before "z".
  auto sorted = Parse(R"({"z": 1, "a": 2, "z": 3})");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(Dump(*sorted), R"({"a":2,"z":3})");

  auto ordered = ParseOrdered(R"({"z": 1, "a": {"y": 1, "b": 2}})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(Dump(*ordered), R"({"z":1,"a":{"y":1,"b":2}})");
}

TEST(JsonParse, FirstValueOnlyReadsLikeAStreamDecoder) {
  // Reads one value and ignores what follows. Empty input gives "EOF" and a cut-off value gives
  // "unexpected EOF", unlike the whole-document messages.
  ParseOptions first{.first_value_only = true};
  struct Case {
    std::string in;
    std::string want_dump;  // empty: an error is expected
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {R"({"a":1} trailing {)", R"({"a":1})", ""},
      {"123abc", "123", ""},
      {"true false", "true", ""},
      {"", "", "EOF"},
      {" \n\t", "", "EOF"},
      {R"({"a":)", "", "unexpected EOF"},
      {"tru", "", "unexpected EOF"},
      {"[1 2]", "", "invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in, first);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(Dump(*r), c.want_dump) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.want_error) << c.in;
    }
  }
  // Without the option the same trailing data is an error.
  EXPECT_FALSE(Parse(R"({"a":1} trailing)").has_value());
}

TEST(JsonParse, RoundTripThroughDump) {
  // The text is already in Dump's canonical form (escaped <, & and >, and 1e-7 written without
  // zero padding), so parsing and dumping reproduce it byte for byte.
  const std::string text =
      R"({"b":[1,-2,1.5,1e-7,"\u003c\u0026\u003e",true,null],"a":{"k":"Привет\n"}})";
  auto v = ParseOrdered(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Dump(*v), text);
}

// ---- Kind names and argument getters ------------------------------------------------

TEST(JsonKinds, KindNamesAreGos) {
  struct Case {
    nlohmann::json v;
    std::string want;
  };
  // Every number kind, integer, unsigned or float, reports float64; containers use Go's interface
  // type names.
  const std::vector<Case> cases = {
      {nullptr, "<nil>"},
      {true, "bool"},
      {1, "float64"},
      {1u, "float64"},
      {1.5, "float64"},
      {"s", "string"},
      {nlohmann::json::array(), "[]interface {}"},
      {nlohmann::json::object(), "map[string]interface {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(KindName(c.v), c.want) << c.v.dump();
  EXPECT_EQ(KindName(ordered_json::object()), "map[string]interface {}");
}

// AsFloat64 converts only numbers of any kind; a numeric string or a bool gives nullopt.
TEST(JsonKinds, NumberAndArgumentGetters) {
  EXPECT_EQ(AsFloat64(nlohmann::json(-3)), -3.0);
  EXPECT_EQ(AsFloat64(nlohmann::json(7u)), 7.0);
  EXPECT_EQ(AsFloat64(nlohmann::json(2.5)), 2.5);
  EXPECT_EQ(AsFloat64(nlohmann::json("4")), std::nullopt);
  EXPECT_EQ(AsFloat64(nlohmann::json(true)), std::nullopt);

  auto args = Parse(R"({"path": "a.txt", "count": 3, "ratio": 0.5, "flag": true,)"
                    R"( "none": null, "list": [1]})");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(GetString(*args, "path"), "a.txt");
  // An integer literal is accepted by GetFloat64.
  EXPECT_EQ(GetFloat64(*args, "count"), 3.0);
  EXPECT_EQ(GetFloat64(*args, "ratio"), 0.5);
  EXPECT_EQ(GetBool(*args, "flag"), true);
  // Absent, null and wrong kinds give nullopt.
  EXPECT_EQ(GetString(*args, "missing"), std::nullopt);
  EXPECT_EQ(GetString(*args, "none"), std::nullopt);
  EXPECT_EQ(GetString(*args, "count"), std::nullopt);
  EXPECT_EQ(GetBool(*args, "path"), std::nullopt);
  EXPECT_EQ(GetFloat64(*args, "list"), std::nullopt);
  // Inputs that are not objects.
  for (const nlohmann::json& v : {nlohmann::json(nullptr), nlohmann::json("s"),
                                  nlohmann::json::array({1, 2}), nlohmann::json(5)}) {
    EXPECT_EQ(GetString(v, "path"), std::nullopt);
    EXPECT_EQ(GetBool(v, "flag"), std::nullopt);
    EXPECT_EQ(GetFloat64(v, "count"), std::nullopt);
  }
}

// ---- Records ---------------------------------------------------------------------

struct LLMConfig {
  // Defaults that a decode keeps wherever the input leaves a field absent or null.
  std::string provider = "openai-compatible";
  std::string base_url = "https://llm.example/api/v1";
  std::string model = "deepseek/deepseek-chat";
};
struct AgentConfig {
  std::string system_prompt = "default prompt";
  std::string access_level = "internet_only";
  int max_tool_iterations = 5;
  int context_window = 32000;
};
struct Config {
  int version = 2;
  LLMConfig llm;
  AgentConfig agent;
};

// Function-local statics build each record once on first use. The nested records are passed to
// Field and live as long as kConfig because they are static too.
const Record<Config>& ConfigRecord() {
  static const auto kLLM = Record<LLMConfig>("LLMConfig")
                               .Field("provider", &LLMConfig::provider)
                               .Field("base_url", &LLMConfig::base_url)
                               .Field("model", &LLMConfig::model);
  static const auto kAgent = Record<AgentConfig>("AgentConfig")
                                 .Field("system_prompt", &AgentConfig::system_prompt)
                                 .Field("access_level", &AgentConfig::access_level)
                                 .Field("max_tool_iterations", &AgentConfig::max_tool_iterations)
                                 .Field("context_window", &AgentConfig::context_window);
  // The record name appears in error messages as the struct type, as in "Config.version".
  static const auto kConfig = Record<Config>("Config")
                                  .Field("version", &Config::version)
                                  .Field("llm", &Config::llm, kLLM)
                                  .Field("agent", &Config::agent, kAgent);
  return kConfig;
}

TEST(JsonRecord, ConfigDecodesOverDefaults) {
  // A file without "agent", with one llm key, nulls and keys the record lacks.
  const std::string file = R"({
    "version": null,
    "llm": {"model": "my/model", "base_url": null, "api_key": "never read"},
    "comment": "ignored in lenient mode"
  })";
  Config cfg;
  // Null on a scalar field keeps its default (version stays 2, base_url keeps its value), and
  // lenient mode skips api_key and comment.
  ASSERT_TRUE(ConfigRecord().Decode(file, cfg, Mode::kLenient).has_value());
  EXPECT_EQ(cfg.version, 2);
  EXPECT_EQ(cfg.llm.provider, "openai-compatible");
  EXPECT_EQ(cfg.llm.base_url, "https://llm.example/api/v1");
  EXPECT_EQ(cfg.llm.model, "my/model");
  EXPECT_EQ(cfg.agent.system_prompt, "default prompt");
  EXPECT_EQ(cfg.agent.access_level, "internet_only");
  EXPECT_EQ(cfg.agent.max_tool_iterations, 5);
  EXPECT_EQ(cfg.agent.context_window, 32000);

  // A nested object is merged into the nested defaults, not put in their place.
  Config partial;
  // "llm": null leaves the whole nested default in place, and the agent object overwrites only the
  // keys it names; negative integers are accepted.
  ASSERT_TRUE(ConfigRecord()
                  .Decode(R"({"version": 3, "agent": {"access_level": "full",)"
                          R"( "max_tool_iterations": -3}, "llm": null})",
                          partial, Mode::kStrict)
                  .has_value());
  EXPECT_EQ(partial.version, 3);
  EXPECT_EQ(partial.agent.access_level, "full");
  EXPECT_EQ(partial.agent.max_tool_iterations, -3);
  EXPECT_EQ(partial.agent.system_prompt, "default prompt");
  EXPECT_EQ(partial.agent.context_window, 32000);
  EXPECT_EQ(partial.llm.model, "deepseek/deepseek-chat");

  // Go matches keys ignoring case when no exact match exists.
  Config folded;
  // "Version" matches the field "version" because no key matches it exactly.
  ASSERT_TRUE(ConfigRecord().Decode(R"({"Version": 7})", folded, Mode::kStrict).has_value());
  EXPECT_EQ(folded.version, 7);
}

TEST(JsonRecord, ConfigErrorsReadLikeGo) {
  // A type error names the innermost record's type and the field path from the top, as in
  // "AgentConfig.agent.max_tool_iterations". Numbers that are not whole or do not fit an int
  // include their literal, while a wrong JSON kind says just "number", "string" and so on.
  const std::vector<ErrorCase> cases = {
      {R"({"version": "2"})",
       "json: cannot unmarshal string into Go struct field Config.version of type int"},
      {R"({"version": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Config.version of type int"},
      {R"({"version": 3000000000})",
       "json: cannot unmarshal number 3000000000 into Go struct field Config.version of type int"},
      {R"({"agent": {"max_tool_iterations": 2.5}})",
       "json: cannot unmarshal number 2.5 into Go struct field "
       "AgentConfig.agent.max_tool_iterations of type int"},
      {R"({"agent": {"system_prompt": true}})",
       "json: cannot unmarshal bool into Go struct field AgentConfig.agent.system_prompt of "
       "type string"},
      {R"({"agent": 5})",
       "json: cannot unmarshal number into Go struct field Config.agent of type AgentConfig"},
      {R"({"llm": ["x"]})",
       "json: cannot unmarshal array into Go struct field Config.llm of type LLMConfig"},
      {R"(["not", "an", "object"])", "json: cannot unmarshal array into Go value of type Config"},
      {R"({"version": 2,})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    Config cfg;
    // Set before decoding and checked afterwards, together with version, to show that a failed
    // decode leaves no partial assignment.
    cfg.agent.access_level = "full";  // must survive a failed decode
    auto st = ConfigRecord().Decode(c.in, cfg, Mode::kLenient);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    EXPECT_EQ(cfg.agent.access_level, "full") << c.in;
    EXPECT_EQ(cfg.version, 2) << c.in;
  }

  // The caller's wrap keeps the decoder's error as its cause.
  Config cfg;
  auto st = ConfigRecord().Decode("{", cfg, Mode::kLenient);
  ASSERT_FALSE(st.has_value());
  Error wrapped = Error::Prefix("parse config: ", st.error());
  EXPECT_EQ(wrapped.Message(), "parse config: unexpected end of JSON input");
  // The caller's Prefix wraps the decoder's error, and Is finds it through the chain.
  EXPECT_TRUE(Is(wrapped, st.error()));
}

TEST(JsonRecord, StrictModeRefusesUnknownKeysAtAnyLevel) {
  struct Case {
    std::string in;
    std::string want;
    bool lenient_ok;  // lenient mode ignores the unknown keys
  };
  const std::vector<Case> cases = {
      {R"({"version": 2, "extra": 1})", R"(json: unknown field "extra")", true},
      {R"({"agent": {"acces_level": "full"}})", R"(json: unknown field "acces_level")", true},
      {R"({"llm": {"api_key": "k"}})", R"(json: unknown field "api_key")", true},
      {R"({"we\"ird\n": 1})", R"(json: unknown field "we\"ird\n")", true},
      // The first problem in document order is the one reported.
      {R"({"zzz": 1, "version": "x"})", R"(json: unknown field "zzz")", false},
      {R"({"version": "x", "zzz": 1})",
       "json: cannot unmarshal string into Go struct field Config.version of type int", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto st = ConfigRecord().Decode(c.in, cfg, Mode::kStrict);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    // Runs on the same cfg after the strict failure; only success or failure is compared.
    auto lenient = ConfigRecord().Decode(c.in, cfg, Mode::kLenient);
    EXPECT_EQ(lenient.has_value(), c.lenient_ok) << c.in;
  }
}

struct SettingsUpdate {
  // Optional fields stay nullopt when absent and are reset to nullopt by null, so the caller can
  // tell "not sent" apart from a value.
  std::optional<std::string> access_level;
  std::optional<bool> always_allow_actions;
};

TEST(JsonRecord, RequestBodyWithOptionalFields) {
  static const auto kRecord = Record<SettingsUpdate>("settingsUpdate")
                                  .Field("access_level", &SettingsUpdate::access_level)
                                  .Field("always_allow_actions",
                                         &SettingsUpdate::always_allow_actions);
  const ParseOptions body{.first_value_only = true};
  const auto decode = [&](std::string_view text, SettingsUpdate& out) {
    // Strict mode with first_value_only: text after the object is never read, but unknown keys
    // inside it still fail.
    return kRecord.Decode(text, out, Mode::kStrict, body);
  };

  SettingsUpdate u;
  ASSERT_TRUE(decode(R"({"access_level": "full"} anything after is not read)", u).has_value());
  EXPECT_EQ(u.access_level, "full");
  EXPECT_EQ(u.always_allow_actions, std::nullopt);

  SettingsUpdate n;
  ASSERT_TRUE(decode(R"({"access_level": null, "always_allow_actions": false})", n).has_value());
  EXPECT_EQ(n.access_level, std::nullopt);  // null: leave the setting alone
  EXPECT_EQ(n.always_allow_actions, false);

  const std::vector<ErrorCase> errors = {
      {"", "EOF"},
      {R"({"always_allow_actions": true, "x": 1})", R"(json: unknown field "x")"},
      {R"({"always_allow_actions": "yes"})",
       "json: cannot unmarshal string into Go struct field "
       "settingsUpdate.always_allow_actions of type bool"},
      {R"("text")", "json: cannot unmarshal string into Go value of type settingsUpdate"},
  };
  for (const auto& c : errors) {
    SettingsUpdate e;
    auto st = decode(c.in, e);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
  }
}

struct Item {
  std::string name;
  int count = 1;
};
struct Rich {
  // The non-empty default lets the error loop confirm that a failed decode leaves tags unchanged.
  std::vector<std::string> tags = {"default"};
  // A raw json field takes the subtree as it is and keeps null as null.
  nlohmann::json raw = "unset";
  std::int64_t big = 0;
  std::uint8_t small = 0;
  double ratio = 0.25;
  std::vector<Item> items;
  std::string level = "low";
};

const Record<Rich>& RichRecord() {
  static const auto kItem =
      Record<Item>("Item").Field("name", &Item::name).Field("count", &Item::count);
  static const auto kRich =
      Record<Rich>("Rich")
          .Field("tags", &Rich::tags)
          .Field("raw", &Rich::raw)
          .Field("big", &Rich::big)
          .Field("small", &Rich::small)
          .Field("ratio", &Rich::ratio)
          .Field("items", &Rich::items, kItem)
          .Setter<std::string>("level", [](Rich& r, std::string v) -> Status {
            if (v != "low" && v != "high") return Fail("unknown level " + v);
            r.level = std::move(v);
            return {};
          });
  return kRich;
}

TEST(JsonRecord, OtherFieldKinds) {
  Rich r;
  ASSERT_TRUE(RichRecord()
                  .Decode(R"({"tags": ["a", "b"], "raw": {"keep": [1, "x"]},)"
                          R"( "big": -9007199254740993, "small": 255, "ratio": 3,)"
                          R"( "items": [{"name": "n1"}, {"name": "n2", "count": 4}, null],)"
                          R"( "level": "high"})",
                          r, Mode::kStrict)
                  .has_value());
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Dump(r.raw), R"({"keep":[1,"x"]})");
  // The int64 field is filled from the integer literal, not through a double, so this value beyond
  // double's exact range survives.
  EXPECT_EQ(r.big, -9007199254740993LL);  // integers stay exact
  EXPECT_EQ(r.small, 255);
  EXPECT_EQ(r.ratio, 3.0);  // an integer literal fills a float field
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].name, "n1");
  EXPECT_EQ(r.items[0].count, 1);  // element defaults
  EXPECT_EQ(r.items[1].count, 4);
  EXPECT_EQ(r.items[2].name, "");
  EXPECT_EQ(r.level, "high");

  // Null on a list empties it (Go sets a slice to nil); a raw field keeps null.
  Rich n;
  ASSERT_TRUE(RichRecord().Decode(R"({"tags": null, "raw": null})", n, Mode::kStrict).has_value());
  EXPECT_TRUE(n.tags.empty());
  EXPECT_TRUE(n.raw.is_null());

  const std::vector<ErrorCase> errors = {
      {R"({"tags": ["a", 1]})",
       "json: cannot unmarshal number into Go struct field Rich.tags of type string"},
      {R"({"tags": "a"})",
       "json: cannot unmarshal string into Go struct field Rich.tags of type []string"},
      {R"({"small": 256})",
       "json: cannot unmarshal number 256 into Go struct field Rich.small of type uint8"},
      {R"({"small": -1})",
       "json: cannot unmarshal number -1 into Go struct field Rich.small of type uint8"},
      {R"({"big": 1e3})",
       "json: cannot unmarshal number 1000 into Go struct field Rich.big of type int64"},
      {R"({"ratio": "0.5"})",
       "json: cannot unmarshal string into Go struct field Rich.ratio of type float64"},
      {R"({"items": [{"count": "x"}]})",
       "json: cannot unmarshal string into Go struct field Item.items.count of type int"},
      {R"({"items": [{"nope": 1}]})", R"(json: unknown field "nope")"},
      {R"({"items": [5]})",
       "json: cannot unmarshal number into Go struct field Rich.items of type Item"},
      {R"({"items": {}})",
       "json: cannot unmarshal object into Go struct field Rich.items of type []Item"},
      {R"({"level": "medium"})", "unknown level medium"},
      {R"({"level": 1})",
       "json: cannot unmarshal number into Go struct field Rich.level of type string"},
  };
  for (const auto& c : errors) {
    Rich e;
    auto st = RichRecord().Decode(c.in, e, Mode::kStrict);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
    // Every failure leaves tags at its default.
    EXPECT_EQ(e.tags, std::vector<std::string>{"default"}) << c.in;
  }
}

TEST(JsonRecord, DecodeValueFromParsedJson) {
  auto v = Parse(R"({"version": 4, "agent": {"context_window": 1000}})");
  ASSERT_TRUE(v.has_value());
  Config cfg;
  // DecodeValue takes an already parsed value and merges it over the defaults just like Decode
  // does: max_tool_iterations keeps 5.
  ASSERT_TRUE(ConfigRecord().DecodeValue(*v, cfg, Mode::kStrict).has_value());
  EXPECT_EQ(cfg.version, 4);
  EXPECT_EQ(cfg.agent.context_window, 1000);
  EXPECT_EQ(cfg.agent.max_tool_iterations, 5);
}

}  // namespace
}  // namespace velmor::core::json
