// SPDX-License-Identifier: Apache-2.0
// IDiskLogFile: a newest-first search over a log source (the writer of a
// disk, or a read-only log), filtered by time range and type mask.
//
// The reader owns its cluster buffer, and the source when it was opened
// with `owned`. It has no lock of its own (one thread at a time uses one
// reader); it reaches the writer only through ZKLogSource's calls, which
// take the writer's lock themselves (the lock order is in ZKLogTypes.h).
#include "IDiskLogFile.h"

#include <string.h>

#include "ZKLog/IDisk.h"
#include "IDiskLog.h"

std::atomic<bool> IDiskLogFile::s_skipclusters(true);

namespace {

inline uint32_t RecordsPerCluster(const LOGHEAD* h) { return ZKRecordsPerCluster(*h); }

}  // namespace

IDiskLogFile::IDiskLogFile()
    : m_log(0),
      m_owned(0),
      m_mask(0xFFFFFFFFu),
      m_eof(1),
      m_buffer(0),
      m_loadclus(-1),
      m_clusno(-1),
      m_itemno(-1),
      m_loaded(0),
      m_generation(0),
      m_nextreader(0),
      m_prevreader(0) {
  memset(&m_idx, 0, sizeof(m_idx));
}

IDiskLogFile::~IDiskLogFile() {
  Detach();
  delete m_owned;
  m_owned = 0;
}

void IDiskLogFile::Detach() {
  if (m_log) m_log->DetachReader(this);
  delete m_buffer;
  m_buffer = 0;
  Unbind();
}

void IDiskLogFile::Unbind() {
  m_log = 0;
  m_itemno = -1;
  m_loadclus = -1;
  m_clusno = -1;
  m_eof = 1;
}

int32_t IDiskLogFile::Open(IDisk* disk) {
  if (!disk) return ZK_ERR_ARG;
  uint32_t access = 0;
  disk->GetDiskAccess(&access);
  if (access & ZKACCESS_NOREADER) return ZK_ERR_EOF;
  if (!disk->m_log) return ZK_ERR_UNSUPPORTED;
  return OpenSource(disk->m_log, false);
}

int32_t IDiskLogFile::GetStatus(ZKLogReadStatus* status) {
  if (!m_log) return ZK_ERR_STATE;
  return m_log->GetStatus(status);
}

int32_t IDiskLogFile::ReadLayout(ZKLogLayout* layout) {
  if (!m_log) return ZK_ERR_STATE;
  return m_log->ReadLayout(layout);
}

int32_t IDiskLogFile::ReadEntries(uint32_t first, uint32_t count, ZKLogEntry* entries) {
  if (!m_log) return ZK_ERR_STATE;
  return m_log->ReadEntries(first, count, entries);
}

int32_t IDiskLogFile::ReadSlots(uint32_t cluster, uint32_t from, uint32_t max, LogItem* slots, ZKLogEntry* entry,
                                uint32_t* read) {
  if (!m_log) return ZK_ERR_STATE;
  return m_log->ReadSlots(cluster, from, max, slots, entry, read);
}

int32_t IDiskLogFile::OpenSource(ZKLogSource* log, bool owned) {
  if (!log || m_log || m_owned) return ZK_ERR_STATE;
  if (owned) m_owned = log;
  LOGHEAD head;
  int32_t r = log->SnapshotHead(&head);
  if (r != 0) return r;
  m_buffer = new (std::nothrow) CZKPageBuffer;
  r = m_buffer ? m_buffer->CreatePages(1u << head.logclusbit, kSectorBits) : ZK_ERR_NOMEM;
  if (r != 0) {
    ZKLOG_LOCATION("IDiskLog", "IDiskLogFile::Open", 670);
    delete m_buffer;
    m_buffer = 0;
    return r;
  }
  log->AttachReader(this);
  m_log = log;
  return Setup(0, 0, 0xFFFFFFFFu);
}

int32_t IDiskLogFile::Setup(const CZKTime* begin, const CZKTime* end, uint32_t mask) {
  if (!m_log || !m_buffer) return ZK_ERR_STATE;
  if (begin)
    m_starttime = *begin;
  else
    m_starttime.Empty();
  if (end)
    m_endtime = *end;
  else
    m_endtime.Empty();
  m_mask = mask;
  return Restart();
}

