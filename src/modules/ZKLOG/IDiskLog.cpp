// IDiskLog: the log area of a disk (open, format, close, save), the writer
// (Write), and IDiskLogFile: a newest-first search over the log.
//
// Invariants of a save (OnIDXLogSave), which is what survives a crash:
//  1. The data sector of the current cluster's last record is written and
//     flushed before any index sector that counts it is written.
//  2. Index sectors are written only from the image in memory, whole.
// So every record that an index entry on disk counts is on disk.
#include "IDiskLog.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "ZKLog/IDisk.h"

std::atomic<uint64_t> IDiskLog::s_logidx(0);
std::atomic<bool> IDiskLogFile::s_skipclusters(true);

namespace {

// Records per data sector and per cluster of a log head's geometry.
inline uint32_t RecordsPerSector(const LOGHEAD* h) { return 1u << (kSectorBits - h->logdatabit); }
inline uint32_t RecordsPerCluster(const LOGHEAD* h) {
  return 1u << (h->logclusbit + kSectorBits - h->logdatabit);
}

bool SameGeometry(const LOGHEAD* l, const DISKHEAD* d) {
  return l->disklogpos == d->disklogpos && l->disklognum == d->disklognum &&
         l->logheadnum == d->logheadnum && l->logdatanum == d->logdatanum &&
         l->logdatapos == d->logdatapos && l->logclusnum == d->logclusnum &&
         l->logheadbit == d->logheadbit && l->logidxbit == d->logidxbit &&
         l->logdatabit == d->logdatabit && l->logclusbit == d->logclusbit;
}

CZKPageBuffer* MakePages(uint32_t count) {
  CZKPageBuffer* pages = new (std::nothrow) CZKPageBuffer;
  if (pages && pages->CreatePages(count, kSectorBits) != 0) {
    delete pages;
    pages = 0;
  }
  return pages;
}

// The text fields of a record end at a zero byte or at the end of the field.
#define ZK_FIELD(f) (int)strnlen(f, sizeof(f)), f

void DumpRecord(const LogItem* item) {
  CZKString text(0, 1024);
  text.Append("<================================ IDiskLog Write Log Dump ===================================>\n");
  CZKTime(&item->time, 0).ToString(text, true);
  text.Append("\n");
  text.Append("magic = %d\n", (int)item->magic);
  text.Append("type = %d, info = %d, user = %.*s, devicetype = %d, devicename = %.*s\n", item->type,
              item->info, ZK_FIELD(item->user), item->devicetype, ZK_FIELD(item->devicename));
  text.Append("groupname = %.*s, chntype = %d, chnname = %.*s, detail = %d\n", ZK_FIELD(item->groupname),
              item->chntype, ZK_FIELD(item->chnname), item->detail);
  text.Append("<============================================================================================>\n");
  ZKPrintf("%s\n", text.GetText());
}

}  // namespace

// ---------------------------------------------------------------------------
// The writer's state.

IDiskLog::IDiskLog(IDiskIO* device)
    : m_device(device),
      m_logfile(0),
      m_idxflag(0),
      m_idxbuf(0),
      m_databuf(0),
      m_datadirty(0),
      m_readers(0),
      m_waiters(0),
      m_saving(false),
      m_epoch(0),
      m_savegen(0),
      m_saveidx(0),
      m_saveflag(0),
      m_savepage(0) {
  if (!device) ZKLOG_LOCATION("IDiskLog", "IDiskLog::IDiskLog", 111);
}

IDiskLog::~IDiskLog() {
  CZKGuard guard(m_lock);
  // A shared save in its I/O comes back for m_lock: let it finish first.
  while (m_saving) WaitForSave();
  OnClose();
  // Readers may outlive the writer: they answer -19 from now on.
  while (m_readers) {
    IDiskLogFile* reader = m_readers;
    UnbindReader(reader);
    reader->Unbind();
  }
}

void IDiskLog::BindReader(IDiskLogFile* reader) {
  reader->m_prevreader = 0;
  reader->m_nextreader = m_readers;
  if (m_readers) m_readers->m_prevreader = reader;
  m_readers = reader;
}

void IDiskLog::UnbindReader(IDiskLogFile* reader) {
  if (reader->m_prevreader)
    reader->m_prevreader->m_nextreader = reader->m_nextreader;
  else if (m_readers == reader)
    m_readers = reader->m_nextreader;
  if (reader->m_nextreader) reader->m_nextreader->m_prevreader = reader->m_prevreader;
  reader->m_nextreader = 0;
  reader->m_prevreader = 0;
}

