// SPDX-License-Identifier: Apache-2.0
// RecordTime: a record's packed time (RXTIME, see zklog_c.h) as text, and
// the time forms every front end accepts where a time is asked for.
//
// Shown: "YYYY-MM-DD HH:MM:SS", or "0x%08X" for a packed value that is no
// valid date (the empty time 0 among them).
//
// Read (ParseWhen), local wall-clock time as the records hold it:
//   "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" ('T' may stand
//     for the space), and "0x" with up to 8 hex digits (a packed value);
//   ISO 8601 with a zone: "2026-03-01T08:00:00+02:00", "...Z", "...+0200"
//     (turned into this machine's local time);
//   "now", "today", "yesterday" (local midnight), "today 10:00",
//     "yesterday 10:00", "10:00" and "10:00:30" (today);
//   "-2d", "-30m", "-90s", "-2h" and "1 hour ago", "3 days ago",
//     "15 minutes ago", "20 seconds ago", "2 weeks ago" (before now).
// A result carries its precision, so that an upper bound given as a day or
// a minute runs to that day's or minute's last second (EndOfSpan).
//
// The calendar is the library's: a date is valid when ZKLogTimeMake packs it.
// Pure functions; "now" is a parameter, so that tests give their own.
#ifndef ZKRECORD_RECORDTIME_H
#define ZKRECORD_RECORDTIME_H

#include <stdint.h>
#include <time.h>

#include <string>

#include "ZKLog/zklog_c.h"

namespace zkrecord {

// What a parsed time text gave.
enum class TimePrecision { kDay, kMinute, kSecond, kRaw };

bool TimeValid(uint32_t time);
std::string TimeText(uint32_t time);
// The packed time of the fields is the library's ZKLogTimeMake (zklog_c.h),
// 0 when one is out of range.

// The absolute forms alone: "YYYY-MM-DD[ HH:MM[:SS]]" and "0x...".
bool ParseTimeText(const std::string& text, uint32_t* time, TimePrecision* precision);
// Every form above; `now` in seconds since 1970 (time(0)). False when the
// text is none of them or gives a time outside 2000-2063.
bool ParseWhen(const std::string& text, int64_t now, uint32_t* time, TimePrecision* precision);
// The last second of the day or minute `time` was given as.
uint32_t EndOfSpan(uint32_t time, TimePrecision precision);
// The forms, for messages: "give ... ".
extern const char kTimeForms[];

// The packed local time of a moment (seconds since 1970); 0 outside 2000-2063.
uint32_t PackLocal(int64_t when);
// The local calendar time of `when` (seconds since 1970); false when the
// system cannot give it.
bool LocalTime(int64_t when, struct tm* tm);

}  // namespace zkrecord

#endif  // ZKRECORD_RECORDTIME_H
