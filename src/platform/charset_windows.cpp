// Windows: character sets through the system's code pages
// (MultiByteToWideChar), by the names glibc's iconv takes for them.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "platform/charset.h"
#include "platform/code_page_windows.h"

namespace velmor::platform {

namespace {

// Code pages MultiByteToWideChar does not take (UTF-16 is for managed code
// only there) or takes with another rule than iconv's (US-ASCII maps bytes
// above 0x7F there); converted here.
constexpr unsigned kUTF16LE = 1200;
constexpr unsigned kUTF16BE = 1201;
constexpr unsigned kASCII = 20127;
constexpr unsigned kUTF8 = CP_UTF8;  // 65001
constexpr unsigned kGB18030 = 54936;
constexpr unsigned kGBK = 936;
// "UTF-16" without an order: the byte-order mark tells, else big-endian
// (iconv's reading).
constexpr unsigned kUTF16ByMark = 0x10000;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A charset name as it is compared: ASCII lower case without "-", "_",
// ".", ":" and spaces ("ISO_8859-5" and "iso-8859-5" are one name).
std::string normalName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.' || c == ':' || c == ' ') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
  }
  return out;
}

struct Alias {
  std::string_view name;  // normalised
  unsigned code_page;
};

// iconv's names (and their usual aliases) of the character sets pages and
// servers name, with the Windows code page of each.
constexpr Alias kAliases[] = {
    {"utf8", kUTF8},
    {"usascii", kASCII}, {"ascii", kASCII}, {"ansix341968", kASCII}, {"646", kASCII},
    {"windows1250", 1250}, {"cp1250", 1250}, {"mseeur", 1250},
    {"windows1251", 1251}, {"cp1251", 1251}, {"mscyrl", 1251},
    {"windows1252", 1252}, {"cp1252", 1252}, {"msansi", 1252},
    {"windows1253", 1253}, {"cp1253", 1253}, {"msgreek", 1253},
    {"windows1254", 1254}, {"cp1254", 1254}, {"msturk", 1254},
    {"windows1255", 1255}, {"cp1255", 1255}, {"mshebr", 1255},
    {"windows1256", 1256}, {"cp1256", 1256}, {"msarab", 1256},
    {"windows1257", 1257}, {"cp1257", 1257}, {"winbaltrim", 1257},
    {"windows1258", 1258}, {"cp1258", 1258},
    {"koi8r", 20866}, {"cskoi8r", 20866}, {"koi8u", 21866},
    {"cp866", 866}, {"ibm866", 866}, {"866", 866}, {"csibm866", 866},
    {"cp437", 437}, {"ibm437", 437}, {"437", 437},
    {"cp850", 850}, {"ibm850", 850}, {"850", 850},
    {"iso88591", 28591}, {"latin1", 28591}, {"l1", 28591}, {"iso885911987", 28591},
    {"isoir100", 28591}, {"cp819", 28591}, {"ibm819", 28591}, {"csisolatin1", 28591},
    {"iso88592", 28592}, {"latin2", 28592}, {"l2", 28592},
    {"iso88595", 28595}, {"cyrillic", 28595}, {"isoir144", 28595},
    {"iso885951988", 28595}, {"csisolatincyrillic", 28595},
    {"iso88597", 28597}, {"greek", 28597},
    {"iso88599", 28599}, {"latin5", 28599},
    {"iso885915", 28605}, {"latin9", 28605},
    {"maccyrillic", 10007}, {"xmaccyrillic", 10007},
    {"gbk", 936}, {"cp936", 936}, {"ms936", 936}, {"windows936", 936},
    {"gb2312", 936}, {"euccn", 936}, {"csgb2312", 936},
    {"gb18030", kGB18030},
    {"shiftjis", 932}, {"sjis", 932}, {"mskanji", 932}, {"csshiftjis", 932},
    {"cp932", 932}, {"windows31j", 932},
    {"eucjp", 20932}, {"cseucpkdfmtjapanese", 20932},
    {"euckr", 949}, {"cseuckr", 949}, {"cp949", 949}, {"uhc", 949},
    {"big5", 950}, {"csbig5", 950}, {"cp950", 950}, {"big5hkscs", 950},
    {"utf16le", kUTF16LE}, {"utf16be", kUTF16BE}, {"utf16", kUTF16ByMark},
};

void appendWide(std::string& out, const wchar_t* w, int n) {
  if (n <= 0) return;
  const int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(len));
  WideCharToMultiByte(CP_UTF8, 0, w, n, out.data() + at, len, nullptr, nullptr);
}

std::string asciiToUTF8(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out.append(kReplacement);
    }
  }
  return out;
}

// UTF-16 in either byte order; an unpaired surrogate and an odd last byte
// each become U+FFFD.
std::string utf16ToUTF8(std::string_view bytes, bool big_endian) {
  auto unit = [&](size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::string out;
  size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        core::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        i += 4;
        continue;
      }
    }
    core::AppendRune(out, u);  // a lone surrogate is written as U+FFFD
    i += 2;
  }
  if (i < bytes.size()) out.append(kReplacement);
  return out;
}

// Appends the text when every byte of it is valid in the code page.
bool convertValid(unsigned code_page, std::string_view bytes, std::string& out) {
  if (bytes.size() > 0x7FFFFFFF) return false;
  const int in = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), in, wide.data(), n);
  appendWide(out, wide.data(), n);
  return true;
}