LOGIDX* IDiskLog::Entry(uint32_t cluster) const {
  const LOGHEAD* head = Head();
  if ((cluster >> (kSectorBits - head->logidxbit)) >= m_idxbuf->m_pagenum) return 0;
  const uint64_t at = (1ull << head->logheadbit) + (uint64_t)sizeof(LOGIDX) * cluster;
  if (at + sizeof(LOGIDX) > ((uint64_t)m_idxbuf->m_pagenum << kSectorBits)) return 0;
  return reinterpret_cast<LOGIDX*>(m_idxbuf->GetBuffer(0) + at);
}

// The geometry of a head sizes buffers, shifts and file positions: refuse
// what this library cannot use safely.
int32_t IDiskLog::CheckGeometry(const DISKHEAD* head) {
  if (head->logdatabit != 9) return ZK_ERR_BADHEAD;  // 512-byte records
  if (head->logclusbit > 6) return ZK_ERR_BADHEAD;   // at most 1024 records a cluster
  if (head->logidxbit > kSectorBits) return ZK_ERR_BADHEAD;
  if (head->logheadnum == 0 || head->logheadnum >= kMaxTransferSectors) return ZK_ERR_BADHEAD;
  if (head->logclusnum == 0) return ZK_ERR_BADHEAD;
  if (head->logheadbit < 6 || head->logheadbit > 31) return ZK_ERR_BADHEAD;  // LOGHEAD is 64 bytes
  // The index image holds the log head and every entry, and is no larger
  // than that needs plus one sector: a damaged head must not size it (it is
  // allocated and read whole) at up to 4 GiB.
  const uint64_t image = (uint64_t)head->logheadnum << kSectorBits;
  const uint64_t needed = (1ull << head->logheadbit) + (uint64_t)sizeof(LOGIDX) * head->logclusnum;
  if (needed > image || image > needed + kSectorSize) return ZK_ERR_BADHEAD;
  return 0;
}

// ---------------------------------------------------------------------------
// Open, format, close.

int32_t IDiskLog::OnOpen() {
  CZKGuard file(m_filelock);
  m_epoch++;
  DropWaiters();
  const DISKHEAD* head = m_device ? m_device->HeadPage() : 0;
  if (!head) {
    ZKLOG_LOCATION("IDiskLog", "IDiskLog::OnOpen", 192);
    return ZK_ERR_STATE;
  }
  // A head without a log area is refused by the device (-20) before its
  // geometry is looked at; the geometry is checked before it sizes anything.
  int32_t r = m_device->OpenLogData(&m_logfile);
  if (r != 0) return r;
  r = CheckGeometry(head);
  if (r != 0) return r;
  // On its first pass the data file grows a cluster at a time (zeros where
  // it does not reach yet), so that a save in a cluster never grows it.
  m_logfile->SetGrowth(head->logdatapos, 1u << head->logclusbit);
  m_idxbuf = MakePages(head->logheadnum);
  if (!m_idxbuf) return ZK_ERR_NOMEM;
  m_idxflag = (uint8_t*)calloc(head->logheadnum, 1);
  if (!m_idxflag) return ZK_ERR_NOMEM;
  if (!MakeSaveCopies(head->logheadnum)) return ZK_ERR_NOMEM;
  r = m_logfile->SectorRead(m_idxbuf->GetBuffer(0), 0, m_idxbuf->m_pagenum);
  if (r != 0) return r;
  head = m_device->HeadPage();
  if (!head) return ZK_ERR_STATE;
  const LOGHEAD* log = Head();
  if (log->magic != ZKLOGHEAD_MAGIC || !(log->flag & ZKLOGHEAD_FORMATTED) || !SameGeometry(log, head))
    return ZK_ERR_BADHEAD;
  m_datadirty = 0;
  m_databuf = MakePages(1);
  if (!m_databuf) return ZK_ERR_NOMEM;
  const LOGIDX* entry = Entry(log->curclus);
  if (!entry) return ZK_ERR_STATE;
  if (entry->count == 0) return 0;
  // The next record joins the data sector of the cluster's last record.
  const uint64_t sector = (uint64_t)log->logdatapos + ((uint64_t)log->curclus << log->logclusbit) +
                          ((entry->count - 1) >> (kSectorBits - log->logdatabit));
  return m_logfile->SectorRead(m_databuf->GetBuffer(0), sector, 1);
}

