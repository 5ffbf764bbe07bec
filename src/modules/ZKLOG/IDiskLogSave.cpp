// SPDX-License-Identifier: Apache-2.0
// IDiskLog's saves: the index marks, the save that keeps m_lock throughout
// (OnIDXLogSave), the shared save that releases it for its I/O
// (SaveShared) with its queue of waiters (CZKSaveQueue), and the way out of
// the disk's error latch (Recover). The invariants every save keeps are
// those of IDiskLog.cpp's opening comment; the locks are described in
// IDiskLog.h, their order in ZKLogTypes.h.
//
// Both saves write through one path (WriteDataPage, WriteMarkedRuns,
// FlushSave): OnIDXLogSave from the image and the data page under m_lock,
// a shared save from the copies it made under m_lock, with only m_filelock
// held.
#include <assert.h>
#include <string.h>

#include "IDiskLog.h"
#include "ZKLog/IDisk.h"

// ---------------------------------------------------------------------------
// Index marks.

int32_t IDiskLog::SetIDXDirty(int32_t cluster) {
  if (!m_logfile || !m_idxbuf || !m_idxflag) return ZK_ERR_STATE;
  const uint64_t at = (1ull << Head()->logheadbit) + (uint64_t)sizeof(LOGIDX) * (uint32_t)cluster;
  const uint64_t last = (at + sizeof(LOGIDX) - 1) >> kSectorBits;
  if (last >= m_idxbuf->m_pagenum) return ZK_ERR_ARG;
  const uint32_t first = (uint32_t)(at >> kSectorBits);
  MarkIndex(first, ZKIDX_DIRTY | (first == 0 ? ZKIDX_ENTRIES : 0));
  MarkIndex((uint32_t)last, ZKIDX_DIRTY);
  return 0;
}

void IDiskLog::MarkIndex(uint32_t sector, uint32_t bits) {
  m_idxflag[sector] |= (uint8_t)(bits | (m_saves.Saving() ? ZKIDX_AGAIN : 0));
}

void IDiskLog::LatchDisk() {
  IDisk* owner = m_device ? m_device->m_owner : 0;
  if (owner) owner->LatchError();
}

int32_t IDiskLog::FlushLog() { return FlushFile(m_logfile); }

int32_t IDiskLog::FlushFile(IDiskFile* file) {
  const int32_t r = file->Flush();
  // After a failed flush the system may keep the pages it could not write
  // as clean: only writing them again makes them durable, so the failure
  // stays until the way out of the latch (Recover) has done that.
  if (r != 0) LatchDisk();
  return r;
}

// ---------------------------------------------------------------------------
// The one write-and-flush path of both saves: OnIDXLogSave's from the image
// and the data page, a shared save's from their copies.

int32_t IDiskLog::WriteDataPage(IDiskFile* file, const uint8_t* page, uint64_t sector, uint64_t datapos) {
  ZKPrintf("sector = %d,s_logidx = 0x%llx\n", (int)(sector - datapos), (unsigned long long)s_logidx.load());
  return file->SectorWrite(page, sector, 1);
}

// Writes each run of the sectors of `image` from `from` on whose flag has
// ZKIDX_DIRTY with one transfer, every run even after a failure; returns
// the first failure.
int32_t IDiskLog::WriteMarkedRuns(IDiskFile* file, CZKPageBuffer* image, const uint8_t* flags, uint32_t from,
                                  uint32_t pages, bool* wrote) {
  int32_t first = 0;
  uint32_t i = from;
  while (i < pages) {
    if (!(flags[i] & ZKIDX_DIRTY)) {
      i++;
      continue;
    }
    uint32_t run = 0;
    while (i + run < pages && (flags[i + run] & ZKIDX_DIRTY)) run++;
    const int32_t r = file->SectorWrite(image->GetBuffer(i), i, run);
    if (first == 0) first = r;
    *wrote = true;
    i += run + 1;
  }
  return first;
}

// The flush that ends a save: it makes durable everything the save wrote.
int32_t IDiskLog::FlushSave(IDiskFile* file) {
  ZKPrintf("OnIDXLogSave!\n");
  return FlushFile(file);
}

bool IDiskLog::HeadPending() const {
  const LOGHEAD* log = Head();
  return log->curclus != m_durclus || log->flag != m_durflag;
}

// Writes the data page to its sector. The page stays marked until it is
// durable: after the flush of the save's index.
int32_t IDiskLog::WriteDataSector() {
  return WriteDataPage(m_logfile, m_databuf->GetBuffer(0), m_datasector, Head()->logdatapos);
}

