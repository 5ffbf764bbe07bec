// SPDX-License-Identifier: Apache-2.0
// IDiskLog: the log writer of a disk (IDiskLog.cpp, its saves in
// IDiskLogSave.cpp). Its readers are IDiskLogFile (IDiskLogFile.h).
//
// The writer owns the log file (m_logfile), the index image (m_idxbuf:
// logheadnum pages holding LOGHEAD and the LOGIDX entries), the dirty flags
// of the index sectors (m_idxflag) and the data pages (m_databuf: the page
// being filled, and a full page waiting for the next save). A reader is
// owned by the host through its handle; it points to the writer of its
// disk and owns a buffer of one cluster.
//
// Thread safety: m_lock guards every field of the writer, the index image,
// the data page and the list of bound readers. The constructor, the
// destructor and the reader's calls (SnapshotHead, SnapshotEntry, CanSkip,
// ReadCluster) take m_lock themselves; every other operation runs with m_lock
// held by its caller (ZK_REQUIRES says so, and clang's -Wthread-safety checks
// it). A reader has no lock: one thread at a time uses one reader. It takes
// the writer's lock only through those four calls and when it binds or
// unbinds, never while it filters or appends records.
//
// m_filelock is held for every transfer and flush of the log file and while
// it is replaced or deleted (m_logfile points to what it guards); it is
// taken after m_lock (the whole order is in ZKLogTypes.h). The one time
// m_filelock is held without m_lock is a shared save (SaveShared): it
// copies what it will write (the data page, the marked index sectors)
// under both, releases m_lock for its writes and flushes, releases
// m_filelock and only then takes m_lock again.
// Meanwhile other writers append to the page and the image in memory and
// queue behind it (m_saves), and any other save waits for m_filelock, so
// saves reach the file in the order of their copies. The marks stay set
// until the save that wrote them and its flush have succeeded.
//
// Lifetime: the writer unbinds its readers when it is destroyed, so a reader
// that outlives its disk answers -19 and never touches freed memory.
#ifndef ZKLOG_IDISKLOG_H
#define ZKLOG_IDISKLOG_H

#include <atomic>

#include "IDiskIO.h"
#include "IDiskLogFile.h"
#include "ZKLogSource.h"
#include "ZKSaveQueue.h"

class IDiskLog : public CFSObject, public ZKLogSource {
public:
  // `device` must outlive the writer (the disk deletes the writer first).
  explicit IDiskLog(IDiskIO* device);
  ~IDiskLog() override;

