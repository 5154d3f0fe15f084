// A release signed by the minisign tool, for the targets of the update
// checks: the file, its key and its signature in both forms.
#pragma once

#include <string_view>

namespace velmor::fuzz {

inline constexpr std::string_view kReleaseData = "velmor release\n";
inline constexpr std::string_view kReleaseChecksum =
    "70240edc8ea8e3a516302e620d73095266429320ba1c19709f9d8ecc915a5301";
inline constexpr std::string_view kReleaseVersion = "2.0.0";
inline constexpr std::string_view kReleasePlatform = "linux/amd64";
inline constexpr std::string_view kReleasePublicKey =
    "RWSRuvm4Y56WTWs1ELx2daV7EyTDsgHHgI1/rJa8sDD5SQ8vash4ZR9b";
inline constexpr std::string_view kReleaseSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSRuvm4Y56WTS9srP6vuRKFrkZkTu/xC6lYtsvYUKVOqjOeHN0xnDVkjWyidG0mCV0wRqjytIGKg4gjZkIdjmUGKRfTPNUatQE=\n"
    "trusted comment: velmor 2.0.0 linux/amd64\n"
    "mmm3elts4yllxVwtfHgE9yUJ0iKdAfgzHqwsYlqDrQpsBltqL7/7aUExMasdeUD0+A1470ug1mp98OZoeN+fAQ==\n";

}  // namespace velmor::fuzz
