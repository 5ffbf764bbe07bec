// SPDX-License-Identifier: Apache-2.0
// IDiskLogFile: a reader on a log source (the writer of a disk, IDiskLog, or
// a read-only log): a newest-first search by time range and type mask.
//
// A reader is owned by the host through its handle; it points to its
// source and owns a buffer of one cluster. It has no lock: one thread at a
// time uses one reader. It takes the writer's lock only through the
// source's calls (SnapshotHead, SnapshotEntry, CanSkip, ReadCluster) and
// when it binds or unbinds, never while it filters or appends records; the
// links of the writer's list of bound readers are guarded by the writer's
// lock (the lock order is written once, in ZKLogTypes.h).
//
// Lifetime: the writer unbinds its readers when it is destroyed, so a reader
// that outlives its disk answers -19 and never touches freed memory.
#ifndef ZKLOG_IDISKLOGFILE_H
#define ZKLOG_IDISKLOGFILE_H

#include <atomic>

#include "IDiskIO.h"
#include "ZKLogSource.h"

class IDiskLogFile : public CFSObject {
public:
  IDiskLogFile();
  ~IDiskLogFile() override;

  // Binds the reader to the writer of `disk` (which must outlive the binding
  // or unbind it) and starts a search over every record.
  int32_t Open(IDisk* disk);
  // The same over another source; with `owned` the reader deletes it when
  // it is destroyed (a read-only log belongs to its handle).
  int32_t OpenSource(ZKLogSource* source, bool owned);
  // The source's account of what it found wrong (GetStatus); -19 unbound.
  int32_t GetStatus(ZKLogReadStatus* status);
  // The source's layout, entries and slots (ZKLogSource); -19 unbound.
  int32_t ReadLayout(ZKLogLayout* layout);
  int32_t ReadEntries(uint32_t first, uint32_t count, ZKLogEntry* entries);
  int32_t ReadSlots(uint32_t cluster, uint32_t from, uint32_t max, LogItem* slots, ZKLogEntry* entry, uint32_t* read);
  // Sets the time range (null: an open end; both ends inclusive) and the
  // type mask, and starts the search again at the newest record.
  int32_t Setup(const CZKTime* begin, const CZKTime* end, uint32_t mask);
  // Examines up to `num` records (0: 1024), newest first, and appends copies
  // of those that pass the filter to `list`; -3 once the oldest is passed.
  int32_t ReadNext(CZKList* list, uint32_t num);
  // The filter with its debug lines (ReadNext uses it while ZKPrintf prints).
  bool MatchItem(const LogItem* item);
  // Drops the binding (m_log none, m_eof set); the writer calls it under its
  // lock when it goes away.
  void Unbind();

private:
  friend class IDiskLog;  // links the reader into its list of bound readers
  friend struct IDiskLogFileTesting;  // the test seam (IDiskLogFileTesting.h)

  // Whether searches skip the clusters that their index entry rules out
  // (on unless a test compares with the search that loads every cluster).
  static std::atomic<bool> s_skipclusters;

  IDiskLogFile(const IDiskLogFile&) = delete;
  IDiskLogFile& operator=(const IDiskLogFile&) = delete;
  // Starts the search again: at the newest cluster, nothing loaded.
  int32_t Restart();
  // Ends the search (-3).
  int32_t EndSearch();
  int32_t NextCluster(const LOGHEAD& head);
  // No record of m_clusno that m_idx counts can pass the mask and range.
  bool RuledOut() const;
  // Unbinds from the writer and releases the cluster buffer.
  void Detach();

  // All of it used by the one thread that holds the handle.
  ZKLogSource* m_log;  // not owned, unless m_owned
  ZKLogSource* m_owned;  // the source this reader deletes
  CZKTime m_starttime;
  CZKTime m_endtime;
  uint32_t m_mask;
  uint32_t m_eof;
  CZKPageBuffer* m_buffer;  // one cluster; owned
  int32_t m_loadclus;
  int32_t m_clusno;
  LOGIDX m_idx;
  int32_t m_itemno;
  uint32_t m_loaded;  // records that the load of m_loadclus delivered
  // The writer's m_generation when the search was positioned (Open,
  // ZKLogSetup): the search ends (-3) once the log was formatted since.
  uint32_t m_generation;

  // Links in the writer's list of bound readers (guarded by the writer's lock).
  IDiskLogFile* m_nextreader;
  IDiskLogFile* m_prevreader;
};

#endif  // ZKLOG_IDISKLOGFILE_H
