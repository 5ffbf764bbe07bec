// SPDX-License-Identifier: Apache-2.0
// Live read: the records of a log with the slot each lies in, newest first
// or forward from a cursor, for `query`, `query --follow`, `info` and
// `forward`. It reads through the library's read-only open
// (ZKLogOpenReadOnly), which never writes, mends or holds a lock: the
// same reader serves a log nobody holds and one that a running host holds
// (on Windows that host holds its head file alone; the data file is still
// read).
//
// How a read stays right while the host writes: the writer saves a record's
// data sector before the index sector that counts it, so every record an
// index entry counts is on disk; the library reads a cluster's entry, its
// slots and the entry again (ZKLogReadSlots), again while they differ.
// Refresh reads the layout (the write position and the wrapped bit) and
// every entry again.
//
// Interface:
//   LiveLog log; log.Open(cmd, dir)     opens read-only; a refusal is explained
//                                       (in the words of the raw look at the
//                                       files that verify makes) and its exit
//                                       status returned
//   log.Live()                          true when a running host holds the files
//   log.ScanNewestFirst(visit, gap)     every counted record, newest first
//   Tail tail(log, after);              reads forward from a cursor (Cursor.h):
//   tail.Poll(visit, gap, &note)        every record after the position,
//                                       oldest first, up to the write position
//                                       as it stands; call again to follow
//   tail.Position()                     cursor of the last record examined
// `visit` gets each record that carries the record magic, with its cursor,
// and returns false to stop; `gap` gets each run of counted records that
// could not be read as records (beyond the end of the data file, a wrong
// record magic, a failed read). A Tail notices, before it reads on, that the
// record of its position is gone: the log was cleared or formatted (`note`
// kCleared), or the writer came round and reused its cluster (kOverwritten,
// with the number of records lost); it then resumes at the oldest record
// still there.
//
// Not thread-safe: one thread uses a LiveLog and its Tails.
#ifndef ZKLOG_TOOLS_LIVEREAD_H
#define ZKLOG_TOOLS_LIVEREAD_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "Cursor.h"
#include "IndexSummary.h"
#include "ZKLog/ZKLog.h"
#include "ZKLog/zklog_c.h"

namespace zklog {

class RawLog;

// Counted records that could not be read as records: positions first to
// first + count - 1 of `cluster`.
struct Gap {
  uint32_t cluster = 0, first = 0, count = 0;
  std::string why;  // "lie beyond the end of ruzovuzera.log (N bytes)", ...
  std::string Where() const;  // "cluster 3, records 5-9"
};

using RecordVisit = std::function<bool(const LogItem& item, const Cursor& cursor)>;
using GapVisit = std::function<void(const Gap& gap)>;

class LiveLog {
public:
  LiveLog() {}
  ~LiveLog();

  // Opens `dir` read-only: 0, or the exit status of `cmd` after the reason
  // was printed. A log whose head refuses readers (access bit 0x08) has no
  // records to read; with `headsOfRefusing` its heads and index are still
  // taken (from the raw look at the files, which reads no record), and
  // Readable() is false.
  int Open(const char* cmd, const std::string& dir, bool headsOfRefusing = false);
  bool Readable() const { return m_handle != nullptr; }
  bool Live() const { return m_layout.live != 0; }
  const std::string& Directory() const { return m_dir; }
  const ZKLogLayout& Layout() const { return m_layout; }
  // The entry of cluster c as last read (Refresh); a zero entry for a
  // cluster not in use.
  const ZKLogEntry& Entry(uint32_t c) const { return m_entries[c]; }
  bool Wrapped() const { return m_layout.wrapped != 0; }

  // Reads the layout and every entry again.
  bool Refresh(std::string* why);
  IndexSummary Summarize();

  struct Cluster {
    ZKLogEntry entry = {};      // the entry the records belong to
    uint32_t counted = 0;       // records the entry counts (at most a cluster)
    uint32_t from = 0;          // first position read
    uint32_t present = 0;       // positions from..present-1 were read
    std::vector<LogItem> slots; // record `from + i` in slots[i]
    std::string readError;      // set when the read itself failed
  };
  // The counted records of cluster c from position `from` on.
  bool ReadCluster(uint32_t c, uint32_t from, Cluster* out, std::string* why);
  // Slots from..from+max-1 of cluster c as stored (counted or not); *read:
  // how many the data file holds. False with `why` when they cannot be read.
  bool ReadSlots(uint32_t c, uint32_t from, uint32_t max, std::vector<LogItem>* out, uint32_t* read, std::string* why);

  // Every counted record, newest first, as the library's reader walks them.
  bool ScanNewestFirst(const RecordVisit& visit, const GapVisit& gap, std::string* why);

  // The pass of a record of cluster c (see Cursor.h), from the pass of the
  // write position.
  uint32_t PassOf(uint32_t c) const;
  uint32_t writePass = 0;

private:
  LiveLog(const LiveLog&) = delete;
  // The layout and entries from the raw look at the files (Open).
  void TakeHeads(const RawLog& raw);
  LiveLog& operator=(const LiveLog&) = delete;

  ZKLOGHANDLE m_handle = nullptr;
  std::string m_dir;
  ZKLogLayout m_layout = {};
  std::vector<ZKLogEntry> m_entries;
};

class Tail {
public:
  // `after`: the last record already taken; invalid: start at the oldest.
  // `log` must stay open while the Tail is in use.
  Tail(LiveLog& log, const Cursor& after);

  struct Note {
    enum What { kNone, kCleared, kOverwritten } what = kNone;
    uint64_t lost = 0;       // kOverwritten: records lost between the position and the oldest still there
    bool lostAtLeast = false;  // more than a whole pass may have gone: `lost` is a lower bound
  };
  // Reads every record after the position up to the write position. The
  // position moves past every record examined, visited or not. False with
  // `why` when the files cannot be read.
  bool Poll(const RecordVisit& visit, const GapVisit& gap, Note* note, std::string* why);
  const Cursor& Position() const { return m_pos; }

private:
  LiveLog& m_log;
  Cursor m_pos;
  bool m_started = false;
  uint32_t m_lastCur = 0;
  bool m_lastWrapped = false;
  Gap m_lastShort;  // a short data file is reported once per cluster and count
};

}  // namespace zklog

#endif  // ZKLOG_TOOLS_LIVEREAD_H