int32_t IDiskLogFile::Restart() {
  m_eof = 0;
  m_loadclus = -1;
  m_clusno = -1;
  m_itemno = -1;
  LOGHEAD head;
  // A new search, in the log as it is.
  const int32_t r = m_log->SnapshotHead(&head, &m_generation);
  return r != 0 ? r : NextCluster(head);
}

int32_t IDiskLogFile::EndSearch() {
  m_eof = 1;
  m_clusno = -1;
  return ZK_ERR_EOF;
}

int32_t IDiskLogFile::NextCluster(const LOGHEAD& head) {
  if (m_eof) return ZK_ERR_EOF;
  if (!m_log || !m_buffer) return ZK_ERR_STATE;
  m_itemno = 0;
  int32_t c;
  if (m_clusno < 0) {
    c = (int32_t)head.curclus;
  } else {
    const int64_t older =
        ZKOlderCluster((uint32_t)m_clusno, head.curclus, head.logclusnum, (head.flag & ZKLOGHEAD_WRAPPED) != 0);
    if (older < 0) return EndSearch();
    c = (int32_t)older;
  }
  const bool first = m_clusno < 0;
  m_clusno = c;
  uint32_t at = (uint32_t)c;
  const int32_t r = m_log->SnapshotEntry(&at, &m_generation, first, &m_idx);
  m_clusno = (int32_t)at;
  if (r == ZK_ERR_EOF) return EndSearch();
  if (r != 0) return r;
  const uint32_t perCluster = RecordsPerCluster(&head);
  const uint32_t count = m_idx.count > perCluster ? perCluster : m_idx.count;
  m_itemno = (int32_t)count - 1;
  return 0;
}

namespace {

// The filter's tests, in their order: the type against the mask, the magic,
// then both ends of the time range (inclusive; a zero time is an open end).
// A new criterion is a new value and one test here.
enum FilterResult { kPasses, kTypeMasked, kBadMagic, kBeforeStart, kAfterEnd };

inline FilterResult Filter(const LogItem* item, uint32_t mask, RXTIME start, RXTIME end) {
  if (item->type < 0 || !(mask & (1u << ((uint32_t)item->type & 31)))) return kTypeMasked;
  if (item->magic != ZKLOG_ITEM_MAGIC) return kBadMagic;
  if (start != 0 && start > item->time) return kBeforeStart;
  if (end != 0 && end < item->time) return kAfterEnd;
  return kPasses;
}

void PrintTimes(const char* what, const RXTIME& data, const char* bound, const CZKTime& limit) {
  CZKString dataText, limitText;
  CZKTime(&data, 0).ToString(dataText, true);
  limit.ToString(limitText, true);
  ZKPrintf("%s", what);
  ZKPrintf("Data Time = %s\n", dataText.GetText());
  ZKPrintf("%s = %s\n", bound, limitText.GetText());
}

}  // namespace

// The entry's typemask has the bit (type & 31) of every record it counts,
// and its endtime is the latest of their times. Its starttime is their
// earliest time except that a record of the empty time 0 does not lower it
// (the writer takes the next record's time instead): so the entry rules out
// an end of the range only together with a start, which such a record
// fails anyway.
bool IDiskLogFile::RuledOut() const {
  if ((m_idx.typemask & m_mask) == 0) return true;
  const RXTIME start = m_starttime.Get(), end = m_endtime.Get();
  if (start != 0 && m_idx.endtime < start) return true;
  if (start != 0 && end != 0 && m_idx.starttime > end) return true;
  return false;
}

