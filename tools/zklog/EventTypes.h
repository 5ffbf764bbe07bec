// The record types zklog knows by name: the operations of a video-management
// host that the demo writes and that --types and --type accept as words.
// The library itself gives types no meaning beyond their bit in a type mask
// (bit type & 31); these numbers are this tool's convention.
#ifndef ZKLOG_TOOLS_EVENTTYPES_H
#define ZKLOG_TOOLS_EVENTTYPES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zklog {

enum EventType : int32_t {
  kEvLogin = 1,
  kEvLogout = 2,
  kEvLoginFailed = 3,
  kEvLiveViewStart = 4,
  kEvLiveViewStop = 5,
  kEvPlayback = 6,
  kEvPtz = 7,
  kEvRecordStart = 8,
  kEvRecordStop = 9,
  kEvConfigChange = 10,
  kEvAlarmAck = 11,
};

struct EventTypeInfo {
  int32_t type;
  const char* name;
  const char* meaning;  // what info and detail hold
};

const std::vector<EventTypeInfo>& EventTypes();
// The name of a type, or "" for a number without one.
const char* EventTypeName(int32_t type);
// A type from a name or a decimal number; false when it is neither.
bool ParseEventType(const std::string& text, int32_t* type);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_EVENTTYPES_H
