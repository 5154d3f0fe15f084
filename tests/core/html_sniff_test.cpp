#include "core/html_sniff.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

struct SniffCase {
  std::string name;
  std::string head;
  bool whole;                  // StartsLikeHTML of the complete body
  std::optional<bool> so_far;  // StartsLikeHTMLSoFar of the same bytes, still arriving
};

class HTMLSniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(HTMLSniffTest, ReadsTheStartOfABody) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(StartsLikeHTML(c.head), c.whole);
  EXPECT_EQ(StartsLikeHTMLSoFar(c.head), c.so_far);
}

// Leading blanks are skipped for every caller (a page served as text/plain
// with a newline before its doctype is still a page), and a doctype counts
// only when it names html.
INSTANTIATE_TEST_SUITE_P(
    Starts, HTMLSniffTest,
    ::testing::Values(
        SniffCase{"Doctype", "<!DOCTYPE html>", true, true},
        SniffCase{"DoctypeLegacy", "<!doctype HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">", true,
                  true},
        SniffCase{"HtmlAnyCase", "<HTML lang=ru>", true, true},
        SniffCase{"Head", "<head><title>x", true, true},
        SniffCase{"Body", "<Body>", true, true},
        SniffCase{"AfterBlanks", "\r\n\t\v\f <html>", true, true},
        SniffCase{"OtherDoctype", "<!DOCTYPE svg>", false, false},
        SniffCase{"OtherElement", "<div>", false, false},
        SniffCase{"Json", "{\"a\":\"<html>\"}", false, false},
        SniffCase{"TextFirst", "x <html>", false, false},
        SniffCase{"Empty", "", false, std::nullopt},
        SniffCase{"OnlyBlanks", " \n\t", false, std::nullopt},
        SniffCase{"BeginningOfHtml", "<htm", false, std::nullopt},
        SniffCase{"BeginningOfDoctype", "  <!DOCTYPE ht", false, std::nullopt},
        SniffCase{"NonBreakingSpaceIsNotBlank", "\u00a0<html>", false, false}),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::core
