#include "core/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/gofmt.h"
#include "core/strings.h"

namespace velmor::core::json {

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0 when the
// first byte does not begin one. Sets *rune for a valid sequence.
size_t ValidSequence(std::string_view s, char32_t* rune) {
  const DecodedRune d = DecodeRune(s);
  if (d.rune == kRuneError && d.size <= 1) return 0;
  *rune = d.rune;
  return d.size;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---- Writer -----------------------------------------------------------------


// Go's encoding/json float64 form.
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  // The shortest digits that read back as f, as "d.ddde±XX".
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];  // e-07 -> e-7
      --n;
    }
    out.append(buf, n);
    return;
  }
  // Fixed notation from the same digits: to_chars' own fixed form prints
  // every digit of large values exactly (12345678901234567168) where Go pads
  // the shortest digits with zeros (12345678901234567000).
  std::string_view s(buf, n);
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp10);
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
    return;
  }
  auto int_len = static_cast<size_t>(exp10) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 0x3F];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  out += '"';
}

template <class J>
class Writer {
 public:
  Writer(std::string& out, const DumpOptions& o) : out_(out), o_(o) {}

  // Containers are walked with an explicit stack, so deep values cost heap,
  // not call stack.
  void Write(const J& root) {
    if (!OpenOrScalar(root)) return;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.it == f.value->end()) {
        bool object = f.value->is_object();
        stack_.pop_back();
        Newline();
        out_ += object ? '}' : ']';
        continue;
      }
      if (!f.first) out_ += ',';
      f.first = false;
      Newline();
      if (f.value->is_object()) {
        AppendString(out_, f.it.key(), o_.escape_html);
        out_ += o_.indent >= 0 ? ": " : ":";
      }
      const J& child = *f.it;
      ++f.it;
      OpenOrScalar(child);  // may push, which invalidates f
    }
  }

 private:
  struct Frame {
    const J* value;
    typename J::const_iterator it;
    bool first;
  };

  void Newline() {
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(stack_.size() * static_cast<size_t>(o_.indent), ' ');
  }

  // Writes a scalar or an empty container; opens a non-empty container and
  // returns true.
  bool OpenOrScalar(const J& v) {
    using T = nlohmann::detail::value_t;
    switch (v.type()) {
      case T::object:
      case T::array: {
        bool object = v.is_object();
        if (v.empty()) {
          out_ += object ? "{}" : "[]";
          return false;
        }
        out_ += object ? '{' : '[';
        stack_.push_back(Frame{&v, v.cbegin(), true});
        return true;
      }
      case T::string:
        AppendString(out_, v.template get_ref<const std::string&>(), o_.escape_html);
        return false;
      case T::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return false;
      case T::number_integer:
        if (o_.numbers_as_float64) {
          AppendFloat(out_, static_cast<double>(v.template get<std::int64_t>()));
        } else {
          AppendInt(out_, v.template get<std::int64_t>());
        }
        return false;
      case T::number_unsigned:
        if (o_.numbers_as_float64) {
          AppendFloat(out_, static_cast<double>(v.template get<std::uint64_t>()));
        } else {
          AppendInt(out_, v.template get<std::uint64_t>());
        }
        return false;
      case T::number_float:
        AppendFloat(out_, v.template get<double>());
        return false;
      case T::binary:
        AppendBase64(out_, v.get_binary());
        return false;
      case T::null:
      case T::discarded:
        out_ += "null";
        return false;
    }
    out_ += "null";
    return false;
  }

  std::string& out_;
  const DumpOptions& o_;
  std::vector<Frame> stack_;
};

template <class J>
std::string DumpImpl(const J& value, const DumpOptions& options) {
  std::string out;
  Writer<J>(out, options).Write(value);
  return out;
}

// ---- Parser -------------------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: the byte taken as a code point U+0000..U+00FF, quoted
// with strconv.Quote rules inside single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, c);
  std::string q = Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

template <class J>
class Parser {
 public:
  Parser(std::string_view in, const ParseOptions& options)
      : in_(in), first_only_(options.first_value_only), max_depth_(options.max_depth) {}

  Result<J> Run() {
    J result;
    if (!ParseValue(result)) return std::unexpected(*err_);
    if (!first_only_) {
      SkipSpace();
      if (!AtEnd()) return std::unexpected(Syntax("after top-level value"));
    }
    if (number_error_) return std::unexpected(*number_error_);
    return result;
  }

