#include "core/html_sniff.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

// The two rules the program reads bodies by: a provider's error page
// (kHTMLDocumentStarts after blanks) and a fetched page served as something
// else than HTML ("<!doctype" of any kind or "<html", at the very start).
constexpr std::string_view kFetchStarts[] = {"<!doctype", "<html"};

struct SniffCase {
  std::string name;
  std::string head;
  bool provider;                  // StartsWithAnyFold, provider rule
  std::optional<bool> so_far;     // StartsWithAnyFoldSoFar, provider rule
  bool fetch;                     // StartsWithAnyFold, fetch rule
};

class HTMLSniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(HTMLSniffTest, ReadsTheStartOfABody) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(StartsWithAnyFold(c.head, kHTMLDocumentStarts, true), c.provider);
  EXPECT_EQ(StartsWithAnyFoldSoFar(c.head, kHTMLDocumentStarts, true), c.so_far);
  EXPECT_EQ(StartsWithAnyFold(c.head, kFetchStarts, false), c.fetch);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, HTMLSniffTest,
    ::testing::Values(
        SniffCase{"Doctype", "<!DOCTYPE html>", true, true, true},
        SniffCase{"DoctypeLegacy", "<!doctype HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">", true,
                  true, true},
        SniffCase{"HtmlAnyCase", "<HTML lang=ru>", true, true, true},
        SniffCase{"Head", "<head><title>x", true, true, false},
        SniffCase{"Body", "<Body>", true, true, false},
        SniffCase{"AfterBlanks", "\r\n\t\v\f <html>", true, true, false},
        SniffCase{"OtherDoctype", "<!DOCTYPE svg>", false, false, true},
        SniffCase{"OtherElement", "<div>", false, false, false},
        SniffCase{"Json", "{\"a\":\"<html>\"}", false, false, false},
        SniffCase{"TextFirst", "x <html>", false, false, false},
        SniffCase{"Empty", "", false, std::nullopt, false},
        SniffCase{"OnlyBlanks", " \n\t", false, std::nullopt, false},
        SniffCase{"BeginningOfHtml", "<htm", false, std::nullopt, false},
        SniffCase{"BeginningOfDoctype", "  <!DOCTYPE ht", false, std::nullopt, false},
        SniffCase{"NonBreakingSpaceIsNotBlank", "\u00a0<html>", false, false, false}),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::core
