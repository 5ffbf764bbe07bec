// SPDX-License-Identifier: Apache-2.0
// Live read (see LiveRead.h).
#include "LiveRead.h"

#include <string.h>

#include <algorithm>

#include "CommandsInternal.h"
#include "raw/RawLog.h"

namespace zklog {

namespace {

// Record `index` of what `cl` holds, as a LogItem and its cursor.
void RecordAt(const LiveLog& log, uint32_t c, const LiveLog::Cluster& cl, uint32_t index, LogItem* item, Cursor* cursor) {
  *item = cl.slots[index - cl.from];
  cursor->valid = true;
  cursor->cluster = c;
  cursor->position = index;
  // The digest is taken over the copied item, so it describes exactly the bytes handed to the
  // visitor, even if the writer changes the slot afterwards.
  cursor->digest = RecordDigest(item);
  cursor->pass = log.PassOf(c);
}

// Runs of wrong record magic within positions [lo, hi) of `cl`, as gaps.
void ReportBadMagic(const LiveLog::Cluster& cl, uint32_t c, uint32_t lo, uint32_t hi, const GapVisit& gap) {
  Gap g;
  g.cluster = c;
  uint32_t firstMagic = 0;
  // The loop runs one step past the range, where a good magic is assumed, so a run reaching `hi`
  // is still reported. With bad slots 5, 6 and 9 and hi = 10, it gives gaps 5-6 and 9; the last is
  // closed at k = 10. No slot is read at `hi`, so an empty range is fine.
  for (uint32_t k = lo; k <= hi; ++k) {
    const uint32_t magic = k < hi ? cl.slots[k - cl.from].magic : ZKLOG_ITEM_MAGIC;
    if (magic != ZKLOG_ITEM_MAGIC) {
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

// The counted records of `cl` that the data file does not give, as a gap.
Gap ShortGap(uint32_t c, const LiveLog::Cluster& cl) {
  Gap g;
  g.cluster = c;
  // Callers check present < counted first, since the subtraction is unsigned. With 40 counted and
  // 25 present, the gap is 15 records from position 25, shown as 25-39.
  g.first = cl.present;
  g.count = cl.counted - cl.present;
  g.why = cl.readError.empty() ? (g.count == 1 ? "lies" : "lie") + std::string(" beyond the end of ") + ZKLOG_DATA_FILE
                               : "cannot be read: " + cl.readError;
  return g;
}

// A library result in words.
std::string Why(const std::string& what, int32_t r) {
  return what + ": " + std::to_string(r) + " (" + ZKLogResultText(r) + ")";
}

}  // namespace

std::string Gap::Where() const {
  std::string s = "cluster " + std::to_string(cluster) + ", record";
  if (count == 1) return s + " " + std::to_string(first);
  return s + "s " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

LiveLog::~LiveLog() {
  if (m_handle) ZKLogClose(m_handle);
}

// Returns kExitOk or the exit code of a failure already reported. With `headsOfRefusing`, a log
// that refuses readers still opens, but without a library handle: its layout and entries can be
// used, its records cannot.
int LiveLog::Open(const char* cmd, const std::string& dir, bool headsOfRefusing) {
  m_dir = dir;
  ZKLogReadStatus st;
  const int32_t r = ZKLogOpenReadOnly(dir.c_str(), &m_handle, &st);
  if (r != 0) {
    // A null handle marks the heads-only state for Refresh and ReadSlots, and keeps the destructor
    // from closing a log that did not open.
    m_handle = nullptr;
    // What stops the library, in the words of the raw look at the files
    // that every command gives (it reads the heads only, and lets go).
    RawLog raw;
    const LogState state = raw.Load(dir, true);
    raw.Close();
    // A nonzero result is the exit code of an explained state. Zero means the raw look found
    // nothing to report, so the access bits and then the library's own words are tried.
    if (int e = ExplainLogState(cmd, dir, state, raw.problem)) return e;
    if ((raw.head.access & kAccessNoReader) && headsOfRefusing) {
      TakeHeads(raw);
      return kExitOk;
    }
    if (raw.head.access & kAccessNoReader)
      return Fail(cmd, "the log in " + dir + " refuses readers (access bit 0x08 is set in its head)");
    return Fail(cmd, dir + ": " + (st.problem[0] ? std::string(st.problem) : Why("the log cannot be read", r)));
  }
  std::string why;
  if (!Refresh(&why)) return Fail(cmd, dir + ": " + why);
  writePass = Wrapped() ? 1 : 0;
  return kExitOk;
}

// Fills the same layout and entries that Refresh would, from a raw look whose file is already
// closed; it uses only what `raw` holds in memory.
void LiveLog::TakeHeads(const RawLog& raw) {
  const LogHead& l = raw.logHead;
  m_layout = ZKLogLayout();
  m_layout.clusters = l.logclusnum;
  m_layout.percluster = raw.RecordsPerCluster();
  m_layout.persector = raw.RecordsPerSector();
  m_layout.curclus = l.curclus;
  m_layout.wrapped = raw.Wrapped() ? 1 : 0;
  m_layout.live = raw.live ? 1 : 0;
  m_layout.datasize = raw.dataSize;
  m_layout.headread = 1;
  m_layout.version = raw.head.version;
  m_layout.access = raw.head.access;
  m_layout.group = raw.head.group;
  m_layout.sectornum = raw.head.sectornum;
  m_layout.blocknum = raw.head.blocknum;
  m_layout.logsectors = raw.head.disklognum;
  m_entries.assign(l.logclusnum, ZKLogEntry());
  for (uint32_t c = 0; c < l.logclusnum; ++c) {
    // Clusters not in use keep the zero entry from assign, so Summarize skips them by their count
    // of 0.
    if (!ZKClusterInUse(c, l.curclus, raw.Wrapped())) continue;
    const IndexEntry e = raw.Entry(c);
    m_entries[c] = {e.flag, e.typemask, e.count, e.starttime, e.endtime};
  }
}

bool LiveLog::Refresh(std::string* why) {
  if (!m_handle) return true;  // the heads of a log that refuses readers, as taken at open
  // The layout comes first because its cluster count sizes the entry vector that the second call
  // fills.
  int32_t r = ZKLogReadLayout(m_handle, &m_layout);
  if (r == 0) {
    m_entries.assign(m_layout.clusters, ZKLogEntry());
    r = ZKLogReadEntries(m_handle, 0, m_layout.clusters, m_entries.data());
  }
  if (r == 0) return true;
  *why = Why("the index of " + std::string(ZKLOG_DATA_FILE) + " cannot be read", r);
  return false;
}

// Works on the entries last taken by Refresh or TakeHeads and does not refresh them itself. Only
// the search for uncounted records reads the data file, and if that read fails the rest of the
// summary is still returned.
IndexSummary LiveLog::Summarize() {
  IndexSummary s;
  const uint32_t perCluster = m_layout.percluster, perSector = m_layout.persector;
  for (const ZKLogEntry& e : m_entries) {
    if (e.count == 0) continue;
    s.clustersUsed++;
    // An entry's count may exceed what a cluster holds, so it is capped here as in ReadCluster.
    s.records += std::min(e.count, perCluster);
    // A start time of 0 is treated as unset and does not become the oldest.
    if (e.starttime && (s.oldest == 0 || e.starttime < s.oldest)) s.oldest = e.starttime;
    if (e.endtime > s.newest) s.newest = e.endtime;
  }
  const uint32_t cur = m_layout.curclus, count = m_entries[cur].count;
  s.currentCount = count;
  // Records a save wrote after the last counted one in its data sector.
  if (count == 0 || count >= perCluster || count % perSector == 0) return s;
  std::vector<LogItem> rest;
  uint32_t read = 0;
  std::string why;
  // Reads just the rest of the sector holding the last counted record. With 8 records a sector and
  // 13 counted, 13 % 8 = 5, so 3 slots are read from position 13. A count on a sector boundary has
  // returned above.
  if (!ReadSlots(cur, count, perSector - count % perSector, &rest, &read, &why)) return s;
  for (uint32_t k = 0; k < read; ++k) s.uncounted += rest[k].magic == ZKLOG_ITEM_MAGIC ? 1 : 0;
  return s;
}

// In a wrapped log the clusters after the current one still hold the previous round. With the
// current cluster 3 and writePass 2, cluster 2 gives 2 and cluster 5 gives 1. The test for
// writePass > 0 keeps the subtraction from wrapping below zero.
uint32_t LiveLog::PassOf(uint32_t c) const {
  if (Wrapped() && c > m_layout.curclus && writePass > 0) return writePass - 1;
  return writePass;
}

// Reads slots whatever the entry counts, which lets Summarize look past the last counted record.
// Only the first `*read` items of `out` are filled from the log, though it is sized to `max`.
bool LiveLog::ReadSlots(uint32_t c, uint32_t from, uint32_t max, std::vector<LogItem>* out, uint32_t* read,
                        std::string* why) {
  *read = 0;
  if (!m_handle) {
    *why = "the log refuses readers";
    return false;
  }
  ZKLogEntry entry;
  out->resize(max);
  const int32_t r = ZKLogReadSlots(m_handle, c, from, max, out->data(), &entry, read);
  if (r == 0) return true;
  *why = Why("cluster " + std::to_string(c) + " cannot be read", r);
  return false;
}

// Reads from position `from` to the end of the cluster, so slots[0] is record `from`, not record
// 0. On success, records from `from` up to `present` are usable, and `present` below `counted`
// means that counted records are missing.
bool LiveLog::ReadCluster(uint32_t c, uint32_t from, Cluster* out, std::string* why) {
  const uint32_t perCluster = m_layout.percluster;
  out->from = from;
  out->present = from;
  out->counted = 0;
  out->readError.clear();
  if (from >= perCluster) {
    // Past a full cluster: only its entry is wanted.
    out->slots.clear();
    out->entry = m_entries[c];
    out->counted = std::min(out->entry.count, perCluster);
    return true;
  }
  out->slots.resize(perCluster - from);
  uint32_t read = 0;
  const int32_t r = ZKLogReadSlots(m_handle, c, from, perCluster - from, out->slots.data(), &out->entry, &read);
  // A failed file read is not fatal: what was read before it is kept, and readError lets ShortGap
  // give the reason. Other errors fail the call.
  if (r != 0 && r != ZK_ERR_OS) {
    *why = r == ZK_ERR_STATE ? "the index entry of cluster " + std::to_string(c) + " kept changing while it was read"
                             : Why("cluster " + std::to_string(c) + " cannot be read", r);
    return false;
  }
  if (r == ZK_ERR_OS) out->readError = "a read of " + std::string(ZKLOG_DATA_FILE) + " failed";
  out->counted = std::min(out->entry.count, perCluster);
  // Limited to counted records, yet never below `from`. From 10 with 50 read and 40 counted gives
  // 40; if only 5 are counted it stays 10, an empty range.
  out->present = std::max(from, std::min(out->counted, from + read));
  return true;
}

// Returns true also when the visitor stops the scan or the writer overtakes it; false means that
// the index or a cluster could not be read.
bool LiveLog::ScanNewestFirst(const RecordVisit& visit, const GapVisit& gap, std::string* why) {
  if (!Refresh(why)) return false;
  const uint32_t n = m_layout.clusters, cur = m_layout.curclus;
  const bool wrapped = Wrapped();
  // The entries as the scan began: a cluster whose entry starts later when
  // the scan reaches it has been reused by the writer meanwhile.
  const std::vector<ZKLogEntry> snapshot = m_entries;
  Cluster cl;
  int64_t next = cur;
  // `next` is signed and wider than a cluster number so that a negative value can end the walk.
  // The step limit keeps it to one visit per cluster.
  for (uint32_t step = 0; step < n && next >= 0; ++step, next = ZKOlderCluster((uint32_t)next, cur, n, wrapped)) {
    const uint32_t c = (uint32_t)next;
    if (!ReadCluster(c, 0, &cl, why)) return false;
    // The current cluster is exempt, being the one the writer is expected to fill during the scan.
    if (step > 0 && Live()) {
      const ZKLogEntry& then = snapshot[c];
      if (then.starttime != cl.entry.starttime || then.count > cl.entry.count) break;  // reused: older ones are gone
    }
    if (cl.present < cl.counted && gap) gap(ShortGap(c, cl));
    ReportBadMagic(cl, c, 0, cl.present, gap);
    // Tests before decrementing, so the unsigned index runs from present - 1 down to 0 and an
    // empty cluster is skipped.
    for (uint32_t k = cl.present; k-- > 0;) {
      if (cl.slots[k].magic != ZKLOG_ITEM_MAGIC) continue;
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
  // Reverses PassOf, so that the resumed cluster gets its old pass again. A cursor at cluster 12
  // with pass 1, in a wrapped log whose current cluster is 3, sets writePass to 2, and PassOf(12)
  // gives 1.
  if (after.valid) log.writePass = after.pass + (log.Wrapped() && after.cluster > log.Layout().curclus ? 1 : 0);
}

// Delivers records after the position, oldest first, and moves the position along. It first
// updates the pass count, then checks that the named record is still in its slot, then walks to
// the cluster that was current at the refresh. Records in later clusters wait for the next poll.
bool Tail::Poll(const RecordVisit& visit, const GapVisit& gap, Note* note, std::string* why) {
  *note = Note();
  if (!m_log.Refresh(why)) return false;
  const ZKLogLayout& layout = m_log.Layout();
  const uint32_t n = layout.clusters, cur = layout.curclus, perCluster = layout.percluster;
  const bool wrapped = m_log.Wrapped();
  // A current cluster that moved back means a wrap if the log is marked wrapped, as from 15 to 2,
  // and otherwise a log begun anew. The first poll has nothing to compare with and keeps the
  // constructor's value.
  if (m_started) {
    if (!wrapped && (m_lastWrapped || cur < m_lastCur)) m_log.writePass = 0;
    else if (wrapped && cur < m_lastCur) m_log.writePass++;
  }
  m_started = true;
  m_lastCur = cur;
  m_lastWrapped = wrapped;

  const uint32_t oldest = ZKOldestCluster(cur, n, wrapped);
  uint32_t c = oldest, k = 0;
  LiveLog::Cluster cl;
  if (m_pos.valid) {
    bool there = m_pos.cluster < n && ZKClusterInUse(m_pos.cluster, cur, wrapped);
    if (there) {
      if (!m_log.ReadCluster(m_pos.cluster, m_pos.position, &cl, why)) return false;
      // The test of `present` must come first: a position at or beyond the cluster's end leaves
      // `slots` empty. Since reading began at the position, slots[0] is the named record.
      there = cl.present > m_pos.position && RecordDigest(&cl.slots[0]) == m_pos.digest;
    }
    if (there) {
      c = m_pos.cluster;
      // May equal the cluster's capacity; ReadCluster then returns only the entry, and the walk
      // moves on unless this is the current cluster.
      k = m_pos.position + 1;
    } else if (!wrapped) {
      note->what = Note::kCleared;
      m_log.writePass = 0;
    } else {
      note->what = Note::kOverwritten;
      // The position may come from a cursor that does not fit this log's geometry; clamping keeps
      // the unsigned subtractions below from wrapping.
      const uint32_t pc = std::min(m_pos.cluster, n - 1), pk = std::min(m_pos.position, perCluster - 1);
      const uint32_t between = (oldest + n - pc - 1) % n;  // whole clusters between the position and the oldest
      // The rest of the named cluster plus the whole ones after it. With 16 clusters of 100
      // records, position 12:40 and oldest cluster 15, `between` is (15 + 16 - 12 - 1) % 16 = 2,
      // so 59 + 200 = 259 are lost.
      note->lost = (uint64_t)(perCluster - pk - 1) + (uint64_t)between * perCluster;
      note->lostAtLeast = true;  // the writer may have gone round more than once
      m_pos.valid = false;
    }
  }

  for (uint32_t steps = 0; steps <= n; ++steps) {
    if (!ZKClusterInUse(c, cur, wrapped)) break;
    if (!m_log.ReadCluster(c, k, &cl, why)) return false;
    if (cl.present < cl.counted) {
      const Gap g = ShortGap(c, cl);
      // A shortfall that persists is met at every poll, so the same gap is reported once. The test
      // for an empty reason tells a real gap from the initial value.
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
      // Moves on before the magic check and the visit, so a bad slot is not read again and a
      // record on which the visitor stops counts as delivered.
      m_pos = cursor;
      if (item.magic != ZKLOG_ITEM_MAGIC) continue;
      if (!visit(item, cursor)) return true;
    }
    // A cluster that could not be read whole ends the walk for this poll.
    if (cl.present < cl.counted || c == cur) break;
    c = ZKNextCluster(c, n);
    k = 0;
  }
  return true;
}

}  // namespace zklog
