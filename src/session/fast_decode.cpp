#include "session/fast_decode.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/json_escape.h"
#include "core/strings.h"
#include "message/protocoltypes_json.h"

namespace velmor::session::detail {

namespace {

// What a byte inside a JSON string is to the scanner.
constexpr unsigned char kPlain = 0;  // printable ASCII other than '"' and '\\'
constexpr unsigned char kStop = 1;   // '"', '\\' or a control character
constexpr unsigned char kLead2 = 2;  // the first byte of a two-byte sequence
constexpr unsigned char kOther = 3;  // anything else at or above 0x80

constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      t[c] = kStop;
    } else if (c < 0x80) {
      t[c] = kPlain;
    } else if (c >= 0xC2 && c <= 0xDF) {
      t[c] = kLead2;
    } else {
      t[c] = kOther;
    }
  }
  return t;
}();

using message::Message;

// The keys of one object so far. A repeated key makes the reader give up:
// the general reader keeps only a repeated key's last value (at its first
// place), where this reader would take each value in turn.
class KeySet {
 public:
  // False for a key seen before, and past the keys an object of the
  // conversation file has (the general reader takes such an object).
  bool Add(std::string_view key) {
    if (count_ == keys_.size()) return false;
    for (size_t i = 0; i < count_; ++i) {
      if (keys_[i] == key) return false;
    }
    keys_[count_++] = key;
    return true;
  }

 private:
  std::array<std::string_view, 16> keys_;
  size_t count_ = 0;
};

// A single-pass reader over one conversation file that fills the records
// directly. It only accepts what it fully understands; everything else
// (invalid UTF-8, lone surrogates, unexpected kinds, syntax errors, a key
// repeated in one object) makes it give up, and the caller decodes the file
// the general way.
class Reader {
 public:
  explicit Reader(std::string_view in, std::vector<std::pair<size_t, size_t>>* spans = nullptr)
      : in_(in), spans_(spans) {}

  bool OneMessage(Message& out) {
    if (!Msg(out)) return false;
    return AtEnd();
  }

  bool Session(session::Session& out) {
    if (!Consume('{')) return false;
    if (Consume('}')) return AtEnd();
    KeySet seen;
    for (;;) {
      std::string_view key;
      if (!Key(key) || !seen.Add(key)) return false;
      if (key == "key") {
        if (!OptString(out.Key)) return false;
      } else if (key == "summary") {
        if (!OptString(out.Summary)) return false;
      } else if (key == "title") {
        // A string or null; a value of another kind is dropped by the
        // general decoder, which also checks its syntax.
        if (!OptString(out.Title)) return false;
      } else if (key == "created" || key == "updated") {
        if (!Time(key == "created" ? out.Created : out.Updated)) return false;
      } else if (key == "messages") {
        if (!Messages(out.Messages)) return false;
      } else {
        return false;  // other keys: the general decoder knows the rules
      }
      if (Consume(',')) continue;
      if (!Consume('}')) return false;
      return AtEnd();
    }
  }

 private:
  bool Messages(std::vector<Message>& out) {
    if (spans_ != nullptr) spans_->clear();
    if (Null()) {
      out.clear();
      return true;
    }
    if (!Consume('[')) return false;
    out.clear();
    if (Consume(']')) return true;
    for (;;) {
      Message& m = out.emplace_back();
      const size_t start = SkipBlanksAt();
      if (!Null() && !Msg(m)) return false;
      if (spans_ != nullptr) spans_->emplace_back(start, pos_ - start);
      if (Consume(',')) continue;
      return Consume(']');
    }
  }

  bool Msg(Message& m) {
    if (!Consume('{')) return false;
    if (Consume('}')) return true;
    KeySet seen;
    for (;;) {
      const size_t key_start = SkipBlanksAt();
      std::string_view key;
      if (!Key(key) || !seen.Add(key)) return false;
      bool ok = true;
      if (key == "role") {
        ok = OptString(m.Role);
      } else if (key == "content") {
        ok = OptString(m.Content);
      } else if (key == "model_name") {
        ok = OptString(m.ModelName);
      } else if (key == "reasoning_content") {
        ok = OptString(m.ReasoningContent);
      } else if (key == "tool_call_id") {
        ok = OptString(m.ToolCallID);
      } else if (key == "created_at") {
        if (!Null()) {
          std::string text;
          if (!String(text)) return false;
          auto t = message::ParseRecordTime(text);
          if (!t) return false;
          m.CreatedAt = *t;
        }
      } else {
        // Lists of records and anything else: decode this one member with
        // the general message decoder.
        SkipBlanks();
        if (!SkipValue(0)) return false;
        std::string member = "{";
        member.append(in_.substr(key_start, pos_ - key_start));
        member += '}';
        if (!message::MessageRecord().Decode(member, m, core::json::Mode::kLenient)) {
          return false;
        }
      }
      if (!ok) return false;
      if (Consume(',')) continue;
      return Consume('}');
    }
  }

