// Code-page text that arrives in pieces (a pipe's reads): a character cut
// between two pieces comes out whole, once its rest has come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/code_page_windows.h"

namespace velmor::platform {
namespace {

// One streaming case: a code page number, the input split into pieces as separate pipe reads would
// deliver it, and the UTF-8 expected once every piece has been fed and Finish has been called.
struct PiecesCase {
  std::string name;
  unsigned code_page;
  std::vector<std::string> pieces;
  std::string utf8;
};

class CodePageDecoderTest : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(CodePageDecoderTest, JoinsCharactersCutBetweenPieces) {
  const PiecesCase& c = GetParam();
  // A single decoder holds the bytes of a character cut off at the end of a piece until the next
  // Feed completes it.
  CodePageDecoder decoder(c.code_page);
  std::string got;
  for (const std::string& piece : c.pieces) {
    const std::string out = decoder.Feed(piece);
    // What comes out of each piece is whole UTF-8 already.
    EXPECT_EQ(CodePageToUTF8(65001, out), out) << "after " << piece.size() << " bytes";
    got += out;
  }
  // Finish flushes whatever is still held. An incomplete tail becomes replacement bytes; in
  // Utf8CutAtTheEnd the two held bytes yield two replacements.
  got += decoder.Finish();
  EXPECT_EQ(got, c.utf8);
}

// UTF-16 pieces may split a code unit (pieces of odd length) or a surrogate pair, and both come
// out joined.
INSTANTIATE_TEST_SUITE_P(
    Pieces, CodePageDecoderTest,
    ::testing::Values(
        PiecesCase{"Cp866", 866, {"\x8F\xE0", "\xA8\xA2\xA5\xE2"}, "Привет"},
        PiecesCase{"ShiftJisLeadByteAlone", 932, {"A\x93", "\xFA\x96", "\x7B"}, "A日本"},
        PiecesCase{"ShiftJisCutAtTheEnd", 932, {"A\x93"}, "A\xEF\xBF\xBD"},
        PiecesCase{"Utf8EveryByteApart", 65001, {"\xD0", "\x9F", "\xF0\x9F", "\x98", "\x80"},
                   "П\xF0\x9F\x98\x80"},
        PiecesCase{"Utf8CutAtTheEnd", 65001, {"a\xE2\x82"}, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        PiecesCase{"Utf16LEOddPieces", 1200, {"\x1F", std::string("\x04\x40", 2), std::string("\x04", 1)},
                   "Пр"},
        PiecesCase{"Utf16LESurrogatesApart", 1200,
                   {std::string("\x3D\xD8", 2), std::string("\x00\xDE", 2)}, "\xF0\x9F\x98\x80"}),
    [](const ::testing::TestParamInfo<PiecesCase>& info) { return info.param.name; });

TEST(CodePageToUTF8Test, UnknownCodePageGivesNothing) {
  EXPECT_FALSE(CodePageKnown(12345));
  // An unknown page gives an empty string rather than an error, so CodePageKnown is how a caller
  // tells it apart from empty input.
  EXPECT_EQ(CodePageToUTF8(12345, "abc"), "");
  EXPECT_TRUE(CodePageKnown(866));
}

}  // namespace
}  // namespace velmor::platform