int32_t IDiskLog::OnFormat() {
  CZKGuard file(m_filelock);
  m_epoch++;
  DropWaiters();
  const DISKHEAD* head = m_device ? m_device->HeadPage() : 0;
  if (!head) return ZK_ERR_STATE;
  delete m_logfile;
  m_logfile = 0;
  int32_t r = m_device->OpenLogData(&m_logfile);
  if (r != 0) return r;
  if (CheckGeometry(head) == 0) m_logfile->SetGrowth(head->logdatapos, 1u << head->logclusbit);
  if (m_idxbuf && m_idxbuf->m_pagenum != head->logheadnum) {
    free(m_idxflag);
    m_idxflag = 0;
    delete m_idxbuf;
    m_idxbuf = 0;
  }
  if (!m_idxbuf) {
    m_idxbuf = MakePages(head->logheadnum);
    if (!m_idxbuf) return ZK_ERR_NOMEM;
    free(m_idxflag);
    m_idxflag = (uint8_t*)calloc(head->logheadnum ? head->logheadnum : 1, 1);
    if (!m_idxflag) return ZK_ERR_NOMEM;
  }
  if (!MakeSaveCopies(m_idxbuf->m_pagenum)) return ZK_ERR_NOMEM;
  m_idxbuf->Clear(0, 0);
  memset(m_idxflag, 0, m_idxbuf->m_pagenum);
  m_datadirty = 0;
  if (!m_databuf) {
    m_databuf = MakePages(1);
    if (!m_databuf) return ZK_ERR_NOMEM;
  }
  m_databuf->Clear(0, 0);
  head = m_device->HeadPage();
  if (!head) return ZK_ERR_STATE;
  if (head->logheadnum == 0) return ZK_ERR_UNSUPPORTED;

  LOGHEAD* log = Head();
  log->magic = ZKLOGHEAD_MAGIC;
  log->flag = ZKLOGHEAD_FORMATTED;
  log->disklogpos = head->disklogpos;
  log->disklognum = head->disklognum;
  log->logheadnum = head->logheadnum;
  log->logdatanum = head->logdatanum;
  log->logdatapos = head->logdatapos;
  log->logclusnum = head->logclusnum;
  log->logheadbit = head->logheadbit;
  log->logidxbit = head->logidxbit;
  log->logdatabit = head->logdatabit;
  log->logclusbit = head->logclusbit;
  r = m_logfile->SectorWrite(m_idxbuf->GetBuffer(0), 0, m_idxbuf->m_pagenum);
  if (r != 0) return r;
  m_logfile->Flush();
  return 0;
}

int32_t IDiskLog::OnClose() {
  CZKGuard file(m_filelock);
  m_epoch++;
  DropWaiters();
  FreeSaveCopies();
  delete m_logfile;
  delete m_idxbuf;
  delete m_databuf;
  free(m_idxflag);
  m_logfile = 0;
  m_idxbuf = 0;
  m_databuf = 0;
  m_idxflag = 0;
  m_datadirty = 0;
  return 0;
}

bool IDiskLog::MakeSaveCopies(uint32_t pages) {
  if (m_saveidx && m_saveidx->m_pagenum == pages && m_saveflag && m_savepage) return true;
  FreeSaveCopies();
  m_saveidx = MakePages(pages);
  m_saveflag = (uint8_t*)calloc(pages ? 2 * (size_t)pages : 1, 1);
  m_savepage = MakePages(1);
  return m_saveidx && m_saveflag && m_savepage;
}

void IDiskLog::FreeSaveCopies() {
  delete m_saveidx;
  delete m_savepage;
  free(m_saveflag);
  m_saveidx = 0;
  m_savepage = 0;
  m_saveflag = 0;
}

// ---------------------------------------------------------------------------
// Index marks and saves.

int32_t IDiskLog::SetIDXDirty(int32_t cluster) {
  if (!m_logfile || !m_idxbuf || !m_idxflag) return ZK_ERR_STATE;
  const uint64_t at = (1ull << Head()->logheadbit) + (uint64_t)sizeof(LOGIDX) * (uint32_t)cluster;
  const uint64_t last = (at + sizeof(LOGIDX) - 1) >> kSectorBits;
  if (last >= m_idxbuf->m_pagenum) return ZK_ERR_ARG;
  m_idxflag[at >> kSectorBits] |= ZKIDX_DIRTY;
  m_idxflag[last] |= ZKIDX_DIRTY;
  return 0;
}

