// SPDX-License-Identifier: Apache-2.0
// IDiskLog: the log area of a disk (open, format, close, the recount and
// mending at open), the writer (Write, the cluster change) and the
// writer's side of a search. The saves are in IDiskLogSave.cpp, the reader
// (IDiskLogFile) in IDiskLogFile.cpp.
//
// Invariants of a save (OnIDXLogSave), which is what survives a crash:
//  1. Zeros before counts: a record slot reads as zeros on disk before any
//     index sector that counts it can reach the disk (the file grows with
//     zeros; entering a cluster, formatting and opening zero the uncounted
//     part of the current cluster and flush before a save counts there).
//     A save then writes its data pages (the one being filled, and a full
//     one waiting for it) and its index sectors and flushes once: a power
//     cut may keep the index without the pages, and the slots it counts
//     then read as zeros (or as the records an earlier save of the same
//     sector left), which the writer's open recounts (LoadEnd,
//     RecountPrevious). A caller is answered only after the flush, so no
//     record that was acknowledged can be cut.
//  2. Index sectors are written only from the image in memory, whole.
//  3. A mark (m_datadirty, m_prevdirty, the index sectors' ZKIDX_DIRTY) is
//     cleared only once the transfer and the flush that make it durable
//     have succeeded; a failed flush latches the disk's error like a
//     failed transfer, since the system may not write those pages again.
//  4. The log head names a new cluster only once the entries of the change
//     are on disk (WriteIndexPass with holdHead).
// So every record that an index entry on disk counts is on disk once the
// writer has opened the log. A shared save (SaveShared) keeps them too: it
// writes copies made under m_lock, in the same order, and clears a mark
// afterwards only where nothing changed the page or the sector since its
// copy.
#include "IDiskLog.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "ZKLog/IDisk.h"

std::atomic<uint64_t> IDiskLog::s_logidx(0);

namespace {

// Records per data sector and per cluster of a log head's geometry.
inline uint32_t RecordsPerSector(const LOGHEAD* h) { return ZKRecordsPerSector(*h); }
inline uint32_t RecordsPerCluster(const LOGHEAD* h) { return ZKRecordsPerCluster(*h); }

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

bool AllZero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (w) return false;
  }
  for (; i < n; i++)
    if (p[i]) return false;
  return true;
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
      m_prevdirty(0),
      m_prevsector(0),
      m_prevver(0),
      m_prevcopied(false),
      m_savefailed(false),
      m_datasector(0),
      m_pagevalid(false),
      m_lost(false),
      m_durclus(0),
      m_durflag(0),
      m_zerofrom(0),
      m_zeroto(0),
      m_zeropage(false),
      m_readers(0),
      m_generation(1),
      m_pagever(0),
      m_areaepoch(0),
      m_saveidx(0),
      m_saveflag(0),
      m_savepage(0),
      m_scanned(false),
      m_nextclean(false) {
  if (!device) ZKLOG_LOCATION("IDiskLog", "IDiskLog::IDiskLog", 111);
}

