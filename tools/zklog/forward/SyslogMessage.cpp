// SPDX-License-Identifier: Apache-2.0
// The syslog form of a record (see SyslogMessage.h).
#include "SyslogMessage.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../Fields.h"
#include "RecordFields.h"
#include "RecordText.h"
#include "RecordTime.h"

namespace zklog {

// Builds single syslog messages from log records and from the forwarder's own notices, and parses
// the zone, facility and severity words that steer them. Both formatters compute the priority, let
// Header write everything up to the structured data, then append one bracketed element and free
// text. Record times are unpacked from bits and given an offset, while notices read the clock. A
// catalog, when there is one, supplies the message name, severity and labels of a record. The
// parsers write their result only on success, so a caller's default survives bad input.
const char kSdId[] = "zklog@32473";

namespace {

struct Name {
  const char* name;
  int value;
};
const Name kFacilities[] = {
    {"kern", 0},    {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},    {"syslog", 5},
    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
    {"ntp", 12},    {"security", 13}, {"console", 14}, {"solaris-cron", 15}, {"local0", 16}, {"local1", 17},
    {"local2", 18}, {"local3", 19}, {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
};
// Two spellings may share a value, as "err" and "error" do, since the table is only searched from
// text to number.
const Name kSeverities[] = {
    {"emerg", 0}, {"alert", 1}, {"crit", 2}, {"err", 3}, {"error", 3}, {"warning", 4}, {"warn", 4},
    {"notice", 5}, {"info", 6}, {"debug", 7},
};

// Tries the names first, then a plain decimal number from 0 to max. With max 23, "local0" gives
// 16, "16" gives 16 and "24" is refused.
template <size_t N>
bool ParseName(const Name (&names)[N], int max, const std::string& text, int* out) {
  for (const Name& n : names) {
    if (text == n.name) {
      *out = n.value;
      return true;
    }
  }
  // At most three digits keeps v at 999 or below, so the sum below cannot overflow. Leading zeros
  // pass: "007" is 7.
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Valid UTF-8 as it is; otherwise every byte as Latin-1.
std::string AsUtf8(const std::string& bytes) {
  return zkrecord::AsUtf8(bytes);
}

// strnlen stops at the field's width, so a field filled to its last byte without a terminator is
// still read within bounds.
std::string Text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Asks mktime which offset the machine's zone has at this wall time. It works on a copy because
// mktime normalises the struct it is given. If the time can't be converted the result is 0, which
// TimeText prints as "Z".
int MachineOffsetMinutes(const struct tm& wall) {
  struct tm t = wall;
  // -1 makes mktime decide whether daylight saving applies; the 0 left by a zeroed struct would
  // claim standard time even in summer.
  t.tm_isdst = -1;
  if (mktime(&t) == (time_t)-1) return 0;
  return (int)(t.tm_gmtoff / 60);
}

// A negative micros leaves the fraction out, as record times have whole seconds only.
std::string TimeText(const struct tm& wall, int offsetMinutes, long micros) {
  char b[64];
  int n = snprintf(b, sizeof(b), "%04d-%02d-%02dT%02d:%02d:%02d", wall.tm_year + 1900, wall.tm_mon + 1, wall.tm_mday,
                   wall.tm_hour, wall.tm_min, wall.tm_sec);
  if (micros >= 0) n += snprintf(b + n, sizeof(b) - n, ".%06ld", micros);
  if (offsetMinutes == 0) {
    snprintf(b + n, sizeof(b) - n, "Z");
  } else {
    // The sign is split off first so that it appears once: -330 becomes 330 and prints as
    // "-05:30".
    const int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    snprintf(b + n, sizeof(b) - n, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  }
  return b;
}

// The result ends in a space, so the caller can append the structured data directly. Facility 16
// with severity 6 arrives as pri 134 and starts the line with "<134>1 ".
std::string Header(int pri, const std::string& timestamp, const std::string& hostname, const std::string& msgid) {
  std::string host = hostname.empty() ? MachineHostname() : hostname;
  return "<" + std::to_string(pri) + ">1 " + timestamp + " " + host + " zklog - " + msgid + " ";
}

}  // namespace

bool ParseZone(const std::string& text, ZoneSpec* zone) {
  if (text == "local") {
    *zone = ZoneSpec();
    return true;
  }
  if (text == "Z" || text == "UTC" || text == "utc") {
    zone->local = false;
    zone->offsetMinutes = 0;
    return true;
  }
  // +HH:MM or +HHMM
  if (text.size() < 5 || (text[0] != '+' && text[0] != '-')) return false;
  std::string digits;
  for (size_t i = 1; i < text.size(); ++i) {
    // A colon is skipped only after the two hour digits, so "+05:30" and "+0530" both leave
    // "0530".
    if (text[i] == ':' && i == 3) continue;
    if (text[i] < '0' || text[i] > '9') return false;
    digits += text[i];
  }
  // Exactly four digits must remain, which also means stoi below can't throw.
  if (digits.size() != 4) return false;
  const int h = std::stoi(digits.substr(0, 2)), m = std::stoi(digits.substr(2));
  if (h > 23 || m > 59) return false;
  zone->local = false;
  // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
  zone->offsetMinutes = (text[0] == '-' ? -1 : 1) * (h * 60 + m);
  return true;
}

bool ParseFacility(const std::string& text, int* facility) { return ParseName(kFacilities, 23, text, facility); }
bool ParseSeverity(const std::string& text, int* severity) { return ParseName(kSeverities, 7, text, severity); }

std::string MachineHostname() {
  char b[256] = {};
  // The last byte of the zeroed buffer is withheld from gethostname, so b stays terminated even if
  // the name is cut. A failed call or an unusable name yields "-", which keeps the header's field
  // count intact.
  if (gethostname(b, sizeof(b) - 1) != 0 || !ValidHostname(b)) return "-";
  return b;
}

bool ValidHostname(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c < 33 || c > 126) return false;
  return true;
}

std::string Rfc5424Time(uint32_t t, const ZoneSpec& zone) {
  if (!zkrecord::TimeValid(t)) return "-";  // the library's calendar
  // From the top bit down: 6 bits of years since 2000, 4 of month, 5 of day, 5 of hour, 6 of
  // minute, 6 of second. For example 1623910287 unpacks to 2024-03-05 14:30:15.
  const int year = 2000 + (int)(t >> 26), month = (int)((t >> 22) & 0xF), day = (int)((t >> 17) & 0x1F);
  const int hour = (int)((t >> 12) & 0x1F), minute = (int)((t >> 6) & 0x3F), second = (int)(t & 0x3F);
  struct tm wall = {};
  wall.tm_year = year - 1900;
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  wall.tm_hour = hour;
  wall.tm_min = minute;
  wall.tm_sec = second;
  return TimeText(wall, zone.local ? MachineOffsetMinutes(wall) : zone.offsetMinutes, -1);
}

std::string SdValue(const std::string& bytes) {
  std::string out;
  // Conversion comes before escaping. Bytes of multi-byte UTF-8 characters are all above 127, so
  // they can't match the three escaped characters, and a"b] becomes a\"b\].
  for (char c : AsUtf8(bytes)) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string ReadableLine(const LogItem& r) {
  char b[1024];
  // snprintf cuts the line at 1023 bytes. The converted strings are temporaries that live until
  // this statement ends, so their c_str pointers hold for the call.
  snprintf(b, sizeof(b),
           " type = %d, info = %d, user = %s, devicetype = %d, devicename = %s,  groupname = %s, chntype = %d, "
           "chnname = %s, detail = %d",
           r.type, r.info, AsUtf8(Text(r.user, sizeof(r.user))).c_str(), r.devicetype,
           AsUtf8(Text(r.devicename, sizeof(r.devicename))).c_str(), AsUtf8(Text(r.groupname, sizeof(r.groupname))).c_str(),
           r.chntype, AsUtf8(Text(r.chnname, sizeof(r.chnname))).c_str(), r.detail);
  // The time as the tool prints it: the date, or the packed value in hex
  // when it is no date.
  return zkrecord::TimeText(r.time) + b;
}

std::string MessageId(int32_t type, const zkrecord::Catalog* catalog) {
  const std::string name = catalog ? catalog->Name(type) : std::string();
  if (!name.empty()) return name;
  return "type" + std::to_string(type);
}

std::string MessageId(int32_t type) { return MessageId(type, ToolCatalog()); }

namespace {
// The result can still be null when the tool has no catalog either, so callers check it before
// use.
const zkrecord::Catalog* CatalogOf(const SyslogOptions& o) { return o.catalog ? o.catalog : ToolCatalog(); }
}  // namespace

int RecordSeverity(int32_t type, const SyslogOptions& o) {
  const zkrecord::Catalog* catalog = CatalogOf(o);
  // An explicit severity wins over the catalog; without a catalog the same field serves as the
  // default.
  if (o.severityGiven || !catalog) return o.severity;
  return catalog->Severity(type, o.severity);
}

std::string FormatRecordMessage(const LogItem& r, const std::string& cursor, const SyslogOptions& o) {
  std::string m = Header(o.facility * 8 + RecordSeverity(r.type, o), Rfc5424Time(r.time, o.zone), o.hostname,
                         MessageId(r.type, CatalogOf(o)));
  m += "[";
  m += kSdId;
  m += " type=\"" + std::to_string(r.type) + "\"";
  m += " user=\"" + SdValue(Text(r.user, sizeof(r.user))) + "\"";
  m += " device=\"" + SdValue(Text(r.devicename, sizeof(r.devicename))) + "\"";
  m += " group=\"" + SdValue(Text(r.groupname, sizeof(r.groupname))) + "\"";
  m += " channel=\"" + SdValue(Text(r.chnname, sizeof(r.chnname))) + "\"";
  m += " info=\"" + std::to_string(r.info) + "\"";
  m += " detail=\"" + std::to_string(r.detail) + "\"";
  m += " cursor=\"" + SdValue(cursor) + "\"";
  // These parameters come after the fixed ones and are left out when the catalog has no text for
  // them, so a receiver must not expect them in every message.
  if (const zkrecord::Catalog* catalog = CatalogOf(o)) {
    // The catalog's words, as `zklog query --labels` shows them.
    const std::string event = catalog->Name(r.type);
    if (!event.empty()) m += " event=\"" + SdValue(event) + "\"";
    for (const zkrecord::Field& f : zkrecord::Fields()) {
      // Only label fields add something here; the raw values were already written above.
      if (f.kind != zkrecord::FieldKind::kLabel) continue;
      const std::string label = zkrecord::FieldText(f, r, catalog);
      if (!label.empty()) m += std::string(" ") + f.name + "=\"" + SdValue(label) + "\"";
    }
  }
  m += "] ";
  m += ReadableLine(r);
  return m;
}

// Takes its severity from the argument, not from the options, and stamps the message with the
// current time in microseconds.
std::string FormatNoticeMessage(const std::string& msgid, int severity,
                                const std::initializer_list<std::pair<const char*, std::string>>& params,
                                const std::string& text, const SyslogOptions& o) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm wall = {};
  int offset = o.zone.offsetMinutes;
  if (o.zone.local) {
    localtime_r(&now.tv_sec, &wall);
    // The offset comes from the same localtime_r call as the wall time, so the two agree even
    // around a daylight saving change.
    offset = (int)(wall.tm_gmtoff / 60);
  } else {
    // Shifting the seconds and then reading them as UTC gives the wall time of a fixed zone: at
    // 12:00 UTC with offset 330, 19800 seconds are added and the clock reads 17:30.
    const time_t shifted = now.tv_sec + (time_t)offset * 60;
    gmtime_r(&shifted, &wall);
  }
  std::string m = Header(o.facility * 8 + severity, TimeText(wall, offset, now.tv_nsec / 1000), o.hostname, msgid);
  m += "[";
  m += kSdId;
  for (const auto& p : params) m += std::string(" ") + p.first + "=\"" + SdValue(p.second) + "\"";
  m += "] ";
  m += AsUtf8(text);
  return m;
}

}  // namespace zklog