bool IDiskLog::TakeDataSector(uint64_t* sector) {
  if (!m_datadirty || !m_databuf) return false;
  const LOGHEAD* log = Head();
  const uint32_t c = log->curclus;
  const LOGIDX* entry = Entry(c);
  if (!entry || entry->count == 0) return false;
  *sector = ((entry->count - 1) >> (kSectorBits - log->logdatabit)) + ((uint64_t)c << log->logclusbit);
  m_datadirty = 0;  // a failed write is latched by the log file, not retried here
  return true;
}

// Writes the data page to the sector of the current cluster's last record
// and flushes it, so that no index sector can reach the disk before it.
int32_t IDiskLog::WriteDataSector(const uint8_t* page, uint64_t s) {
  const LOGHEAD* log = Head();
  ZKPrintf("sector = %d,s_logidx = 0x%llx\n", (int)s, (unsigned long long)s_logidx.load());
  int32_t r = m_logfile->SectorWrite(page, log->logdatapos + s, 1);
  if (r == 0) r = m_logfile->Flush();
  return r;
}

// Writes each run of marked index sectors with one transfer, every run even
// after a failure (a failed write latches the disk's error); returns the
// first failure.
int32_t IDiskLog::WriteIndexSectors(CZKPageBuffer* image, uint8_t* marks) {
  const uint32_t pages = image->m_pagenum;
  int32_t first = 0;
  uint32_t i = 0;
  while (i < pages) {
    if (!(marks[i] & ZKIDX_DIRTY)) {
      i++;
      continue;
    }
    uint32_t run = 0;
    while (i + run < pages && (marks[i + run] & ZKIDX_DIRTY)) {
      marks[i + run] &= ~ZKIDX_DIRTY;
      run++;
    }
    const int32_t r = m_logfile->SectorWrite(image->GetBuffer(i), i, run);
    if (first == 0) first = r;
    i += run + 1;
  }
  return first;
}

int32_t IDiskLog::WriteSave(const uint8_t* page, bool data, uint64_t sector, CZKPageBuffer* image,
                            uint8_t* marks) {
  if (data) {
    int32_t r = WriteDataSector(page, sector);
    if (r != 0) return r;
  }
  // A failed index sector is reported, so that a flush never answers 0 for
  // records that no index on disk counts.
  const int32_t index = WriteIndexSectors(image, marks);
  ZKPrintf("OnIDXLogSave!\n");
  const int32_t flushed = m_logfile->Flush();
  return index != 0 ? index : flushed;
}

// The log area the queued callers wrote to is gone (closed, or opened or
// formatted anew): no save will cover their records.
void IDiskLog::DropWaiters() {
  SaveWaiter* batch = m_waiters;
  m_waiters = 0;
  if (batch) Complete(batch, ZK_ERR_STATE);
}

void IDiskLog::Complete(SaveWaiter* batch, int32_t result) {
  while (batch) {
    SaveWaiter* next = batch->next;
    batch->result = result;
    batch->done = true;
    batch = next;
  }
  {
    std::lock_guard<std::mutex> ends(m_savemutex);
    m_savegen++;
  }
  m_saved.notify_all();
}

// The count of ends is read with m_lock held, and every end changes it with
// m_lock held: an end between the release of m_lock and the sleep is seen.
void IDiskLog::WaitForSave() {
  std::unique_lock<std::mutex> ends(m_savemutex);
  const uint64_t seen = m_savegen;
  m_lock.Unlock();
  m_saved.wait(ends, [&] { return m_savegen != seen; });
  ends.unlock();
  m_lock.Lock();
}

// Every save covers the records appended before it starts: it takes the
// waiters queued so far along.
int32_t IDiskLog::OnIDXLogSave() {
  if (!m_logfile || !m_idxbuf || !m_idxflag) return ZK_ERR_STATE;
  SaveWaiter* batch = m_waiters;
  m_waiters = 0;
  int32_t r;
  {
    CZKGuard file(m_filelock);
    uint64_t sector = 0;
    const bool data = TakeDataSector(&sector);
    r = WriteSave(data ? m_databuf->GetBuffer(0) : 0, data, sector, m_idxbuf, m_idxflag);
  }
  Complete(batch, r);
  return r;
}

