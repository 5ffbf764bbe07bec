// SPDX-License-Identifier: Apache-2.0
// Live read (see LiveRead.h).
#include "LiveRead.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zklog {

namespace {

// How often ReadCluster reads again while the entry keeps changing under it.
constexpr int kReadAttempts = 20;

// All seven fields take part, so a change of count, time span, type mask or flag during a read
// makes ReadCluster drop the records it took and read again.
bool SameEntry(const IndexEntry& a, const IndexEntry& b) {
  return a.magic == b.magic && a.flag == b.flag && a.typemask == b.typemask && a.count == b.count &&
         a.starttime == b.starttime && a.endtime == b.endtime && a.reserved == b.reserved;
}

// Record `index` of what `cl` holds, as a LogItem and its cursor.
void RecordAt(const LiveLog& log, uint32_t c, const LiveLog::Cluster& cl, uint32_t index, LogItem* item, Cursor* cursor) {
  // `index` is a position in the cluster, while the bytes begin at `cl.from`: with from 40, record
  // 42 starts at byte 2 * 512 = 1024. The caller keeps index within from to present - 1.
  const uint8_t* p = &cl.bytes[(size_t)(index - cl.from) * kRecordBytes];
  memcpy(item, p, sizeof(*item));
  cursor->valid = true;
  cursor->cluster = c;
  cursor->position = index;
  cursor->digest = RecordDigest(p);
  cursor->pass = log.PassOf(c);
}

// Runs of wrong record magic within positions [lo, hi) of `cl`, as gaps.
void ReportBadMagic(const LiveLog::Cluster& cl, uint32_t c, uint32_t lo, uint32_t hi, const GapVisit& gap) {
  Gap g;
  g.cluster = c;
  uint32_t firstMagic = 0;
  // The extra step at `hi` acts as a good record and closes a run that reaches the end of the
  // range. Wrong magics at 5, 6 and 7 of [0, 8) become one gap with first 5 and count 3.
  for (uint32_t k = lo; k <= hi; ++k) {
    const uint32_t magic = k < hi ? Le32(&cl.bytes[(size_t)(k - cl.from) * kRecordBytes]) : kRecordMagic;
    if (magic != kRecordMagic) {
      if (g.count++ == 0) {
        g.first = k;
        firstMagic = magic;
      }
    } else if (g.count) {
      g.why = g.count == 1 ? "has record magic " + std::to_string(firstMagic) + ", not 264"
                           : "have no record magic 264 (the first has " + std::to_string(firstMagic) + ")";
      if (gap) gap(g);
      g.count = 0;
    }
  }
}

}  // namespace

std::string Gap::Where() const {
  std::string s = "cluster " + std::to_string(cluster) + ", record";
  if (count == 1) return s + " " + std::to_string(first);
  return s + "s " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

LogState LiveLog::Open(const std::string& dir) {
  LogState s = m_raw.Load(dir, true);
  // The wrapped bit tells that the writer has gone round, not how often, so a wrapped log starts
  // at 1. That leaves pass 0 for the clusters PassOf finds above the write position.
  if (s == LogState::kSound) writePass = m_raw.Wrapped() ? 1 : 0;
  return s;
}

bool LiveLog::Refresh(std::string* why) { return m_raw.ReloadIndex(why); }

uint32_t LiveLog::PassOf(uint32_t c) const {
  // Clusters above the write position still hold the round before. With curclus 3 and writePass 2
  // in a wrapped log, clusters 0 to 3 are in pass 2 and cluster 4 is in pass 1. The test for zero
  // keeps the unsigned pass from going below 0.
  if (m_raw.Wrapped() && c > m_raw.logHead.curclus && writePass > 0) return writePass - 1;
  return writePass;
}

bool LiveLog::ReadCluster(uint32_t c, uint32_t from, Cluster* out, std::string* why) {
  const uint32_t perCluster = m_raw.RecordsPerCluster();
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    IndexEntry before, after;
    if (!m_raw.ReadEntryNow(c, &before, why)) return false;
    out->entry = before;
    // A count larger than a cluster is cut here, so the read cannot run on into the records of the
    // next cluster.
    out->counted = std::min(before.count, perCluster);
    out->from = from;
    out->present = from;
    out->readError.clear();
    out->bytes.clear();
    if (from < out->counted) {
      out->bytes.resize((size_t)(out->counted - from) * kRecordBytes);
      std::string err;
      int64_t got = m_raw.data.ReadAt(m_raw.RecordOffset(c, from), out->bytes.data(), out->bytes.size(), &err);
      // A failed data read does not fail the call. It leaves nothing present and a text in
      // readError, which callers report as a gap; false is kept for trouble with the index entry.
      if (got < 0) {
        out->readError = err;
        got = 0;
      }
      // The division rounds down, so a record cut off by the end of the file counts as not
      // present.
      out->present = from + (uint32_t)(got / kRecordBytes);
    }
    if (!m_raw.live && !m_raw.unlocked) return true;  // nobody writes: one read is the truth
    if (!m_raw.ReadEntryNow(c, &after, why)) return false;
    if (SameEntry(before, after)) return true;
    // The first five waits are short, for a writer that is just finishing a save; twenty attempts
    // wait about 5 * 1 + 15 * 20 = 305 ms in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 5 ? 1 : 20));
  }
  *why = "the index entry of cluster " + std::to_string(c) + " kept changing while it was read";
  return false;
}

