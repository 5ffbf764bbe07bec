// The record types zklog knows by name (see EventTypes.h).
#include "EventTypes.h"

#include <errno.h>
#include <stdlib.h>

namespace zklog {

// Ties type numbers to names and to the meaning of their info and detail values, in one table that
// both lookups walk. A new entry is therefore known in both directions at once. ParseEventType
// tries the names first and then takes a decimal number, so types without a name can still be
// given.
const std::vector<EventTypeInfo>& EventTypes() {
  static const std::vector<EventTypeInfo> s_types = {
      {kEvLogin, "login", "info: client (1 console, 2 web, 3 mobile); detail: session number"},
      {kEvLogout, "logout", "info: client; detail: minutes the session lasted"},
      {kEvLoginFailed, "login-failed", "info: reason (1 wrong password, 2 account locked); detail: attempts in a row"},
      {kEvLiveViewStart, "live-view-start", "info: stream (0 main, 1 sub); detail: view pane"},
      {kEvLiveViewStop, "live-view-stop", "info: stream; detail: seconds watched"},
      {kEvPlayback, "playback", "info: speed (1, 2, 4, 8); detail: minutes of video played"},
      {kEvPtz, "ptz", "info: command (1 left, 2 right, 3 up, 4 down, 5 zoom in, 6 zoom out, 7 go to preset); detail: speed or preset"},
      {kEvRecordStart, "record-start", "info: reason (1 schedule, 2 manual, 3 motion, 4 alarm input); detail: 0"},
      {kEvRecordStop, "record-stop", "info: reason as for record-start; detail: seconds recorded"},
      {kEvConfigChange, "config-change", "info: area (1 network, 2 recording schedule, 3 user accounts, 4 motion detection, 5 alarm rules, 6 image); detail: setting number"},
      {kEvAlarmAck, "alarm-ack", "info: alarm (1 motion, 2 video loss, 3 tamper, 4 alarm input); detail: seconds from alarm to acknowledgement"},
  };
  return s_types;
}

const char* EventTypeName(int32_t type) {
  for (const EventTypeInfo& t : EventTypes())
    if (t.type == type) return t.name;
  // An empty string and not null, so the result can be printed or compared without a check.
  return "";
}

bool ParseEventType(const std::string& text, int32_t* type) {
  for (const EventTypeInfo& t : EventTypes()) {
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  }
  // strtol would turn empty text into 0 with *end at the terminator, which the test below would
  // accept.
  if (text.empty()) return false;
  char* end = 0;
  // strtol sets errno on overflow but does not clear it on success.
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // *end refuses "12x" and "x"; the bounds matter where long has 64 bits.
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *type = (int32_t)v;
  return true;
}

}  // namespace zklog
