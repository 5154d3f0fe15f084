// The JSON writer: Dump and AppendString, with the fixed output json.h describes.
#include "core/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_internal.h"

namespace velmor::core::json {

namespace detail {

// The float form: the fewest digits that read back as f; exponent notation
// ("1e-7", "1.5e+21") when |f| < 1e-6 or |f| >= 1e21, fixed notation
// otherwise; null for NaN and infinities.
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
  // every digit of large values exactly (12345678901234567168) where the
  // wanted form pads the shortest digits with zeros (12345678901234567000).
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

}  // namespace detail

namespace {

using detail::AppendFloat;
using detail::AppendInt;
using detail::ValidSequence;

constexpr char kHex[] = "0123456789abcdef";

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

  // An integer, or with numbers_as_float64 the double it rounds to.
  template <typename Int>
  void WholeNumber(Int n) {
    if (o_.numbers_as_float64) {
      AppendFloat(out_, static_cast<double>(n));
    } else {
      AppendInt(out_, n);
    }
  }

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
        WholeNumber(v.template get<std::int64_t>());
        return false;
      case T::number_unsigned:
        WholeNumber(v.template get<std::uint64_t>());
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

}  // namespace velmor::core::json
