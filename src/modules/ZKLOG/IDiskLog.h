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
// Lifetime: the writer unbinds its readers when it is destroyed, so a reader
// that outlives its disk answers -19 and never touches freed memory.
#ifndef ZKLOG_IDISKLOG_H
#define ZKLOG_IDISKLOG_H

#include <atomic>

#include "IDiskIO.h"

class IDiskLogFile;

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
  int32_t Write(const LogItem* item, uint32_t flush);
  // Takes m_lock itself. Loads the counted sectors of cluster `cluster` into
  // `buffer`; *loaded receives the number of records the load delivered.
  int32_t ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded);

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

  CZKMutex m_lock;
  IDiskIO* m_device;          // constant after construction; not owned
  IDiskFile* m_logfile ZK_GUARDED_BY(m_lock);
  uint8_t* m_idxflag ZK_GUARDED_BY(m_lock);
  CZKPageBuffer* m_idxbuf ZK_GUARDED_BY(m_lock);
  CZKPageBuffer* m_databuf ZK_GUARDED_BY(m_lock);
  uint32_t m_datadirty ZK_GUARDED_BY(m_lock);
  IDiskLogFile* m_readers ZK_GUARDED_BY(m_lock);  // bound readers (intrusive list)

  static std::atomic<uint64_t> s_logidx;

private:
  IDiskLog(const IDiskLog&) = delete;
  IDiskLog& operator=(const IDiskLog&) = delete;
  int32_t WriteDataSector();   // OnIDXLogSave step 1
  int32_t WriteIndexSectors();  // OnIDXLogSave step 3: the first failure, or 0
  int32_t EnterNextCluster(uint32_t cluster);  // Write step 11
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
  // The log file reached every counted sector of m_clusno when the search
  // entered it, so a load would deliver all m_idx counts.
  bool m_whole;

  // Whether searches skip the clusters that their index entry rules out
  // (on unless a test compares with the search that loads every cluster).
  static std::atomic<bool> s_skipclusters;

  // Links in the writer's list of bound readers (guarded by the writer's lock).
  IDiskLogFile* m_nextreader;
  IDiskLogFile* m_prevreader;
};

#endif  // ZKLOG_IDISKLOG_H
