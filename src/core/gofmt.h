// Text forms that other programs and people match on, written exactly as Go
// writes them: %q of a string, %v of a duration, of a list of strings and of
// a float64. Use these instead of formatting such values at a call site.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::core {

// Go's strconv.Quote: a double-quoted literal with \a \b \f \n \r \t \v \\ \"
// escapes, other control bytes and DEL as \xhh, each invalid UTF-8 byte as
// \xhh, non-printable code points as \uhhhh or \Uhhhhhhhh, and printable
// non-ASCII text kept as it is.
std::string Quote(std::string_view s);

// Go's strconv.IsPrint, approximated for non-ASCII: letters, marks, numbers,
// punctuation, symbols and the ASCII space are printable; control and format
// characters, separators other than U+0020, surrogates, private use and
// noncharacters are not. Code points unassigned in Unicode are treated as
// printable except for whole unassigned planes.
bool IsPrint(char32_t r);

// Go's time.Duration.String: "0s", "1ns", "1.5µs", "300ms", "1.5s", "1m0s",
// "1h2m3.5s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's %v of a []string: "[a b]", "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);

// Go's %v of a float64 (strconv.FormatFloat(f, 'g', -1, 64)): the shortest
// digits that read back as f, in exponent form ("1e+06", "1.5e-07") when the
// decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf", "-0".
std::string FormatFloat(double f);

}  // namespace velmor::core
