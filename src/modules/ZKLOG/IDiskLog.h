// IDiskLog: the log writer of a disk, and IDiskLogFile: a reader on it.
//
// The writer owns the log file (m_logfile), the index image (m_idxbuf:
// logheadnum pages holding LOGHEAD and the LOGIDX entries), the dirty flags
// of the index sectors (m_idxflag) and the data page being filled
// (m_databuf). A reader is owned by the host through its handle; it points to
// the writer of its disk and owns a buffer of one cluster.
//
// Thread safety: m_lock guards every field of the writer, the index image,
// the data page and the list of bound readers. Every operation except the
// constructor, the destructor and ReadCluster runs with m_lock held by its
// caller. A reader has no lock: one thread at a time uses one reader. It takes
// the writer's lock only for short steps (log head copy, entry copy,
// ReadCluster) and never while it filters or appends records.
//
// m_filelock is held for every transfer and flush of the log file and while
// it is replaced or deleted. Lock order: m_lock, then m_filelock. The one
// exception to "m_lock held" is a shared save (SaveShared): it copies what it
// will write (the data page, the marked index sectors) under m_lock, takes
// m_filelock, releases m_lock for its writes and flushes, releases
// m_filelock and only then takes m_lock again. Meanwhile other writers
// append to the page and the image in memory and queue behind it
// (m_waiters), and any other save waits for m_filelock, so saves reach the
// file in the order of their copies.
//
// Lifetime: the writer unbinds its readers when it is destroyed, so a reader
// that outlives its disk answers -19 and never touches freed memory.
#ifndef ZKLOG_IDISKLOG_H
#define ZKLOG_IDISKLOG_H

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "IDiskIO.h"

class IDiskLogFile;

// For the few functions that release and retake a lock the analysis cannot
// follow (a condition variable's wait, the shared save's hand-over).
#if defined(__clang__)
#  define ZK_NO_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#  define ZK_NO_ANALYSIS
#endif

class IDiskLog : public CFSObject {
public:
  // `device` must outlive the writer (the disk deletes the writer first).
  explicit IDiskLog(IDiskIO* device);
  ~IDiskLog() override;

  int32_t OnOpen();
  int32_t OnFormat();
  int32_t OnClose();
  int32_t SetIDXDirty(int32_t cluster);
  int32_t OnIDXLogSave();
  // OnIDXLogSave for a caller that asks for durability (ZKLogFlush, a write
  // with the flush flag): also -16 while the disk's error is latched, since
  // a save with nothing left to write succeeds then.
  int32_t SaveDurable();
  // A save that makes every record appended so far durable, shared by the
  // callers that ask at the same time (Write with the flush flag,
  // ZKLogFlush): a caller whose record a save in progress does not hold
  // waits for it and then joins the next one. Returns the result of the
  // save that covered the caller's records (as SaveDurable answers it).
  // Caller holds m_lock (released while waiting and during the I/O).
  int32_t SaveShared() ZK_NO_ANALYSIS;
  // Takes m_lock itself. Whether a search may pass over `cluster` without
  // loading it: ReadCluster would deliver all `count` records and not fail.
  bool CanSkip(uint32_t cluster, uint32_t generation, uint32_t count);
  // The way out of the disk's error latch (the disk has just cleared it):
  // the data page and every index sector are written again from memory and
  // flushed; if a data page was dropped meanwhile, the log area is taken
  // again as the disk holds it.
  int32_t Recover();
  int32_t Write(const LogItem* item, uint32_t flush);
  // Takes m_lock itself. Loads the counted sectors of cluster `cluster` into
  // `buffer`; *loaded receives the number of records the load delivered.
  // `generation`: the log the search began in (0: any); -3 once the log
  // has been formatted since.
  int32_t ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded, uint32_t generation = 0);

  // The log file, the index image and the data page all exist.
  bool IsReady() const { return m_logfile && m_idxbuf && m_databuf; }
  LOGHEAD* Head() const { return reinterpret_cast<LOGHEAD*>(m_idxbuf->GetBuffer(0)); }
  // The entry of cluster c, or null when c fails the cluster bound.
  LOGIDX* Entry(uint32_t cluster) const;
  // Geometry that this library can use safely (every head InitHead builds
  // passes); -22 otherwise.
  static int32_t CheckGeometry(const DISKHEAD* head);

  void BindReader(IDiskLogFile* reader);    // caller holds m_lock
  void UnbindReader(IDiskLogFile* reader);  // caller holds m_lock

  // A caller of SaveShared waiting for a save to cover its records; lives on
  // its stack, in m_waiters, until the save that took it sets done.
  struct SaveWaiter {
    SaveWaiter* next;
    int32_t result;
    bool done;
  };

  CZKMutex m_lock;
  CZKMutex m_filelock;
  IDiskIO* m_device;          // constant after construction; not owned
  IDiskFile* m_logfile ZK_GUARDED_BY(m_lock);
  uint8_t* m_idxflag ZK_GUARDED_BY(m_lock);
  CZKPageBuffer* m_idxbuf ZK_GUARDED_BY(m_lock);
  CZKPageBuffer* m_databuf ZK_GUARDED_BY(m_lock);
  uint32_t m_datadirty ZK_GUARDED_BY(m_lock);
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
  IDiskLogFile* m_readers ZK_GUARDED_BY(m_lock);  // bound readers (intrusive list)
  // Raised by every OnFormat (Clear, Format): a search that began in an
  // earlier log ends when it next reaches the writer. Starts at 1.
  uint32_t m_generation ZK_GUARDED_BY(m_lock);
  // Shared saves. m_saving: one has released m_lock for its I/O. m_epoch
  // changes when the log area is opened, formatted or closed, so that a
  // shared save ending after that leaves the new state alone.
  SaveWaiter* m_waiters ZK_GUARDED_BY(m_lock);
  bool m_saving ZK_GUARDED_BY(m_lock);
  uint32_t m_epoch ZK_GUARDED_BY(m_lock);
  // A save ended: m_savegen counts the ends (changed with m_lock held, and
  // under m_savemutex, which the waiters hold only while they sleep).
  std::mutex m_savemutex;
  std::condition_variable m_saved;
  uint64_t m_savegen;
  // The copies a shared save writes from (logheadnum pages, their marks
  // twice, one data page); made with the index image.
  CZKPageBuffer* m_saveidx ZK_GUARDED_BY(m_lock);
  uint8_t* m_saveflag ZK_GUARDED_BY(m_lock);
  CZKPageBuffer* m_savepage ZK_GUARDED_BY(m_lock);

  static std::atomic<uint64_t> s_logidx;

