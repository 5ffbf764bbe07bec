// SPDX-License-Identifier: Apache-2.0
// A catalog with the demo's type names alone, no severities and no labels:
// the forward tests' records go as local0.info with the names as MSGIDs.
#ifndef ZKLOG_TESTS_FORWARD_NAMESCATALOG_H
#define ZKLOG_TESTS_FORWARD_NAMESCATALOG_H

static const char kNamesCatalog[] = R"({"zklog-catalog": 1, "types": [
  {"type": 1, "name": "login"}, {"type": 2, "name": "logout"}, {"type": 3, "name": "login-failed"},
  {"type": 4, "name": "live-view-start"}, {"type": 5, "name": "live-view-stop"}, {"type": 6, "name": "playback"},
  {"type": 7, "name": "ptz"}, {"type": 8, "name": "record-start"}, {"type": 9, "name": "record-stop"},
  {"type": 10, "name": "config-change"}, {"type": 11, "name": "alarm-ack"}]})";

#endif  // ZKLOG_TESTS_FORWARD_NAMESCATALOG_H