 private:
  struct Frame {
    J value;
    std::string key;  // the member being read, for objects
  };

  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }

  Error Syntax(std::string_view context) const {
    return Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(Peek())) +
                      " " + std::string(context));
  }
  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool FailSyntax(std::string_view context) { return Fail(Syntax(context)); }
  // End of input inside a value. Inside a number or literal Go's scanner
  // feeds one blank, so the error names ' ' and the token's context.
  bool FailEof(std::string_view token_context = {}) {
    if (first_only_) {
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
    std::vector<Frame> stack;
    J value;
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (AtEnd()) return FailEof();
      char c = Peek();
      bool complete = true;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > max_depth_) return FailSyntax("exceeded max depth");
        ++pos_;
        stack.push_back(Frame{c == '{' ? J::object() : J::array(), {}});
        SkipSpace();
        if (AtEnd()) return FailEof();
        if (Peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          value = std::move(stack.back().value);
          stack.pop_back();
        } else if (c == '{') {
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
          break;
        }
        if (d == (object ? '}' : ']')) {
          ++pos_;
          value = std::move(top.value);
          stack.pop_back();
          continue;
        }
        return FailSyntax(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // An object key and its colon; pos_ is at the key's first character.
  bool ReadKey(std::string& key) {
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
      int h = HexValue(Peek());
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
        switch (e) {
          case '"': case '\\': case '/': out += e; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int r = ReadHex4(true);
            if (r < 0) return false;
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
            --pos_;
            return FailSyntax("in string escape code");
        }
        start = pos_;
        continue;
      }
      if (c < 0x20) return FailSyntax("in string literal");
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      char32_t r = 0;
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
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return FailEof("in numeric literal");
      if (!IsDigit(Peek())) return FailSyntax("in numeric literal");
    }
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
    if (r.ec == std::errc::result_out_of_range) {
      if (Overflows(text)) {
        if (!number_error_) {
          number_error_ = Error::New("json: cannot unmarshal number " + std::string(text) +
                                     " into Go value of type float64");
        }
        d = 0;
      } else {
        d = text[0] == '-' ? -0.0 : 0.0;  // underflow reads as zero, as in Go
      }
    }
    out = d;
    return true;
  }

  // For a syntactically valid number that does not fit a double: true when
  // it is too large (rather than too small).
  static bool Overflows(std::string_view text) {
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
        v = std::min<long long>(v * 10 + (text[i] - '0'), 1'000'000'000'000LL);
      }
      exp10 += neg ? -v : v;
    }
    return exp10 > 0;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool first_only_;
  size_t max_depth_;
  std::optional<Error> err_;
  std::optional<Error> number_error_;
};

template <class J>
std::string KindNameImpl(const J& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_string()) return "string";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_binary()) return "[]uint8";
  return "<nil>";
}

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  return &*it;
}

}  // namespace

namespace {

// Bytes a JSON string can carry as they are: printable ASCII other than the
// quote and the backslash, and (without HTML escaping) "<", ">", "&".
struct PlainBytes {
  bool html[256];
  bool raw[256];
  constexpr PlainBytes() : html(), raw() {
    for (int c = 0x20; c < 0x80; ++c) {
      raw[c] = c != '"' && c != '\\';
      html[c] = raw[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlain;

// How many bytes at the start of s are plain (as kPlain tells), counted
// sixteen at a time; the rest, less than sixteen bytes or from the first
// byte that is not plain, is left to the caller.
size_t PlainRun(std::string_view s, bool escape_html) {
  size_t i = 0;
#if defined(__SSE2__)
  // Signed, bytes from 0x80 on are below the blank too.
  const __m128i blank = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8(escape_html ? '<' : '"');
  const __m128i gt = _mm_set1_epi8(escape_html ? '>' : '"');
  const __m128i amp = _mm_set1_epi8(escape_html ? '&' : '"');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, blank),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(odd)); mask != 0) {
      return i + static_cast<size_t>(std::countr_zero(mask));
    }
  }
#else
  (void)s;
  (void)escape_html;
#endif
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const bool* plain = escape_html ? kPlain.html : kPlain.raw;
  size_t start = 0;
  size_t i = 0;
  const auto flush = [&] { out.append(s, start, i - start); };
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    // Runs of plain text are the common case: sixteen bytes per step, then
    // eight.
    i += PlainRun(s.substr(i), escape_html);
    while (i + 8 <= s.size() && plain[at(i)] && plain[at(i + 1)] && plain[at(i + 2)] &&
           plain[at(i + 3)] && plain[at(i + 4)] && plain[at(i + 5)] && plain[at(i + 6)] &&
           plain[at(i + 7)]) {
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = at(i);
    if (plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(u, sizeof u);
        }
      }
      start = ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = ValidSequence(s.substr(i), &r);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (escape_html && (r == 0x2028 || r == 0x2029)) {
      flush();
      out += "\\u202";
      out += kHex[r & 0xF];
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

std::string Dump(const nlohmann::json& value, DumpOptions options) {
  return DumpImpl(value, options);
}

std::string Dump(const nlohmann::ordered_json& value, DumpOptions options) {
  return DumpImpl(value, options);
}

Result<nlohmann::json> Parse(std::string_view text, ParseOptions options) {
  return Parser<nlohmann::json>(text, options).Run();
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, ParseOptions options) {
  return Parser<nlohmann::ordered_json>(text, options).Run();
}

std::string KindName(const nlohmann::json& value) { return KindNameImpl(value); }
std::string KindName(const nlohmann::ordered_json& value) { return KindNameImpl(value); }

std::optional<double> AsFloat64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

std::optional<std::string> GetString(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> GetBool(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> GetFloat64(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return std::nullopt;
  return AsFloat64(*v);
}

namespace detail {

std::string_view JsonKind(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string NumberText(const Value& v) {
  std::string out;
  if (v.is_number_unsigned()) {
    AppendInt(out, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    AppendInt(out, v.get<std::int64_t>());
  } else {
    AppendFloat(out, v.get<double>());
  }
  return out;
}

Error TypeError(std::string_view json_kind, const Where& where, std::string_view go_type) {
  std::string msg = "json: cannot unmarshal ";
  msg += json_kind;
  msg += " into Go struct field ";
  msg += where.record;
  msg += '.';
  msg += where.path;
  msg += " of type ";
  msg += go_type;
  return Error::New(std::move(msg));
}

Error UnknownField(std::string_view key) {
  return Error::New("json: unknown field " + Quote(key));
}

int MatchField(const std::vector<std::string>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) same = lower(k[j]) == lower(key[j]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail

}  // namespace velmor::core::json
