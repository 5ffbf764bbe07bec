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

#include "ZKLogTypes.h"

class IDiskLogFile;
class CZKPageBuffer;
struct ZKLogReadStatus;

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
  // What the source has found wrong with the log (a read-only log); -20
  // where it keeps no such account (the writer mends at open instead).
  virtual int32_t GetStatus(ZKLogReadStatus* status) {
    (void)status;
    return ZK_ERR_UNSUPPORTED;
  }
};

#endif  // ZKLOG_ZKLOGSOURCE_H
