// SPDX-License-Identifier: Apache-2.0
// A record's time as text and the time forms of every front end (see
// RecordTime.h).
#include "RecordTime.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ZKLog/zklog_c.h"

namespace zkrecord {

// Converts between the library's packed 32-bit local time, text, and seconds since 1970. ParseWhen
// is the widest entry: it tries ParseTimeText's absolute forms first, then a time with a zone,
// then "now" and ages, and last today or yesterday with a clock. Calendar results are packed by
// ZKLogTimeMake, with 0 treated as failure, while a raw 0x value is passed on unchecked. The
// precision returned beside a time tells EndOfSpan how far the named day or minute reaches.
const char kTimeForms[] =
    "give \"YYYY-MM-DD\", \"YYYY-MM-DD HH:MM\", \"YYYY-MM-DD HH:MM:SS\", ISO 8601 with a zone (2026-03-01T08:00:00+02:00), "
    "now, today, yesterday, \"yesterday 10:00\", \"10:00\" (today), -N[smhd] (e.g. -2h) or \"N hours ago\"";

namespace {


// Seconds since 1970 of a UTC calendar time (days from civil).
int64_t UtcSeconds(int y, int mo, int d, int h, int mi, int s) {
  // Years are counted from March, so the leap day falls at the end and month lengths follow one
  // formula. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is day 0.
  y -= mo <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// Reads exactly n digits at *p.
bool Digits(const char*& p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i, ++p) {
    // The terminating zero is no digit either, so a short text stops here and is never read past
    // its end. On failure p has already moved.
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}

// "HH:MM" or "HH:MM:SS" at p, to its end.
bool ClockText(const char* p, int* h, int* mi, int* s, TimePrecision* prec) {
  *s = 0;
  if (!Digits(p, 2, h) || *p++ != ':' || !Digits(p, 2, mi)) return false;
  *prec = TimePrecision::kMinute;
  if (*p == ':') {
    ++p;
    if (!Digits(p, 2, s)) return false;
    *prec = TimePrecision::kSecond;
  }
  return *p == 0 && *h <= 23 && *mi <= 59 && *s <= 59;
}

// "+HH:MM", "+HHMM", "-HH", "Z" at p, to its end: minutes east of UTC.
bool ZoneText(const char* p, int* minutes) {
  if (p[0] == 'Z' && p[1] == 0) {
    *minutes = 0;
    return true;
  }
  if (*p != '+' && *p != '-') return false;
  const int sign = *p++ == '-' ? -1 : 1;
  int h, m = 0;
  if (!Digits(p, 2, &h)) return false;
  if (*p == ':') ++p;
  // Minutes may be left out: "+0530" gives 330, "-08" gives -480.
  if (*p != 0 && !Digits(p, 2, &m)) return false;
  if (*p != 0 || h > 23 || m > 59) return false;
  *minutes = sign * (h * 60 + m);
  return true;
}

// "N unit ago" / "-N[smhd]": the seconds before now.
bool Ago(const std::string& text, int64_t* seconds) {
  static const struct {
    const char* word;
    int64_t seconds;
  } units[] = {{"s", 1},           {"m", 60},         {"h", 3600},       {"d", 86400},     {"w", 7 * 86400},
               {"second", 1},      {"seconds", 1},    {"sec", 1},        {"secs", 1},      {"minute", 60},
               {"minutes", 60},    {"min", 60},       {"mins", 60},      {"hour", 3600},   {"hours", 3600},
               {"day", 86400},     {"days", 86400},   {"week", 7 * 86400}, {"weeks", 7 * 86400}};
  const char* p = text.c_str();
  std::string unit;
  bool minus = *p == '-';
  if (minus) ++p;
  if (!isdigit((unsigned char)*p)) return false;
  char* end = 0;
  const long long n = strtoll(p, &end, 10);
  if (minus) {
    unit = end;
    if (unit.size() != 1) return false;
  } else {
    // "1 hour ago"
    std::string rest = end;
    if (rest.size() < 6 || rest[0] != ' ' || rest.compare(rest.size() - 4, 4, " ago") != 0) return false;
    // Drops the leading blank and " ago": " hours ago" has 10 characters, so 5 are taken from
    // index 1, "hours".
    unit = rest.substr(1, rest.size() - 5);
    if (unit.size() < 2) return false;  // "1 m ago" is not a form
  }
  for (const auto& u : units) {
    if (unit != u.word) continue;
    // Limits an age to 100 years of 366 days, for days 36600. Tested before the multiplication, so
    // that a huge count, which strtoll caps at its maximum, cannot overflow.
    if (n > 100LL * 366 * 86400 / u.seconds) return false;
    *seconds = n * u.seconds;
    return true;
  }
  return false;
}

}  // namespace

bool LocalTime(int64_t when, struct tm* tm) {
  time_t t = (time_t)when;
#if defined(_WIN32)
  return localtime_s(tm, &t) == 0;
#else
  return localtime_r(&t, tm) != 0;
#endif
}

bool TimeValid(uint32_t t) {
  // Takes the value apart and packs it again: only a real calendar time comes back unchanged.
  return t != 0 && ZKLogTimeMake(ZKLogTimeYear(t), ZKLogTimeMonth(t), ZKLogTimeDay(t), ZKLogTimeHour(t), ZKLogTimeMinute(t),
                            ZKLogTimeSecond(t)) == t;
}

std::string TimeText(uint32_t t) {
  char b[32];
  // A value that is no calendar time is printed as 0x and eight hex digits, a form that
  // ParseTimeText reads back to the same value.
  if (!TimeValid(t))
    snprintf(b, sizeof(b), "0x%08X", (unsigned)t);
  else
    snprintf(b, sizeof(b), "%04d-%02d-%02d %02d:%02d:%02d", ZKLogTimeYear(t), ZKLogTimeMonth(t), ZKLogTimeDay(t),
             ZKLogTimeHour(t), ZKLogTimeMinute(t), ZKLogTimeSecond(t));
  return b;
}

uint32_t PackLocal(int64_t when) {
  struct tm tm;
  if (!LocalTime(when, &tm)) return 0;
  return ZKLogTimeMake(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ParseTimeText(const std::string& text, uint32_t* time, TimePrecision* precision) {
  const char* p = text.c_str();
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    // One to eight digits after the prefix, so the value fits 32 bits.
    if (text.size() < 3 || text.size() > 10) return false;
    // Hex digits only: strtoul would also take a sign, blanks and a second
    // "0x", and "0x-1" would wrap to a time that the library treats as none.
    for (size_t i = 2; i < text.size(); ++i)
      if (!isxdigit((unsigned char)text[i])) return false;
    *time = (uint32_t)strtoul(p + 2, 0, 16);
    if (precision) *precision = TimePrecision::kRaw;
    return true;
  }
  int y, mo, d, h = 0, mi = 0, s = 0;
  TimePrecision prec = TimePrecision::kDay;
  if (!Digits(p, 4, &y) || *p++ != '-' || !Digits(p, 2, &mo) || *p++ != '-' || !Digits(p, 2, &d)) return false;
  if (*p == ' ' || *p == 'T') {
    if (!ClockText(p + 1, &h, &mi, &s, &prec)) return false;
  } else if (*p != 0) {
    return false;
  }
  const uint32_t t = ZKLogTimeMake(y, mo, d, h, mi, s);
  if (t == 0) return false;
  *time = t;
  if (precision) *precision = prec;
  return true;
}

bool ParseWhen(const std::string& text, int64_t now, uint32_t* t, TimePrecision* precision) {
  TimePrecision prec;
  if (ParseTimeText(text, t, &prec)) {
    *precision = prec;
    return true;
  }
  // ISO 8601 with a zone: the date and time as given, then the zone.
  const size_t zone = text.size() >= 16 && (text[10] == 'T' || text[10] == ' ') ? text.find_first_of("Z+-", 16)
                                                                                 : std::string::npos;
  if (zone != std::string::npos) {
    uint32_t wall;
    int minutes;
    if (!ParseTimeText(text.substr(0, zone), &wall, &prec) || prec == TimePrecision::kDay ||
        !ZoneText(text.c_str() + zone, &minutes))
      return false;
    // The packed wall time only carries the fields here; it is not local time. East of UTC is
    // ahead, so the offset is subtracted: 08:00 at +02:00 is 06:00 UTC, which PackLocal then turns
    // into the host's time.
    const int64_t utc = UtcSeconds(ZKLogTimeYear(wall), ZKLogTimeMonth(wall), ZKLogTimeDay(wall), ZKLogTimeHour(wall),
                                   ZKLogTimeMinute(wall), ZKLogTimeSecond(wall)) -
                        (int64_t)minutes * 60;
    *t = PackLocal(utc);
    *precision = prec;
    return *t != 0;
  }
  struct tm tm;
  int64_t ago = 0;
  if (text == "now" || Ago(text, &ago)) {
    *t = PackLocal(text == "now" ? now : now - ago);
    *precision = TimePrecision::kSecond;
    return *t != 0;
  }
  // [today|yesterday][ HH:MM[:SS]]
  std::string day = text, clock;
  const size_t space = text.find(' ');
  if (space != std::string::npos) {
    day = text.substr(0, space);
    clock = text.substr(space + 1);
  } else if (text.find(':') != std::string::npos) {
    day = "today";
    clock = text;
  }
  if (day != "today" && day != "yesterday") return false;
  // Only the date is used from this; the clock comes from the text, or is midnight when none is
  // given.
  if (!LocalTime(day == "yesterday" ? now - 86400 : now, &tm)) return false;
  int h = 0, mi = 0, s = 0;
  prec = TimePrecision::kDay;
  if (!clock.empty() && !ClockText(clock.c_str(), &h, &mi, &s, &prec)) return false;
  *t = ZKLogTimeMake(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, h, mi, s);
  *precision = prec;
  return *t != 0;
}

// Fills the clock fields below the precision with their highest values: a day ends at 23:59:59,
// and 10:30 at 10:30:59. OR works only because the parsers leave those fields zero; a second of 4
// would turn into 63. Second and raw precision name a single instant and pass unchanged.
uint32_t EndOfSpan(uint32_t t, TimePrecision precision) {
  if (precision == TimePrecision::kDay) return t | (23u << 12) | (59u << 6) | 59u;
  if (precision == TimePrecision::kMinute) return t | 59u;
  return t;
}

}  // namespace zkrecord