int32_t IDiskLog::SaveShared() {
  SaveWaiter me;
  me.next = m_waiters;
  me.result = 0;
  me.done = false;
  // `me` leaves the queue before this returns: a save takes the whole queue
  // before it sets anyone's done.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  m_waiters = &me;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#  pragma GCC diagnostic pop
#endif
  while (!me.done) {
    if (m_saving) {
      // The save in progress copied its sectors before this record came.
      WaitForSave();
      continue;
    }
    SaveWaiter* batch = m_waiters;
    m_waiters = 0;
    if (!m_logfile || !m_idxbuf || !m_idxflag || !m_saveidx || !m_saveflag || !m_savepage) {
      Complete(batch, ZK_ERR_STATE);
      break;
    }
    // The copies: the data page, and every marked index sector.
    uint64_t sector = 0;
    const bool data = TakeDataSector(&sector);
    if (data) memcpy(m_savepage->GetBuffer(0), m_databuf->GetBuffer(0), kSectorSize);
    const uint32_t pages = m_idxbuf->m_pagenum;
    // m_saveflag: the marks the writes consume, then the same marks kept.
    uint8_t* kept = m_saveflag + pages;
    for (uint32_t i = 0; i < pages; i++) {
      kept[i] = m_saveflag[i] = m_idxflag[i] & ZKIDX_DIRTY;
      if (m_saveflag[i]) memcpy(m_saveidx->GetBuffer(i), m_idxbuf->GetBuffer(i), kSectorSize);
      m_idxflag[i] &= ~ZKIDX_DIRTY;
    }
    const uint32_t epoch = m_epoch;
    m_saving = true;
    m_filelock.Lock();
    m_lock.Unlock();
    const int32_t r = WriteSave(m_savepage->GetBuffer(0), data, sector, m_saveidx, m_saveflag);
    m_filelock.Unlock();
    m_lock.Lock();
    m_saving = false;
    if (r != 0 && epoch == m_epoch) {
      // Nothing of this save is known to be on disk: the next save writes
      // the data page and these index sectors again, from the image.
      if (data) m_datadirty = 1;
      for (uint32_t i = 0; i < pages; i++) m_idxflag[i] |= kept[i];
    }
    Complete(batch, r);  // and wakes the waiters that came during the I/O
  }
  return me.result;
}

// ---------------------------------------------------------------------------
// Write.

int32_t IDiskLog::Write(const LogItem* item, uint32_t flush) {
  s_logidx.fetch_add(1, std::memory_order_relaxed);
  if (!item) return ZK_ERR_ARG;
  if (ZKPrintEnabled()) DumpRecord(item);

  LOGHEAD* log = Head();
  uint32_t c = log->curclus;
  LOGIDX* entry = Entry(c);
  if (!entry) return ZK_ERR_STATE;
  const uint32_t perSector = RecordsPerSector(log);
  const uint32_t perCluster = RecordsPerCluster(log);
  uint32_t k = entry->count;
  if (k >= perCluster) {
    // A full cluster is still current only after a crash between the save of
    // its last sector and the save of the cluster change: finish the change
    // first, so that this record does not land beyond the cluster.
    int32_t r = EnterNextCluster(c);
    if (r != 0) return r;
    c = log->curclus;
    entry = Entry(c);
    k = 0;
  }

  uint8_t* page = m_databuf->GetBuffer(0);
  const uint32_t slot = k & (perSector - 1);
  // Invariant: the page is reused for the next sector only once the full
  // sector it holds is written. The full sector's own save is shared when
  // its record asks for a flush, and may still wait for a save in progress;
  // then it is saved here, before the page is cleared.
  if (slot == 0 && m_datadirty) OnIDXLogSave();
  assert(slot != 0 || k == 0 || !m_datadirty);
  if (slot == 0) memset(page, 0, kSectorSize);
  memcpy(page + slot * kRecordSize, item, kRecordSize);
  m_datadirty = 1;

  entry->magic = ZKLOGIDX_MAGIC;
  entry->flag |= ZKLOGIDX_FILLING;
  entry->typemask |= 1u << ((uint32_t)item->type & 31);
  entry->count = k + 1;
  // RXTIME order is unsigned order and 0 is the empty time.
  const RXTIME t = item->time;
  if (entry->starttime == 0 || entry->starttime > t) entry->starttime = t;
  if (entry->endtime == 0 || entry->endtime < t) entry->endtime = t;
  SetIDXDirty((int32_t)c);

  if (flush && (k + 1) % perSector == 0 && k + 1 < perCluster) {
    // The sector's save, then the save the flag asks for, both shared: the
    // same two saves as without other writers, but other writers append
    // while their I/O runs. Nothing of this call's state is used after
    // them (the cluster change, which is, keeps the lock throughout).
    const int32_t sector = SaveShared();
    const int32_t r = SaveShared();
    return sector != 0 ? sector : r;
  }
  if ((k + 1) % perSector == 0) OnIDXLogSave();
  if (k + 1 >= perCluster) {
    ZKPrintf("Cluster = %d,s_logidx = 0x%llx\n", (int)c, (unsigned long long)s_logidx.load());
    int32_t r = EnterNextCluster(c);
    if (r != 0) return r;
  }
  if (flush) return SaveShared();
  return 0;
}

