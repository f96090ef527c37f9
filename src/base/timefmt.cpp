// Time texts: RFC 3339 written and read, the log and ring-line stamps. Local time comes from the C
// library (localtime_r and tm_gmtoff), so the TZ environment variable is respected once
// tzset has seen it.
#include "base/timefmt.h"

#include <ctime>
#include <cstdint>

#include <fmt/format.h>

namespace tolvo::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Broken {
  std::tm tm{};
  int64_t nanos = 0;  // within the second, 0..999999999
};

int64_t FloorSeconds(SystemTime t) {
  return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

Broken Split(SystemTime t, bool local) {
  Broken b;
  const std::time_t secs = static_cast<std::time_t>(FloorSeconds(t));
  b.nanos = std::chrono::duration_cast<nanoseconds>(t - std::chrono::floor<seconds>(t)).count();
  if (local) {
    localtime_r(&secs, &b.tm);
  } else {
    gmtime_r(&secs, &b.tm);
  }
  return b;
}

// A four-digit year with the sign in front of the padding ("-0001").
std::string GoYear(int year) {
  return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
}

std::string DateTime(const std::tm& tm, char date_sep, char between) {
  return fmt::format("{}{}{:02}{}{:02}{}{:02}:{:02}:{:02}", GoYear(tm.tm_year + 1900), date_sep,
                     tm.tm_mon + 1, date_sep, tm.tm_mday, between, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ".999999999": up to nine digits, trailing zeros dropped, nothing at all for zero.
std::string NanoFraction(int64_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

// "Z07:00": "Z" for a zero offset, else the sign and whole minutes of the offset.
std::string ZoneOffset(long offset_seconds) {
  if (offset_seconds == 0) return "Z";
  long minutes = offset_seconds / 60;  // truncates toward zero: leftover seconds are dropped
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// A cursor over the text being parsed: numbers of a fixed width or of one or two digits.
struct Scanner {
  std::string_view s;
  size_t pos = 0;
  bool ok = true;

  bool Digit(size_t i) const { return pos + i < s.size() && s[pos + i] >= '0' && s[pos + i] <= '9'; }

  // Exactly n digits.
  int Fixed(size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!Digit(0)) {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[pos++] - '0');
    }
    return v;
  }
  // One or two digits: a second digit is taken when there is one.
  int OneOrTwo() {
    if (!Digit(0)) {
      ok = false;
      return 0;
    }
    return Fixed(Digit(1) ? 2 : 1);
  }
  void Expect(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
    } else {
      ok = false;
    }
  }
  bool AtEnd() const { return pos == s.size(); }
  char Peek() const { return pos < s.size() ? s[pos] : '\0'; }
};

// A fraction after the seconds: "." or "," then digits; the first nine count.
int64_t ParseFraction(Scanner& in) {
  if (!((in.Peek() == '.' || in.Peek() == ',') && in.Digit(1))) return 0;
  ++in.pos;
  int64_t nanos = 0;
  int used = 0;
  for (; in.Digit(0); ++in.pos, ++used) {
    if (used < 9) nanos = nanos * 10 + (in.s[in.pos] - '0');
  }
  for (; used < 9; ++used) nanos *= 10;
  return nanos;
}

// "Z" or "±hh:mm"; offsets up to 24 hours and 60 minutes are taken.
std::optional<int64_t> ParseZone(Scanner& in) {
  if (in.Peek() == 'Z') {
    ++in.pos;
    return 0;
  }
  const char sign = in.Peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  ++in.pos;
  const int hh = in.Fixed(2);
  in.Expect(':');
  const int mm = in.Fixed(2);
  if (!in.ok || hh > 24 || mm > 60) return std::nullopt;
  const int64_t offset = (hh * 60 + mm) * 60;
  return sign == '-' ? -offset : offset;
}

// Seconds since the epoch as a time point, nullopt outside what the clock can hold.
std::optional<SystemTime> FromSecondsChecked(int64_t secs, int64_t nanos) {
  constexpr int64_t kLimit = std::chrono::duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

std::string FormatRFC3339UTC(SystemTime t) {
  return DateTime(Split(t, false).tm, '-', 'T') + "Z";
}

std::string FormatRFC3339NanoLocal(SystemTime t) {
  const Broken b = Split(t, true);
  return DateTime(b.tm, '-', 'T') + NanoFraction(b.nanos) + ZoneOffset(b.tm.tm_gmtoff);
}

std::string FormatRFC3339Local(SystemTime t) {
  const Broken b = Split(t, true);
  return DateTime(b.tm, '-', 'T') + ZoneOffset(b.tm.tm_gmtoff);
}

// RFC 3339, also taking a one-digit hour and a comma before the fraction, which times
// already stored may hold.
std::optional<SystemTime> ParseRFC3339(std::string_view s) {
  Scanner in{s};
  const int year = in.Fixed(4);
  in.Expect('-');
  const int month = in.Fixed(2);
  in.Expect('-');
  const int day = in.Fixed(2);
  in.Expect('T');
  const int hour = in.OneOrTwo();
  in.Expect(':');
  const int minute = in.Fixed(2);
  in.Expect(':');
  const int second = in.Fixed(2);
  if (!in.ok || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t nanos = ParseFraction(in);
  const std::optional<int64_t> offset = ParseZone(in);
  if (!offset || !in.AtEnd()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - *offset;
  return FromSecondsChecked(secs, nanos);
}

std::string ClockMillis(SystemTime t) {
  const Broken b = Split(t, true);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.nanos / 1000000);
}

std::string LogStamp(SystemTime t) { return DateTime(Split(t, true).tm, '/', ' '); }

std::string LocalMillisStamp(SystemTime t) {
  const Broken b = Split(t, true);
  return DateTime(b.tm, '-', ' ') + fmt::format(".{:03}", b.nanos / 1000000);
}

int64_t UnixSeconds(SystemTime t) { return FloorSeconds(t); }

SystemTime FromUnixSeconds(int64_t s) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(s)));
}

}  // namespace tolvo::base
