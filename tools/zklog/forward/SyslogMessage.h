// SPDX-License-Identifier: Apache-2.0
// The syslog form of a record for `zklog forward`: RFC 5424 messages with
// the record's fields as structured data, and the words a zone offset or a
// facility is given in.
//
//   <PRI>1 TIMESTAMP HOSTNAME zklog - MSGID [zklog@32473 type="1" user="..."
//     device="..." group="..." channel="..." info="..." detail="..."
//     cursor="..." (event="..." info_label="..." ..., from the catalog)]
//     type = 1, info = 1, user = ..., ...
//
// MSGID is the type's name in the event catalog, its severity the type's
// there (--severity overrides both the catalog's and the default, info).
//
// Records carry local wall-clock time without a zone; the timestamp gets the
// zone offset that the machine's zone has at that wall time (or a fixed one
// given by --zone). Text fields are single bytes of the host's code page:
// valid UTF-8 goes as it is, anything else is read as Latin-1, as the JSON
// output of `zklog query` does.
//
// Nothing here keeps state; every function may be called from any thread.
#ifndef ZKLOG_TOOLS_FORWARD_SYSLOGMESSAGE_H
#define ZKLOG_TOOLS_FORWARD_SYSLOGMESSAGE_H

#include <stdint.h>

#include <string>

#include "Catalog.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

// The private enterprise number of the structured data element.
extern const char kSdId[];  // "zklog@32473"

// How the time stamps get their zone.
struct ZoneSpec {
  bool local = true;       // the machine's offset at each record's wall time
  int offsetMinutes = 0;   // when !local: east of UTC
};
// "local", "Z", "UTC", "+HH:MM", "-HH:MM", "+HHMM"; false when it is none.
bool ParseZone(const std::string& text, ZoneSpec* zone);

struct SyslogOptions {
  int facility = 16;  // local0
  int severity = 6;   // info: where the catalog gives none, or for every record when severityGiven
  bool severityGiven = false;  // --severity: one severity for every record
  // Type names (MSGID), severities and labels; null: the tool's catalog of
  // this run (Fields.h), numbers without one.
  const zkrecord::Catalog* catalog = 0;
  std::string hostname;  // empty: the machine's name
  ZoneSpec zone;
};
// A facility or severity by RFC 5424 name ("local0", "auth", "notice") or
// number; false when it is neither or out of range.
bool ParseFacility(const std::string& text, int* facility);
bool ParseSeverity(const std::string& text, int* severity);
// The machine's name as a syslog HOSTNAME (printable ASCII, no spaces).
std::string MachineHostname();
// True when `name` may stand as a HOSTNAME (1-255 printable ASCII, no space).
bool ValidHostname(const std::string& name);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" for a valid packed time, "-" (the NILVALUE)
// for one that is no date.
std::string Rfc5424Time(uint32_t packed, const ZoneSpec& zone);
// An SD-PARAM value with '"', '\' and ']' escaped (RFC 5424 6.3.3); bytes
// that are not UTF-8 are taken as Latin-1.
std::string SdValue(const std::string& bytes);
// The record's readable line, the list's text form: "type = 1, info = 2,
// user = ..., devicetype = ..., devicename = ...,  groupname = ...,
// chntype = ..., chnname = ..., detail = ..." preceded by its time.
std::string ReadableLine(const LogItem& item);
// MSGID: the event name in `catalog`, or "type<N>" for a type without one.
std::string MessageId(int32_t type, const zkrecord::Catalog* catalog);
std::string MessageId(int32_t type);  // with the tool's catalog of this run
// The severity of a record of `type`: --severity when given, else the
// catalog's, else options.severity.
int RecordSeverity(int32_t type, const SyslogOptions& options);

// The whole message of one record. `cursor` is the position the receiver
// may use to tell where the record came from (it is sent as it is).
std::string FormatRecordMessage(const LogItem& item, const std::string& cursor, const SyslogOptions& options);
// A message of the forwarder's own (MSGID `msgid`, severity `severity`),
// with structured data params given as name/value pairs.
std::string FormatNoticeMessage(const std::string& msgid, int severity,
                                const std::initializer_list<std::pair<const char*, std::string>>& params,
                                const std::string& text, const SyslogOptions& options);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_FORWARD_SYSLOGMESSAGE_H
