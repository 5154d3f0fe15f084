// The JSON parser: Parse and ParseOrdered, with the grammar and error texts json.h describes.
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt.h"
#include "core/json_escape.h"
#include "core/json_internal.h"
#include "core/strings.h"

namespace velmor::core::json {

namespace {

using detail::ValidSequence;

// The bytes appended wherever the parser substitutes U+FFFD: for a byte that does not begin valid
// UTF-8, and for a surrogate escape that is not part of a pair.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Only JSON's four white space characters count; a vertical tab or form feed is not skipped and
// ends up in an "invalid character" error.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The offending byte for "invalid character 'x' ..." errors: the byte taken
// as a code point U+0000..U+00FF, escaped as Quote escapes (gofmt.h) but
// inside single quotes: 'a', '\n', '\x01', '\'' and '"'.
std::string QuoteChar(unsigned char c) {
  // Quote's escaping would leave a single quote bare and backslash a double quote, and neither
  // suits single-quote delimiters, so both are handled before Quote is called.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // Encoding the byte as a UTF-8 character hands Quote a whole character rather than a lone high
  // byte, so 0xE9 is shown as the character U+00E9.
  AppendRune(utf8, c);
  std::string q = Quote(utf8);
  // Quote's own surrounding double quotes are dropped and replaced by single quotes.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// J is nlohmann::json or nlohmann::ordered_json, as the two entry points at the end use it.
template <class J>
class Parser {
 public:
  Parser(std::string_view in, const ParseOptions& options)
      : in_(in), firstOnly_(options.first_value_only), maxDepth_(options.max_depth) {}

  Result<J> Run() {
    J result;
    // Every false return from ParseValue goes through Fail, so err_ is always set here.
    if (!ParseValue(result)) return std::unexpected(*err_);
    // With first_value_only, any text after the first value is ignored, even when it is not JSON.
    if (!firstOnly_) {
      SkipSpace();
      if (!AtEnd()) return std::unexpected(Syntax("after top-level value"));
    }
    // A number too large for a double does not stop parsing (it reads as 0). Its error is returned
    // only when the input has no syntax error, which takes precedence.
    if (numberError_) return std::unexpected(*numberError_);
    return result;
  }

 private:
  struct Frame {
    J value;
    std::string key;  // the member being read, for objects
  };

  bool AtEnd() const { return pos_ >= in_.size(); }
  // Peek requires !AtEnd(); every caller checks AtEnd first.
  char Peek() const { return in_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }

  // Syntax names the byte at pos_, so it too may only be called before the end of the input.
  Error Syntax(std::string_view context) const {
    return Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(Peek())) +
                      " " + std::string(context));
  }
  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool FailSyntax(std::string_view context) { return Fail(Syntax(context)); }
  // End of input inside a value. Inside a number or literal the input is
  // taken to end with one blank, so the error names ' ' and the token's
  // context ("-" alone: "invalid character ' ' in numeric literal").
  bool FailEof(std::string_view token_context = {}) {
    // When only the first value is wanted, input that is empty or all blank gives "EOF", and input
    // cut off inside a value gives "unexpected EOF".
    if (firstOnly_) {
      bool blank = true;
      for (char c : in_) blank = blank && IsSpace(c);
      return Fail(Error::New(blank ? "EOF" : "unexpected EOF"));
    }
    if (!token_context.empty()) {
      return Fail(Error::New("invalid character ' ' " + std::string(token_context)));
    }
    return Fail(Error::New("unexpected end of JSON input"));
  }

