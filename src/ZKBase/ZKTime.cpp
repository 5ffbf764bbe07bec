// SPDX-License-Identifier: Apache-2.0
// CZKTime: the packed RXTIME (see ZKBase.h for the bit layout) with its
// calendar checks, text form and clock readings.
//
// Valid times run from 2000-01-01 00:00:00 to 2063-12-31 23:59:59; every one
// of them packs to a non-zero value (the month is at least 1), which leaves 0
// free for the empty time. The text of the empty time is
// "0000-00-00 00:00:00".
#include "ZKBase/ZKBase.h"

#include <chrono>
#include <time.h>

namespace {

const int kFirstYear = 2000;
const int kLastYear = 2063;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool FieldsValid(int year, int month, int day, int hour, int minute, int second) {
  if (year < kFirstYear || year > kLastYear) return false;
  if (month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  if (hour < 0 || hour > 23) return false;
  if (minute < 0 || minute > 59) return false;
  if (second < 0 || second > 59) return false;
  return true;
}

// Reads exactly count decimal digits at *text and moves past them.
bool ReadDigits(const char*& text, int count, int* value) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  text += count;
  *value = v;
  return true;
}

bool ReadChar(const char*& text, char c) {
  if (*text != c) return false;
  ++text;
  return true;
}

}  // namespace

CZKTime::CZKTime(const RXTIME* time, uint32_t word) : m_time(time ? *time : 0), m_word(word) {}

CZKTime::CZKTime(const CZKTime& other) : m_time(other.m_time), m_word(other.m_word) {}

CZKTime& CZKTime::operator=(const CZKTime& other) {
  m_time = other.m_time;
  m_word = other.m_word;
  return *this;
}

CZKTime::~CZKTime() {}

// A time that is already in range is its own normal form; one with a field
// out of range cannot be normalised and stays as it is (non-zero then).
int CZKTime::Normalize() {
  if (IsEmpty()) return 1;
  return FieldsValid(Year(), Month(), Day(), Hour(), Minute(), Second()) ? 0 : 1;
}

void CZKTime::FillCurrentTime(bool utc) {
  time_t now = time(0);
  struct tm fields;
  bool ok;
#if defined(_WIN32)
  ok = (utc ? gmtime_s(&fields, &now) : localtime_s(&fields, &now)) == 0;
#else
  ok = (utc ? gmtime_r(&now, &fields) : localtime_r(&now, &fields)) != 0;
#endif
  // Outside 2000-2063 (or without a clock) there is no RXTIME to give.
  m_time = ok ? Make(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                     fields.tm_min, fields.tm_sec > 59 ? 59 : fields.tm_sec)
              : 0;
}

void CZKTime::ToString(CZKString& text, bool withSeconds) const {
  int year = m_time ? Year() : 0;
  if (withSeconds) {
    text.Append("%04d-%02d-%02d %02d:%02d:%02d", year, Month(), Day(), Hour(), Minute(), Second());
  } else {
    text.Append("%04d-%02d-%02d %02d:%02d", year, Month(), Day(), Hour(), Minute());
  }
}

bool CZKTime::Parse(const char* text) {
  if (!text) return false;
  int year, month, day, hour = 0, minute = 0, second = 0;
  const char* p = text;
  if (!ReadDigits(p, 4, &year) || !ReadChar(p, '-') || !ReadDigits(p, 2, &month) ||
      !ReadChar(p, '-') || !ReadDigits(p, 2, &day)) {
    return false;
  }
  if (*p == ' ') {
    ++p;
    if (!ReadDigits(p, 2, &hour) || !ReadChar(p, ':') || !ReadDigits(p, 2, &minute)) return false;
    if (*p == ':') {
      ++p;
      if (!ReadDigits(p, 2, &second)) return false;
    }
  }
  if (*p != 0) return false;
  return SetFields(year, month, day, hour, minute, second);
}

bool CZKTime::SetFields(int year, int month, int day, int hour, int minute, int second) {
  RXTIME time = Make(year, month, day, hour, minute, second);
  if (time == 0) return false;
  m_time = time;
  return true;
}

RXTIME CZKTime::Make(int year, int month, int day, int hour, int minute, int second) {
  if (!FieldsValid(year, month, day, hour, minute, second)) return 0;
  return ((RXTIME)(year - kFirstYear) << 26) | ((RXTIME)month << 22) | ((RXTIME)day << 17) |
         ((RXTIME)hour << 12) | ((RXTIME)minute << 6) | (RXTIME)second;
}

uint64_t CZKTime::GetTimeUS() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