bool LiveLog::ScanNewestFirst(const RecordVisit& visit, const GapVisit& gap, std::string* why) {
  if (m_raw.live && !Refresh(why)) return false;
  const uint32_t n = m_raw.logHead.logclusnum, cur = m_raw.logHead.curclus;
  const bool wrapped = m_raw.Wrapped();
  // The entries as the scan began: a cluster whose entry starts later when
  // the scan reaches it has been reused by the writer meanwhile.
  const std::vector<uint8_t> snapshot = m_raw.index;
  Cluster cl;
  int64_t next = cur;
  for (uint32_t step = 0; step < n && next >= 0; ++step, next = ZKOlderCluster((uint32_t)next, cur, n, wrapped)) {
    const uint32_t c = (uint32_t)next;
    if (!ReadCluster(c, 0, &cl, why)) return false;
    // The first cluster is left out because the writer may still be filling it. An older one
    // should keep its start time and never count fewer records than in the snapshot.
    if (step > 0 && m_raw.live) {
      IndexEntry then = DecodeIndexEntry(&snapshot[m_raw.EntryOffset(c)]);
      if (then.starttime != cl.entry.starttime || then.count > cl.entry.count) break;  // reused: older ones are gone
    }
    if (cl.present < cl.counted) {
      Gap g;
      g.cluster = c;
      g.first = cl.present;
      g.count = cl.counted - cl.present;
      g.why = cl.readError.empty() ? (g.count == 1 ? "lies" : "lie") + std::string(" beyond the end of ") + kDataFile
                                   : "cannot be read: " + cl.readError;
      if (gap) gap(g);
    }
    ReportBadMagic(cl, c, 0, cl.present, gap);
    // The test comes before the decrement, so position 0 is still visited and an empty cluster is
    // skipped without the unsigned counter passing below zero.
    for (uint32_t k = cl.present; k-- > 0;) {
      if (Le32(&cl.bytes[(size_t)k * kRecordBytes]) != kRecordMagic) continue;
      LogItem item;
      Cursor cursor;
      RecordAt(*this, c, cl, k, &item, &cursor);
      if (!visit(item, cursor)) return true;
    }
  }
  return true;
}

// --- Tail --------------------------------------------------------------------

Tail::Tail(LiveLog& log, const Cursor& after) : m_log(log), m_pos(after) {
  const RawLog& raw = log.Raw();
  // This turns PassOf round: a cursor in cluster 6 with pass 2, in a wrapped log whose curclus is
  // 3, means that the writer is now in pass 3.
  if (after.valid)
    log.writePass = after.pass + (raw.Wrapped() && after.cluster > raw.logHead.curclus ? 1 : 0);
}