// Writes each run of marked index sectors with one transfer, every run even
// after a failure, then flushes; returns the first failure. The marks of
// what went out are cleared only when every write and the flush succeeded.
int32_t IDiskLog::WriteIndexPass(bool holdHead, bool flush) {
  LOGHEAD* log = Head();
  const uint32_t pages = m_idxbuf->m_pagenum;
  // While holding the head: the log head as on disk, and every entry of a
  // cluster it does not name yet as the reset entry that entering it wrote.
  LOGHEAD saved = *log;
  // More than one cluster ahead of the disk only after saves that failed
  // without latching, cluster after cluster; a few are held, beyond that
  // the image is given up like a dropped page.
  enum { kMaxHeld = 8 };
  struct Held {
    LOGIDX* entry;
    LOGIDX value;
  } held[kMaxHeld];
  uint32_t nheld = 0;
  if (holdHead) {
    const uint32_t target = log->curclus;
    log->curclus = m_durclus;
    log->flag = m_durflag;
    for (uint32_t c = m_durclus, n = 0; c != target && n < log->logclusnum; n++) {
      c = ZKNextCluster(c, log->logclusnum);
      LOGIDX* e = Entry(c);
      if (!e) continue;
      LOGIDX reset;
      memset(&reset, 0, sizeof(reset));
      reset.magic = ZKLOGIDX_MAGIC;
      if (memcmp(e, &reset, sizeof(reset)) == 0) continue;
      if (nheld == kMaxHeld) {
        for (uint32_t h = 0; h < nheld; h++) *held[h].entry = held[h].value;
        *log = saved;
        m_lost = true;
        LatchDisk();
        return ZK_ERR_LATCHED;
      }
      held[nheld].entry = e;
      held[nheld].value = *e;
      nheld++;
      *e = reset;
    }
  }
  // Sector 0 is marked for the log head too; while the head is held it
  // goes out only when it also holds a changed entry.
  const uint32_t from = holdHead && !(m_idxflag[0] & ZKIDX_ENTRIES) ? 1 : 0;
  bool wrote = false;
  const int32_t first = WriteMarkedRuns(m_logfile, m_idxbuf, m_idxflag, from, pages, &wrote);
  // Sectors that hold a held entry keep their marks: what went out is not
  // what the image holds.
  uint32_t keep[2 * kMaxHeld];
  for (uint32_t h = 0; h < nheld; h++) {
    const uint64_t at = (uint64_t)((const uint8_t*)held[h].entry - m_idxbuf->GetBuffer(0));
    keep[2 * h] = (uint32_t)(at >> kSectorBits);
    keep[2 * h + 1] = (uint32_t)((at + sizeof(LOGIDX) - 1) >> kSectorBits);
    *held[h].entry = held[h].value;
  }
  *log = saved;
  if (holdHead && !wrote && !flush) return 0;  // nothing of the change is pending
  const int32_t flushed = FlushSave(m_logfile);
  if (first != 0) return first;
  if (flushed != 0) return flushed;
  for (uint32_t p = 0; p < pages; p++) {
    if (holdHead && p == 0) {
      m_idxflag[0] &= ~ZKIDX_ENTRIES;  // the log head itself is still to go
      continue;
    }
    m_idxflag[p] &= ~(ZKIDX_DIRTY | ZKIDX_ENTRIES);
  }
  for (uint32_t h = 0; h < 2 * nheld; h++) MarkIndex(keep[h], ZKIDX_DIRTY | (keep[h] == 0 ? ZKIDX_ENTRIES : 0));
  return 0;
}

// Every save covers the records appended before it starts: it takes the
// callers queued for a shared save so far along.
int32_t IDiskLog::OnIDXLogSave() {
  SaveWaiter* batch = m_saves.TakeAll();
  int32_t r;
  {
    CZKGuard file(m_filelock);
    r = SaveLocked();
  }
  m_savefailed = r != 0;
  if (batch) Complete(batch, r);
  return r;
}

