/*
 * Tests the updater: version comparison, manifest URL rules, where settings come from, Check
 * against a fake update server, Apply, which downloads, verifies and installs over a copy of a
 * program file, and Restart, which starts a new process. CleanEnv unsets every update-related
 * variable for one test so settings from the outer environment cannot leak in; fixtures then set
 * only what they need. Check reads the manifest named by VELMOR_UPDATE_MANIFEST, picks this
 * platform's artifact and returns a Release only when it is newer. ApplyTest signs releases with a
 * minisign key made per test, and after every refusal or failure expectUntouched confirms the old
 * file is whole.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildinfo/build_info.h"
#include "buildinfo/version.h"
#include "fakes/update_fake.h"
#include "net/client.h"
#include "testutil/minisign_tool.h"
#include "testutil/temp_dir.h"
#include "updater/settings.h"
#include "updater/verify.h"
#include "updater/version.h"

namespace velmor::updater {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using namespace std::chrono_literals;

// Each byte becomes two lowercase hex digits, high nibble first: byte 0x3f gives "3f".
std::string hexSHA256(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : SHA256(data)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Options with a few fields changed.
Options with(const std::function<void(Options&)>& change) {
  // Starts from default Options so each test changes only the fields it cares about.
  Options o;
  change(o);
  return o;
}

// The environment of one test: no update variables but the ones it sets.
class CleanEnv {
  // Passing std::nullopt unsets each of the seven variables, both the VELMOR_ and KESH_ forms and
  // APPIMAGE, while the CleanEnv lives.
  ScopedEnv vars_[7] = {
      {"VELMOR_UPDATE_MANIFEST", std::nullopt},   {"KESH_UPDATE_MANIFEST", std::nullopt},
      {"VELMOR_UPDATE_PUBLIC_KEY", std::nullopt}, {"KESH_UPDATE_PUBLIC_KEY", std::nullopt},
      {"VELMOR_UPDATE_DISABLED", std::nullopt},   {"KESH_UPDATE_DISABLED", std::nullopt},
      {"APPIMAGE", std::nullopt}};
};

TEST(Version, Comparison) {
  struct Case {
    std::string current, offered;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.2.1", "0.2.1", false},  {"0.2.1", "0.2.10", true},     {"0.2.1", "v0.3", true},
      {"0.2.1", "1.0.0-rc1", true}, {"0.2.1", "0.2", false},      {"0.2.1", "0.2.1.1", true},
      {"0.2.1", "banana", false}, {"0.2.1", "", false},          {"0.2.1", "1..0", false},
      {"0.2.1", " v0.2.2 ", true}, {"0.2.1", "vv0.3", false},    {"0.2.1", "0.2.1-beta", false},
      {"dev", "0.0.1", true},     {"dev", "0", false},           {"1.10.0", "1.9.9", false},
      {"0.1.0", "0.1.x", false},  {"0.1.0", "99999999999999999999", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNewer(c.current, c.offered), c.newer) << c.current << " vs " << c.offered;
  }
  // The suffix is dropped before parsing; any non-numeric part gives an empty vector.
  EXPECT_EQ(parseVersion("v1.4.0-beta"), (std::vector<uint64_t>{1, 4, 0}));
  EXPECT_TRUE(parseVersion("1.a").empty());
}

TEST(RemoteURL, Validation) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted; "parse" : a parse error
  };
  const std::vector<Case> cases = {
      {"https://updates.example/update.json", ""},
      {"  https://updates.example/update.json\n", ""},
      {"http://127.0.0.1:9/update.json", ""},
      {"http://localhost/x", ""},
      {"http://LOCALHOST:8080/x", ""},
      {"http://[::1]:8080/x", ""},
      {"http://example.com/update.json", "адрес должен использовать https"},
      {"http://127.0.0.2/x", "адрес должен использовать https"},
      {"ftp://example.com/x", "адрес должен использовать https"},
      {"https:///update.json", "в адресе нет хоста"},
      {"/update.json", "в адресе нет хоста"},
      {"http://x y/", "parse"},
  };
  for (const Case& c : cases) {
    auto st = validateRemoteURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else if (c.error == "parse") {
      ASSERT_FALSE(st) << c.url;
      EXPECT_TRUE(st.error().Message().starts_with("parse ")) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.error) << c.url;
    }
  }
}

TEST(Settings, SourcesInOrder) {
  CleanEnv env;
  // This test build has no built-in manifest address or key.
  ASSERT_STREQ(buildinfo::kUpdateManifestURL, "");
  ASSERT_STREQ(buildinfo::kUpdatePublicKey, "");
  // With no built-in address, the default is https on kUpdateHost with the path /update.json.
  EXPECT_EQ(ManifestURL(), std::string("https://") + buildinfo::kUpdateHost + "/update.json");
  EXPECT_EQ(PublicKey(), "");
  {
    // Values are trimmed. KESH_ applies when VELMOR_ is unset, a blank VELMOR_ value is ignored,
    // and a set VELMOR_ value wins.
    ScopedEnv kesh("KESH_UPDATE_MANIFEST", " http://127.0.0.1:1/k.json ");
    EXPECT_EQ(ManifestURL(), "http://127.0.0.1:1/k.json");
    ScopedEnv blank("VELMOR_UPDATE_MANIFEST", "  ");
    EXPECT_EQ(ManifestURL(), "http://127.0.0.1:1/k.json");
    ScopedEnv velmor("VELMOR_UPDATE_MANIFEST", "http://127.0.0.1:1/v.json");
    EXPECT_EQ(ManifestURL(), "http://127.0.0.1:1/v.json");
  }
  {
    // The key is trimmed of its newline, and VELMOR_ wins over KESH_ here as well.
    ScopedEnv kesh("KESH_UPDATE_PUBLIC_KEY", "kesh-key\n");
    EXPECT_EQ(PublicKey(), "kesh-key");
    ScopedEnv velmor("VELMOR_UPDATE_PUBLIC_KEY", "velmor-key");
    EXPECT_EQ(PublicKey(), "velmor-key");
  }
  struct Case {
    const char* name;
    const char* value;
    bool disabled;
  };
  // Only the exact value "1" disables updates, under either name; "true", " 1" and "0" do not.
  // Enabled is always the opposite.
  for (const Case& c : {Case{"VELMOR_UPDATE_DISABLED", "1", true},
                        Case{"KESH_UPDATE_DISABLED", "1", true},
                        Case{"VELMOR_UPDATE_DISABLED", "true", false},
                        Case{"VELMOR_UPDATE_DISABLED", " 1", false},
                        Case{"VELMOR_UPDATE_DISABLED", "0", false}}) {
    ScopedEnv set(c.name, c.value);
    EXPECT_EQ(Disabled(), c.disabled) << c.name << "=" << c.value;
    EXPECT_EQ(Updater().Enabled(), !c.disabled) << c.name << "=" << c.value;
  }
}

// Builds a manifest with one artifact under the given platform key, such as "linux/amd64", and
// fixed notes.
std::string manifestFor(const std::string& version, const std::string& key,
                        const std::string& url, const std::string& sha256 = "",
                        const std::string& signature = "") {
  nlohmann::json m;
  m["version"] = version;
  m["notes"] = "Новое: быстрее ответы";
  m["artifacts"][key] = {{"url", url}, {"sha256", sha256}, {"signature", signature}};
  return m.dump();
}

class CheckTest : public ::testing::Test {
 protected:
  // Network set-up runs before any request.
  void SetUp() override { net::GlobalInit(); }
  core::Result<std::optional<Release>> check(const std::string& current = "0.2.1",
                                             Options options = {}) {
    return Updater(options).Check(core::Context::Background(), current);
  }

  CleanEnv env_;
  fakes::FakeUpdateServer server_;
  // Members initialise in declaration order: env_ clears the variables first, and server_ must
  // exist before manifest_ asks it for its URL.
  ScopedEnv manifest_{"VELMOR_UPDATE_MANIFEST", server_.URL("/update.json")};
};

TEST_F(CheckTest, NewerReleaseForThisPlatform) {
  server_.SetManifest(manifestFor("v0.3.0", "linux/amd64", "https://files.example/velmor",
                                  std::string(64, 'a'), "sig"));
  // o.version sets the User-Agent to "Velmor/0.2.1", and every request carries Cache-Control:
  // no-cache.
  auto rel = check("0.2.1", with([](Options& o) { o.version = "0.2.1"; }));
  ASSERT_TRUE(rel) << rel.error().Message();
  ASSERT_TRUE(*rel);
  EXPECT_EQ((*rel)->Version, "v0.3.0");
  EXPECT_EQ((*rel)->Notes, "Новое: быстрее ответы");
  EXPECT_EQ((*rel)->Platform, "linux/amd64");
  EXPECT_EQ((*rel)->Artifact.url, "https://files.example/velmor");
  EXPECT_EQ((*rel)->Artifact.sha256, std::string(64, 'a'));
  EXPECT_EQ((*rel)->Artifact.signature, "sig");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user_agent, "Velmor/0.2.1");
  EXPECT_EQ(requests[0].cache_control, "no-cache");
}

TEST_F(CheckTest, TheProgramsOwnVersionIsTheDefaultUserAgent) {
  server_.SetManifest(manifestFor("0.0.0", "linux/amd64", "https://files.example/velmor"));
  ASSERT_TRUE(check());
  // Without o.version, the program's own build version is used.
  EXPECT_EQ(server_.Requests().at(0).user_agent,
            std::string("Velmor/") + buildinfo::ProgramVersion());
}

TEST_F(CheckTest, NothingWithoutANewerVersionOrWhenDisabled) {
  server_.SetManifest(manifestFor("0.2.1", "linux/amd64", "https://files.example/velmor"));
  auto same = check("0.2.1");
  ASSERT_TRUE(same) << same.error().Message();
  // An equal version is a success with an empty optional, not an error.
  EXPECT_FALSE(*same);

  server_.SetManifest(manifestFor("9.0.0", "linux/amd64", "https://files.example/velmor"));
  // When disabled, Check returns no release and sends no request, even though the manifest offers
  // 9.0.0.
  ScopedEnv off("VELMOR_UPDATE_DISABLED", "1");
  const size_t before = server_.Requests().size();
  auto disabled = check("0.2.1");
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(*disabled);
  EXPECT_EQ(server_.Requests().size(), before);  // no request at all
}

struct CheckFailure {
  std::string name;
  // Sets up the server; returns the manifest address to use (empty: the
  // fake's /update.json).
  std::function<std::string(fakes::FakeUpdateServer&)> setup;
  std::string want;  // exact, or a prefix when it ends in ": "
};

class CheckFailures : public CheckTest, public ::testing::WithParamInterface<CheckFailure> {};

TEST_P(CheckFailures, Texts) {
  const CheckFailure& c = GetParam();
  // A non-empty address from setup replaces the fixture's manifest address through a second,
  // nested ScopedEnv.
  const std::string url = c.setup(server_);
  std::optional<ScopedEnv> other;
  if (!url.empty()) other.emplace("VELMOR_UPDATE_MANIFEST", url);
  // The 2 s limit bounds each case in case the fake server does not answer.
  auto rel = check("0.2.1", with([](Options& o) { o.check_timeout = 2s; }));
  ASSERT_FALSE(rel) << "no error";
  // Prefix matching covers ManifestNotJSON, where the parser's own text follows the prefix.
  if (c.want.ends_with(": ")) {
    EXPECT_TRUE(rel.error().Message().starts_with(c.want)) << rel.error().Message();
  } else {
    EXPECT_EQ(rel.error().Message(), c.want);
  }
}

using S = fakes::FakeUpdateServer;
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckFailures,
    ::testing::Values(
        CheckFailure{"ManifestOverOneMiB",
                     [](S& s) {
                       // One byte over kManifestLimit is enough to fail.
                       s.SetManifest(std::string(kManifestLimit + 1, ' '));
                       return "";
                     },
                     "не удалось загрузить манифест обновлений: файл обновления слишком большой"},
        CheckFailure{"ManifestNotFound",
                     [](S& s) {
                       s.SetManifest("", 404);
                       return "";
                     },
                     "не удалось загрузить манифест обновлений: сервер вернул HTTP 404"},
        CheckFailure{"ServerGone", [](S&) { return "http://127.0.0.1:1/update.json"; },
                     "не удалось загрузить манифест обновлений: Get "
                     "\"http://127.0.0.1:1/update.json\": dial tcp 127.0.0.1:1: connect: "
                     "connection refused"},
        CheckFailure{"ManifestNotJSON",
                     [](S& s) {
                       s.SetManifest("<html>");
                       return "";
                     },
                     "некорректный манифест обновлений: "},
        CheckFailure{"VersionNotAText",
                     [](S& s) {
                       s.SetManifest(R"({"version": 3})");
                       return "";
                     },
                     "некорректный манифест обновлений: json: cannot unmarshal number into Go "
                     "struct field Manifest.version of type string"},
        CheckFailure{"OnlyAnotherPlatform",
                     [](S& s) {
                       s.SetManifest(manifestFor("1.0.0", "windows/amd64", "https://x/v.exe"));
                       return "";
                     },
                     "в манифесте нет сборки для linux/amd64"},
        CheckFailure{"BlankURLCountsAsMissing",
                     [](S& s) {
                       // A blank artifact URL counts as no build for the platform.
                       s.SetManifest(manifestFor("1.0.0", "linux/amd64", "  "));
                       return "";
                     },
                     "в манифесте нет сборки для linux/amd64"},
        CheckFailure{"PlainHTTPManifest", [](S&) { return "http://example.com/update.json"; },
                     "некорректный адрес манифеста обновлений: адрес должен использовать https"},
        CheckFailure{"PlainHTTPArtifact",
                     [](S& s) {
                       s.SetManifest(manifestFor("1.0.0", "linux/amd64", "http://example.com/v"));
                       return "";
                     },
                     "некорректный адрес обновления: адрес должен использовать https"}),
    [](const ::testing::TestParamInfo<CheckFailure>& info) { return info.param.name; });

TEST_F(CheckTest, RedirectsAreFollowedWithinTheRules) {
  server_.SetManifest(manifestFor("1.0.0", "linux/amd64", "https://files.example/velmor"));
  // The fake's /redirect?to= answers with a redirect to the given address; a hop to https or
  // loopback http is followed.
  ScopedEnv via_redirect("VELMOR_UPDATE_MANIFEST",
                         server_.URL("/redirect?to=" + server_.URL("/update.json")));
  auto rel = check();
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_TRUE(*rel);

  // A hop to plain http elsewhere is refused before any connection to it.
  ScopedEnv insecure("VELMOR_UPDATE_MANIFEST",
                     server_.URL("/redirect?to=http://127.0.0.2:1/update.json"));
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().ends_with("адрес должен использовать https"))
      << refused.error().Message();
}

TEST_F(CheckTest, TheCheckEndsAtItsTimeLimit) {
  // Hold keeps the server from answering, so only the time limit can end the check. The error must
  // be a deadline error, and the 5 s bound shows the 300 ms limit took effect.
  server_.Hold(true);
  const auto start = std::chrono::steady_clock::now();
  auto rel = check("0.2.1", with([](Options& o) { o.check_timeout = 300ms; }));
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().Is(core::ErrDeadlineExceeded)) << rel.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Apply: the file is downloaded from the fake server into a copy of a
// program file in a folder of the test. Releases are signed with a key
// made here, which is the one in effect.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::GlobalInit();
    // The target is made with mode 0751 so the install can be checked to keep it.
    testutil::WriteAll(target_, kOld);
    ::chmod(target_.c_str(), 0751);
  }
  // data's signature by key with the trusted comment given (by default the
  // one release 2.0.0 for this platform carries).
  std::string sign(const std::string& data, const std::string& comment = kComment,
                   const testutil::MinisignKey* by = nullptr) {
    // The data is written to a file in keys_ and signed with the trusted comment; `by` defaults to
    // key_.
    testutil::WriteAll(keys_ / "file", data);
    return (by ? by : &key_)->Sign(keys_ / "file", comment);
  }
  // Release 2.0.0 of the file at path with checksum sum, signed as kNew.
  Release release(const std::string& path, const std::string& sum) {
    // The signature is always over kNew, whatever the path actually serves.
    return release(path, sum, sign(kNew));
  }
  Release release(const std::string& path, const std::string& sum, const std::string& sig) {
    return Release{.Version = "2.0.0",
                   .Notes = "",
                   .Artifact = {.url = server_.URL(path), .sha256 = sum, .signature = sig},
                   .Platform = "linux/amd64"};
  }
  core::Status apply(const Release* rel, Options options = {}) {
    // The executable is always the test's copy, never the running test binary.
    options.executable = target_;
    return Updater(options).Apply(core::Context::Background(), rel);
  }
  // The old program is whole and nothing else is left in its folder.
  void expectUntouched() {
    EXPECT_EQ(testutil::ReadAll(target_), kOld);
    // Only "velmor" may remain, so no partial or temporary file is left beside it.
    EXPECT_EQ(testutil::ListNames(dir_.path()), std::vector<std::string>{"velmor"});
  }

  static inline const std::string kOld = "#!/bin/sh\necho old program\n";
  static inline const std::string kComment = "velmor 2.0.0 linux/amd64";
  // Over 5000 bytes long, so OverTheLimit's 4000-byte limit cuts it off.
  const std::string kNew = "#!/bin/sh\necho new program\n" + std::string(5000, '#');
  CleanEnv env_;
  fakes::FakeUpdateServer server_;
  TempDir dir_;
  // dir_ is declared before target_, and keys_ before key_ before key_env_, so each member can use
  // the ones above it.
  std::string target_ = dir_ / "velmor";
  TempDir keys_;
  testutil::MinisignKey key_{keys_.path(), "release"};
  // Makes the key created for this test the one in effect.
  ScopedEnv key_env_{"VELMOR_UPDATE_PUBLIC_KEY", key_.PublicKey()};
};

TEST_F(ApplyTest, InstallsTheVerifiedFileKeepingItsMode) {
  server_.SetFile("velmor", kNew);
  const Release rel = release("/files/velmor", hexSHA256(kNew));
  auto st = apply(&rel);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testutil::ReadAll(target_), kNew);
  EXPECT_EQ(testutil::ModeOf(target_), 0751u);
  EXPECT_EQ(testutil::ListNames(dir_.path()), std::vector<std::string>{"velmor"});
}

TEST_F(ApplyTest, SignedReleaseVerifiesWithTheKeyInEffect) {
  server_.SetFile("velmor", kNew);
  testutil::MinisignKey other(keys_.path(), "other");
  const Release rel = release("/files/velmor", hexSHA256(kNew));
  {
    // The key of another pair, given as a key file, is put in effect; the signature made by key_
    // then fails and nothing changes.
    ScopedEnv pub("VELMOR_UPDATE_PUBLIC_KEY", other.PublicKeyFile());
    auto st = apply(&rel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "подпись обновления недействительна");
    expectUntouched();
  }
  // The right key given as a file verifies, so both key forms are accepted.
  ScopedEnv pub("VELMOR_UPDATE_PUBLIC_KEY", key_.PublicKeyFile());
  auto st = apply(&rel);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testutil::ReadAll(target_), kNew);
}

// Refused before anything is downloaded: a build without a key, a release
// for another platform, one that is not newer than the running program.
struct Refusal {
  std::string name;
  std::function<void(Release&, Options&)> change;
  bool without_key;
  std::string want;
};

class ApplyRefusals : public ApplyTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ApplyRefusals, NothingDownloadedNothingInstalled) {
  const Refusal& c = GetParam();
  server_.SetFile("velmor", kNew);
  Release rel = release("/files/velmor", hexSHA256(kNew));
  Options options;
  // The running version is 1.0.0, so release 2.0.0 is newer unless a case changes it.
  options.version = "1.0.0";
  c.change(rel, options);
  std::optional<ScopedEnv> no_key;
  // A case without a key unsets it; CanInstall then has no value, while the other cases expect a
  // value.
  if (c.without_key) no_key.emplace("VELMOR_UPDATE_PUBLIC_KEY", std::nullopt);
  EXPECT_EQ(Updater(options).CanInstall().has_value(), !c.without_key);
  auto st = apply(&rel, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), c.want);
  // No request reached the server, so each refusal happens before downloading.
  EXPECT_TRUE(server_.Requests().empty());
  expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyRefusals,
    ::testing::Values(
        Refusal{"NoPublicKey", [](Release&, Options&) {}, true,
                "эта сборка не может устанавливать обновления: в неё не встроен ключ для "
                "проверки подписи обновлений"},
        Refusal{"AnotherPlatform", [](Release& r, Options&) { r.Platform = "windows/amd64"; },
                false, "обновление собрано для другой платформы: windows/amd64"},
        Refusal{"SameVersionAsRunning", [](Release&, Options& o) { o.version = "2.0.0"; }, false,
                "версия обновления 2.0.0 не новее установленной 2.0.0"},
        Refusal{"OlderThanRunning", [](Release&, Options& o) { o.version = "2.0.1"; }, false,
                "версия обновления 2.0.0 не новее установленной 2.0.1"},
        Refusal{"VersionNoVersion", [](Release& r, Options&) { r.Version = " latest "; }, false,
                "версия обновления latest не новее установленной 1.0.0"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

struct ApplyFailure {
  std::string name;
  std::string path;      // on the fake server
  bool right_checksum;   // the checksum of the new file, or of something else
  int64_t limit;         // artifact limit
  std::string want;      // the whole text, or its start when want_end is set
  std::string want_end = "";
  // The trusted comment reads "velmor <version> <platform>" and must name the release being
  // installed.
  std::string signed_as = "velmor 2.0.0 linux/amd64";  // the trusted comment
};

class ApplyFailures : public ApplyTest, public ::testing::WithParamInterface<ApplyFailure> {};

TEST_P(ApplyFailures, LeaveTheOldProgramWhole) {
  const ApplyFailure& c = GetParam();
  server_.SetFile("velmor", kNew);
  // For a wrong checksum, the sum is of kNew plus "x", while the signature stays over kNew.
  const Release rel = release(c.path, c.right_checksum ? hexSHA256(kNew) : hexSHA256(kNew + "x"),
                              sign(kNew, c.signed_as));
  // Each case sets its own artifact limit.
  auto st = apply(&rel, with([&](Options& o) { o.artifact_limit = c.limit; }));
  ASSERT_FALSE(st);
  if (!c.want_end.empty()) {
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_TRUE(st.error().Message().ends_with(c.want_end)) << st.error().Message();
  } else {
    EXPECT_EQ(st.error().Message(), c.want);
  }
  expectUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyFailures,
    ::testing::Values(
        ApplyFailure{"CutOffHalfWay", "/half/velmor", true, kArtifactLimit,
                     "не удалось скачать обновление: Get \"", "/half/velmor\": unexpected EOF"},
        ApplyFailure{"OverTheLimit", "/files/velmor", true, 4000,
                     "не удалось скачать обновление: файл обновления слишком большой"},
        ApplyFailure{"NotFound", "/files/missing", true, kArtifactLimit,
                     "не удалось скачать обновление: сервер вернул HTTP 404"},
        ApplyFailure{"ChecksumMismatch", "/files/velmor", false, kArtifactLimit,
                     "контрольная сумма обновления не совпадает"},
        // An older release, rightly signed as such, offered as this newer one.
        ApplyFailure{"SignedAsAnOlderRelease", "/files/velmor", true, kArtifactLimit,
                     "подпись обновления относится к другому выпуску: ожидалась версия 2.0.0 "
                     "для linux/amd64",
                     "", "velmor 0.0.1 linux/amd64"},
        ApplyFailure{"SignedForAnotherPlatform", "/files/velmor", true, kArtifactLimit,
                     "подпись обновления относится к другому выпуску: ожидалась версия 2.0.0 "
                     "для linux/amd64",
                     "", "velmor 2.0.0 windows/amd64"},
        ApplyFailure{"RedirectToPlainHTTPElsewhere",
                     "/redirect?to=http://127.0.0.2:1/files/velmor", true, kArtifactLimit,
                     "не удалось скачать обновление: Get \"",
                     "/files/velmor\": адрес должен использовать https"}),
    [](const ::testing::TestParamInfo<ApplyFailure>& info) { return info.param.name; });

TEST_F(ApplyTest, ExactlyAtTheLimitAndThroughARedirect) {
  server_.SetFile("velmor", kNew);
  const Release rel =
      release("/redirect?to=" + server_.URL("/files/velmor"), hexSHA256(kNew));
  // A limit equal to the file size passes, so the limit is inclusive, and the artifact download
  // follows the redirect.
  auto st = apply(&rel, with([&](Options& o) { o.artifact_limit = static_cast<int64_t>(kNew.size()); }));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testutil::ReadAll(target_), kNew);
}

TEST_F(ApplyTest, NoReleaseAndAFailedInstall) {
  // A null release is an error, not a no-op.
  auto none = apply(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "нет доступного обновления");

  // A full disk: the new file cannot be written beside the old one.
  server_.SetFile("velmor", kNew);
  const Release rel = release("/files/velmor", hexSHA256(kNew));
  core::Status st;
  {
    // Limits the size of files written during the install; the new file is larger than 1000 bytes,
    // so writing it fails and the old file stays.
    testutil::FileSizeLimit full(1000);
    st = apply(&rel);
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("не удалось установить обновление: write "))
      << st.error().Message();
  expectUntouched();
}

// Restart starts a stand-in program (a shell script that writes down how
// it was started) instead of the test itself, and reports the exit.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script records its working directory, the mark variable, "released" if the mark file
    // exists, its blocked-signal mask and each argument, then "end".
    testutil::WriteAll(program_,
                       "#!/bin/sh\n"
                       "{ pwd; echo \"$VELMOR_RESTART_MARK\"; "
                       "[ -e \"$VELMOR_RESTART_MARK\" ] && echo released; "
                       "grep '^SigBlk:' /proc/self/status; "
                       "for a in \"$@\"; do echo \"arg=$a\"; done; echo end; } > \"$VELMOR_RESTART_OUT\"\n");
    ::chmod(program_.c_str(), 0755);
  }
  Options options() {
    Options o;
    o.executable = program_;
    // The exit hook records the status instead of ending the test process, and runs after the 50
    // ms delay.
    o.exit_delay = 50ms;
    o.exit = [this](int status) { exited_.set_value(status); };
    return o;
  }
  std::string waitForOutput() {
    // Polls up to 500 × 10 ms = 5 s until the script has written its last line.
    for (int i = 0; i < 500 && !testutil::ReadAll(out_).ends_with("end\n"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return testutil::ReadAll(out_);
  }

  CleanEnv env_;
  TempDir dir_;
  std::string program_ = dir_ / "velmor";
  std::string out_ = dir_ / "out";
  std::string mark_ = dir_ / "released";
  ScopedEnv out_env_{"VELMOR_RESTART_OUT", out_};
  ScopedEnv mark_env_{"VELMOR_RESTART_MARK", mark_};
  std::promise<int> exited_;
};

TEST_F(RestartTest, StartsTheProgramLikeThisOneThenExits) {
  // Signals blocked here must not stay blocked in the new program.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The callback creates the mark file, and the child's "released" line shows it ran before the
  // child started.
  auto st = Updater(options()).Restart([this] { testutil::WriteAll(mark_, "x"); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st) << st.error().Message();

  const std::string out = waitForOutput();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u) << out;
  // The child runs in the program's own folder.
  EXPECT_EQ(lines[0], std::filesystem::canonical(dir_.path()).string());  // its own folder
  EXPECT_EQ(lines[1], mark_);                                             // our environment
  EXPECT_EQ(lines[2], "released");  // before_start ran before it started
  EXPECT_EQ(lines[3], "SigBlk:\t0000000000000000");
  // This process's arguments without the program name.
  std::vector<std::string> args;
  // Lines after the first four, minus the final "end", are the child's arguments.
  for (size_t i = 4; i + 1 < lines.size(); ++i) args.push_back(lines[i]);
  std::vector<std::string> want;
  for (const std::string& a : ::testing::internal::GetArgvs()) want.push_back("arg=" + a);
  // argv[0] is dropped; only the remaining arguments are passed on.
  want.erase(want.begin());
  EXPECT_EQ(args, want);

  auto exited = exited_.get_future();
  ASSERT_EQ(exited.wait_for(5s), std::future_status::ready);
  // The exit hook is called with status 0 after a successful start.
  EXPECT_EQ(exited.get(), 0);
}

TEST_F(RestartTest, AppImageTakesThePlaceOfTheProgramFile) {
  const std::string image = dir_ / "Velmor.AppImage";
  std::filesystem::copy_file(program_, image);
  // APPIMAGE is trimmed and used in place of the executable, which here points to a missing file.
  ScopedEnv appimage("APPIMAGE", " " + image + " ");
  Options o = options();
  o.executable = dir_ / "missing";
  auto st = Updater(o).Restart();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(waitForOutput().find("SigBlk"), std::string::npos);
  EXPECT_EQ(exited_.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(RestartTest, AProgramThatCannotStartKeepsThisOneRunning) {
  // Neither a missing file nor a directory can start.
  for (const std::string& program : {dir_ / "missing", dir_.path()}) {
    Options o = options();
    o.executable = program;
    bool released = false;
    auto st = Updater(o).Restart([&] { released = true; });
    ASSERT_FALSE(st) << program;
    EXPECT_TRUE(st.error().Message().starts_with("не удалось перезапустить программу: "))
        << st.error().Message();
    EXPECT_FALSE(released) << "the port was let go for nothing";
  }
  // Exit is never called when the start fails.
  EXPECT_EQ(exited_.get_future().wait_for(200ms), std::future_status::timeout);
}

}  // namespace
}  // namespace velmor::updater