// Closes full cluster c and makes the next one (0 after the last, with the
// wrapped bit) current with a fresh entry, in two saves:
//  1. the entries (c no longer filling, the next one reset) while the log
//     head still names cluster c;
//  2. the log head with the new curclus and flag.
// Invariant: the log head never names a cluster whose reset entry is not on
// disk, so a power cut cannot make the entry of an earlier pass look like
// the newest records. A cut after save 1 leaves cluster c current and full,
// and the next Write completes the change.
int32_t IDiskLog::EnterNextCluster(uint32_t c) {
  LOGHEAD* log = Head();
  LOGIDX* entry = Entry(c);
  entry->flag &= ~ZKLOGIDX_FILLING;
  SetIDXDirty((int32_t)c);
  uint32_t next = c + 1;
  const bool wraps = next >= log->logclusnum;
  if (wraps) next = 0;
  LOGIDX* fresh = Entry(next);
  if (!fresh) {
    log->curclus = next;
    if (wraps) log->flag |= ZKLOGHEAD_WRAPPED;
    return ZK_ERR_STATE;
  }
  memset(fresh, 0, sizeof(LOGIDX));
  fresh->magic = ZKLOGIDX_MAGIC;
  SetIDXDirty((int32_t)next);
  OnIDXLogSave();
  log->curclus = next;
  if (wraps) log->flag |= ZKLOGHEAD_WRAPPED;
  m_idxflag[0] |= ZKIDX_DIRTY;  // the log head: curclus and flag
  OnIDXLogSave();
  return 0;
}

// ---------------------------------------------------------------------------
// The reader's side of the writer.

int32_t IDiskLog::ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded) {
  CZKGuard guard(m_lock);
  *loaded = 0;
  if (!m_idxbuf || !m_logfile) return ZK_ERR_STATE;
  const LOGHEAD* log = Head();
  if (cluster > log->curclus && !(log->flag & ZKLOGHEAD_WRAPPED)) return ZK_ERR_ARG;
  const LOGIDX* entry = Entry(cluster);
  if (!entry) return ZK_ERR_ARG;
  uint32_t k = entry->count;
  if (k == 0) return 0;
  if (cluster == log->curclus) {
    // Put the page being filled on disk, so that the read sees every
    // counted record.
    OnIDXLogSave();
    k = entry->count;
  }
  if (k > RecordsPerCluster(log)) k = RecordsPerCluster(log);
  uint32_t sectors = ((k - 1) >> (kSectorBits - log->logdatabit)) + 1;
  if (sectors > buffer->m_pagenum) sectors = buffer->m_pagenum;
  const uint64_t first = (uint64_t)log->logdatapos + ((uint64_t)cluster << log->logclusbit);
  int32_t r;
  {
    CZKGuard file(m_filelock);
    r = m_logfile->SectorRead(buffer->GetBuffer(0), first, sectors);
  }
  if (r != 0) return r;
  // Only whole records that this load delivered are offered.
  const uint32_t delivered = m_logfile->m_lastread / kRecordSize;
  *loaded = k < delivered ? k : delivered;
  return 0;
}

// ---------------------------------------------------------------------------
// IDiskLogFile