// One character at a time: each valid character as the system reads it,
// U+FFFD for each byte that starts none.
std::string convertByCharacter(unsigned code_page, std::string_view bytes) {
  CPINFO info{};
  const int longest = GetCPInfo(code_page, &info) ? static_cast<int>(info.MaxCharSize) : 1;
  std::string out;
  wchar_t w[4];
  size_t i = 0;
  while (i < bytes.size()) {
    int took = 0, n = 0;
    for (int len = 1; len <= longest && i + static_cast<size_t>(len) <= bytes.size(); ++len) {
      n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data() + i, len, w, 4);
      if (n > 0) {
        took = len;
        break;
      }
    }
    if (took == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    appendWide(out, w, n);
    i += static_cast<size_t>(took);
  }
  return out;
}

// How many bytes at the end of `bytes` may begin a character that the next
// piece completes.
size_t cutTail(unsigned code_page, std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (code_page == kUTF8) {
    // A lead byte among the last three whose sequence runs past the end.
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }
  if (code_page == kUTF16LE || code_page == kUTF16BE) {
    size_t tail = bytes.size() % 2;
    const size_t whole = bytes.size() - tail;
    if (whole >= 2) {
      const auto a = static_cast<unsigned char>(bytes[whole - 2]);
      const auto b = static_cast<unsigned char>(bytes[whole - 1]);
      const unsigned u = code_page == kUTF16BE ? (a << 8) | b : (b << 8) | a;
      if (u >= 0xD800 && u <= 0xDBFF) tail += 2;  // a high surrogate waits for its pair
    }
    return tail;
  }
  if (code_page == kGB18030) {
    // One byte below 0x81; else two, or four when a digit follows the first.
    size_t i = 0;
    while (i < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      size_t len = 1;
      if (b >= 0x81 && b <= 0xFE) {
        if (i + 1 == bytes.size()) return 1;
        const auto next = static_cast<unsigned char>(bytes[i + 1]);
        len = next >= 0x30 && next <= 0x39 ? 4 : 2;
      }
      if (i + len > bytes.size()) return bytes.size() - i;
      i += len;
    }
    return 0;
  }
  CPINFO info{};
  if (!GetCPInfo(code_page, &info) || info.MaxCharSize != 2) return 0;
  // Double-byte code pages: walk the characters from the start.
  size_t i = 0;
  while (i < bytes.size()) {
    const bool lead = IsDBCSLeadByteEx(code_page, static_cast<BYTE>(bytes[i]));
    if (lead && i + 1 == bytes.size()) return 1;
    i += lead ? 2 : 1;
  }
  return 0;
}

}  // namespace

bool CodePageKnown(unsigned code_page) {
  return code_page == kUTF8 || code_page == kUTF16LE || code_page == kUTF16BE ||
         code_page == kASCII || IsValidCodePage(code_page);
}

std::string CodePageToUTF8(unsigned code_page, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (code_page == kUTF8) return core::ToValidUTF8(bytes);
  if (code_page == kASCII) return asciiToUTF8(bytes);
  if (code_page == kUTF16LE || code_page == kUTF16BE) {
    return utf16ToUTF8(bytes, code_page == kUTF16BE);
  }
  if (!IsValidCodePage(code_page)) return {};
  // The whole text at once when all of it is valid, which is the usual case.
  std::string out;
  if (convertValid(code_page, bytes, out)) return out;
  // Else in blocks that end where a character does: each valid one at once,
  // the others a character at a time.
  constexpr size_t kBlock = 4096;
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kBlock);
    if (n < bytes.size()) {
      const size_t tail = cutTail(code_page, bytes.substr(0, n));
      if (tail < n) n -= tail;
    }
    const std::string_view block = bytes.substr(0, n);
    if (!convertValid(code_page, block, out)) out += convertByCharacter(code_page, block);
    bytes.remove_prefix(n);
  }
  return out;
}

std::string CodePageDecoder::Feed(std::string_view piece) {
  held_.append(piece);
  const size_t tail = cutTail(code_page_, held_);
  std::string out = CodePageToUTF8(code_page_, std::string_view(held_).substr(0, held_.size() - tail));
  held_.erase(0, held_.size() - tail);
  return out;
}

std::string CodePageDecoder::Finish() {
  std::string out = CodePageToUTF8(code_page_, held_);
  held_.clear();
  return out;
}

std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view bytes) {
  if (charset.empty() || charset.size() > 64) return std::nullopt;
  const std::string name = normalName(charset);
  unsigned code_page = 0;
  for (const Alias& alias : kAliases) {
    if (alias.name == name) {
      code_page = alias.code_page;
      break;
    }
  }
  if (code_page == 0) return std::nullopt;
  if (code_page == kUTF16ByMark) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
      return utf16ToUTF8(bytes.substr(2), false);
    }
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') bytes.remove_prefix(2);
    return utf16ToUTF8(bytes, true);
  }
  // A system without GB18030's code page (Wine) reads it as GBK, whose
  // characters are its one- and two-byte ones.
  if (code_page == kGB18030 && !CodePageKnown(code_page)) code_page = kGBK;
  if (!CodePageKnown(code_page)) return std::nullopt;
  return CodePageToUTF8(code_page, bytes);
}

}  // namespace velmor::platform
