// SPDX-License-Identifier: Apache-2.0
// Live read: the records of a log read straight from its two files, with
// no library and no lock, for every read-only command (info, query, verify)
// and for `query --follow`. The same reader serves a log nobody holds and,
// on Linux, a log that a running host holds; on Windows the host's
// exclusive open forbids any other open, and Open answers kInUse.
//
// How a read stays right while the host writes: the writer saves a record's
// data sector before the index sector that counts it, so every record an
// index entry counts is on disk. ReadCluster takes the cluster's entry,
// reads the records it counts, and takes the entry again; while the two
// differ (the writer changed the cluster in between, or reused it after a
// wrap) it reads again. Refresh re-reads the log head (the write position
// and the wrapped bit) and the whole index image in one read.
//
// Interface:
//   LiveLog log; log.Open(dir)          opens read-only (RawLog::Load, live allowed)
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
#include "RawLog.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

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
  // Opens `dir` read-only; `problem()` says why when the state is not kSound.
  LogState Open(const std::string& dir);
  const std::string& Problem() const { return m_raw.problem; }
  bool Live() const { return m_raw.live; }
  RawLog& Raw() { return m_raw; }

  // Reads the log head and the index image again.
  bool Refresh(std::string* why);

  struct Cluster {
    IndexEntry entry;           // the entry the records belong to
    uint32_t counted = 0;       // records the entry counts (at most a cluster)
    uint32_t from = 0;          // first position read
    uint32_t present = 0;       // positions from..present-1 were read
    std::vector<uint8_t> bytes; // record `from + i` at byte i * 512
    std::string readError;      // set when the read itself failed
  };
  // The counted records of cluster c from position `from` on.
  bool ReadCluster(uint32_t c, uint32_t from, Cluster* out, std::string* why);

  // Every counted record, newest first, as the library's reader walks them.
  bool ScanNewestFirst(const RecordVisit& visit, const GapVisit& gap, std::string* why);

  // The pass of a record of cluster c (see Cursor.h), from the pass of the
  // write position.
  uint32_t PassOf(uint32_t c) const;
  uint32_t writePass = 0;

private:
  RawLog m_raw;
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