IDiskLogFile::IDiskLogFile()
    : m_log(0),
      m_mask(0xFFFFFFFFu),
      m_eof(1),
      m_buffer(0),
      m_loadclus(-1),
      m_clusno(-1),
      m_itemno(-1),
      m_loaded(0),
      m_whole(false),
      m_nextreader(0),
      m_prevreader(0) {
  memset(&m_idx, 0, sizeof(m_idx));
}

IDiskLogFile::~IDiskLogFile() {
  if (m_log) {
    CZKGuard guard(m_log->m_lock);
    m_log->UnbindReader(this);
  }
  delete m_buffer;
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
  if (disk->m_access & ZKACCESS_NOREADER) return ZK_ERR_EOF;
  IDiskLog* log = disk->m_log;
  if (!log) return ZK_ERR_UNSUPPORTED;
  LOGHEAD copy;
  {
    CZKGuard guard(log->m_lock);
    if (!log->m_idxbuf || !log->m_logfile) return ZK_ERR_STATE;
    copy = *log->Head();
  }
  m_buffer = new (std::nothrow) CZKPageBuffer;
  int32_t r = m_buffer ? m_buffer->CreatePages(1u << copy.logclusbit, kSectorBits) : ZK_ERR_NOMEM;
  if (r != 0) {
    ZKLOG_LOCATION("IDiskLog", "IDiskLogFile::Open", 670);
    delete m_buffer;
    m_buffer = 0;
    return r;
  }
  {
    CZKGuard guard(log->m_lock);
    log->BindReader(this);
  }
  m_log = log;
  m_eof = 0;
  m_loadclus = -1;
  m_clusno = -1;
  m_itemno = -1;
  m_mask = 0xFFFFFFFFu;
  m_starttime.Empty();
  m_endtime.Empty();
  return NextCluster(copy);
}

int32_t IDiskLogFile::NextCluster(const LOGHEAD& head) {
  if (m_eof) return ZK_ERR_EOF;
  if (!m_log || !m_buffer) return ZK_ERR_STATE;
  m_itemno = 0;
  int32_t c;
  if (m_clusno < 0) {
    c = (int32_t)head.curclus;
  } else {
    c = m_clusno - 1;
    if (c < 0) c = (int32_t)head.logclusnum - 1;
    if ((uint32_t)c == head.curclus || ((uint32_t)c > head.curclus && !(head.flag & ZKLOGHEAD_WRAPPED))) {
      m_eof = 1;
      m_clusno = -1;
      return ZK_ERR_EOF;
    }
  }
  m_clusno = c;
  {
    CZKGuard guard(m_log->m_lock);
    if (!m_log->m_idxbuf || !m_log->m_logfile) return ZK_ERR_STATE;
    const LOGHEAD* now = m_log->Head();
    if ((uint32_t)c > now->curclus && !(now->flag & ZKLOGHEAD_WRAPPED)) return ZK_ERR_ARG;
    const LOGIDX* entry = m_log->Entry((uint32_t)c);
    if (!entry) return ZK_ERR_ARG;
    m_idx = *entry;
    const uint32_t k = m_idx.count > RecordsPerCluster(now) ? RecordsPerCluster(now) : m_idx.count;
    const uint64_t end = ((uint64_t)now->logdatapos + ((uint64_t)c << now->logclusbit) +
                          (k ? ((k - 1) >> (kSectorBits - now->logdatabit)) + 1 : 0))
                         << kSectorBits;
    CZKGuard file(m_log->m_filelock);  // a shared save's writes raise the size
    m_whole = m_log->m_logfile->KnownSize() >= end;
  }
  const uint32_t perCluster = RecordsPerCluster(&head);
  const uint32_t count = m_idx.count > perCluster ? perCluster : m_idx.count;
  m_itemno = (int32_t)count - 1;
  return 0;
}

