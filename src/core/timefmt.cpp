#include "core/timefmt.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "core/local_calendar.h"

namespace velmor::core {

namespace {


struct Split {
  std::time_t secs;
  int64_t nanos;  // 0..999999999
};

Split SplitTime(WallTime t) {
  return {static_cast<std::time_t>(t.UnixSeconds()), t.Nanos()};
}

// Broken-down time, with its offset east of UTC in seconds in tm_gmtoff.
// A local offset with seconds (the local mean time of zones before they
// took standard time, such as +02:30:17) cannot be written in RFC 3339:
// it is cut to whole minutes and the clock fields follow it, so the text
// still names the same instant.
std::tm BrokenDown(std::time_t secs, bool utc) {
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
    return tm;
  }
  localtime_r(&secs, &tm);
  if (const long off = tm.tm_gmtoff; off % 60 != 0) {
    const long whole = off / 60 * 60;
    const std::time_t shifted = secs + whole;
    std::tm fixed{};
    gmtime_r(&shifted, &fixed);
    fixed.tm_gmtoff = whole;
    fixed.tm_isdst = tm.tm_isdst;
    return fixed;
  }
  return tm;
}

std::string FormatZone(const std::tm& tm, bool utc) {
  const long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) return "Z";
  const long mag = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 3600,
                     mag / 60 % 60);
}

std::string FormatDateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string FormatFraction(int64_t nanos) {
  if (nanos == 0) return {};
  std::string digits = fmt::format("{:09}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the input that reads fixed-width digit fields.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Digits(size_t n, int64_t& out) {
    if (s_.size() - pos_ < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool Char(char c) { return CharOf(c, c); }
  bool CharOf(char a, char b) {
    if (pos_ >= s_.size() || (s_[pos_] != a && s_[pos_] != b)) return false;
    ++pos_;
    return true;
  }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string FormatRFC3339Nano(WallTime t, bool utc) {
  const Split sp = SplitTime(t);
  const std::tm tm = BrokenDown(sp.secs, utc);
  return FormatDateTime(tm) + FormatFraction(sp.nanos) + FormatZone(tm, utc);
}

std::string FormatRFC3339(WallTime t, bool utc) {
  const Split sp = SplitTime(t);
  const std::tm tm = BrokenDown(sp.secs, utc);
  return FormatDateTime(tm) + FormatZone(tm, utc);
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  const auto syntax = [&](std::string_view what) {
    return Fail(fmt::format("parsing time {} as RFC 3339: {}", Quote(text), what));
  };
  const auto range = [&](std::string_view field) {
    return Fail(fmt::format("parsing time {}: {} out of range", Quote(text), field));
  };

  Reader r(text);
  int64_t year, month, day, hour, minute, second;
  if (!r.Digits(4, year) || !r.Char('-') || !r.Digits(2, month) ||
      !r.Char('-') || !r.Digits(2, day)) {
    return syntax("want a date YYYY-MM-DD");
  }
  if (!r.CharOf('T', 't')) return syntax("want 'T' after the date");
  if (!r.Digits(2, hour) || !r.Char(':') || !r.Digits(2, minute) ||
      !r.Char(':') || !r.Digits(2, second)) {
    return syntax("want a clock hh:mm:ss");
  }
  int64_t nanos = 0;
  if (r.Char('.')) {
    int n = 0;
    int64_t digit;
    while (r.Peek() >= '0' && r.Peek() <= '9') {
      if (++n > 9) return syntax("more than nine fractional digits");
      r.Digits(1, digit);
      nanos = nanos * 10 + digit;
    }
    if (n == 0) return syntax("want digits after '.'");
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (!r.CharOf('Z', 'z')) {
    const char sign = r.Peek();
    int64_t oh, om;
    if (!r.CharOf('+', '-') || !r.Digits(2, oh) || !r.Char(':') ||
        !r.Digits(2, om)) {
      return syntax("want 'Z' or a zone offset +hh:mm or -hh:mm");
    }
    if (oh >= 24 || om >= 60) return range("time zone offset");
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!r.AtEnd()) return syntax("extra text after the zone");

  if (month < 1 || month > 12) return range("month");
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) {
    return range("day");
  }
  if (hour >= 24) return range("hour");
  if (minute >= 60) return range("minute");
  if (second >= 60) return range("second");

  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return WallTime::FromUnix(secs, nanos);
}

std::string LocalDate(WallTime t) {
  const std::tm tm = BrokenDown(SplitTime(t).secs, false);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

std::string LocalDateYearsBefore(WallTime t, int years) {
  const std::time_t secs = SplitTime(t).secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_year -= years;
  tm.tm_isdst = -1;
  const std::time_t then = std::mktime(&tm);
  std::tm norm{};
  localtime_r(&then, &norm);
  return fmt::format("{:04}-{:02}-{:02}", norm.tm_year + 1900, norm.tm_mon + 1, norm.tm_mday);
}

std::string LocalClock(WallTime t) {
  const std::tm tm = BrokenDown(SplitTime(t).secs, false);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string PlainLogStamp(WallTime t) {
  const std::tm tm = BrokenDown(SplitTime(t).secs, false);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

}  // namespace velmor::core