// One flush for the data page and the index sectors. A cluster change keeps
// its ordered flushes: the entries (and a page of the cluster it closes),
// then the log head. Zeros pending for the current cluster go out once its
// reset entry is durable (after the entries of a change), with the head or
// the index, which count nothing there yet; when the data page lies among
// them, they are flushed before the page and the index that counts it.
int32_t IDiskLog::SaveLocked() {
  if (!m_logfile || !m_idxbuf || !m_idxflag) return ZK_ERR_STATE;
  bool data = m_datadirty && m_databuf && m_pagevalid;
  if (data && !Entry(Head()->curclus)) return ZK_ERR_STATE;
  // A full page that waits for this save (Write keeps one): it lies before
  // the current page and never among pending zeros (Write keeps none
  // while zeros are pending), so it goes first.
  bool prev = m_prevdirty != 0;
  assert(!prev || !ZerosPending() || m_prevsector < m_zerofrom || m_prevsector >= m_zeroto);
  if (prev) {
    const int32_t r = m_logfile->SectorWrite(m_databuf->GetBuffer(1), m_prevsector, 1);
    if (r != 0) return r;
  }
  const bool pageInZeros =
      ZerosPending() && (m_zeropage || (data && m_datasector >= m_zerofrom && m_datasector < m_zeroto));
  if (HeadPending()) {
    // The entries of a cluster change first, under the log head as the
    // disk holds it; the head that names the new cluster only after them.
    const bool first = data && !pageInZeros;
    if (first) {
      int32_t r = WriteDataSector();
      if (r != 0) return r;
    }
    // The records of an index that counts a dropped page are not anywhere:
    // that index never goes to disk (the disk's error is latched then).
    if (m_lost) return ZK_ERR_LATCHED;
    int32_t r = WriteIndexPass(true, first || prev);
    if (r != 0) return r;
    if (first) {
      m_datadirty = 0;
      data = false;
    }
    if (prev) {
      m_prevdirty = 0;
      prev = false;
    }
    MarkIndex(0, ZKIDX_DIRTY);
  }
  bool zeros = ZerosPending();
  if (zeros) {
    int32_t r = WriteZeros(pageInZeros);
    if (r != 0) return r;
    zeros = !pageInZeros;  // else flushed and cleared already
  }
  if (data) {
    int32_t r = WriteDataSector();
    if (r != 0) return r;
  }
  if (m_lost) return ZK_ERR_LATCHED;
  const uint32_t clus = Head()->curclus, flag = Head()->flag;
  const bool head = (m_idxflag[0] & ZKIDX_DIRTY) != 0;
  int32_t r = WriteIndexPass(false);
  if (r != 0) return r;
  if (data) m_datadirty = 0;
  if (prev) m_prevdirty = 0;
  if (zeros) {
    m_zerofrom = m_zeroto = 0;
    m_zeropage = false;
  }
  if (head) {
    m_durclus = clus;
    m_durflag = flag;
  }
  return 0;
}

int32_t IDiskLog::SaveDurable() {
  int32_t r = SaveShared();
  IDisk* owner = m_device ? m_device->m_owner : 0;
  if (r == 0 && owner && owner->IsLatched()) r = ZK_ERR_LATCHED;
  return r;
}

void IDiskLog::DropWaiters() {
  SaveWaiter* batch = m_saves.TakeAll();
  if (batch) Complete(batch, ZK_ERR_STATE);
}

void IDiskLog::Complete(SaveWaiter* batch, int32_t result) { m_saves.Complete(batch, result); }

void IDiskLog::WaitForSave() { m_saves.Wait(m_lock); }

int32_t IDiskLog::WriteCopies(IDiskFile* file, bool prev, uint64_t prevsector, bool data, uint64_t sector,
                             uint64_t datapos, uint32_t pages) {
  if (prev) {
    const int32_t r = file->SectorWrite(m_savepage->GetBuffer(1), prevsector, 1);
    if (r != 0) return r;
  }
  if (data) {
    const int32_t r = WriteDataPage(file, m_savepage->GetBuffer(0), sector, datapos);
    if (r != 0) return r;
  }
  bool wrote = false;
  const int32_t first = WriteMarkedRuns(file, m_saveidx, m_saveflag, 0, pages, &wrote);
  const int32_t flushed = FlushSave(file);
  return first != 0 ? first : flushed;
}

