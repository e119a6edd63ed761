/*
 * Converts between microsecond UTC time points and ISO-8601 text. Formatting splits a time into a
 * calendar day and a time of day; parsing walks a single cursor through the text, checks the field
 * ranges, then takes off the offset. What format_utc_iso writes, parse_iso_utc reads back to the
 * same time.
 */
#include "vorlan/common/time.hpp"

#include <cstdio>

#include "vorlan/common/error.hpp"

namespace vorlan {
namespace {

using namespace std::chrono;

// Reads exactly `n` ASCII digits at `pos`; false when any is missing.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The cursor and out change only on success.
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

UtcTime utc_now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string format_utc_iso(UtcTime t) {
  // floor rounds down before 1970 too, so the time of day is never negative: one microsecond
  // before the epoch is 23:59:59.999999 on 1969-12-31.
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  // Keeps the year at the four digits the parser expects.
  if (y < 1 || y > 9999) throw InvalidArgumentError("time outside the years 1 to 9999");
  hh_mm_ss<microseconds> tod{t - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  long long us = tod.subseconds().count();
  if (us != 0) {
    // Zero padding keeps the place value: 1500 microseconds print as ".001500". The buffer can be
    // reused because out already holds a copy.
    std::snprintf(buf, sizeof buf, ".%06lld", us);
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string utc_now_iso() { return format_utc_iso(utc_now()); }

std::optional<UtcTime> parse_iso_utc(std::string_view s) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, se))
    return std::nullopt;
  long long us = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t ndig = 0;
    // Reads up to seven digits so that a seventh is seen and refused rather than silently dropped;
    // the limit also keeps us from overflowing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && ndig < 7) {
      us = us * 10 + (s[pos] - '0');
      ++pos;
      ++ndig;
    }
    if (ndig == 0 || ndig > 6) return std::nullopt;
    // Scales a short fraction to microseconds: ".5" reads as 5 and becomes 500000.
    for (std::size_t i = ndig; i < 6; ++i) us *= 10;
  }
  if (pos >= s.size()) return std::nullopt;  // no offset
  int off_minutes = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    off_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects days such as February 30 but would accept year 0, hence the separate test. It
  // must pass before the conversion to sys_days.
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  UtcTime local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + microseconds{us};
  // The offset is how far local time runs ahead of UTC, so it is subtracted: 12:00+02:00 is 10:00
  // UTC. Near the ends of the range this can leave years 1 to 9999, which format_utc_iso refuses.
  return local - minutes{off_minutes};
}

}  // namespace vorlan
