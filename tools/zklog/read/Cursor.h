// SPDX-License-Identifier: Apache-2.0
// Cursors: the name of one record of a log, for exports that resume where
// the last one stopped, and for `zklog query --follow`.
//
// A cursor says where the record lay and which record it was:
//   cluster, position  its slot: record `position` of `cluster` (Part of the
//                      log's geometry, see docs/FORMAT.md)
//   digest             FNV-1a (64 bit) of the record's 512 bytes
//   pass               how many times the writer had wrapped past the last
//                      cluster when the record was written, as far as this
//                      tool has seen it (0 for a log not wrapped when first
//                      read, 1 for one already wrapped)
// The slot alone names a record until the writer reuses the cluster; the
// digest tells whether the record found in the slot is still the one named.
//
// Text form (JSON "cursor", --show-cursor, --after-cursor, --cursor-file):
//   "<cluster>:<position>:<digest, 16 hex digits>:<pass>", e.g. "12:345:9f3a00c1d2e4b5a6:0"
//
// Interface:
//   Cursor::Parse / Text        the text form, both ways
//   RecordDigest(bytes)         the digest of a 512-byte record
//   ReadCursorFile(path, ...)   a cursor file: one line, the text form; a
//                               missing file means "from the oldest record"
//   WriteCursorFile(path, ...)  replaces the file atomically (a temporary file
//                               beside it, flushed, then renamed over it)
#ifndef ZKLOG_TOOLS_CURSOR_H
#define ZKLOG_TOOLS_CURSOR_H

#include <stdint.h>

#include <string>

namespace zklog {

struct Cursor {
  bool valid = false;  // false: before the oldest record (nothing read yet)
  uint32_t cluster = 0, position = 0;
  uint64_t digest = 0;
  uint32_t pass = 0;

  std::string Text() const;
  // False when `text` is not the text form.
  static bool Parse(const std::string& text, Cursor* out);
};

uint64_t RecordDigest(const void* record512);

// 1: read into `out`; 0: the file does not exist (`out` invalid); -1: it
// cannot be read or holds no cursor (`why` says which).
int ReadCursorFile(const std::string& path, Cursor* out, std::string* why);
bool WriteCursorFile(const std::string& path, const Cursor& cursor, std::string* why);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_CURSOR_H