  // Reads the value at pos_ (after white space) into out.
  bool ParseValue(J& out) {
    // Open containers live on this heap stack rather than in recursive calls, so nesting depth is
    // bounded only by maxDepth_. With max_depth 1, "[1]" parses but "[[1]]" fails at the second
    // '['.
    std::vector<Frame> stack;
    J value;
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return FailEof();
      char c = Peek();
      bool complete = true;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > maxDepth_) return FailSyntax("exceeded max depth");
        ++pos_;
        stack.push_back(Frame{c == '{' ? J::object() : J::array(), {}});
        SkipSpace();
        if (AtEnd()) return FailEof();
        // An empty container is finished at once and falls through to the hand-off loop like any
        // scalar.
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          value = std::move(stack.back().value);
          stack.pop_back();
        } else if (c == '{') {
          // An object needs its first key and colon read before its first value; an array's first
          // element is read at the top of the loop.
          if (!ReadKey(stack.back().key)) return false;
          complete = false;
        } else {
          complete = false;
        }
      } else if (c == '"') {
        std::string s;
        if (!ParseString(s)) return false;
        value = std::move(s);
      } else if (c == '-' || IsDigit(c)) {
        if (!ParseNumber(value)) return false;
      } else if (c == 't') {
        if (!ParseLiteral("true")) return false;
        value = true;
      } else if (c == 'f') {
        if (!ParseLiteral("false")) return false;
        value = false;
      } else if (c == 'n') {
        if (!ParseLiteral("null")) return false;
        value = nullptr;
      } else {
        return FailSyntax("looking for beginning of value");
      }
      // The container has just been opened, so the loop goes back to read its first member.
      if (!complete) continue;

      // Hand the finished value to its container, closing containers that
      // end here, until one expects another value.
      for (;;) {
        if (stack.empty()) {
          out = std::move(value);
          return true;
        }
        Frame& top = stack.back();
        bool object = top.value.is_object();
        if (object) {
          // A duplicate key overwrites the earlier value, so the last one wins.
          top.value[top.key] = std::move(value);
        } else {
          top.value.push_back(std::move(value));
        }
        SkipSpace();
        if (AtEnd()) return FailEof();
        char d = Peek();
        if (d == ',') {
          ++pos_;
          if (object) {
            SkipSpace();
            if (AtEnd()) return FailEof();
            if (!ReadKey(top.key)) return false;
          }
          // After a comma the outer loop reads the next value. In "[1,]" it finds ']' and fails
          // with "looking for beginning of value", so a trailing comma is rejected.
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos_;
          value = std::move(top.value);
          stack.pop_back();
          // The closed container becomes the value handed to its parent on the next pass.
          continue;
        }
        return FailSyntax(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // An object key and its colon; pos_ is at the key's first character.
  bool ReadKey(std::string& key) {
    // Callers have already checked that pos_ is not at the end.
    if (Peek() != '"') return FailSyntax("looking for beginning of object key string");
    key.clear();
    if (!ParseString(key)) return false;
    SkipSpace();
    if (AtEnd()) return FailEof();
    if (Peek() != ':') return FailSyntax("after object key");
    ++pos_;
    return true;
  }

  // Reads 4 hex digits at pos_; -1 when they are not all there.
  int ReadHex4(bool report) {
    int r = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) {
        if (report) FailEof();
        return -1;
      }
      int h = HexDigitValue(Peek());
      if (h < 0) {
        if (report) FailSyntax("in \\u hexadecimal character escape");
        return -1;
      }
      r = r * 16 + h;
      ++pos_;
    }
    return r;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    size_t start = pos_;
    // flush copies the unescaped run from start up to pos_ straight from the input.
    const auto flush = [&] { out.append(in_.substr(start, pos_ - start)); };
    for (;;) {
      if (AtEnd()) return FailEof();
      auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c == '\\') {
        flush();
        ++pos_;
        if (AtEnd()) return FailEof();
        char e = Peek();
        ++pos_;
        if (std::optional<char> plain = JSONEscapedChar(e)) {
          out += *plain;
          start = pos_;
          continue;
        }
        switch (e) {
          case 'u': {
            int r = ReadHex4(true);
            if (r < 0) return false;
            // Escapes in 0xD800..0xDFFF are UTF-16 surrogates and cannot be encoded alone.
            if (r >= 0xD800 && r < 0xE000) {
              // A high surrogate followed by an escaped low one is a pair;
              // anything else is U+FFFD and what follows is read as usual.
              size_t save = pos_;
              int low = -1;
              if (r < 0xDC00 && pos_ + 1 < in_.size() && in_[pos_] == '\\' &&
                  in_[pos_ + 1] == 'u') {
                pos_ += 2;
                low = ReadHex4(false);
              }
              if (low >= 0xDC00 && low < 0xE000) {
                AppendRune(out, 0x10000 + ((char32_t(r) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
              } else {
                pos_ = save;
                out += kReplacement;
              }
            } else {
              AppendRune(out, static_cast<char32_t>(r));
            }
            break;
          }
          default:
            // Stepping back makes the error name the bad escape letter rather than the byte after
            // it.
            --pos_;
            return FailSyntax("in string escape code");
        }
        start = pos_;
        continue;
      }
      // Raw control bytes below 0x20 must be escaped inside a string.
      if (c < 0x20) return FailSyntax("in string literal");
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      char32_t r = 0;
      // Each byte that does not begin a valid sequence becomes one U+FFFD, and reading resumes at
      // the next byte.
      size_t n = ValidSequence(in_.substr(pos_), &r);
      if (n == 0) {
        flush();
        out += kReplacement;
        start = ++pos_;
        continue;
      }
      pos_ += n;
    }
  }

  bool ParseLiteral(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      // For input "tru", the end of input at k = 3 gives "invalid character ' ' in literal true
      // (expecting 'e')".
      std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
      if (AtEnd()) return FailEof(k == 0 ? std::string_view{} : context);
      if (Peek() != word[k]) return FailSyntax(context);
      ++pos_;
    }
    return true;
  }

  bool ParseNumber(J& out) {
    size_t start = pos_;
    bool integer = true;
    // JSON requires a digit straight after the minus sign.
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return FailEof("in numeric literal");
      if (!IsDigit(Peek())) return FailSyntax("in numeric literal");
    }
    // A leading zero ends the integer part, so in "01" the '1' is left over and reported by the
    // caller ("after top-level value" at the top level).
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      integer = false;
      ++pos_;
      if (AtEnd()) return FailEof("after decimal point in numeric literal");
      if (!IsDigit(Peek())) return FailSyntax("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd()) return FailEof("in exponent of numeric literal");
      if (!IsDigit(Peek())) return FailSyntax("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    std::string_view text = in_.substr(start, pos_ - start);
    const char* b = text.data();
    const char* e = b + text.size();
    // Integers are tried as int64, then as uint64 for values above INT64_MAX. Only beyond that, as
    // with 18446744073709551616, do they become a double.
    if (integer) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
        out = i;
        return true;
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        out = u;
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // Parsing fails with out of range both for overflow and for underflow, so Overflows tells the
    // two cases apart.
    if (r.ec == std::errc::result_out_of_range) {
      if (Overflows(text)) {
        if (!numberError_) {
          numberError_ = Error::New("json: cannot unmarshal number " + std::string(text) +
                                     " into Go value of type float64");
        }
        d = 0;
      } else {
        d = text[0] == '-' ? -0.0 : 0.0;  // underflow reads as a signed zero, not an error
      }
    }
    out = d;
    return true;
  }

  // For a syntactically valid number that does not fit a double: true when
  // it is too large (rather than too small).
  static bool Overflows(std::string_view text) {
    // Overflows works out the decimal exponent of the first significant digit. "1e309" gives 0 +
    // 309, which is too large. "0.001e-400" gives -(2 + 1) - 400 = -403, which is too small.
    size_t i = text[0] == '-' ? 1 : 0;
    long long exp10 = 0;  // decimal exponent of the first significant digit
    bool seen = false;
    long long int_digits = 0;
    long long leading_frac_zeros = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (text[i] != '0' || seen) {
        seen = true;
        ++int_digits;
      }
    }
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && IsDigit(text[i]); ++i) {
        if (!seen) {
          if (text[i] == '0') {
            ++leading_frac_zeros;
          } else {
            seen = true;
          }
        }
      }
    }
    if (!seen) return false;  // zero
    exp10 = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool neg = text[i] == '-';
      if (text[i] == '+' || text[i] == '-') ++i;
      long long v = 0;
      for (; i < text.size(); ++i) {
        // The exponent is capped so that a very long run of exponent digits cannot overflow v.
        v = std::min<long long>(v * 10 + (text[i] - '0'), 1'000'000'000'000LL);
      }
      exp10 += neg ? -v : v;
    }
    // The number is out of range, so a positive exponent means it is too large; zero or a negative
    // exponent means it is too small.
    return exp10 > 0;
  }

  // in_ is a view, so the text passed to Parse must outlive the Parser.
  std::string_view in_;
  size_t pos_ = 0;
  bool firstOnly_;
  size_t maxDepth_;
  std::optional<Error> err_;
  std::optional<Error> numberError_;
};

}  // namespace

Result<nlohmann::json> Parse(std::string_view text, ParseOptions options) {
  return Parser<nlohmann::json>(text, options).Run();
}

// ordered_json keeps object members in the order the input gives them.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, ParseOptions options) {
  return Parser<nlohmann::ordered_json>(text, options).Run();
}

}  // namespace velmor::core::json
