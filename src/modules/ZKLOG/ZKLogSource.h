// SPDX-License-Identifier: Apache-2.0
// ZKLogSource: what a search (IDiskLogFile) needs of the log it reads. Two
// logs provide it: the writer of an open disk (IDiskLog), which answers from
// its image in memory under its own lock, and a read-only log
// (CZKReadOnlyLog), which answers from the files as they stand and never
// writes, locks or mends anything on disk.
//
// A search calls the source from the one thread that holds its handle; a
// source that several threads share (the writer) guards itself.
#ifndef ZKLOG_ZKLOGSOURCE_H
#define ZKLOG_ZKLOGSOURCE_H

#include <string.h>

#include "ZKLog/zklog_c.h"
#include "ZKLogTypes.h"

class IDiskLogFile;
class CZKPageBuffer;

class ZKLogSource {
public:
  virtual ~ZKLogSource() {}
  // A copy of the log head (and the log's generation when `generation` is
  // given); -19 while there is none to read.
  virtual int32_t SnapshotHead(LOGHEAD* head, uint32_t* generation = 0) = 0;
  // The entry of *cluster, a cluster the search may visit; -21 for one it
  // may not, -3 when the log was formatted since *generation unless
  // `restart` (then the newest cluster; *cluster and *generation updated).
  virtual int32_t SnapshotEntry(uint32_t* cluster, uint32_t* generation, bool restart, LOGIDX* entry) = 0;
  // Whether a search may pass over `cluster` without loading it: its load
  // would deliver all `count` records and could not fail.
  virtual bool CanSkip(uint32_t cluster, uint32_t generation, uint32_t count) = 0;
  // Loads the counted records of `cluster` into `buffer`; *loaded: the whole
  // records the load delivered.
  virtual int32_t ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded,
                              uint32_t generation = 0) = 0;
  // A search starts and stops using the source (the writer keeps a list, to
  // unbind its readers when it goes away).
  virtual void AttachReader(IDiskLogFile* reader) = 0;
  virtual void DetachReader(IDiskLogFile* reader) = 0;
  // The layout as it stands (ZKLogReadLayout) and the entries of clusters
  // first .. first+count-1, a zero entry for a cluster not in use
  // (ZKLogReadEntries).
  virtual int32_t ReadLayout(ZKLogLayout* layout) = 0;
  virtual int32_t ReadEntries(uint32_t first, uint32_t count, ZKLogEntry* entries) = 0;
  // Record slots of a cluster as one snapshot with their entry
  // (ZKLogReadSlots); -20 where the source offers none (the writer).
  virtual int32_t ReadSlots(uint32_t cluster, uint32_t from, uint32_t max, LogItem* slots, ZKLogEntry* entry,
                            uint32_t* read) {
    (void)cluster, (void)from, (void)max, (void)slots, (void)entry, (void)read;
    return ZK_ERR_UNSUPPORTED;
  }
  // What the source has found wrong with the log (a read-only log); -20
  // where it keeps no such account (the writer mends at open instead).
  virtual int32_t GetStatus(ZKLogReadStatus* status) {
    (void)status;
    return ZK_ERR_UNSUPPORTED;
  }
};

// A saved entry as the interface gives it.
inline ZKLogEntry ZKEntryOf(const LOGIDX& e) {
  ZKLogEntry out;
  out.flag = e.flag;
  out.typemask = e.typemask;
  out.count = e.count;
  out.starttime = e.starttime;
  out.endtime = e.endtime;
  return out;
}

// The layout of a log head and (where it was read) its disk's head.
inline void ZKLayoutOf(const LOGHEAD& log, const DISKHEAD* disk, ZKLogLayout* out) {
  memset(out, 0, sizeof(*out));
  out->clusters = log.logclusnum;
  out->percluster = ZKRecordsPerCluster(log);
  out->persector = ZKRecordsPerSector(log);
  out->curclus = log.curclus;
  out->wrapped = (log.flag & ZKLOGHEAD_WRAPPED) ? 1 : 0;
  if (!disk) return;
  out->headread = 1;
  out->version = disk->version;
  out->access = disk->access;
  out->group = disk->group;
  out->sectornum = disk->sectornum;
  out->blocknum = disk->blocknum;
  out->logsectors = disk->disklognum;
}

#endif  // ZKLOG_ZKLOGSOURCE_H
