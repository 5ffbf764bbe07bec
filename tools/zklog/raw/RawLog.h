// SPDX-License-Identifier: Apache-2.0
// RawLog: a reader of a log directory's two files that calls nothing of the
// library, written from docs/FORMAT.md. `zklog verify` checks a log with it;
// the commands that write look at a log with it before they let the library
// open it (the library makes a new log where the head file is missing); and
// where the library's read-only open refuses a log, its words say why.
//
// All fields are decoded from little-endian bytes at their documented
// offsets; nothing here depends on the layout of a C++ struct. The format's
// numbers (sizes, magics, flags, file names) and the verdict on a geometry
// come from ZKLog/ZKLogFormat.h, the one place the library takes them from
// too, so that verify never calls sound a log the library refuses.
#ifndef ZKLOG_TOOLS_RAWLOG_H
#define ZKLOG_TOOLS_RAWLOG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "IndexSummary.h"
#include "Platform.h"
#include "ZKLog/IDisk.h"
#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"

namespace zklog {

constexpr uint32_t kSector = kSectorSize;
constexpr uint32_t kRecordBytes = kRecordSize;
constexpr uint32_t kDiskMagic = ZKDISK_MAGIC;
constexpr uint32_t kLogHeadMagic = ZKLOGHEAD_MAGIC;
constexpr uint32_t kIndexMagic = ZKLOGIDX_MAGIC;
constexpr uint32_t kRecordMagic = ZKLOG_ITEM_MAGIC;
constexpr uint32_t kEntryBytes = sizeof(LOGIDX);
constexpr const char* kHeadFile = ZKLOG_HEAD_FILE;
constexpr const char* kDataFile = ZKLOG_DATA_FILE;

// DISKHEAD, sector 0 of the head file.
struct DiskHead {
  uint32_t magic, version, access, group, bootnum, sectortable, sectordata, sectorbits, clusterbits,
      blockbits;
  uint64_t sectornum, clusternum;
  uint32_t blocknum, filetblpos, filetblnum, diskextpos, diskextnum;
  uint16_t tableuse, tablenum;
  uint64_t tablemask;
  uint32_t disklogpos, disklognum, logheadnum, logdatanum, logdatapos, logclusnum;
  uint8_t logheadbit, logidxbit, logdatabit, logclusbit;
};

// LOGHEAD, the first 64 bytes of the data file.
struct LogHead {
  uint32_t magic, flag, disklogpos, disklognum, logheadnum, logdatanum, logdatapos, logclusnum;
  uint8_t logheadbit, logidxbit, logdatabit, logclusbit;
  uint32_t curclus;
  bool reservedZero;  // bytes 36-43 and 48-63
};

// LOGIDX, the index entry of one cluster.
struct IndexEntry {
  uint32_t magic, flag, typemask, count, starttime, endtime, reserved;
};

constexpr uint32_t kLogFormatted = ZKLOGHEAD_FORMATTED;
constexpr uint32_t kLogWrapped = ZKLOGHEAD_WRAPPED;
constexpr uint32_t kEntryFilling = ZKLOGIDX_FILLING;
constexpr uint32_t kAccessNoReader = ZKACCESS_NOREADER;
constexpr uint32_t kAccessNoStart = ZKACCESS_NOSTART;

DiskHead DecodeDiskHead(const uint8_t* p);  // 116 bytes
LogHead DecodeLogHead(const uint8_t* p);    // 64 bytes
IndexEntry DecodeIndexEntry(const uint8_t* p);
uint32_t Le32(const uint8_t* p);

// "YYYY-MM-DD HH:MM:SS" for a valid packed time, else "0x%08X".
std::string RxTimeText(uint32_t time);
bool RxTimeValid(uint32_t time);

// What a look at the directory found, in the order the checks run.
enum class LogState {
  kSound,          // head accepted and log head matches: the library opens it
  kNoDirectory,    // the directory does not exist
  kNoLog,          // neither file is there
  kPartial,        // one of the two files is missing
  kInUse,          // another process holds a file
  kUnreadable,     // a file cannot be opened or read
  kHeadRejected,   // the head is not one the library accepts
  kNoLogArea,      // the head describes no log area in the data file
  kLogHeadRejected // the data file's log head does not match the head
};

// The two files of a log directory, their heads and the index image, read
// through shared read-only opens. A sound log keeps the data file open (and
// so keeps the library out of it) until Close or destruction: close it
// before the library opens the log.
class RawLog {
public:
  // Reads the heads and the index image of `dir`. `state` says how far it
  // got; `problem` says what stopped it, in words that name the file.
  // live: where a running host holds the files (Linux), read them without
  // a lock instead of stopping at kInUse; `live` then says so.
  LogState Load(const std::string& dir, bool live = false);
  void Close();
  // Records with the record magic after the last counted one of cluster c
  // in its data sector (0 when the data file is closed).
  uint32_t UncountedAfter(uint32_t c, const IndexEntry& e);

  ReadOnlyFile data;

  bool live = false;  // the files were opened without a lock (a host holds them)
  LogState state = LogState::kNoDirectory;
  std::string problem;
  std::string dir, headPath, dataPath;
  uint64_t headSize = 0, dataSize = 0;
  DiskHead head = {};
  LogHead logHead = {};
  std::vector<uint8_t> index;  // the index image, logheadnum sectors

  // Geometry from the log head (valid once the log head matched).
  // (the arithmetic of ZKLog/ZKLogFormat.h, the engine's own)
  uint32_t RecordsPerSector() const { return ZKRecordsPerSector(logHead); }
  uint32_t RecordsPerCluster() const { return ZKRecordsPerCluster(logHead); }
  uint32_t EntryOffset(uint32_t c) const { return (uint32_t)ZKEntryOffset(logHead, c); }
  IndexEntry Entry(uint32_t c) const { return DecodeIndexEntry(&index[EntryOffset(c)]); }
  // Byte offset in the data file of record k of cluster c.
  uint64_t RecordOffset(uint32_t c, uint32_t k) const;
  bool Wrapped() const { return (logHead.flag & kLogWrapped) != 0; }
  // Problems of the geometry: first the library's own verdict
  // (ZKCheckGeometry, which refuses the log), then what keeps this reader
  // from reading the index and clusters whole; empty when it is usable.
  std::string GeometryProblem() const;
};

IndexSummary Summarize(RawLog& log);

// One thing `zklog verify` found.
struct Finding {
  bool fault;  // false: a note that does not make the log unsound
  std::string where;
  std::string what;
};

struct VerifyResult {
  // Set when the files could not be looked at (no log, in use, unreadable):
  // then there are no findings.
  std::string cannotCheck;
  std::vector<Finding> findings;
  uint64_t recordsChecked = 0;
  uint32_t clustersChecked = 0;
  bool live = false;  // read without a lock while a running host holds the log
  size_t Faults() const;
};

// Checks the raw files of `dir` against the format: heads, every index
// entry, and the counted records of every cluster.
VerifyResult VerifyLog(const std::string& dir);

// Words for access bits, e.g. "0x07 (base, default)".
std::string AccessText(uint32_t access);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_RAWLOG_H