// Filter, and the debug lines that say why a record fails it.
bool IDiskLogFile::MatchItem(const LogItem* item) {
  if (!item) return false;
  // Asked first: a silent ZKPrintf still costs a variadic call, and this
  // line is made for every examined record.
  if (ZKPrintEnabled()) ZKPrintf("m_mask %d item->type %d\n", (int)m_mask, item->type);
  switch (Filter(item, m_mask, m_starttime.Get(), m_endtime.Get())) {
    case kPasses:
      return true;
    case kTypeMasked:
      return false;
    case kBadMagic:
      ZKPrintf("Magic check error: data magic(%d), right magic(%d)", (int)item->magic, (int)ZKLOG_ITEM_MAGIC);
      return false;
    case kBeforeStart:
      if (ZKPrintEnabled())
        PrintTimes("Data Log time < search start time!\n", item->time, "Search Start Time", m_starttime);
      return false;
    case kAfterEnd:
      if (ZKPrintEnabled()) PrintTimes("Data Log time > search end time!\n", item->time, "Search End Time", m_endtime);
      return false;
  }
  return false;
}

int32_t IDiskLogFile::ReadNext(CZKList* list, uint32_t num) {
  if (!m_log || !m_buffer) return ZK_ERR_STATE;
  if (m_eof) return ZK_ERR_EOF;
  uint32_t n = num ? num : 1024;
  LOGHEAD copy;
  uint32_t generation = 0;
  if (m_log->SnapshotHead(&copy, &generation) != 0) {
    // The writer's log area is gone: this reader is done with it.
    ZKLOG_LOCATION("IDiskLog", "IDiskLogFile::ReadNext", 823);
    Detach();
    return ZK_ERR_STATE;
  }
  // Cleared or formatted since the search began.
  if (generation != m_generation) return EndSearch();
  ZKPrintf("Search num = %d; m_itemno %d,m_clusno %d,m_mask %d\n", (int)n, m_itemno, m_clusno, (int)m_mask);
  m_starttime.Normalize();
  m_endtime.Normalize();

  for (;;) {
    if (m_eof) return ZK_ERR_EOF;
    if (!m_log || !m_buffer) return ZK_ERR_STATE;
    const int32_t c = m_clusno;
    if (c < 0 || (uint32_t)c >= copy.logclusnum) return ZK_ERR_ARG;
    if (m_loadclus != c && s_skipclusters.load(std::memory_order_relaxed) && RuledOut() &&
        m_log->CanSkip((uint32_t)c, m_generation, m_idx.count)) {
      // Not loaded: its records count as examined, as if each had failed
      // the filter. Its load would deliver all of them and could not fail
      // (CanSkip), so every call returns what it would with the load.
      const uint32_t left = (uint32_t)(m_itemno + 1);
      if (n <= left) {
        m_itemno -= (int32_t)n;
        return 0;
      }
      n -= left;
      m_itemno = -1;
      int32_t r = NextCluster(copy);
      if (r != 0) return r;
      continue;
    }
    if (m_loadclus != c) {
      uint32_t loaded = 0;
      int32_t r = m_log->ReadCluster(m_buffer, (uint32_t)c, &loaded, m_generation);
      if (r == ZK_ERR_EOF) return EndSearch();
      if (r != 0) return r;
      m_loadclus = c;
      m_loaded = loaded;
    }
    // Never offer bytes that this load did not deliver.
    if (m_itemno >= (int32_t)m_loaded) m_itemno = (int32_t)m_loaded - 1;
    const uint8_t* records = m_buffer->GetBuffer(0);
    // While ZKPrintf is silent, the filter runs without its debug lines, and
    // the question is asked once per cluster, not per record.
    const bool quiet = !ZKPrintEnabled();
    const uint32_t mask = m_mask;
    const RXTIME start = m_starttime.Get(), end = m_endtime.Get();
    while (m_itemno >= 0) {
      // Records are tested where they lie; only those that pass are copied.
      const LogItem* item = reinterpret_cast<const LogItem*>(records + (size_t)m_itemno * kRecordSize);
      if (quiet ? Filter(item, mask, start, end) == kPasses : MatchItem(item)) {
        void* block = malloc(kRecordSize);
        if (!block) return ZK_ERR_NOMEM;
        memcpy(block, item, kRecordSize);
        if (!list->AddTail(block)) {
          free(block);
          return ZK_ERR_NOMEM;
        }
      }
      m_itemno--;
      if (--n == 0) return 0;
    }
    int32_t r = NextCluster(copy);
    if (r != 0) return r;
  }
}
