// SPDX-License-Identifier: Apache-2.0
// CZKReadOnlyLog: a log directory opened for reading only (ZKLogOpenReadOnly).
//
// It opens the two files for reading with every share mode, reads the head
// file once at open and closes it again, and keeps the data file open for
// the searches of the one handle that owns it. It never writes, creates,
// formats, mends or holds a lock on anything: where the writer would mend
// an entry at open, this log keeps its findings in m_status and lets the
// search load the cluster instead of trusting the entry; where the data file ends
// before counted records, a load delivers only the whole records there are,
// as the writer's does.
//
// Consistency with a running writer, which saves a record's data sector
// before the index sector that counts it: a cluster's load reads its entry,
// the records it counts, and the entry again, and reads again while the two
// differ (the writer changed the cluster or reused it after a wrap). The
// log head is read again at every search step (SnapshotHead).
//
// A running host: where it holds the head file alone (Windows), the open
// reads the data file alone; where the system lets the head be read beside
// it (Linux), the head is read, and a moment's open that would refuse to
// share with a writer tells whether one holds it (ZKLOG_RS_LIVE).
//
// Not thread-safe: the owning handle's thread is its only user.
#ifndef ZKLOG_READONLYLOG_H
#define ZKLOG_READONLYLOG_H

#include <memory>
#include <vector>

#include "IDiskIO.h"
#include "ZKLog/zklog_c.h"
#include "ZKLogSource.h"

class CZKReadOnlyLog : public ZKLogSource {
public:
  CZKReadOnlyLog();
  ~CZKReadOnlyLog() override;

  // Opens the log of `directory`; the result is also in m_status.result.
  int32_t Open(const char* directory);
  const ZKLogReadStatus& Status() const { return m_status; }

  int32_t SnapshotHead(LOGHEAD* head, uint32_t* generation = 0) override;
  int32_t SnapshotEntry(uint32_t* cluster, uint32_t* generation, bool restart, LOGIDX* entry) override;
  bool CanSkip(uint32_t cluster, uint32_t generation, uint32_t count) override;
  int32_t ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded, uint32_t generation = 0) override;
  void AttachReader(IDiskLogFile*) override {}
  void DetachReader(IDiskLogFile*) override {}
  int32_t GetStatus(ZKLogReadStatus* status) override;
  int32_t ReadLayout(ZKLogLayout* layout) override;
  int32_t ReadEntries(uint32_t first, uint32_t count, ZKLogEntry* entries) override;
  int32_t ReadSlots(uint32_t cluster, uint32_t from, uint32_t max, LogItem* slots, ZKLogEntry* entry,
                    uint32_t* read) override;

private:
  CZKReadOnlyLog(const CZKReadOnlyLog&) = delete;
  CZKReadOnlyLog& operator=(const CZKReadOnlyLog&) = delete;

  // Ends a failed open: `result` and `flags` in the status, the problem in
  // words; returns `result`.
  int32_t Refuse(int32_t result, uint32_t flags, const char* format, ...);
  // Notes a problem (the first one's words are kept).
  void Note(uint32_t flags, const char* format, ...);
  int32_t CheckDiskHead(const DISKHEAD& head);
  int32_t CheckLogHead(const LOGHEAD& log, const DISKHEAD* head);
  // Counts what the entries count against the data file's size.
  void CheckIndex(const std::vector<uint8_t>& image);
  // The entries a save could have torn, against their records.
  void CheckTorn(const std::vector<uint8_t>& image);
  // Reads `size` bytes at `offset` of the data file; *done: bytes read.
  bool ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* done);
  bool ReadEntry(uint32_t cluster, LOGIDX* entry);
  // A cluster a search visits, by the log head last read.
  bool Visited(uint32_t cluster) const;
  // A cluster whose entry may be torn or changing: never skipped.
  bool Suspect(uint32_t cluster) const;
  // What the records of a load say about their entry.
  void NoteLoad(uint32_t cluster, const LOGIDX& entry, const uint8_t* records, uint32_t count);
  // Type mask and span of `count` records as the writer computes them (the
  // records with the record magic).
  static void Summarize(const uint8_t* records, uint32_t count, uint32_t* mask, RXTIME* start, RXTIME* end);

  HANDLE m_data;
  bool m_haveHead;   // the head file was read (not held by a running host)
  DISKHEAD m_disk;   // valid when m_haveHead
  LOGHEAD m_opened;  // the log head at open: its geometry is the log's
  LOGHEAD m_head;    // the log head as last read
  ZKLogReadStatus m_status;
  // Per cluster, from the loads: counted records without the record magic,
  // and whether the entry disagreed with its records.
  std::unique_ptr<uint32_t[]> m_badmagic;
  std::unique_ptr<uint8_t[]> m_disagree;
  uint32_t m_clusters;  // entries of the two arrays
};

#endif  // ZKLOG_READONLYLOG_H