bool Tail::Poll(const RecordVisit& visit, const GapVisit& gap, Note* note, std::string* why) {
  *note = Note();
  if (!m_log.Refresh(why)) return false;
  RawLog& raw = m_log.Raw();
  const uint32_t n = raw.logHead.logclusnum, cur = raw.logHead.curclus, perCluster = raw.RecordsPerCluster();
  const bool wrapped = raw.Wrapped();
  if (m_started) {
    // A write position that moved back means a new start when the log is not wrapped, and one more
    // round when it is. The first poll has no earlier position to compare with.
    if (!wrapped && (m_lastWrapped || cur < m_lastCur)) m_log.writePass = 0;
    else if (wrapped && cur < m_lastCur) m_log.writePass++;
  }
  m_started = true;
  m_lastCur = cur;
  m_lastWrapped = wrapped;

  const uint32_t oldest = wrapped ? (cur + 1) % n : 0;
  uint32_t c = oldest, k = 0;
  LiveLog::Cluster cl;
  if (m_pos.valid) {
    bool there = m_pos.cluster < n && (wrapped || m_pos.cluster <= cur);
    if (there) {
      if (!m_log.ReadCluster(m_pos.cluster, m_pos.position, &cl, why)) return false;
      // The slot may exist and yet hold another record, so the digest must match too.
      there = cl.present > m_pos.position && RecordDigest(cl.bytes.data()) == m_pos.digest;
    }
    if (there) {
      c = m_pos.cluster;
      k = m_pos.position + 1;
    } else if (!wrapped) {
      note->what = Note::kCleared;
      m_log.writePass = 0;
    } else {
      note->what = Note::kOverwritten;
      // The position may come from a log of another shape, so it is clamped to this one before the
      // subtractions below.
      const uint32_t pc = std::min(m_pos.cluster, n - 1), pk = std::min(m_pos.position, perCluster - 1);
      // With 8 clusters, cur 4 and so oldest 5, a position in cluster 2 gives (5 + 8 - 2 - 1) % 8
      // = 2: clusters 3 and 4.
      const uint32_t between = (oldest + n - pc - 1) % n;  // whole clusters between the position and the oldest
      note->lost = (uint64_t)(perCluster - pk - 1) + (uint64_t)between * perCluster;
      note->lostAtLeast = true;  // the writer may have gone round more than once
      m_pos.valid = false;
    }
  }

  for (uint32_t steps = 0; steps <= n; ++steps) {
    if (!wrapped && c > cur) break;
    if (!m_log.ReadCluster(c, k, &cl, why)) return false;
    if (cl.present < cl.counted) {
      Gap g;
      g.cluster = c;
      g.first = cl.present;
      g.count = cl.counted - cl.present;
      g.why = cl.readError.empty() ? (g.count == 1 ? "lies" : "lie") + std::string(" beyond the end of ") + kDataFile
                                   : "cannot be read: " + cl.readError;
      // The position stays in front of the missing records, so each poll meets the same shortfall;
      // an unchanged one is not reported twice.
      const bool again = m_lastShort.cluster == g.cluster && m_lastShort.first == g.first && m_lastShort.count == g.count &&
                         !m_lastShort.why.empty();
      if (gap && !again) gap(g);
      m_lastShort = g;
    }
    ReportBadMagic(cl, c, k, cl.present, gap);
    for (uint32_t i = k; i < cl.present; ++i) {
      LogItem item;
      Cursor cursor;
      RecordAt(m_log, c, cl, i, &item, &cursor);
      // The position moves before the magic test and the visit, so a bad record is not examined
      // again, nor is the one at which the visitor stops.
      m_pos = cursor;
      if (item.magic != kRecordMagic) continue;
      if (!visit(item, cursor)) return true;
    }
    // A cluster that could not be read whole ends the walk for this poll.
    if (cl.present < cl.counted || c == cur) break;
    c = (c + 1) % n;
    k = 0;
  }
  return true;
}

}  // namespace zklog
