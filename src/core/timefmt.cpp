/*
 * Converts between WallTime and calendar text. Formatting shifts the seconds by the zone offset,
 * splits them into a day count and a time of day, and turns the day count into a date; the Format
 * helpers write the resulting Fields. Parsing runs the other way: a Reader takes fixed-width digit
 * fields, the values are range-checked, and DaysFromCivil turns the date back into days. Local
 * forms take the offset at that instant from the platform, cut to whole minutes.
 */
#include "core/timefmt.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/gofmt.h"
#include "core/local_calendar.h"
#include "platform/local_zone.h"

namespace velmor::core {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts the leap day last; January and February belong to the year
  // before.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01: tracing 1970-01-01 gives y
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A time broken down into calendar fields, and the offset east of UTC in
// seconds they were read with.
struct Fields {
  int64_t year;
  unsigned month;    // 1..12
  unsigned day;      // 1..31
  unsigned hour;     // 0..23
  unsigned minute;   // 0..59
  unsigned second;   // 0..59
  unsigned weekday;  // 0 Sunday .. 6 Saturday
  int64_t offset;
};

// The date of a day count since 1970-01-01 (the inverse of DaysFromCivil).
void CivilFromDays(int64_t z, Fields& f) {
  // z % 7 is negative before 1970; adding 7 keeps the sum non-negative, and 4 is Thursday: day -1
  // gives 3, a Wednesday.
  f.weekday = static_cast<unsigned>(((z % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  f.day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next year, which the
  // year below adds.
  f.month = mp < 10 ? mp + 3 : mp - 9;
  f.year = static_cast<int64_t>(yoe) + era * 400 + (f.month <= 2);
}

// The fields of the instant `secs` seen `offset` seconds east of UTC.
Fields FieldsAt(int64_t secs, int64_t offset) {
  Fields f{};
  f.offset = offset;
  const int64_t local = secs + offset;
  int64_t days = local / 86400;
  int64_t rest = local % 86400;
  // Division truncates toward zero: secs -1 at offset 0 gives rest -1, which becomes day -1 at
  // 86399 seconds, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  CivilFromDays(days, f);
  f.hour = static_cast<unsigned>(rest / 3600);
  f.minute = static_cast<unsigned>(rest / 60 % 60);
  f.second = static_cast<unsigned>(rest % 60);
  return f;
}

// Broken-down time in UTC or in the local zone. A local offset with seconds
// (the local mean time of zones before they took standard time, such as
// +02:30:17) cannot be written in RFC 3339: it is cut to whole minutes and
// the clock fields follow it, so the text still names the same instant.
Fields BrokenDown(WallTime t, bool utc) {
  if (utc) return FieldsAt(t.UnixSeconds(), 0);
  const int64_t off = platform::LocalZoneOffset(t.UnixSeconds()).seconds_east;
  // Truncation keeps the sign: +02:30:17 (9017 seconds) becomes 9000, and -02:30:17 becomes -9000.
  return FieldsAt(t.UnixSeconds(), off / 60 * 60);
}

std::string FormatZone(const Fields& f) {
  const int64_t off = f.offset;
  if (off == 0) return "Z";
  const int64_t mag = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
}

std::string FormatDateTime(const Fields& f) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

std::string FormatFraction(int64_t nanos) {
  if (nanos == 0) return {};
  std::string digits = fmt::format("{:09}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. Year 0 counts as a leap year, being divisible by 400.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the input that reads fixed-width digit fields.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Reads exactly n digits as one value; on a short input or a non-digit it returns false and
  // leaves the position unchanged.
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
  // At the end Peek gives NUL, which is no digit, so the fraction loop stops there.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string FormatRFC3339Nano(WallTime t, bool utc) {
  const Fields f = BrokenDown(t, utc);
  return FormatDateTime(f) + FormatFraction(t.Nanos()) + FormatZone(f);
}

std::string FormatRFC3339(WallTime t, bool utc) {
  const Fields f = BrokenDown(t, utc);
  return FormatDateTime(f) + FormatZone(f);
}

std::string HTTPDate(WallTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Fields f = BrokenDown(t, true);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[f.weekday], f.day,
                     kMonths[f.month - 1], f.year, f.hour, f.minute, f.second);
}

Result<WallTime> ParseRFC3339(std::string_view text) {
  // syntax reports text of the wrong form, range a well-formed field of impossible value.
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
      // The tenth digit fails before it is read.
      if (++n > 9) return syntax("more than nine fractional digits");
      r.Digits(1, digit);
      nanos = nanos * 10 + digit;
    }
    if (n == 0) return syntax("want digits after '.'");
    // Scales to nanoseconds: ".5" reads 5 with n at 1 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (!r.CharOf('Z', 'z')) {
    // The sign is peeked before CharOf consumes it.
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

  // The month is checked first because DaysIn indexes its table by it.
  if (month < 1 || month > 12) return range("month");
  if (day < 1 || day > DaysIn(year, static_cast<unsigned>(month))) {
    return range("day");
  }
  if (hour >= 24) return range("hour");
  if (minute >= 60) return range("minute");
  // A second of 60 is refused, so leap seconds do not parse.
  if (second >= 60) return range("second");

  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Subtracting the offset turns the local clock into UTC: 1970-01-01T01:00:00+01:00 gives 0.
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return WallTime::FromUnix(secs, nanos);
}

std::string LocalDate(WallTime t) {
  const Fields f = BrokenDown(t, false);
  return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
}

std::string LocalDateYearsBefore(WallTime t, int years) {
  const Fields now = BrokenDown(t, false);
  // The day counted from the first of the month: a day the month lacks in
  // that year runs into the next month.
  Fields then{};
  // 2024-02-29 one year back is 2023-02-01 plus 28 days, which is 2023-03-01.
  CivilFromDays(DaysFromCivil(now.year - years, now.month, 1) + now.day - 1, then);
  return fmt::format("{:04}-{:02}-{:02}", then.year, then.month, then.day);
}

std::string LocalClock(WallTime t) {
  const Fields f = BrokenDown(t, false);
  return fmt::format("{:02}:{:02}:{:02}", f.hour, f.minute, f.second);
}

std::string PlainLogStamp(WallTime t) {
  const Fields f = BrokenDown(t, false);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

}  // namespace velmor::core
