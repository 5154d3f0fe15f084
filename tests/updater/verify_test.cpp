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

std::string hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A release file signed by the real minisign tool in both forms, its key
// pair, and a second key pair that signed it too.
struct Signed {
  TempDir dir;
  std::string data = "velmor release build\n" + std::string(100000, 'x');
  MinisignKey key{dir.path(), "release"};
  MinisignKey other{dir.path(), "other"};
  std::string prehashed_sig;
  std::string legacy_sig;
  std::string other_sig;

  Signed() {
    testutil::WriteAll(dir / "velmor", data);
    prehashed_sig = key.Sign(dir / "velmor", "timestamp:1\tfile:velmor");
    legacy_sig = key.Sign(dir / "velmor", "legacy form", true);
    other_sig = other.Sign(dir / "velmor", "timestamp:1\tfile:velmor");
  }
  std::string checksum() const { return hex(SHA256(data)); }
  std::string tampered() const {
    std::string d = data;
    d[d.size() / 2] ^= 1;
    return d;
  }
};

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
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1\tfile:velmor");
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
  std::function<std::string(const Signed&)> checksum;
  std::function<std::string(const Signed&)> signature;
  std::function<std::string(const Signed&)> data;
  std::function<std::string(const Signed&)> key;
  std::string want_error;  // empty: accepted; a text ending in ": " is a prefix
};

class Verify : public ::testing::TestWithParam<Case> {};

TEST_P(Verify, ChecksumAndSignature) {
  const Case& c = GetParam();
  auto st = verify(c.checksum(S()), c.signature(S()), c.data(S()), c.key(S()));
  if (c.want_error.empty()) {
    EXPECT_TRUE(st) << st.error().Message();
  } else if (c.want_error.ends_with(": ")) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want_error)) << st.error().Message();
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
F text(std::string t) {
  return [t](const Signed&) { return t; };
}
const F none = text("");

const std::string kInvalid = "подпись обновления недействительна";
const std::string kMismatch = "контрольная сумма обновления не совпадает";
const std::string kBadSum = "некорректная контрольная сумма в манифесте";

INSTANTIATE_TEST_SUITE_P(
    Cases, Verify,
    ::testing::Values(
        Case{"PrehashedSignature", sum, sig, data, key, ""},
        Case{"LegacySignature", sum, [](const Signed& s) { return s.legacy_sig; }, data, key, ""},
        Case{"KeyAsFileText", sum, sig, data, [](const Signed& s) { return s.key.PublicKeyFile(); },
             ""},
        Case{"SignatureWithWindowsLineEnds", sum,
             [](const Signed& s) {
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
        Case{"ChecksumOnlyWithoutKey", sum, none, data, none, ""},
        Case{"SignatureNotExaminedWithoutKey", sum, text("not a signature"), data, none, ""},
        Case{"TamperedFile", [](const Signed& s) { return hex(SHA256(s.tampered())); }, sig,
             [](const Signed& s) { return s.tampered(); }, key, kInvalid},
        Case{"TamperedFileLegacy", [](const Signed& s) { return hex(SHA256(s.tampered())); },
             [](const Signed& s) { return s.legacy_sig; },
             [](const Signed& s) { return s.tampered(); }, key, kInvalid},
        Case{"SignedByAnotherKey", sum, [](const Signed& s) { return s.other_sig; }, data, key,
             kInvalid},
        Case{"AnotherKeyInEffect", sum, sig, data, [](const Signed& s) { return s.other.PublicKey(); },
             kInvalid},
        Case{"EditedTrustedComment", sum,
             [](const Signed& s) {
               std::string t = s.prehashed_sig;
               t.replace(t.find("timestamp:1"), 11, "timestamp:2");
               return t;
             },
             data, key, kInvalid},
        Case{"EditedTrustedCommentLegacy", sum,
             [](const Signed& s) {
               std::string t = s.legacy_sig;
               t.replace(t.find("legacy form"), 11, "legacy FORM");
               return t;
             },
             data, key, kInvalid},
        Case{"SignatureFormSwapped", sum,
             [](const Signed& s) {
               // The legacy signature relabelled as prehashed no longer fits.
               auto parsed = minisign::ParseSignature(s.legacy_sig);
               parsed->prehashed = true;
               return minisign::FormatSignature(*parsed);
             },
             data, key, kInvalid},
        Case{"WrongChecksum", [](const Signed& s) { return hex(SHA256(s.data + "!")); }, sig, data,
             key, kMismatch},
        Case{"WrongChecksumWithoutKey", [](const Signed& s) { return hex(SHA256(s.data + "!")); },
             none, data, none, kMismatch},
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
               std::string t = s.prehashed_sig;
               t[t.find('\n') + 3] = '*';
               return t;
             },
             data, key, "некорректная подпись обновления: "}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::updater
