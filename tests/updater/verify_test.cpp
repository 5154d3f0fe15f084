/*
 * Tests the updater's release check: a shared fixture signs one release file with the external
 * minisign tool, under several trusted comments and with two key pairs, and parameterized cases
 * then feed verify() a manifest checksum, a signature, file data, a public key, a version and a
 * platform, and compare the result with an expected message. Other tests check that parsed
 * signatures format back to the tool's exact text, that a public key reads from file text or a
 * bare line, and that base64 decoding rejects malformed input. Cases hold functions of the fixture
 * rather than values, so the costly signing runs once, on first use.
 */
#include "updater/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testutil/minisign_tool.h"
#include "testutil/temp_dir.h"
#include "updater/minisign.h"

namespace velmor::updater {
namespace {

using testutil::MinisignKey;
using testutil::TempDir;

// Writes each byte as two digits, high nibble first, so the output is twice the input's length; a
// byte 0xAB gives "ab", or "AB" when upper is set.
std::string hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The release every case below checks against, unless it says otherwise.
constexpr std::string_view kVersion = "2.0.0";
constexpr std::string_view kPlatform = "linux/amd64";
// Must equal TrustedComment(kVersion, kPlatform), which the first test asserts, so only
// prehashed_sig and legacy_sig carry the comment verify expects for the default release.
const std::string kComment = "velmor 2.0.0 linux/amd64";  // as scripts/release.sh signs

// A release file signed by the real minisign tool in both forms, its key
// pair, and a second key pair that signed it too; and the same file signed
// by the right key with trusted comments naming other releases.
struct Signed {
  TempDir dir;
  // The prefix is 21 bytes, so the data is 100021 bytes long.
  std::string data = "velmor release build\n" + std::string(100000, 'x');
  MinisignKey key{dir.path(), "release"};
  MinisignKey other{dir.path(), "other"};
  std::string prehashed_sig;
  std::string legacy_sig;
  std::string other_sig;
  std::string older_sig;          // "velmor 0.0.1 linux/amd64"
  std::string other_platform_sig;  // "velmor 2.0.0 windows/amd64"
  std::string no_platform_sig;    // "velmor 2.0.0"
  std::string tool_default_sig;   // what minisign writes when not told

  // The file has to be written before any Sign call, since every signature is made over the file
  // at dir / "velmor".
  Signed() {
    testutil::WriteAll(dir / "velmor", data);
    prehashed_sig = key.Sign(dir / "velmor", kComment);
    // The trailing true asks for the legacy form; the first test asserts that this signature
    // parses with prehashed false.
    legacy_sig = key.Sign(dir / "velmor", kComment, true);
    other_sig = other.Sign(dir / "velmor", kComment);
    older_sig = key.Sign(dir / "velmor", "velmor 0.0.1 linux/amd64");
    other_platform_sig = key.Sign(dir / "velmor", "velmor 2.0.0 windows/amd64");
    no_platform_sig = key.Sign(dir / "velmor", "velmor 2.0.0");
    // This comment has no "velmor <version> <platform>" text, so verify reports it as another
    // release rather than as a bad signature.
    tool_default_sig = key.Sign(dir / "velmor", "timestamp:1700000000\tfile:velmor\thashed");
  }
  // SHA-256 yields 32 bytes, so this is 64 lowercase hex digits.
  std::string checksum() const { return hex(SHA256(data)); }
  std::string tampered() const {
    std::string d = data;
    // With 100021 bytes this flips index 50010, inside the run of 'x', turning it into 'y'; the
    // file keeps its length, so only the hash and signature checks can catch the change.
    d[d.size() / 2] ^= 1;
    return d;
  }
};

// A function-local static is built on its first call, so the minisign tool runs once for the whole
// binary, and only for tests that touch the fixture.
const Signed& S() {
  static const Signed s;
  return s;
}

TEST(Minisign, ToolMakesBothSignatureFormsAndTheyReadBack) {
  auto prehashed = minisign::ParseSignature(S().prehashed_sig);
  auto legacy = minisign::ParseSignature(S().legacy_sig);
  ASSERT_TRUE(prehashed) << prehashed.error().Message();
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(prehashed->trusted_comment, kComment);
  // Ties the fixture to the code under test: verify builds its expected comment the same way, so a
  // change to the comment format breaks this line first.
  EXPECT_EQ(TrustedComment(kVersion, kPlatform), kComment);
  // Reading and writing back keeps the tool's text byte for byte.
  EXPECT_EQ(minisign::FormatSignature(*prehashed), S().prehashed_sig);
  EXPECT_EQ(minisign::FormatSignature(*legacy), S().legacy_sig);
}

TEST(Minisign, PublicKeyReadsAsFileTextOrBareLine) {
  auto from_file = minisign::ParsePublicKey(S().key.PublicKeyFile());
  auto from_line = minisign::ParsePublicKey(S().key.PublicKey());
  ASSERT_TRUE(from_file) << from_file.error().Message();
  ASSERT_TRUE(from_line) << from_line.error().Message();
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_file->key_id, from_line->key_id);
}

// Each rejected input breaks a different rule: padding missing, padding before data, nonzero
// unused bits before the padding, whitespace, data after padding, and a character outside the
// alphabet.
TEST(Minisign, Base64IsStrict) {
  EXPECT_EQ(minisign::DecodeBase64("aGk="), "hi");
  EXPECT_EQ(minisign::DecodeBase64(""), "");
  for (const char* bad : {"aGk", "aG=k", "aGl=", "a Gk=", "aGk=aGk=", "aGk-"}) {
    EXPECT_FALSE(minisign::DecodeBase64(bad)) << bad;
  }
}

// A verification case; each field is made from the signed fixture.
struct Case {
  std::string name;
  // Each of these four receives the shared fixture when the test runs, so a case can derive
  // altered inputs, such as a tampered file and its matching checksum, from the signed original.
  std::function<std::string(const Signed&)> checksum;
  std::function<std::string(const Signed&)> signature;
  std::function<std::string(const Signed&)> data;
  std::function<std::string(const Signed&)> key;
  std::string want_error;  // empty: accepted; a text ending in ": " is a prefix
  std::string version = std::string(kVersion);  // the manifest's
  std::string platform = std::string(kPlatform);
};

class Verify : public ::testing::TestWithParam<Case> {};

// want_error picks one of three checks: empty means success, a text ending in ": " must prefix the
// message, and any other text must equal it exactly.
TEST_P(Verify, ChecksumAndSignature) {
  const Case& c = GetParam();
  auto st =
      verify(c.checksum(S()), c.signature(S()), c.data(S()), c.key(S()), c.version, c.platform);
  if (c.want_error.empty()) {
    EXPECT_TRUE(st) << st.error().Message();
  } else if (c.want_error.ends_with(": ")) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want_error)) << st.error().Message();
    // The message must run past the prefix, so a detail from the failing parser has to follow the
    // colon.
    EXPECT_GT(st.error().Message().size(), c.want_error.size());
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want_error);
  }
}