IDiskLog::~IDiskLog() {
  CZKGuard guard(m_lock);
  // A shared save in its I/O comes back for m_lock: let it finish first.
  while (m_saves.Saving()) WaitForSave();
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

void IDiskLog::AttachReader(IDiskLogFile* reader) {
  CZKGuard guard(m_lock);
  BindReader(reader);
}

void IDiskLog::DetachReader(IDiskLogFile* reader) {
  CZKGuard guard(m_lock);
  UnbindReader(reader);
}

LOGIDX* IDiskLog::Entry(uint32_t cluster) const {
  const LOGHEAD* head = Head();
  if ((cluster >> (kSectorBits - head->logidxbit)) >= m_idxbuf->m_pagenum) return 0;
  const uint64_t at = ZKEntryOffset(*head, cluster);
  if (at + sizeof(LOGIDX) > ((uint64_t)m_idxbuf->m_pagenum << kSectorBits)) return 0;
  return reinterpret_cast<LOGIDX*>(m_idxbuf->GetBuffer(0) + at);
}

// The geometry of a head sizes buffers, shifts and file positions: refuse
// what this library cannot use safely (the rules: ZKCheckGeometry).
int32_t IDiskLog::CheckGeometry(const DISKHEAD* head) {
  return ZKCheckGeometry(ZKGeometryOf(*head)) == ZKGEOM_OK ? 0 : ZK_ERR_BADHEAD;
}

// ---------------------------------------------------------------------------
// Open, format, close.

int32_t IDiskLog::OnOpen() {
  CZKGuard file(m_filelock);
  m_areaepoch++;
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
  // A data file that was not there has just been made: the log area is new
  // (OnFormat, which the disk calls for this answer). A data file that is
  // there but cannot be opened never comes this far.
  if (m_logfile->m_created) return ZK_ERR_NOLOG;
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
  m_prevdirty = 0;
  m_prevcopied = false;
  m_savefailed = false;
  m_pagevalid = false;
  m_lost = false;
  m_durclus = log->curclus;
  m_durflag = log->flag;
  m_databuf = MakePages(2);
  if (!m_databuf) return ZK_ERR_NOMEM;
  const LOGIDX* entry = Entry(log->curclus);
  if (!entry) return ZK_ERR_STATE;
  // A current cluster within the index but not among the log's clusters
  // could be written and never searched.
  if (log->curclus >= log->logclusnum) return ZK_ERR_BADHEAD;
  m_zerofrom = m_zeroto = 0;
  m_zeropage = false;
  r = CheckDataEnd();
  if (r == 0) r = MendTornEntries();
  if (r == 0) r = LoadEnd();
  if (r == 0 && entry->count == 0) r = RecountPrevious();
  if (r == 0) r = ZeroBeyondCount();
  if (r != 0) return r;
  // What the open mended goes to disk now, before any save counts a new
  // record: so an entry is mended again only while its cluster is still
  // the current one, or the previous one of an empty current cluster
  // (MendTornEntries). A failure is latched; the next save writes it.
  for (uint32_t i = 0; i < m_idxbuf->m_pagenum; i++)
    if (m_idxflag[i] & ZKIDX_DIRTY) {
      m_savefailed = SaveLocked() != 0;
      break;
    }
  return 0;
}

void IDiskLog::ZeroLater(uint32_t cluster, uint32_t from) {
  const LOGHEAD* log = Head();
  const uint64_t first = (uint64_t)log->logdatapos + ((uint64_t)cluster << log->logclusbit);
  uint64_t to = first + (1ull << log->logclusbit);
  // Beyond the end of the file the growth writes zeros; a window (no size
  // of its own) is zeroed whole.
  uint64_t size = 0;
  if (m_logfile->GetSize(&size) == 0 && ((size + kSectorSize - 1) >> kSectorBits) < to)
    to = (size + kSectorSize - 1) >> kSectorBits;
  m_zerofrom = first + from;
  m_zeroto = to > m_zerofrom ? to : m_zerofrom;
}

int32_t IDiskLog::WriteZeros(bool flush) {
  if (m_zeropage && m_pagevalid) {
    const int32_t r = m_logfile->SectorWrite(m_databuf->GetBuffer(0), m_datasector, 1);
    if (r != 0) return r;
  }
  for (uint64_t s = m_zerofrom; s < m_zeroto;) {
    const uint32_t n = m_zeroto - s < kZeroSectors ? (uint32_t)(m_zeroto - s) : (uint32_t)kZeroSectors;
    const int32_t r = m_logfile->SectorWrite(g_zerosectors, s, n);
    if (r != 0) return r;
    s += n;
  }
  if (!flush) return 0;
  const int32_t r = FlushLog();
  if (r == 0) {
    m_zerofrom = m_zeroto = 0;
    m_zeropage = false;
  }
  return r;
}

// The end of the records among the counted slots of `page`, which holds
// the sector of record `base` on of the cluster and delivered `bytes`: just
// after the last slot that is not all zeros (`base` when there is none).
// Every slot beyond a count is zeros on disk before an index counts it, so
// a counted slot that is not zeros was written in this pass, whole (a disk
// writes 512 bytes whole or not at all, and a record is 512 bytes in its
// slot); only the zeros after the last one are a save that never came. A
// zero slot before it (a host's record of all zeros, or a block of a cut
// save) stays counted: its magic is 0 and no reader returns it.
// `*holes` tells whether such a zero slot lies before the end.
uint32_t IDiskLog::RecordsEnd(const uint8_t* page, uint32_t bytes, uint32_t base, uint32_t count,
                              bool* holes) const {
  uint32_t slots = bytes / kRecordSize;  // CheckDataEnd cut what the file lacks
  if (slots > count - base) slots = count - base;
  uint32_t k = slots;
  while (k > 0 && AllZero(page + (size_t)(k - 1) * kRecordSize, kRecordSize)) k--;
  *holes = false;
  for (uint32_t j = 0; j < k && !*holes; j++) *holes = AllZero(page + (size_t)j * kRecordSize, kRecordSize);
  return base + k;
}

// Cuts the count to `whole`; with zero slots before it (`holes`) the entry
// is computed again too, so that its mask and span are those of the
// records a reader returns.
int32_t IDiskLog::Recut(uint32_t cluster, uint32_t count, uint32_t whole, bool holes) {
  if (whole == count) return holes ? MendEntry(cluster, count, true) : 0;
  ZKPrintf("IDiskLog::OnOpen: cluster %u counts %u records, slots %u to %u read as zeros: a save cut by a power "
           "cut; the count goes back to %u\n",
           cluster, count, whole, count - 1, whole);
  return MendEntry(cluster, whole, true);
}

int32_t IDiskLog::LoadEnd() {
  const LOGHEAD* log = Head();
  const uint32_t c = log->curclus, perSector = RecordsPerSector(log), perCluster = RecordsPerCluster(log);
  const uint64_t first = (uint64_t)log->logdatapos + ((uint64_t)c << log->logclusbit);
  const uint32_t sectors = 1u << log->logclusbit;
  uint8_t* scratch = m_saveidx->GetBuffer(0);  // free until the first save
  m_scanned = false;
  uint32_t count = Entry(c)->count;
  if (count > perCluster) count = perCluster;
  if (count == 0) return 0;
  // One read: the sector before the last record's (a save writes two data
  // sectors when a sector filled since the one before), the last record's,
  // and the one after it.
  const uint32_t at = (count - 1) / perSector;
  const uint32_t from = at > 0 ? at - 1 : 0;
  uint32_t n = at + 1 < sectors ? at + 2 - from : at + 1 - from;
  if (n > m_saveidx->m_pagenum) n = m_saveidx->m_pagenum;
  int32_t r = m_logfile->SectorRead(scratch, first + from, n);
  if (r != 0) return r;
  uint32_t got = m_logfile->m_lastread;
  const uint32_t upto = (at + 1 - from) * kSectorSize;
  bool holes = false;
  const uint32_t whole = RecordsEnd(scratch, got < upto ? got : upto, from * perSector, count, &holes);
  const uint8_t* last = scratch + (size_t)(at - from) * kSectorSize;
  bool scanned = true;
  // Cut back once (the slots before these sectors were durable); after a
  // cut, load the page of the new end; what lies beyond it is looked at
  // whole (ZeroBeyondCount).
  r = Recut(c, count, whole, holes);
  if (r != 0) return r;
  if (whole != count) {
    count = Entry(c)->count;
    if (count == 0) return 0;
    const uint32_t end = (count - 1) / perSector;
    if (end >= from && end <= at) {
      last = scratch + (size_t)(end - from) * kSectorSize;
    } else {
      r = m_logfile->SectorRead(scratch, first + end, 1);
      if (r != 0) return r;
      last = scratch;
    }
    scanned = false;
  }
  const uint32_t pageAt = (count - 1) / perSector;
  memcpy(m_databuf->GetBuffer(0), last, kSectorSize);
  const uint32_t used = count - pageAt * perSector;
  uint8_t* tail = m_databuf->GetBuffer(0) + (size_t)used * kRecordSize;
  // What the page holds beyond the count is not a record of this pass: on
  // disk it goes before the first save counts those slots.
  m_zeropage = !AllZero(tail, (size_t)(perSector - used) * kRecordSize);
  memset(tail, 0, (size_t)(perSector - used) * kRecordSize);
  m_datasector = first + pageAt;
  m_pagevalid = true;
  m_pagever++;
  // The first sector without a counted record, when it lies in the cluster
  // and the read above took it in: ZeroBeyondCount looks at it.
  m_scanned = scanned;
  m_nextclean = n < at + 2 - from || got <= upto || AllZero(scratch + upto, got - upto);
  return 0;
}

int32_t IDiskLog::RecountPrevious() {
  const LOGHEAD* log = Head();
  const uint32_t c = log->curclus;
  if (c == 0 && !(log->flag & ZKLOGHEAD_WRAPPED)) return 0;
  const uint32_t p = ZKPrevCluster(c, log->logclusnum);
  const LOGIDX* entry = Entry(p);
  if (!entry) return 0;
  const uint32_t perSector = RecordsPerSector(log);
  uint32_t count = entry->count;
  if (count > RecordsPerCluster(log)) count = RecordsPerCluster(log);
  if (count == 0) return 0;
  const uint32_t at = (count - 1) / perSector, from = at > 0 && m_saveidx->m_pagenum > 1 ? at - 1 : at;
  const uint32_t base = from * perSector;
  const uint64_t sector = (uint64_t)log->logdatapos + ((uint64_t)p << log->logclusbit) + from;
  uint8_t* scratch = m_saveidx->GetBuffer(0);
  const int32_t r = m_logfile->SectorRead(scratch, sector, at + 1 - from);
  if (r != 0) return r;
  bool holes = false;
  const uint32_t whole = RecordsEnd(scratch, m_logfile->m_lastread, base, count, &holes);
  return Recut(p, count, whole, holes);
}

// What lies beyond the count on disk is a prefix of the cluster's sectors
// (sectors are filled from the first on) unless zeros that were being
// written were cut: those of a cluster change (the current cluster is then
// empty) or of an earlier open (which leaves the first sector without a
// record for last). So a cluster with records needs only that first sector
// looked at; an empty one is read to its end.
int32_t IDiskLog::ZeroBeyondCount() {
  const LOGHEAD* log = Head();
  const uint32_t c = log->curclus, perSector = RecordsPerSector(log);
  const uint32_t count = Entry(c)->count;
  if (count >= RecordsPerCluster(log)) return 0;
  const uint32_t clean = count / perSector + ((count & (perSector - 1)) ? 1 : 0);
  ZeroLater(c, clean);
  if (!ZerosPending()) return 0;
  bool dirty = false;
  if (count > 0 && m_scanned) {
    dirty = !m_nextclean;  // LoadEnd read it
  } else {
    uint8_t* scratch = m_saveidx->GetBuffer(0);
    const uint32_t chunk = m_saveidx->m_pagenum;
    for (uint64_t s = m_zerofrom; s < m_zeroto && !dirty;) {
      const uint32_t n = m_zeroto - s < chunk ? (uint32_t)(m_zeroto - s) : chunk;
      const int32_t r = m_logfile->SectorRead(scratch, s, n);
      if (r != 0) return r;
      const uint32_t got = m_logfile->m_lastread;
      dirty = !AllZero(scratch, got);
      if (got < (n << kSectorBits)) break;
      s += n;
    }
  }
  if (!dirty) m_zerofrom = m_zeroto = 0;
  if (!ZerosPending()) return 0;
  ZKPrintf("IDiskLog::OnOpen: cluster %u holds bytes beyond its %u records: zeroed before the first save\n", c,
           count);
  // The sectors after the first one without a record go first, flushed;
  // then that sector (and the page): a cut in between leaves it as it was,
  // and the next open looks again. A failure latches the disk's error; the
  // zeros stay pending, and the save after the way out writes them first.
  if (m_zeroto > m_zerofrom + 1) {
    const uint64_t to = m_zeroto, from = m_zerofrom;
    const bool page = m_zeropage;
    m_zerofrom = from + 1;
    m_zeropage = false;
    const int32_t r = WriteZeros(true);
    m_zeropage = page;
    m_zerofrom = from;
    if (r != 0) {
      m_zeroto = to;
      return 0;
    }
    m_zeroto = from + 1;
  }
  WriteZeros(true);
  return 0;
}

int32_t IDiskLog::OnFormat() {
  CZKGuard file(m_filelock);
  m_areaepoch++;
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
  m_generation = m_generation + 1 == 0 ? 1 : m_generation + 1;
  m_idxbuf->Clear(0, 0);
  memset(m_idxflag, 0, m_idxbuf->m_pagenum);
  m_datadirty = 0;
  m_prevdirty = 0;
  m_prevcopied = false;
  m_savefailed = false;
  m_pagevalid = false;
  m_pagever++;
  m_lost = false;
  m_durclus = 0;
  m_durflag = ZKLOGHEAD_FORMATTED;
  if (!m_databuf) {
    m_databuf = MakePages(2);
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
  // Records of the log that was there lie beyond the fresh count of 0.
  m_zeropage = false;
  if (CheckGeometry(head) == 0) ZeroLater(0, 0);
  r = m_logfile->SectorWrite(m_idxbuf->GetBuffer(0), 0, m_idxbuf->m_pagenum);
  if (r != 0) return r;
  m_logfile->Flush();  // the format answers for its write; the disk's head write and flush follow
  return 0;
}

int32_t IDiskLog::OnClose() {
  CZKGuard file(m_filelock);
  m_areaepoch++;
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
  m_prevdirty = 0;
  m_pagevalid = false;
  m_pagever++;
  m_lost = false;
  m_zerofrom = m_zeroto = 0;
  m_zeropage = false;
  return 0;
}

bool IDiskLog::MakeSaveCopies(uint32_t pages) {
  if (m_saveidx && m_saveidx->m_pagenum == pages && m_saveflag && m_savepage) return true;
  FreeSaveCopies();
  m_saveidx = MakePages(pages);
  m_saveflag = (uint8_t*)calloc(pages ? pages : 1, 1);
  m_savepage = MakePages(2);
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

int32_t IDiskLog::CheckDataEnd() {
  uint64_t end = 0;
  if (m_logfile->GetSize(&end) != 0) return 0;  // a window: nothing to tell
  const LOGHEAD* log = Head();
  const uint32_t c = log->curclus;
  const LOGIDX* entry = Entry(c);
  const uint64_t first = ((uint64_t)log->logdatapos + ((uint64_t)c << log->logclusbit)) << kSectorBits;
  // Writing extends the file over any gap with zeros: a counted record of
  // an earlier cluster cut by the end would then look whole.
  const uint64_t data = (uint64_t)log->logdatapos << kSectorBits;
  if (end < first && end > data && end % kRecordSize != 0) {
    const uint64_t record = (end - data) / kRecordSize;
    const uint32_t perClusterLog = RecordsPerCluster(log);
    const uint64_t cut = record / perClusterLog;
    const LOGIDX* other = cut < log->logclusnum ? Entry((uint32_t)cut) : 0;
    if (other && (record % perClusterLog) < other->count) {
      ZKPrintf("IDiskLog::OnOpen: %s ends at byte %llu, inside record %u of cluster %u, before the cluster "
               "that is being filled: the log area is refused\n",
               ZKLOG_DATA_FILE, (unsigned long long)end, (uint32_t)(record % perClusterLog), (uint32_t)cut);
      return ZK_ERR_BADHEAD;
    }
  }
  uint32_t count = entry->count;
  if (count > RecordsPerCluster(log)) count = RecordsPerCluster(log);
  const uint64_t whole = end > first ? (end - first) / kRecordSize : 0;
  if (whole >= count) return 0;
  // The file ends inside the records of the current cluster: the writer
  // goes on after the whole records that are there, so that none cut by the
  // end is ever made to look whole.
  ZKPrintf("IDiskLog::OnOpen: %s ends at byte %llu, inside cluster %u: its index counts %u records, %u are "
           "whole; writing goes on after them\n",
           ZKLOG_DATA_FILE, (unsigned long long)end, c, count, (uint32_t)whole);
  return MendEntry(c, (uint32_t)whole, true);
}

// A save writes whole index sectors, and a power cut may keep any mix of
// old and new 512-byte blocks of them (4 KiB pages and 512-byte sectors
// alike): an entry that lies in one block is old or new as a whole, and
// either agrees with its records (the data went to disk first); one that
// crosses a block boundary may pair the count of one version with the mask
// or span of the other. Only the entries a save could have changed since
// the last flush need looking at.
int32_t IDiskLog::MendTornEntries() {
  const LOGHEAD* log = Head();
  const uint32_t c = log->curclus, n = log->logclusnum;
  const bool wrapped = (log->flag & ZKLOGHEAD_WRAPPED) != 0;
  uint32_t clusters[3];
  uint32_t k = 0;
  clusters[k++] = c;
  const LOGIDX* cur = Entry(c);
  // Once the current cluster counts records, the change that entered it
  // was durable before their save: the previous entry has not been written
  // since but with the same bytes, and needs no look (nor the read of its
  // whole cluster).
  if ((c > 0 || wrapped) && cur->count == 0) clusters[k++] = ZKPrevCluster(c, n);
  // A change cut short: the head names the full cluster, the next one's
  // entry may be half reset.
  if (cur->count >= RecordsPerCluster(log) && n > 1) clusters[k++] = ZKNextCluster(c, n);
  for (uint32_t i = 0; i < k; i++) {
    const uint64_t at = (1ull << log->logheadbit) + (uint64_t)sizeof(LOGIDX) * clusters[i];
    if ((at >> 9) == ((at + sizeof(LOGIDX) - 1) >> 9)) continue;
    const LOGIDX* e = Entry(clusters[i]);
    if (!e) continue;
    const int32_t r = MendEntry(clusters[i], e->count, false);
    if (r != 0) return r;
  }
  return 0;
}

int32_t IDiskLog::MendEntry(uint32_t cluster, uint32_t count, bool cut) {
  const LOGHEAD* log = Head();
  LOGIDX* entry = Entry(cluster);
  if (!entry) return ZK_ERR_STATE;
  const uint32_t perCluster = RecordsPerCluster(log);
  if (count > perCluster) count = perCluster;
  uint32_t mask = 0, present = 0;
  RXTIME start = 0, end = 0;
  if (count > 0) {
    const uint32_t sectors = ((count - 1) >> (kSectorBits - log->logdatabit)) + 1;
    CZKPageBuffer* cluster_ = MakePages(sectors);  // the counted sectors only
    if (!cluster_) return ZK_ERR_NOMEM;
    const uint64_t at = (uint64_t)log->logdatapos + ((uint64_t)cluster << log->logclusbit);
    int32_t r = m_logfile->SectorRead(cluster_->GetBuffer(0), at, sectors);
    if (r != 0) {
      delete cluster_;
      return r;
    }
    present = m_logfile->m_lastread / kRecordSize;
    if (present > count) present = count;
    if (present < count && !cut) {
      delete cluster_;
      return 0;  // what the missing records held cannot be told
    }
    // Write's own rules, record by record in the order of writing, over the
    // records a reader returns: a counted slot of zeros (a block of a cut
    // save) would otherwise take the span's start to 0.
    for (uint32_t k = 0; k < present; k++) {
      const LogItem* item = reinterpret_cast<const LogItem*>(cluster_->GetBuffer(0) + (size_t)k * kRecordSize);
      if (item->magic != ZKLOG_ITEM_MAGIC) continue;
      mask |= 1u << ((uint32_t)item->type & 31);
      if (start == 0 || start > item->time) start = item->time;
      if (end == 0 || end < item->time) end = item->time;
    }
    delete cluster_;
  }
  LOGIDX mended = *entry;
  mended.count = present;
  mended.typemask = mask;
  mended.starttime = start;
  mended.endtime = end;
  if (present > 0) mended.magic = ZKLOGIDX_MAGIC;
  if (cluster == log->curclus) {
    // Filling from its first record on; a full current cluster (a change
    // cut short) may show either.
    if (present == 0) mended.flag &= ~ZKLOGIDX_FILLING;
    else if (present < perCluster) mended.flag |= ZKLOGIDX_FILLING;
  } else if (present == 0 || present == perCluster) {
    mended.flag &= ~ZKLOGIDX_FILLING;
  }
  if (memcmp(&mended, entry, sizeof(mended)) == 0) return 0;
  ZKPrintf("IDiskLog::OnOpen: the entry of cluster %u did not agree with its records (count %u, typemask "
           "0x%08x, span 0x%08x-0x%08x); now count %u, typemask 0x%08x, span 0x%08x-0x%08x\n",
           cluster, entry->count, entry->typemask, entry->starttime, entry->endtime, mended.count, mended.typemask,
           mended.starttime, mended.endtime);
  *entry = mended;
  SetIDXDirty((int32_t)cluster);  // the entry lies in the image: Entry found it
  return 0;
}

// ---------------------------------------------------------------------------
// Write.

int32_t IDiskLog::Write(const LogItem* item, uint32_t flush) {
  s_logidx.fetch_add(1, std::memory_order_relaxed);
  if (!item) return ZK_ERR_ARG;
  if (ZKPrintEnabled()) DumpRecord(item);
  // While the disk's error is latched no save writes anything, so a record
  // taken now could never be made durable: it is refused and nothing is
  // stored. The records taken before the failure stay in memory, and the
  // way out of the latch (Recover) writes them.
  IDisk* owner = m_device ? m_device->m_owner : 0;
  if (owner && owner->IsLatched()) return ZK_ERR_LATCHED;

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
  if (slot == 0) {
    // A new data sector begins in the page. A full page that no save has
    // written yet (a shared save for it is still to come) waits for the
    // next save in page 1 of m_databuf: a save writes both pages, then the
    // index, and flushes once. A page whose save failed (a short write, a
    // latched error) is tried once more now instead, as is a page that
    // cannot wait (one waits already, zeros or a cluster change are
    // pending); if that save fails too the pages are given up, and the
    // index that counts them must never reach the disk (m_lost; the disk's
    // error is latched).
    if (m_datadirty && m_pagevalid) {
      // The waiting page may be replaced once a shared save in progress has
      // copied it (that save answers for it).
      if ((!m_prevdirty || m_prevcopied) && !m_savefailed && !ZerosPending() && !HeadPending() && !m_lost) {
        memcpy(m_databuf->GetBuffer(1), page, kSectorSize);
        m_prevsector = m_datasector;
        m_prevdirty = 1;
        m_prevcopied = false;
        m_prevver++;
      } else {
        CZKGuard file(m_filelock);
        m_savefailed = SaveLocked() != 0;
        if (m_savefailed) {
          m_lost = true;
          m_prevdirty = 0;
          LatchDisk();
          // This record is refused too: the image that would count it is
          // never written now.
          return ZK_ERR_LATCHED;
        }
      }
    }
    m_datadirty = 0;
    memset(page, 0, kSectorSize);
  }
  memcpy(page + slot * kRecordSize, item, kRecordSize);
  m_datasector = (uint64_t)log->logdatapos + ((uint64_t)c << log->logclusbit) + (k >> (kSectorBits - log->logdatabit));
  m_pagevalid = true;
  m_pagever++;
  m_datadirty = 1;

  entry->magic = ZKLOGIDX_MAGIC;
  entry->flag |= ZKLOGIDX_FILLING;
  entry->typemask |= 1u << ((uint32_t)item->type & 31);
  entry->count = k + 1;
  // RXTIME order is unsigned order and 0 is the empty time.
  const RXTIME t = item->time;
  if (entry->starttime == 0 || entry->starttime > t) entry->starttime = t;
  if (entry->endtime == 0 || entry->endtime < t) entry->endtime = t;
  // SetIDXDirty (c), without its checks: Entry found the entry in the image.
  const uint64_t at = (uint64_t)((const uint8_t*)entry - (const uint8_t*)log);
  const uint32_t firstSector = (uint32_t)(at >> kSectorBits);
  MarkIndex(firstSector, ZKIDX_DIRTY | (firstSector == 0 ? ZKIDX_ENTRIES : 0));
  MarkIndex((uint32_t)((at + sizeof(LOGIDX) - 1) >> kSectorBits), ZKIDX_DIRTY);

  if (flush && (k + 1) % perSector == 0 && k + 1 < perCluster) {
    // The sector's save is the save the flag asks for: one shared save
    // writes the full sector and the index and flushes once, while other
    // writers append. Nothing of this call's state is used after it (the
    // cluster change, which is, keeps the lock throughout).
    return SaveDurable();
  }
  // A failed save is latched in the disk and answered by the next flush.
  if ((k + 1) % perSector == 0) OnIDXLogSave();
  if (k + 1 >= perCluster) {
    ZKPrintf("Cluster = %d,s_logidx = 0x%llx\n", (int)c, (unsigned long long)s_logidx.load());
    int32_t r = EnterNextCluster(c);
    if (r != 0) return r;
  }
  // A caller that asks for durability gets the save's failure.
  if (flush) return SaveDurable();
  return 0;
}

// Closes full cluster c and makes the next one (0 after the last, with the
// wrapped bit) current with a fresh entry. Its save goes out in two passes
// (OnIDXLogSave, HeadPending):
//  1. the entries (c no longer filling, the next one reset) while the log
//     head on disk still names cluster c;
//  2. the log head with the new curclus and flag, only once pass 1 and its
//     flush succeeded.
// Invariant: the log head never names a cluster whose reset entry is not on
// disk, so a power cut cannot make the entry of an earlier pass look like
// the newest records. A cut after pass 1 leaves cluster c current and full,
// and the next Write completes the change; a failed pass 1 leaves the head
// on disk where it was, and a later save writes both passes again.
int32_t IDiskLog::EnterNextCluster(uint32_t c) {
  LOGHEAD* log = Head();
  LOGIDX* entry = Entry(c);
  entry->flag &= ~ZKLOGIDX_FILLING;
  SetIDXDirty((int32_t)c);  // both entries lie in the image: Entry found them
  const uint32_t next = ZKNextCluster(c, log->logclusnum);
  const bool wraps = next == 0;
  LOGIDX* fresh = Entry(next);
  if (!fresh) {
    log->curclus = next;
    if (wraps) log->flag |= ZKLOGHEAD_WRAPPED;
    return ZK_ERR_STATE;
  }
  memset(fresh, 0, sizeof(LOGIDX));
  fresh->magic = ZKLOGIDX_MAGIC;
  SetIDXDirty((int32_t)next);
  // What an earlier pass left there is zeroed once the fresh entry is on
  // disk, with the log head (SaveLocked).
  {
    CZKGuard file(m_filelock);  // the file's size
    ZeroLater(next, 0);
  }
  log->curclus = next;
  if (wraps) log->flag |= ZKLOGHEAD_WRAPPED;
  m_idxflag[0] |= ZKIDX_DIRTY;  // the log head: curclus and flag
  OnIDXLogSave();  // a failure is latched in the disk; the next save writes both passes again
  return 0;
}

// ---------------------------------------------------------------------------
// The reader's side of the writer.

// A search visits the clusters up to the current one, and every cluster once
// the log has wrapped.
const LOGIDX* IDiskLog::SearchEntry(uint32_t cluster) const {
  const LOGHEAD* log = Head();
  if (cluster > log->curclus && !(log->flag & ZKLOGHEAD_WRAPPED)) return 0;
  return Entry(cluster);
}

int32_t IDiskLog::SnapshotHead(LOGHEAD* head, uint32_t* generation) {
  CZKGuard guard(m_lock);
  if (!m_idxbuf || !m_logfile) return ZK_ERR_STATE;
  *head = *Head();
  if (generation) *generation = m_generation;
  return 0;
}

int32_t IDiskLog::SnapshotEntry(uint32_t* cluster, uint32_t* generation, bool restart, LOGIDX* entry) {
  CZKGuard guard(m_lock);
  if (!m_idxbuf || !m_logfile) return ZK_ERR_STATE;
  if (*generation != m_generation) {
    // The log was cleared or formatted since the search began: its clusters
    // now hold newer records, which must not follow older ones. A search
    // that is only being positioned begins in the log as it is, at its
    // newest cluster.
    if (!restart) return ZK_ERR_EOF;
    *generation = m_generation;
    *cluster = Head()->curclus;
  }
  const LOGIDX* found = SearchEntry(*cluster);
  if (!found) return ZK_ERR_ARG;
  *entry = *found;
  return 0;
}

int32_t IDiskLog::ReadLayout(ZKLogLayout* layout) {
  CZKGuard guard(m_lock);
  if (!m_idxbuf || !m_logfile) return ZK_ERR_STATE;
  ZKLayoutOf(*Head(), m_device->HeadPage(), layout);
  return 0;
}

int32_t IDiskLog::ReadEntries(uint32_t first, uint32_t count, ZKLogEntry* entries) {
  if (!entries) return ZK_ERR_ARG;
  CZKGuard guard(m_lock);
  if (!m_idxbuf || !m_logfile) return ZK_ERR_STATE;
  if (first > Head()->logclusnum || count > Head()->logclusnum - first) return ZK_ERR_ARG;
  for (uint32_t i = 0; i < count; i++) {
    const LOGIDX* e = SearchEntry(first + i);
    if (e) entries[i] = ZKEntryOf(*e);
    else memset(&entries[i], 0, sizeof(entries[i]));
  }
  return 0;
}

bool IDiskLog::CanSkip(uint32_t cluster, uint32_t generation, uint32_t count) {
  CZKGuard guard(m_lock);
  if (!m_idxbuf || !m_logfile) return false;
  if (generation != 0 && generation != m_generation) return false;  // the load answers -3
  const LOGHEAD* log = Head();
  if (cluster == log->curclus || !SearchEntry(cluster)) return false;
  IDisk* owner = m_device ? m_device->m_owner : 0;
  if (!owner || owner->IsLatched()) return false;
  if (count > RecordsPerCluster(log)) count = RecordsPerCluster(log);
  const uint64_t end = (ZKClusterSector(*log, cluster) + ZKSectorsFor(*log, count)) << kSectorBits;
  CZKGuard file(m_filelock);  // a shared save's writes raise the size
  return m_logfile->KnownSize() >= end;
}

int32_t IDiskLog::ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded, uint32_t generation) {
  CZKGuard guard(m_lock);
  *loaded = 0;
  if (!m_idxbuf || !m_logfile) return ZK_ERR_STATE;
  if (generation != 0 && generation != m_generation) return ZK_ERR_EOF;
  const LOGHEAD* log = Head();
  const LOGIDX* entry = SearchEntry(cluster);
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
  uint32_t sectors = ZKSectorsFor(*log, k);
  if (sectors > buffer->m_pagenum) sectors = buffer->m_pagenum;
  const uint64_t first = ZKClusterSector(*log, cluster);
  CZKGuard file(m_filelock);
  int32_t r = m_logfile->SectorRead(buffer->GetBuffer(0), first, sectors);
  if (r != 0) return r;
  // Only whole records that this load delivered are offered.
  const uint32_t delivered = m_logfile->m_lastread / kRecordSize;
  *loaded = k < delivered ? k : delivered;
  return 0;
}
