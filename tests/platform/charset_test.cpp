// Character sets by the names pages and servers give, converted to UTF-8:
// the same results from iconv (Linux) and the code pages (Windows).
#include "platform/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmor::platform {
namespace {

// One conversion case: name becomes the gtest name suffix, charset is the label as a page or
// server writes it, bytes is the encoded input, and utf8 is the expected output.
struct CharsetCase {
  std::string name;
  std::string charset;
  std::string bytes;
  std::optional<std::string> utf8;  // nullopt: the set is unknown
};

// Parameterised over CharsetCase, so each character set runs as its own named test.
class ConvertToUTF8Test : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(ConvertToUTF8Test, GivesTheText) {
  const CharsetCase& c = GetParam();
  // Comparing optionals checks both outcomes at once. An unknown label must give nullopt, not an
  // empty string, while empty input in a known set gives an empty string.
  EXPECT_EQ(ConvertToUTF8(c.charset, c.bytes), c.utf8);
}

// The expected text shared by the Cyrillic sets; each set reaches these same letters from
// different byte values.
const std::string kPrivet = "Привет";

// Labels match without regard to case and accept aliases such as cp1251, latin1 and IBM866, and
// gbk, gb2312 and GB18030 all decode the same bytes alike. Undecodable input becomes replacement
// bytes instead of a failure: an invalid UTF-8 byte, a Shift_JIS lead byte with nothing after it,
// an odd last byte in UTF-16. The long Shift_JIS cases place a bad trail byte after 5000 bytes and
// put a two-byte character at offsets 4095 and 4096. The lambda names each instance after its name
// field.
INSTANTIATE_TEST_SUITE_P(
    Charsets, ConvertToUTF8Test,
    ::testing::Values(
        CharsetCase{"Windows1251", "windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", kPrivet},
        CharsetCase{"Windows1251UpperCase", "WINDOWS-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", kPrivet},
        CharsetCase{"Cp1251", "cp1251", "\xCF\xF0\xE8\xE2\xE5\xF2", kPrivet},
        CharsetCase{"Koi8R", "KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", kPrivet},
        CharsetCase{"Cp866", "cp866", "\x8F\xE0\xA8\xA2\xA5\xE2", kPrivet},
        CharsetCase{"Ibm866", "IBM866", "\x8F\xE0\xA8\xA2\xA5\xE2", kPrivet},
        CharsetCase{"Iso88595", "ISO-8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2", kPrivet},
        CharsetCase{"Iso88591", "iso-8859-1", "caf\xE9 \xFF", "café ÿ"},
        CharsetCase{"Latin1", "latin1", "caf\xE9", "café"},
        CharsetCase{"Windows1252Euro", "windows-1252", "\x80 5", "€ 5"},
        CharsetCase{"Utf8", "utf-8", kPrivet, kPrivet},
        CharsetCase{"Utf8InvalidByte", "UTF-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        CharsetCase{"Gbk", "gbk", "\xD6\xD0\xCE\xC4", "中文"},
        CharsetCase{"Gb2312", "gb2312", "\xD6\xD0\xCE\xC4", "中文"},
        CharsetCase{"Gb18030", "GB18030", "\xD6\xD0\xCE\xC4", "中文"},
        CharsetCase{"ShiftJis", "Shift_JIS", "\x93\xFA\x96\x7B", "日本"},
        CharsetCase{"ShiftJisCutOff", "shift_jis", "A\x93", "A\xEF\xBF\xBD"},
        CharsetCase{"EucJp", "EUC-JP", "\xC6\xFC\xCB\xDC", "日本"},
        CharsetCase{"EucKr", "euc-kr", "\xC7\xD1\xB1\xB9", "한국"},
        CharsetCase{"Big5", "Big5", "\xA4\xA4\xA4\xE5", "中文"},
        CharsetCase{"Utf16LE", "UTF-16LE", std::string("\x1F\x04\x40\x04", 4), "Пр"},
        CharsetCase{"Utf16BE", "utf-16be", std::string("\x04\x1F\x04\x40", 4), "Пр"},
        CharsetCase{"Utf16LESurrogatePair", "utf-16le", std::string("\x3D\xD8\x00\xDE", 4),
                    "\xF0\x9F\x98\x80"},
        CharsetCase{"Utf16LEOddLastByte", "utf-16le", std::string("\x1F\x04\x40", 3),
                    "П\xEF\xBF\xBD"},
        CharsetCase{"ShiftJisBadTrailInLongText", "shift_jis",
                    std::string(5000, 'A') + "\x93 \x93\xFA\x96\x7B",
                    std::string(5000, 'A') + "\xEF\xBF\xBD 日本"},
        CharsetCase{"ShiftJisCharacterAcrossFourKilobytes", "shift_jis",
                    std::string(4095, 'A') + "\x93\xFA\x93 ",
                    std::string(4095, 'A') + "日\xEF\xBF\xBD "},
        CharsetCase{"EmptyText", "windows-1251", "", ""},
        CharsetCase{"UnknownSet", "no-such-charset", "abc", std::nullopt},
        CharsetCase{"EmptyName", "", "abc", std::nullopt}),
    [](const ::testing::TestParamInfo<CharsetCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::platform