using F = std::function<std::string(const Signed&)>;
const F sum = [](const Signed& s) { return s.checksum(); };
const F data = [](const Signed& s) { return s.data; };
const F sig = [](const Signed& s) { return s.prehashed_sig; };
const F key = [](const Signed& s) { return s.key.PublicKey(); };
// The text is captured by value, so the function returns the same string whatever fixture it is
// given.
F text(std::string t) {
  return [t](const Signed&) { return t; };
}
const F none = text("");

// Expected messages are compared byte for byte with what verify reports, so any change to its
// wording must be made here too.
const std::string kInvalid = "подпись обновления недействительна";
const std::string kMismatch = "контрольная сумма обновления не совпадает";
const std::string kBadSum = "некорректная контрольная сумма в манифесте";
const std::string kNoKey =
    "эта сборка не может устанавливать обновления: в неё не встроен ключ для проверки подписи "
    "обновлений";
// Names the default version and platform; cases that override either one spell out their own
// expected message instead.
const std::string kOtherRelease =
    "подпись обновления относится к другому выпуску: ожидалась версия 2.0.0 для linux/amd64";

// The order of failures is pinned down here: with no key, kNoKey wins even over a wrong checksum;
// with a key but a blank signature, the missing signature is reported although the all-zero
// checksum would not match; and a wrong release in the trusted comment is reported apart from a
// bad signature. Test names come from Case::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verify,
    ::testing::Values(
        Case{"PrehashedSignature", sum, sig, data, key, ""},
        Case{"LegacySignature", sum, [](const Signed& s) { return s.legacy_sig; }, data, key, ""},
        Case{"KeyAsFileText", sum, sig, data, [](const Signed& s) { return s.key.PublicKeyFile(); },
             ""},
        Case{"SignatureWithWindowsLineEnds", sum,
             [](const Signed& s) {
               // Puts a '\r' before every '\n', so verify must accept a signature saved with CRLF
               // line ends.
               std::string out;
               for (char ch : s.prehashed_sig) {
                 if (ch == '\n') out += '\r';
                 out += ch;
               }
               return out;
             },
             data, key, ""},
        Case{"ChecksumInCapitalsAndPadded",
             [](const Signed& s) { return "  " + hex(SHA256(s.data), true) + "\n"; }, sig, data,
             key, ""},
        Case{"ManifestVersionPadded", sum, sig, data, key, "", " 2.0.0\n"},
        // Without a key nothing is installed, whatever the manifest holds.
        Case{"NoKeyChecksumOnly", sum, none, data, none, kNoKey},
        Case{"NoKeySignedRelease", sum, sig, data, text(" \n"), kNoKey},
        Case{"NoKeyWrongChecksum", [](const Signed& s) { return hex(SHA256(s.data + "!")); },
             none, data, none, kNoKey},
        // Signed by the right key, but for another release than the manifest's.
        Case{"SignedAsAnOlderRelease", sum, [](const Signed& s) { return s.older_sig; }, data, key,
             kOtherRelease},
        Case{"SignedForAnotherPlatform", sum,
             [](const Signed& s) { return s.other_platform_sig; }, data, key, kOtherRelease},
        Case{"SignedWithoutAPlatform", sum, [](const Signed& s) { return s.no_platform_sig; },
             data, key, kOtherRelease},
        Case{"SignedWithTheToolsOwnComment", sum,
             [](const Signed& s) { return s.tool_default_sig; }, data, key, kOtherRelease},
        Case{"ManifestSaysANewerVersion", sum, sig, data, key,
             "подпись обновления относится к другому выпуску: ожидалась версия 99.0.0 для "
             "linux/amd64",
             "99.0.0"},
        Case{"ManifestVersionSpelledOtherwise", sum, sig, data, key,
             "подпись обновления относится к другому выпуску: ожидалась версия v2.0.0 для "
             "linux/amd64",
             "v2.0.0"},
        Case{"ManifestForAnotherPlatform", sum, sig, data, key,
             "подпись обновления относится к другому выпуску: ожидалась версия 2.0.0 для "
             "windows/amd64",
             std::string(kVersion), "windows/amd64"},
        Case{"TamperedFile", [](const Signed& s) { return hex(SHA256(s.tampered())); }, sig,
             [](const Signed& s) { return s.tampered(); }, key, kInvalid},
        Case{"TamperedFileLegacy", [](const Signed& s) { return hex(SHA256(s.tampered())); },
             [](const Signed& s) { return s.legacy_sig; },
             [](const Signed& s) { return s.tampered(); }, key, kInvalid},
        Case{"SignedByAnotherKey", sum, [](const Signed& s) { return s.other_sig; }, data, key,
             kInvalid},
        Case{"AnotherKeyInEffect", sum, sig, data, [](const Signed& s) { return s.other.PublicKey(); },
             kInvalid},
        // An older release's comment edited to name the manifest's version.
        Case{"EditedTrustedComment", sum,
             [](const Signed& s) {
               // Swaps the 12-character "velmor 0.0.1" for "velmor 2.0.0", so the release check
               // passes; the global signature still covers the old comment, so verify must report
               // the signature as invalid.
               std::string t = s.older_sig;
               t.replace(t.find("velmor 0.0.1"), 12, "velmor 2.0.0");
               return t;
             },
             data, key, kInvalid},
        Case{"EditedTrustedCommentLegacy", sum,
             [](const Signed& s) {
               // The comment now names linux/arm64, and the case sets the manifest platform to
               // match, so only the signature over the trusted comment can reject it.
               std::string t = s.legacy_sig;
               t.replace(t.find("linux/amd64"), 11, "linux/arm64");
               return t;
             },
             data, key, kInvalid, std::string(kVersion), "linux/arm64"},
        Case{"SignatureFormSwapped", sum,
             [](const Signed& s) {
               // The legacy signature relabelled as prehashed no longer fits.
               auto parsed = minisign::ParseSignature(s.legacy_sig);
               // Flipping the flag makes verify check the signature against a digest of the file
               // rather than the raw bytes it was made over.
               parsed->prehashed = true;
               return minisign::FormatSignature(*parsed);
             },
             data, key, kInvalid},
        Case{"WrongChecksum", [](const Signed& s) { return hex(SHA256(s.data + "!")); }, sig, data,
             key, kMismatch},
        Case{"NoChecksum", text("  "), sig, data, key, "в манифесте нет контрольной суммы обновления"},
        Case{"KeyButNoSignatureChecksumNotCompared", text(std::string(64, '0')), text(" \n"), data,
             key, "в манифесте нет подписи обновления"},
        Case{"ChecksumOf62Digits", [](const Signed& s) { return s.checksum().substr(2); }, sig,
             data, key, kBadSum},
        Case{"ChecksumOddLength", [](const Signed& s) { return s.checksum().substr(1); }, sig, data,
             key, kBadSum},
        Case{"ChecksumNotHex", text(std::string(63, 'a') + "g"), sig, data, key, kBadSum},
        Case{"KeyNotAKey", sum, sig, data, text("RWQnot-a-key"),
             "некорректный публичный ключ обновлений: "},
        Case{"KeyOfWrongLength", sum, sig, data, text("aGk="),
             "некорректный публичный ключ обновлений: "},
        Case{"SignatureOfThreeLines", sum,
             [](const Signed& s) { return s.prehashed_sig.substr(0, s.prehashed_sig.rfind('\n', s.prehashed_sig.size() - 2)); },
             data, key, "некорректная подпись обновления: "},
        Case{"SignatureGarbled", sum,
             [](const Signed& s) {
               // The first newline ends the untrusted comment line, so this index falls inside the
               // base64 signature line, and '*' is outside the base64 alphabet, so parsing fails
               // before any key check.
               std::string t = s.prehashed_sig;
               t[t.find('\n') + 3] = '*';
               return t;
             },
             data, key, "некорректная подпись обновления: "}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::updater