  int32_t OnOpen() ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  int32_t OnFormat() ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  int32_t OnClose() ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  int32_t SetIDXDirty(int32_t cluster) ZK_REQUIRES(m_lock);
  // A save with m_lock held throughout; it also answers the callers queued
  // for a shared save (its writes cover their records).
  int32_t OnIDXLogSave() ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  // A save that makes every record appended so far durable, shared by the
  // callers that ask at the same time (Write with the flush flag,
  // ZKLogFlush): a caller whose record a save in progress does not hold
  // waits for it and then joins the next one. Returns the result of the
  // save that covered the caller's records. m_lock is released while the
  // caller waits and during the shared save's writes and flushes; a save
  // that must keep it (a cluster change to finish, a page given up) is made
  // as OnIDXLogSave.
  int32_t SaveShared() ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  // SaveShared for a caller that asks for durability (ZKLogFlush, a write
  // with the flush flag): also -16 while the disk's error is latched, since
  // a save with nothing left to write succeeds then.
  int32_t SaveDurable() ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  // The way out of the disk's error latch (the disk has just cleared it):
  // the data page and every index sector are written again from memory and
  // flushed; if a data page was dropped meanwhile, the log area is taken
  // again as the disk holds it.
  int32_t Recover() ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  int32_t Write(const LogItem* item, uint32_t flush) ZK_REQUIRES(m_lock) ZK_EXCLUDES(m_filelock);
  // Takes m_lock itself. Loads the counted sectors of cluster `cluster` into
  // `buffer`; *loaded receives the number of records the load delivered.
  // `generation`: the log the search began in (0: any); -3 once the log
  // has been formatted since.
  int32_t ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded, uint32_t generation = 0) override
      ZK_EXCLUDES(m_lock, m_filelock);

  // The log file, the index image and the data page all exist.
  bool IsReady() const ZK_REQUIRES(m_lock) { return m_logfile && m_idxbuf && m_databuf; }
  LOGHEAD* Head() const ZK_REQUIRES(m_lock) { return reinterpret_cast<LOGHEAD*>(m_idxbuf->GetBuffer(0)); }
  // The entry of cluster c, or null when c fails the cluster bound.
  LOGIDX* Entry(uint32_t cluster) const ZK_REQUIRES(m_lock);
  // Copies for a reader, under m_lock: the log head (and the log's
  // m_generation when `generation` is given), and the entry of a cluster
  // that a search may visit. -19 while the log area is closed, -21 for a
  // cluster not yet entered on an unwrapped log or outside the index, -3
  // when the log was formatted since *generation, unless `restart`: then
  // the search begins at the newest cluster of the log as it is (*cluster
  // and *generation are updated).
  int32_t SnapshotHead(LOGHEAD* head, uint32_t* generation = 0) override ZK_EXCLUDES(m_lock);
  int32_t SnapshotEntry(uint32_t* cluster, uint32_t* generation, bool restart, LOGIDX* entry) override
      ZK_EXCLUDES(m_lock);
  // Take m_lock themselves: the layout and entries of the image in memory,
  // which a save writes out as they stand.
  int32_t ReadLayout(ZKLogLayout* layout) override ZK_EXCLUDES(m_lock);
  int32_t ReadEntries(uint32_t first, uint32_t count, ZKLogEntry* entries) override ZK_EXCLUDES(m_lock);
  // Takes m_lock itself. Whether a search of `generation` may pass over
  // cluster `cluster` without loading it: its load (ReadCluster) would
  // deliver every one of the `count` records and could not fail. Never the
  // current cluster, whose load saves first.
  bool CanSkip(uint32_t cluster, uint32_t generation, uint32_t count) override ZK_EXCLUDES(m_lock, m_filelock);
  // Geometry that this library can use safely (every head InitHead builds
  // passes); -22 otherwise.
  static int32_t CheckGeometry(const DISKHEAD* head);

  void BindReader(IDiskLogFile* reader) ZK_REQUIRES(m_lock);
  void UnbindReader(IDiskLogFile* reader) ZK_REQUIRES(m_lock);
  // BindReader and UnbindReader, taking m_lock.
  void AttachReader(IDiskLogFile* reader) override ZK_EXCLUDES(m_lock);
  void DetachReader(IDiskLogFile* reader) override ZK_EXCLUDES(m_lock);

  // A caller of SaveShared waiting for a save to cover its records; lives on
  // its stack, in m_saves, until the save that took it sets done.
  typedef CZKSaveQueue::Waiter SaveWaiter;

  // The lock order is in ZKLogTypes.h.
  CZKMutex m_lock;
  CZKMutex m_filelock ZK_ACQUIRED_AFTER(m_lock);
  IDiskIO* m_device;          // constant after construction; not owned
  IDiskFile* m_logfile ZK_GUARDED_BY(m_lock) ZK_PT_GUARDED_BY(m_filelock);
  uint8_t* m_idxflag ZK_GUARDED_BY(m_lock);
  CZKPageBuffer* m_idxbuf ZK_GUARDED_BY(m_lock);
  CZKPageBuffer* m_databuf ZK_GUARDED_BY(m_lock);
  uint32_t m_datadirty ZK_GUARDED_BY(m_lock);
  // Page 1 of m_databuf: a full page that waits for the next save
  // (m_prevdirty), the sector it belongs to, and a count of the pages put
  // there (a shared save clears m_prevdirty only for the page it wrote).
  uint32_t m_prevdirty ZK_GUARDED_BY(m_lock);
  uint64_t m_prevsector ZK_GUARDED_BY(m_lock);
  uint32_t m_prevver ZK_GUARDED_BY(m_lock);
  // A shared save in progress copied the waiting page.
  bool m_prevcopied ZK_GUARDED_BY(m_lock);
  // The last save failed: its page is not left to wait for another one.
  bool m_savefailed ZK_GUARDED_BY(m_lock);
  // The sector of the log file that m_databuf holds (valid while
  // m_pagevalid): the page knows its own place, so that a page whose save
  // failed is written where it belongs even after the position moved on.
  uint64_t m_datasector ZK_GUARDED_BY(m_lock);
  bool m_pagevalid ZK_GUARDED_BY(m_lock);
  // A data page that could not be saved was given up for the next sector:
  // the index in memory counts records that neither memory nor the disk
  // holds, so it must never be written; only reopening mends it.
  bool m_lost ZK_GUARDED_BY(m_lock);
  // The log head's curclus and flag as the disk holds them. While the image
  // names another cluster, the entries go to disk before the log head does.
  uint32_t m_durclus ZK_GUARDED_BY(m_lock);
  uint32_t m_durflag ZK_GUARDED_BY(m_lock);
  // Zeros before counts: sectors [m_zerofrom, m_zeroto) of the log file
  // (the part of the current cluster that its entry does not count yet)
  // must read as zeros on disk before any save writes an entry that counts
  // records there. Set when a cluster is entered or the log formatted, over
  // the part of the cluster the file already reaches (the file grows with
  // zeros beyond); cleared once the zeros are written and flushed.
  uint64_t m_zerofrom ZK_GUARDED_BY(m_lock);
  uint64_t m_zeroto ZK_GUARDED_BY(m_lock);
  // The data page goes out with the zeros (OnOpen found bytes beyond its
  // records on disk).
  bool m_zeropage ZK_GUARDED_BY(m_lock);
  IDiskLogFile* m_readers ZK_GUARDED_BY(m_lock);  // bound readers (intrusive list)
  // The writer's counters, each of what it counts:
  //   m_generation  the logs: raised by every OnFormat (Clear, Format), so
  //                 that a search that began in an earlier log ends when it
  //                 next reaches the writer (readers keep it). Starts at 1.
  //   m_pagever     the changes of the data page (a shared save clears
  //                 m_datadirty only when the page is still the one it
  //                 wrote); m_prevver the same for the waiting page.
  //   m_areaepoch   the opens, formats and closes of the log area, so that
  //                 a shared save ending after one leaves the new state
  //                 alone (its callers hear -19).
  //   the save ends: in m_saves (CZKSaveQueue), which waiters sleep on.
  uint32_t m_generation ZK_GUARDED_BY(m_lock);
  uint32_t m_pagever ZK_GUARDED_BY(m_lock);
  // Shared saves: the queued callers, and whether one save is in its I/O.
  CZKSaveQueue m_saves ZK_GUARDED_BY(m_lock);
  uint32_t m_areaepoch ZK_GUARDED_BY(m_lock);
  // The copies a shared save writes from (logheadnum pages, which of them it
  // writes, one data page); made with the index image.
  CZKPageBuffer* m_saveidx ZK_GUARDED_BY(m_filelock);
  uint8_t* m_saveflag ZK_GUARDED_BY(m_filelock);
  CZKPageBuffer* m_savepage ZK_GUARDED_BY(m_filelock);

  static std::atomic<uint64_t> s_logidx;

