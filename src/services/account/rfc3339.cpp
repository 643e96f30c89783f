/*
 * Converts between clock times and RFC 3339 text. The parser reads the fixed-width date and time
 * first, then an optional fraction, then the required zone, and rejects text left over after it.
 * Years too far out for a nanosecond clock become Time::min() or Time::max(), and the formatter
 * has a matching case for the minimum.
 */
#include "services/account/rfc3339.h"

#include <cstdio>

namespace account {
namespace {

using namespace std::chrono;

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) {
  if (t == Time::min()) return "0001-01-01T00:00:00Z";
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds toward the past so that times before 1970 keep a positive time of day: -1 s is day -1
  // plus 86399 s, giving 1969-12-31T23:59:59Z.
  auto day = floor<days>(ns);
  year_month_day ymd{sys_days(day)};
  hh_mm_ss<nanoseconds> tod(ns - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), long(tod.hours().count()), long(tod.minutes().count()),
                long(tod.seconds().count()));
  std::string out = buf;
  if (long frac = long(tod.subseconds().count()); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The minimum of 20 characters, the length of "2026-01-14T00:00:00Z", is tested before the first
  // direct index, so s[4] to s[16] are in range.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // Weight of the next digit in nanoseconds: ".5" gives 500000000. After nine digits it is 0, so
    // further digits are consumed but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // "+01:30" gives 5400 s, which is subtracted below to reach UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Nanosecond clocks span 1678 to 2261; the zero instant some services send stands for
  // "long ago", and far-future times are kept as the latest representable one.
  if (y < 1680) return Time::min();
  if (y > 2260) return Time::max();
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return Time(duration_cast<Time::duration>(t.time_since_epoch() + nanoseconds(frac)));
}

}  // namespace account