namespace {

// MatchItem's tests in its order, without its debug lines: the type against
// the mask, the magic, then both ends of the time range (inclusive; a zero
// time is an open end).
inline bool Passes(const LogItem* item, uint32_t mask, RXTIME start, RXTIME end) {
  return item->type >= 0 && (mask & (1u << ((uint32_t)item->type & 31))) != 0 &&
         item->magic == ZKLOG_ITEM_MAGIC && !(start != 0 && start > item->time) &&
         !(end != 0 && end < item->time);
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

bool IDiskLogFile::MatchItem(const LogItem* item) {
  if (!item) return false;
  // Asked first: a silent ZKPrintf still costs a variadic call, and this
  // line is made for every examined record.
  if (ZKPrintEnabled()) ZKPrintf("m_mask %d item->type %d\n", (int)m_mask, item->type);
  if (item->type < 0 || !(m_mask & (1u << ((uint32_t)item->type & 31)))) return false;
  if (item->magic != ZKLOG_ITEM_MAGIC) {
    ZKPrintf("Magic check error: data magic(%d), right magic(%d)", (int)item->magic, (int)ZKLOG_ITEM_MAGIC);
    return false;
  }
  if (!m_starttime.IsEmpty() && m_starttime > item->time) {
    if (ZKPrintEnabled()) {
      CZKString data, start;
      CZKTime(&item->time, 0).ToString(data, true);
      m_starttime.ToString(start, true);
      ZKPrintf("Data Log time < search start time!\n");
      ZKPrintf("Data Time = %s\n", data.GetText());
      ZKPrintf("Search Start Time = %s\n", start.GetText());
    }
    return false;
  }
  if (!m_endtime.IsEmpty() && m_endtime < item->time) {
    if (ZKPrintEnabled()) {
      CZKString data, end;
      CZKTime(&item->time, 0).ToString(data, true);
      m_endtime.ToString(end, true);
      ZKPrintf("Data Log time > search end time!\n");
      ZKPrintf("Data Time = %s\n", data.GetText());
      ZKPrintf("Search End Time = %s\n", end.GetText());
    }
    return false;
  }
  return true;
}

int32_t IDiskLogFile::ReadNext(CZKList* list, uint32_t num) {
  if (!m_log || !m_buffer) return ZK_ERR_STATE;
  if (m_eof) return ZK_ERR_EOF;
  uint32_t n = num ? num : 1024;
  LOGHEAD copy;
  {
    CZKGuard guard(m_log->m_lock);
    if (!m_log->m_idxbuf || !m_log->m_logfile) {
      ZKLOG_LOCATION("IDiskLog", "IDiskLogFile::ReadNext", 823);
      m_log->UnbindReader(this);
      delete m_buffer;
      m_buffer = 0;
      Unbind();
      return ZK_ERR_STATE;
    }
    copy = *m_log->Head();
  }
  ZKPrintf("Search num = %d; m_itemno %d,m_clusno %d,m_mask %d\n", (int)n, m_itemno, m_clusno, (int)m_mask);
  m_starttime.Normalize();
  m_endtime.Normalize();

  for (;;) {
    if (m_eof) return ZK_ERR_EOF;
    if (!m_log || !m_buffer) return ZK_ERR_STATE;
    const int32_t c = m_clusno;
    if (c < 0 || (uint32_t)c >= copy.logclusnum) return ZK_ERR_ARG;
    if (m_loadclus != c && (uint32_t)c != copy.curclus && m_whole && s_skipclusters.load(std::memory_order_relaxed) &&
        RuledOut() && m_log->m_device && m_log->m_device->m_owner && !m_log->m_device->m_owner->IsLatched()) {
      // Not loaded: its records count as examined, as if each had failed
      // MatchItem. A load would deliver all of them (m_whole) and could not
      // fail (the latch is clear), and the current cluster, whose load
      // saves first, is always loaded; so every call returns what it would
      // with the load.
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
      int32_t r = m_log->ReadCluster(m_buffer, (uint32_t)c, &loaded);
      if (r != 0) return r;
      m_loadclus = c;
      m_loaded = loaded;
    }
    // Never offer bytes that this load did not deliver.
    if (m_itemno >= (int32_t)m_loaded) m_itemno = (int32_t)m_loaded - 1;
    const uint8_t* records = m_buffer->GetBuffer(0);
    // While ZKPrintf is silent, MatchItem's tests run without its debug
    // lines, and the question is asked once per cluster, not per record.
    const bool quiet = !ZKPrintEnabled();
    const uint32_t mask = m_mask;
    const RXTIME start = m_starttime.Get(), end = m_endtime.Get();
    while (m_itemno >= 0) {
      // Records are tested where they lie; only those that pass are copied.
      const LogItem* item = reinterpret_cast<const LogItem*>(records + (size_t)m_itemno * kRecordSize);
      if (quiet ? Passes(item, mask, start, end) : MatchItem(item)) {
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