  bool Time(std::optional<core::WallTime>& out) {
    if (Null()) return true;
    std::string text;
    if (!String(text)) return false;
    auto t = message::ParseRecordTime(text);
    if (!t) return false;
    out = *t;
    return true;
  }

  // A string member whose null keeps the current value.
  bool OptString(std::string& out) {
    if (Null()) return true;
    std::string value;
    if (!String(value)) return false;
    out = std::move(value);
    return true;
  }

  // A key without escapes, then the colon.
  bool Key(std::string_view& key) {
    SkipBlanks();
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    const size_t start = ++pos_;
    while (pos_ < in_.size() && in_[pos_] != '"') {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++pos_;
    }
    if (pos_ >= in_.size()) return false;
    key = in_.substr(start, pos_ - start);
    ++pos_;
    return Consume(':');
  }

  bool String(std::string& out) {
    SkipBlanks();
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    ++pos_;
    for (;;) {
      const size_t run = pos_;
      // Scanned with locals and a class per byte: this loop reads nearly
      // every byte of a folder of conversations at start.
      const auto* s = reinterpret_cast<const unsigned char*>(in_.data());
      const size_t n = in_.size();
      size_t i = pos_;
      while (i < n) {
        const unsigned char c = s[i];
        const unsigned char k = kByteClass[c];
        if (k == kPlain) {
          ++i;
        } else if (k == kLead2 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
          i += 2;  // the common two-byte letters (Cyrillic)
        } else if (k == kStop) {
          break;
        } else if (size_t len = Utf8Length(i); len > 0) {
          i += len;
        } else {
          return false;  // invalid UTF-8: the general parser replaces it
        }
      }
      pos_ = i;
      out.append(in_.substr(run, pos_ - run));
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_++];
      if (c == '"') return true;
      if (c != '\\' || pos_ >= in_.size()) return false;
      const char e = in_[pos_++];
      if (std::optional<char> plain = core::JSONEscapedChar(e)) {
        out += *plain;
        continue;
      }
      switch (e) {
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low;
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            if (!Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return false;
          }
          core::AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
  }

  bool Hex4(uint32_t& out) {
    if (pos_ + 4 > in_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = core::HexDigitValue(in_[pos_++]);
      if (digit < 0) return false;
      out = (out << 4) | static_cast<uint32_t>(digit);
    }
    return true;
  }

  // Length of the valid UTF-8 sequence starting at i (a byte >= 0x80), or 0.
  size_t Utf8Length(size_t i) const {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(in_[i + k]); };
    const auto cont = [&](size_t k) { return i + k < in_.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // Skips one value (the reader stands on its first byte).
  bool SkipValue(int depth) {
    if (depth > 1000 || pos_ >= in_.size()) return false;
    const char c = in_[pos_];
    if (c == '"') {
      std::string ignored;
      return String(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      if (Consume(close)) return true;
      for (;;) {
        if (c == '{') {
          std::string ignored;
          if (!String(ignored) || !Consume(':')) return false;
        }
        SkipBlanks();
        if (!SkipValue(depth + 1)) return false;
        if (Consume(',')) continue;
        return Consume(close);
      }
    }
    // Literals and numbers: the general decoder checks their syntax.
    const size_t start = pos_;
    while (pos_ < in_.size()) {
      const char d = in_[pos_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\n' || d == '\r' || d == '\t') {
        break;
      }
      ++pos_;
    }
    return pos_ > start;
  }

  bool Null() {
    SkipBlanks();
    if (in_.substr(pos_, 4) == "null") {
      pos_ += 4;
      return true;
    }
    return false;
  }

  size_t SkipBlanksAt() {
    SkipBlanks();
    return pos_;
  }

  void SkipBlanks() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool Consume(char c) {
    SkipBlanks();
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool AtEnd() {
    SkipBlanks();
    return pos_ == in_.size();
  }

  std::string_view in_;
  std::vector<std::pair<size_t, size_t>>* spans_;
  size_t pos_ = 0;
};

}  // namespace

bool FastDecodeSession(std::string_view text, Session& out,
                       std::vector<std::pair<size_t, size_t>>* spans) {
  Session session;
  if (!Reader(text, spans).Session(session)) return false;
  out = std::move(session);
  return true;
}

bool FastDecodeMessage(std::string_view text, Message& out) {
  Message m;
  if (!Reader(text).OneMessage(m)) return false;
  out = std::move(m);
  return true;
}

}  // namespace velmor::session::detail
