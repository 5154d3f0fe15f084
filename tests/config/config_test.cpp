/*
 * Tests the configuration: its built-in defaults and their exact JSON form, the access level
 * predicates, and loading config.json from a folder while each field is normalized. It also covers
 * environment overrides of the endpoint, saving with private permissions and without the API key,
 * and the Store, which saves before it publishes a new snapshot. The ConfigTest fixture points
 * VELMOR_HOME at a fresh temporary folder and clears the two endpoint variables, so each fixture
 * test starts from the defaults with no file. ValidateBaseURL is checked against a table of
 * addresses and messages.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "buildinfo/build_info.h"
#include "config/store.h"
#include "testutil/temp_dir.h"

namespace velmor::config {
namespace {

using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// Expected default system prompt, compared whole against the default config and against loaded
// files that leave the prompt empty or absent.
const char kPrompt[] =
    "Ты — дружелюбный помощник. Говори простым языком, без технических терминов. Если "
    "пользователь просит что-то сделать — уточни, всё ли ты понял. Не выполняй опасных "
    "действий (удаление файлов, платёжные операции) без явного подтверждения. Если не знаешь "
    "ответа — скажи об этом честно.";

// Every test runs with a private data folder and no endpoint overrides.
class ConfigTest : public ::testing::Test {
 protected:
  // Declared first so it exists before home_ reads its path, because members are built in
  // declaration order.
  TempDir dir_;
  ScopedEnv home_{"VELMOR_HOME", dir_.path()};
  ScopedEnv base_url_{"VELMOR_LLM_BASE_URL", std::nullopt};
  ScopedEnv model_{"VELMOR_LLM_MODEL", std::nullopt};

  // Path of the config file that LoadFrom and the Store read and write inside the data folder.
  std::string path() const { return dir_ / "config.json"; }
};

TEST_F(ConfigTest, DefaultsAndTheirFileForm) {
  const Config cfg = DefaultConfig();
  EXPECT_EQ(cfg.Version, 2);
  EXPECT_EQ(cfg.LLM.Provider, "openai-compatible");
  EXPECT_EQ(cfg.LLM.BaseURL, buildinfo::kDefaultLLMBaseURL);
  EXPECT_TRUE(cfg.LLM.BaseURL.starts_with("https://"));
  EXPECT_TRUE(cfg.LLM.BaseURL.ends_with("/api/v1"));
  EXPECT_EQ(cfg.LLM.Model, "deepseek/deepseek-chat");
  EXPECT_EQ(cfg.Agent.SystemPrompt, kPrompt);
  EXPECT_EQ(cfg.Agent.AccessLevel, AccessLevel("internet_only"));
  EXPECT_EQ(cfg.Agent.MaxToolIterations, 5);
  EXPECT_EQ(cfg.Agent.ContextWindow, 32000);

  // The key is set only on a copy to show that ToJSON leaves it out: the expected text has no
  // api_key entry.
  Config with_key = cfg;
  with_key.LLM.APIKey = "sk-secret";
  EXPECT_EQ(with_key.ToJSON(),
            std::string("{\n"
                        "  \"version\": 2,\n"
                        "  \"llm\": {\n"
                        "    \"provider\": \"openai-compatible\",\n"
                        "    \"base_url\": \"") +
                buildinfo::kDefaultLLMBaseURL +
                "\",\n"
                "    \"model\": \"deepseek/deepseek-chat\"\n"
                "  },\n"
                "  \"agent\": {\n"
                "    \"system_prompt\": \"" +
                kPrompt +
                "\",\n"
                "    \"access_level\": \"internet_only\",\n"
                "    \"max_tool_iterations\": 5,\n"
                "    \"context_window\": 32000\n"
                "  }\n"
                "}\n");
}

TEST(AccessLevelTest, PredicatesAreExact) {
  struct Case {
    const char* value;
    bool valid, files, exec;
  } cases[] = {
      {"internet_only", true, false, false}, {"files_and_internet", true, true, false},
      {"full", true, true, true},            {"FULL", false, false, false},
      {"", false, false, false},             {" full", false, false, false},
  };
  // Only the three exact lowercase names are valid, and "FULL" and " full" show that neither case
  // nor surrounding spaces are forgiven. Files are allowed from files_and_internet up, exec only
  // at full.
  for (const auto& c : cases) {
    AccessLevel level(c.value);
    EXPECT_EQ(level.Valid(), c.valid) << c.value;
    EXPECT_EQ(level.AllowsFiles(), c.files) << c.value;
    EXPECT_EQ(level.AllowsExec(), c.exec) << c.value;
  }
}

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
  // LoadFrom takes a folder, and a folder with no config.json yields the defaults rather than an
  // error.
  auto cfg = LoadFrom(dir_ / "nowhere");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->ToJSON(), DefaultConfig().ToJSON());
}

TEST_F(ConfigTest, LoadingNormalizes) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"endpoint is always the built-in one",
       R"({"llm": {"provider": "other", "base_url": "http://evil/v1", "model": "m"}})",
       [](const Config& c) {
         // The file names another provider, address and model, yet all three come back as the
         // built-in values.
         EXPECT_EQ(c.LLM.Provider, "openai-compatible");
         EXPECT_EQ(c.LLM.BaseURL, buildinfo::kDefaultLLMBaseURL);
         EXPECT_EQ(c.LLM.Model, "deepseek/deepseek-chat");
       }},
      {"access level is case-sensitive", R"({"agent": {"access_level": "FULL"}})",
       [](const Config& c) { EXPECT_EQ(c.Agent.AccessLevel.str(), "internet_only"); }},
      {"valid access level kept", R"({"agent": {"access_level": "files_and_internet"}})",
       [](const Config& c) { EXPECT_EQ(c.Agent.AccessLevel.str(), "files_and_internet"); }},
      {"non-positive limits", R"({"agent": {"max_tool_iterations": -3, "context_window": 0}})",
       [](const Config& c) {
         // Negative and zero limits fall back to the defaults 5 and 32000, while 12 and 8000 in
         // the next row are kept.
         EXPECT_EQ(c.Agent.MaxToolIterations, 5);
         EXPECT_EQ(c.Agent.ContextWindow, 32000);
       }},
      {"positive limits kept", R"({"agent": {"max_tool_iterations": 12, "context_window": 8000}})",
       [](const Config& c) {
         EXPECT_EQ(c.Agent.MaxToolIterations, 12);
         EXPECT_EQ(c.Agent.ContextWindow, 8000);
       }},
      {"no agent object", R"({"version": 2})",
       [](const Config& c) {
         EXPECT_EQ(c.Agent.SystemPrompt, kPrompt);
         EXPECT_EQ(c.Agent.AccessLevel.str(), "internet_only");
       }},
      {"partial agent keeps other defaults", R"({"agent": {"access_level": "full"}})",
       [](const Config& c) {
         EXPECT_EQ(c.Agent.SystemPrompt, kPrompt);
         EXPECT_EQ(c.Agent.MaxToolIterations, 5);
         EXPECT_EQ(c.Agent.AccessLevel.str(), "full");
       }},
      {"empty prompt replaced", R"({"agent": {"system_prompt": ""}})",
       [](const Config& c) { EXPECT_EQ(c.Agent.SystemPrompt, kPrompt); }},
      {"blank prompt kept", R"({"agent": {"system_prompt": "   "}})",
       [](const Config& c) { EXPECT_EQ(c.Agent.SystemPrompt, "   "); }},
      {"own prompt kept", R"({"agent": {"system_prompt": "Отвечай кратко."}})",
       [](const Config& c) { EXPECT_EQ(c.Agent.SystemPrompt, "Отвечай кратко."); }},
      {"version 0 becomes 2", R"({"version": 0})",
       [](const Config& c) { EXPECT_EQ(c.Version, 2); }},
      {"larger version kept", R"({"version": 7})",
       [](const Config& c) { EXPECT_EQ(c.Version, 7); }},
      {"null values keep the defaults",
       R"({"version": null, "agent": {"access_level": null, "context_window": null}})",
       [](const Config& c) {
         // A JSON null counts as absent: each field keeps its default instead of failing the load.
         EXPECT_EQ(c.Version, 2);
         EXPECT_EQ(c.Agent.AccessLevel.str(), "internet_only");
         EXPECT_EQ(c.Agent.ContextWindow, 32000);
       }},
      {"unknown keys ignored", R"({"theme": "dark", "agent": {"extra": [1, 2]}})",
       [](const Config& c) { EXPECT_EQ(c.Agent.MaxToolIterations, 5); }},
      {"api key in the file is not read", R"({"llm": {"api_key": "sk-file"}})",
       [](const Config& c) { EXPECT_TRUE(c.LLM.APIKey.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path(), c.file);
    // Each row overwrites the same config.json before loading, so rows cannot leak into one
    // another.
    auto cfg = LoadFrom(dir_.path());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    c.check(*cfg);
  }
}

TEST_F(ConfigTest, EnvironmentMovesTheEndpoint) {
  WriteAll(path(), R"({"llm": {"base_url": "http://file/v1", "model": "file-model"}})");
  {
    // Surrounding spaces and the newline are trimmed, and the override wins over the base_url and
    // model in the file.
    ScopedEnv url("VELMOR_LLM_BASE_URL", "  http://127.0.0.1:9000/v1 \n");
    ScopedEnv model("VELMOR_LLM_MODEL", " test-model ");
    auto cfg = LoadFrom(dir_.path());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->LLM.BaseURL, "http://127.0.0.1:9000/v1");
    EXPECT_EQ(cfg->LLM.Model, "test-model");
  }
  {
    // Values that are empty after trimming count as unset, so the built-in endpoint and model
    // return rather than the ones in the file.
    ScopedEnv url("VELMOR_LLM_BASE_URL", "   ");
    ScopedEnv model("VELMOR_LLM_MODEL", "");
    auto cfg = LoadFrom(dir_.path());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->LLM.BaseURL, buildinfo::kDefaultLLMBaseURL);
    EXPECT_EQ(cfg->LLM.Model, "deepseek/deepseek-chat");
  }
}

// Broken JSON, wrong value types, a non-integer count, a non-object agent and trailing text all
// fail the load.
TEST_F(ConfigTest, DamagedFilesFailWithParseConfig) {
  const char* damaged[] = {
      "{not json",
      "",
      R"({"agent": {"max_tool_iterations": "five"}})",
      R"({"agent": {"max_tool_iterations": 1.5}})",
      R"({"agent": "full"})",
      R"({"version": 2} trailing)",
  };
  for (const char* file : damaged) {
    SCOPED_TRACE(file);
    WriteAll(path(), file);
    auto cfg = LoadFrom(dir_.path());
    ASSERT_FALSE(cfg);
    // The error carries a "parse config: " prefix and keeps the underlying error as its cause,
    // which Is() matches.
    EXPECT_TRUE(cfg.error().Message().starts_with("parse config: ")) << cfg.error().Message();
    ASSERT_NE(cfg.error().Cause(), nullptr);
    EXPECT_TRUE(cfg.error().Is(*cfg.error().Cause()));
  }
}

TEST_F(ConfigTest, UnreadableFileIsReturnedAsIs) {
  // A folder in place of config.json cannot be read as a file, and that read error comes back
  // without the parse prefix.
  std::filesystem::create_directories(path());
  auto cfg = LoadFrom(dir_.path());
  ASSERT_FALSE(cfg);
  EXPECT_FALSE(cfg.error().Message().starts_with("parse config"));
}

TEST_F(ConfigTest, SaveWritesAPrivateFileWithoutTheKey) {
  Config cfg = DefaultConfig();
  cfg.LLM.APIKey = "sk-never-on-disk";
  cfg.Agent.AccessLevel = "full";
  // The target does not exist yet, so SaveTo creates it, and the mode checks below show the folder
  // at 0700 and the file at 0600.
  const std::string target = dir_ / "new/home";
  ASSERT_TRUE(cfg.SaveTo(target));
  const std::string body = ReadAll(target + "/config.json");
  EXPECT_EQ(body, cfg.ToJSON());
  EXPECT_EQ(body.find("sk-never-on-disk"), std::string::npos);
  EXPECT_EQ(body.find("api_key"), std::string::npos);
  EXPECT_EQ(testutil::ModeOf(target + "/config.json"), 0600u);
  EXPECT_EQ(testutil::ModeOf(target), 0700u);

  auto back = LoadFrom(target);
  ASSERT_TRUE(back);
  // Reloading the saved file reproduces it byte for byte.
  EXPECT_EQ(back->ToJSON(), body);
}

TEST_F(ConfigTest, SaveRefusesAnInvalidAccessLevel) {
  Config cfg = DefaultConfig();
  cfg.Agent.AccessLevel = "admin";
  auto st = cfg.SaveTo(dir_.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "неизвестный уровень доступа");
  // Validation runs before anything is written, so a refused save leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConfigTest, StoreUpdateSavesThenPublishes) {
  Store store(DefaultConfig());
  store.SetAPIKey("sk-memory");
  ASSERT_TRUE(store.Update([](Config& c) -> core::Status {
    c.Agent.AccessLevel = "files_and_internet";
    c.LLM.Model = "changed-by-hand";
    return {};
  }));
  const Config now = store.Get();
  EXPECT_EQ(now.Agent.AccessLevel.str(), "files_and_internet");
  // Update normalizes after the callback, so the hand-set model reverts to the built-in one. The
  // key set through SetAPIKey stays in memory and never reaches the file.
  EXPECT_EQ(now.LLM.Model, "deepseek/deepseek-chat");  // normalized back
  EXPECT_EQ(now.LLM.APIKey, "sk-memory");
  const std::string body = ReadAll(path());
  EXPECT_NE(body.find("\"files_and_internet\""), std::string::npos);
  EXPECT_EQ(body.find("sk-memory"), std::string::npos);
}

TEST_F(ConfigTest, StoreUpdateFailuresChangeNothing) {
  Store store(DefaultConfig());
  // A first successful Update writes the file, giving a baseline to compare after the failed
  // updates below.
  ASSERT_TRUE(store.Update([](Config&) -> core::Status { return {}; }));
  const std::string before = ReadAll(path());

  auto refused = store.Update([](Config& c) -> core::Status {
    c.Agent.AccessLevel = "full";
    // A callback that returns an error aborts the update with that same error.
    return core::Fail("нет");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "нет");

  // An invalid level is replaced by normalize, so it cannot reach Validate
  // through Update; a failed save is the remaining failure.
  {
    testutil::WriteAll(dir_ / "file", "x");
    // VELMOR_HOME now points beneath a regular file, so the save cannot create its folder and
    // Update fails.
    ScopedEnv elsewhere("VELMOR_HOME", dir_ / "file/home");
    auto failed = store.Update([](Config& c) -> core::Status {
      c.Agent.AccessLevel = "full";
      return {};
    });
    ASSERT_FALSE(failed);
  }
  // Neither failed update was published: the snapshot keeps the old level and the file is
  // unchanged.
  EXPECT_EQ(store.Get().Agent.AccessLevel.str(), "internet_only");
  EXPECT_EQ(ReadAll(path()), before);
}

// The writer changes two fields together in each update, so i = 7 gives 7 and 7000; a reader that
// saw half of an update would find them out of that ratio.
TEST_F(ConfigTest, ReadersSeeOnlyWholeSnapshots) {
  Store store(DefaultConfig());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 30; ++i) {
      ASSERT_TRUE(store.Update([i](Config& c) -> core::Status {
        c.Agent.MaxToolIterations = i;
        c.Agent.ContextWindow = i * 1000;
        return {};
      }));
    }
    done = true;
  });
  while (!done) {
    const Config c = store.Get();
    // The starting pair 5 and 32000 is the only state outside the 1000-to-1 ratio, so it is
    // skipped.
    if (c.Agent.MaxToolIterations != 5 || c.Agent.ContextWindow != 32000) {
      ASSERT_EQ(c.Agent.ContextWindow, c.Agent.MaxToolIterations * 1000);
    }
  }
  writer.join();
  // After 30 updates, the last one (i = 30) is the published snapshot.
  EXPECT_EQ(store.Get().Agent.MaxToolIterations, 30);
}

TEST(ValidateBaseURLTest, Table) {
  const std::string slash_message =
      std::string("адрес API должен содержать /v1 (например, ") + buildinfo::kExampleLLMBaseURL + ")";
  struct Case {
    const char* url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://api.example.com/v1", ""},
      {"https://router.example.com/api/v1/", ""},
      {"http://127.0.0.1:8080/v1///", ""},
      {"https://h/v1/chat", ""},
      {"  https://h/x/v1  ", ""},
      {"https://h/api", slash_message},
      {"https://h", slash_message},
      {"https://h/v10", slash_message},
      {"ftp://h/v1", "адрес API должен начинаться с http:// или https://"},
      {"h/v1", "адрес API должен начинаться с http:// или https://"},
      {"https:///v1", "в адресе API отсутствует домен"},
      {"   ", "адрес API не может быть пустым"},
      {"", "адрес API не может быть пустым"},
  };
  // Accepted rows show that trailing slashes, paths after /v1 and surrounding spaces are allowed.
  // "/v10" is rejected while "/v1/chat" passes, so /v1 must be a whole path segment.
  for (const auto& c : cases) {
    auto st = ValidateBaseURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.error) << c.url;
    }
  }
  // An invalid percent escape fails the check, and only the message prefix is pinned here.
  auto bad = ValidateBaseURL("http://h/%zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("некорректный адрес API: "))
      << bad.error().Message();
}

}  // namespace
}  // namespace velmor::config
