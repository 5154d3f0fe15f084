// Text forms that other programs and people match on, written byte for byte
// as described below: a quoted string, a duration, a list of strings and a
// double. Use these instead of formatting such values at a call site.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

// A double-quoted literal with \a \b \f \n \r \t \v \\ \"
// escapes, other control bytes and DEL as \xhh, each invalid UTF-8 byte as
// \xhh, non-printable code points as \uhhhh or \Uhhhhhhhh, and printable
// non-ASCII text kept as it is: `say "hi"\n` -> `"say \"hi\"\n"`.
std::string Quote(std::string_view s);

// Whether r is printable, so Quote keeps it as it is; approximated for
// non-ASCII: letters, marks, numbers, punctuation, symbols and the ASCII
// space are printable; control and format characters, separators other
// than U+0020, surrogates, private use and noncharacters are not. Code
// points unassigned in Unicode are treated as printable except for whole
// unassigned planes.
bool IsPrint(char32_t r);

// A duration as hours, minutes and seconds, the seconds with up to nine
// fractional digits and no trailing zeros; the larger units only when not
// zero, the smaller ones then always ("1m0s", "1h0m0s"). Below a second one
// unit, ns, µs or ms, with a fraction: "0s", "1ns", "1.5µs", "300ms",
// "1.5s", "1m0s", "1h2m3.5s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The items between brackets, separated by single spaces and not quoted:
// "[a b]", "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);

// A double for people to read: the shortest digits that read back as f,
// in fixed form ("0.0001", "123456.5") when the decimal exponent is -4 to 5,
// else in exponent form with at least two exponent digits ("1e+06",
// "1.5e-07"); "NaN", "+Inf", "-Inf", "-0".
std::string FormatFloat(double f);

}  // namespace velmor::core