int32_t IDiskLog::SaveShared() {
  SaveWaiter me;
  // `me` leaves the queue before this returns: a save takes the whole queue
  // before it sets anyone's done.
  m_saves.Push(&me);
  while (!me.done) {
    if (m_saves.Saving()) {
      // The save in progress copied its sectors before this record came.
      WaitForSave();
      continue;
    }
    if (!IsReady() || !m_idxflag || HeadPending() || m_lost || ZerosPending() || !Entry(Head()->curclus)) {
      // Nothing to share (the log area is gone), or a save that must keep
      // m_lock: a cluster change to finish, a page given up, zeros to go
      // before anything counts.
      OnIDXLogSave();  // answers the whole queue, `me` with it
      continue;
    }
    // Invariants 1 and 4 hold without m_lock: no zeros are pending and the
    // log head names no cluster whose entry is not on disk (else the save
    // above, which keeps m_lock, is made).
    assert(!ZerosPending() && !HeadPending());
    SaveWaiter* batch = m_saves.TakeAll();
    m_saves.BeginSave();
    m_filelock.Lock();
    const uint32_t pages = m_idxbuf->m_pagenum;
    if (!m_saveidx || !m_saveflag || !m_savepage || m_saveidx->m_pagenum != pages) {
      m_filelock.Unlock();
      m_saves.EndSave();
      Complete(batch, ZK_ERR_STATE);
      continue;
    }
    // The copies: the data page, and every marked index sector. The marks
    // stay set: a save that runs before this one ends writes them again.
    const bool data = m_datadirty && m_pagevalid;
    const uint64_t sector = m_datasector;
    const uint32_t pagever = m_pagever;
    if (data) memcpy(m_savepage->GetBuffer(0), m_databuf->GetBuffer(0), kSectorSize);
    const bool prev = m_prevdirty != 0;
    const uint64_t prevsector = m_prevsector;
    const uint32_t prevver = m_prevver;
    if (prev) memcpy(m_savepage->GetBuffer(1), m_databuf->GetBuffer(1), kSectorSize);
    m_prevcopied = prev;
    for (uint32_t i = 0; i < pages; i++) {
      m_idxflag[i] &= ~(ZKIDX_AGAIN | ZKIDX_COPIED);
      m_saveflag[i] = m_idxflag[i] & ZKIDX_DIRTY;
      if (!m_saveflag[i]) continue;
      m_idxflag[i] |= ZKIDX_COPIED;
      memcpy(m_saveidx->GetBuffer(i), m_idxbuf->GetBuffer(i), kSectorSize);
    }
    IDiskFile* file = m_logfile;
    const uint64_t datapos = Head()->logdatapos;
    const uint32_t epoch = m_areaepoch;
    m_lock.Unlock();
    const int32_t r = WriteCopies(file, prev, prevsector, data, sector, datapos, pages);
    m_filelock.Unlock();
    m_lock.Lock();
    m_saves.EndSave();
    if (epoch == m_areaepoch) {
      // On success, what the copies held is durable: their marks go, but a
      // page or a sector changed since keeps its mark for the next save.
      // On failure every mark stays (and a failed flush is latched).
      if (r == 0 && data && m_pagever == pagever) m_datadirty = 0;
      if (r == 0 && prev && m_prevver == prevver) m_prevdirty = 0;
      m_prevcopied = false;
      m_savefailed = r != 0;
      if (r != 0 && prev && m_prevver != prevver) {
        // The page it failed to write was replaced since its copy: gone.
        m_lost = true;
        LatchDisk();
      }
      for (uint32_t i = 0; i < pages; i++) {
        if (!(m_idxflag[i] & ZKIDX_COPIED)) continue;
        if (r == 0 && !(m_idxflag[i] & ZKIDX_AGAIN)) m_idxflag[i] &= ~(ZKIDX_DIRTY | ZKIDX_ENTRIES);
        m_idxflag[i] &= ~ZKIDX_COPIED;
      }
    }
    // A log area closed, opened or formatted anew during the I/O (a Clear)
    // no longer holds what this save wrote: its callers hear -19, as the
    // callers still queued then did, and none is told 0 for a record that
    // the log it returns to does not hold.
    Complete(batch, epoch == m_areaepoch ? r : ZK_ERR_STATE);  // wakes the later waiters too
  }
  return me.result;
}

int32_t IDiskLog::Recover() {
  if (!IsReady()) return ZK_ERR_STATE;
  if (m_lost) {
    // The image counts a page that is gone: take the log area again as the
    // disk holds it (records written since the last save are lost).
    OnClose();
    const int32_t r = OnOpen();
    if (r != 0) OnClose();
    return r;
  }
  if (m_pagevalid) m_datadirty = 1;
  for (uint32_t i = 0; i < m_idxbuf->m_pagenum; i++) MarkIndex(i, ZKIDX_DIRTY | (i == 0 ? ZKIDX_ENTRIES : 0));
  return OnIDXLogSave();
}
