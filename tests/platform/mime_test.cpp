// Media types by file extension: the Windows table gives what Debian's
// /etc/mime.types gives for the files people send.
#include "platform/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::platform {
namespace {

struct MimeCase {
  std::string name;
  std::string ext;
  // The lookup result is compared as a plain string, so "no type" is the empty string rather than
  // a separate state.
  std::string type;  // empty: none registered
};

class MimeTypeTest : public ::testing::TestWithParam<MimeCase> {};

// Each extension is looked up as given, dot included, and the result must equal the expected type
// exactly.
TEST_P(MimeTypeTest, GivesTheRegisteredType) {
  EXPECT_EQ(MimeTypeByExtension(GetParam().ext), GetParam().type);
}

// ".JPG" must match ".jpg", so case is ignored, while "png" without its dot and the empty
// extension give no type at all.
INSTANTIATE_TEST_SUITE_P(
    Extensions, MimeTypeTest,
    ::testing::Values(
        MimeCase{"Png", ".png", "image/png"}, MimeCase{"JpgUpperCase", ".JPG", "image/jpeg"},
        MimeCase{"Webp", ".webp", "image/webp"}, MimeCase{"Pdf", ".pdf", "application/pdf"},
        MimeCase{"Docx", ".docx",
                 "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        MimeCase{"Xlsx", ".xlsx",
                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        MimeCase{"Txt", ".txt", "text/plain"}, MimeCase{"Csv", ".csv", "text/csv"},
        MimeCase{"Html", ".html", "text/html"}, MimeCase{"Json", ".json", "application/json"},
        MimeCase{"Mp3", ".mp3", "audio/mpeg"}, MimeCase{"Mp4", ".mp4", "video/mp4"},
        MimeCase{"Zip", ".zip", "application/zip"}, MimeCase{"SevenZip", ".7z",
                                                             "application/x-7z-compressed"},
        MimeCase{"Unknown", ".velmor-none", ""}, MimeCase{"WithoutDot", "png", ""},
        MimeCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<MimeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velmor::platform
