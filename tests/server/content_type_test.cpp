// The type a response gets when its handler names none, read from the body.
#include <gtest/gtest.h>

#include <string>

#include "server/http.h"

namespace velmor::server {
namespace {

struct SniffCase {
  std::string name;
  std::string body;
  std::string type;
};

class DetectContentTypeTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(DetectContentTypeTest, NamesTheType) {
  EXPECT_EQ(DetectContentType(GetParam().body), GetParam().type);
}

const std::string kHTML = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

INSTANTIATE_TEST_SUITE_P(
    Bodies, DetectContentTypeTest,
    ::testing::Values(SniffCase{"doctype_any_case_after_blanks", " \r\n\t\f<!DocType HTML>", kHTML},
                      SniffCase{"html_tag", "<HTML lang=ru>", kHTML},
                      // Only a document's start counts here, not a fragment.
                      SniffCase{"head_tag_is_text", "<head><title>", kText},
                      SniffCase{"body_tag_is_text", "<body>", kText},
                      // A vertical tab is not skipped: it is a binary byte.
                      SniffCase{"vertical_tab_first_is_binary", "\v<html>", kBinary},
                      SniffCase{"control_byte_is_binary", std::string("ab\x01", 3), kBinary},
                      SniffCase{"escape_byte_is_text", "\x1b[0m", kText},
                      SniffCase{"empty_is_text", "", kText},
                      SniffCase{"russian_text", "Привет", kText},
                      // The start is read from the first 512 bytes only.
                      SniffCase{"binary_after_512_bytes_is_text",
                                std::string(512, 'a') + std::string("\x01", 1), kText}),
    [](const ::testing::TestParamInfo<SniffCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::server