private:
  IDiskLog(const IDiskLog&) = delete;
  IDiskLog& operator=(const IDiskLog&) = delete;
  // OnIDXLogSave's writes and flushes, m_lock held throughout.
  int32_t SaveLocked() ZK_REQUIRES(m_lock, m_filelock);
  // Writes the data page to its sector (the page stays marked until it is
  // durable).
  int32_t WriteDataSector() ZK_REQUIRES(m_lock, m_filelock);
  // The one write-and-flush path of both saves (OnIDXLogSave's, from the
  // image, and a shared save's, from the copies, m_lock released): a data
  // page to its sector; every run of the marked (ZKIDX_DIRTY) sectors of an
  // index image from `from` on, one transfer per run, every run even after
  // a failure (*wrote: one went out; returns the first failure); the flush
  // that ends a save. A failed flush latches the disk's error.
  int32_t WriteDataPage(IDiskFile* file, const uint8_t* page, uint64_t sector, uint64_t datapos)
      ZK_REQUIRES(m_filelock);
  int32_t WriteMarkedRuns(IDiskFile* file, CZKPageBuffer* image, const uint8_t* flags, uint32_t from,
                          uint32_t pages, bool* wrote) ZK_REQUIRES(m_filelock);
  int32_t FlushSave(IDiskFile* file) ZK_REQUIRES(m_filelock);
  int32_t FlushFile(IDiskFile* file) ZK_REQUIRES(m_filelock);
  // One pass over the marked index sectors, then a flush (which also makes
  // durable what the save wrote before it). `holdHead`: the log head (and
  // the entries of clusters it does not name yet) go out as the disk holds
  // them, so that the head never names a cluster whose entry is not on
  // disk; such a pass with nothing to write flushes only when `flush`.
  int32_t WriteIndexPass(bool holdHead, bool flush = false) ZK_REQUIRES(m_lock, m_filelock);
  // Zeros before counts (m_zerofrom, m_zeroto): sets the range to the part
  // of `cluster` from sector `from` on that the file reaches.
  void ZeroLater(uint32_t cluster, uint32_t from) ZK_REQUIRES(m_lock, m_filelock);
  bool ZerosPending() const ZK_REQUIRES(m_lock) { return m_zeroto > m_zerofrom || m_zeropage; }
  // Writes the pending zeros; with `flush`, flushes and clears the range.
  int32_t WriteZeros(bool flush) ZK_REQUIRES(m_lock, m_filelock);
  // OnOpen, writer only (the recount): after a power cut the index may
  // count slots whose save never reached the disk; they read as zeros (the
  // slots were zeros before they were counted), or as the records an
  // earlier save of the same sector left. The count of the current cluster
  // (and of the previous one when the current one is empty: a change just
  // made) is cut back over the all-zero slots at the end of its last two
  // data sectors, the only sectors of a cluster that a cut save can have
  // left unwritten (a zero slot before a record stays counted: the record
  // after it was written in this pass); the entry is written at once, its
  // mask and span from the records with a record magic. LoadEnd also loads
  // the data page (the sector of the last record) from the same read.
  int32_t LoadEnd() ZK_REQUIRES(m_lock, m_filelock);
  int32_t RecountPrevious() ZK_REQUIRES(m_lock, m_filelock);
  uint32_t RecordsEnd(const uint8_t* page, uint32_t bytes, uint32_t base, uint32_t count, bool* holes) const;
  int32_t Recut(uint32_t cluster, uint32_t count, uint32_t whole, bool holes) ZK_REQUIRES(m_lock, m_filelock);
  // OnOpen, writer only: the part of the current cluster beyond its count
  // must be zeros on disk before the first save (an older pass, or a save
  // cut before its index went out, may have left records there): zeroed
  // and flushed when it is not.
  int32_t ZeroBeyondCount() ZK_REQUIRES(m_lock, m_filelock);
  // LoadEnd's findings for ZeroBeyondCount: it read the sector after the
  // page (m_scanned), and that sector is all zeros or beyond the file.
  bool m_scanned ZK_GUARDED_BY(m_lock);
  bool m_nextclean ZK_GUARDED_BY(m_lock);
  // Flush; a failure latches the disk's error.
  int32_t FlushLog() ZK_REQUIRES(m_lock, m_filelock);
  void LatchDisk();  // the disk's latch has its own lock
  // Marks index sector `sector` for the next save (`bits`: ZKIDX_DIRTY, and
  // ZKIDX_ENTRIES); while a shared save writes, also ZKIDX_AGAIN.
  void MarkIndex(uint32_t sector, uint32_t bits) ZK_REQUIRES(m_lock);
  // A shared save's writes and flushes, from the copies, with m_lock
  // released: the waiting page to `prevsector` when `prev`, the data page
  // to `sector` when `data`, then every run of the sectors m_saveflag
  // marks, and one flush: the same path as OnIDXLogSave's.
  int32_t WriteCopies(IDiskFile* file, bool prev, uint64_t prevsector, bool data, uint64_t sector, uint64_t datapos,
                      uint32_t pages)
      ZK_REQUIRES(m_filelock) ZK_EXCLUDES(m_lock);
  // Hands the result of a save to the waiters it covered, and wakes every
  // waiter.
  void Complete(SaveWaiter* batch, int32_t result) ZK_REQUIRES(m_lock);
  // Releases m_lock until the next save ends, then takes it again.
  void WaitForSave() ZK_REQUIRES(m_lock);
  // The log area the queued callers wrote to is gone: -19 to each.
  void DropWaiters() ZK_REQUIRES(m_lock);
  bool MakeSaveCopies(uint32_t pages) ZK_REQUIRES(m_filelock);
  void FreeSaveCopies() ZK_REQUIRES(m_filelock);
  bool HeadPending() const ZK_REQUIRES(m_lock);  // the image's curclus or flag is not on disk yet
  int32_t EnterNextCluster(uint32_t cluster) ZK_REQUIRES(m_lock);  // Write step 11
  // The entry of a cluster that a search may visit, else null.
  const LOGIDX* SearchEntry(uint32_t cluster) const ZK_REQUIRES(m_lock);
  // OnOpen: the data file must hold the records the current cluster counts
  // (cut to the whole ones that are there), and every record before them.
  int32_t CheckDataEnd() ZK_REQUIRES(m_lock, m_filelock);
  // Makes the entry of `cluster` agree with its first `count` records on
  // disk (count, type mask, time span, magic and flag as Write gives them);
  // marks it for the next save when that changed it. With `cut`, the count
  // is cut to the whole records the file holds; otherwise an entry whose
  // records are not all there is left alone.
  int32_t MendEntry(uint32_t cluster, uint32_t count, bool cut) ZK_REQUIRES(m_lock, m_filelock);
  // OnOpen: the entries that the last saves could have torn (the current
  // cluster's, the previous one's and, while the current one is full, the
  // next one's) are mended from their records when they cross a 512-byte
  // boundary of the image (a disk writes 512 bytes whole or not at all).
  int32_t MendTornEntries() ZK_REQUIRES(m_lock, m_filelock);
};

#endif  // ZKLOG_IDISKLOG_H