private:
  IDiskLog(const IDiskLog&) = delete;
  IDiskLog& operator=(const IDiskLog&) = delete;
  int32_t WriteDataSector();   // OnIDXLogSave step 1
  int32_t SaveLocked();         // OnIDXLogSave's work; caller holds m_filelock
  int32_t Durable(int32_t r);   // r, or -16 for 0 while the disk's error is latched
  // Hands the result of a save to the waiters it covered, and wakes every
  // waiter.
  void Complete(SaveWaiter* batch, int32_t result);
  // Releases m_lock until the next save ends, then takes it again.
  void WaitForSave() ZK_NO_ANALYSIS;
  void DropWaiters();
  bool MakeSaveCopies(uint32_t pages);
  void FreeSaveCopies();
  // One pass over the marked index sectors, then a flush. `holdHead`: the
  // log head (and the entries of clusters it does not name yet) go out as
  // the disk holds them, so that the head never names a cluster whose entry
  // is not on disk.
  int32_t WriteIndexPass(bool holdHead);
  int32_t FlushLog();           // Flush; a failure latches the disk's error
  void LatchDisk();
  bool HeadPending() const;     // the image's curclus or flag is not on disk yet
  int32_t EnterNextCluster(uint32_t cluster);  // Write step 11
  // OnOpen: the data file must hold the records the current cluster counts
  // (cut to the whole ones that are there), and every record before them.
  int32_t CheckDataEnd();
  // Makes the entry of `cluster` agree with its first `count` records on
  // disk (count, type mask, time span, magic and flag as Write gives them);
  // marks it for the next save when that changed it. With `cut`, the count
  // is cut to the whole records the file holds; otherwise an entry whose
  // records are not all there is left alone.
  int32_t MendEntry(uint32_t cluster, uint32_t count, bool cut);
  // OnOpen: the entries that the last saves could have torn (the current
  // cluster's, the previous one's and, while the current one is full, the
  // next one's) are mended from their records when they cross a 512-byte
  // boundary of the image (a disk writes 512 bytes whole or not at all).
  int32_t MendTornEntries();
};

class IDiskLogFile : public CFSObject {
public:
  IDiskLogFile();
  ~IDiskLogFile() override;

  int32_t Open(IDisk* disk);
  int32_t NextCluster(const LOGHEAD& head);
  bool MatchItem(const LogItem* item);
  // No record of m_clusno that m_idx counts can pass the mask and range.
  bool RuledOut() const;
  int32_t ReadNext(CZKList* list, uint32_t num);
  // Drops the binding (m_log none, m_eof set); the writer calls it under its
  // lock when it goes away.
  void Unbind();

  IDiskLog* m_log;
  CZKTime m_starttime;
  CZKTime m_endtime;
  uint32_t m_mask;
  uint32_t m_eof;
  CZKPageBuffer* m_buffer;
  int32_t m_loadclus;
  int32_t m_clusno;
  LOGIDX m_idx;
  int32_t m_itemno;
  uint32_t m_loaded;  // records that the load of m_loadclus delivered

  // Whether searches skip the clusters that their index entry rules out
  // (on unless a test compares with the search that loads every cluster).
  static std::atomic<bool> s_skipclusters;
  // The writer's m_generation when the search was positioned (Open,
  // ZKLogSetup): the search ends (-3) once the log was formatted since.
  uint32_t m_generation;

  // Links in the writer's list of bound readers (guarded by the writer's lock).
  IDiskLogFile* m_nextreader;
  IDiskLogFile* m_prevreader;
};

#endif  // ZKLOG_IDISKLOG_H
