// The on-disk layout of a ZKLog volume, and the shared constants of the
// engine. Every size and offset is checked at compile time; docs/FORMAT.md
// describes the same layout in prose.
//
//  logconfig.config   sector 0: DISKHEAD (116 bytes, rest of the sector zero)
//  ruzovuzera.log     sectors 0-7: index image = LOGHEAD at byte 0, then one
//                     LOGIDX per cluster from byte 64; sectors 8 on: 2046
//                     clusters of 64 sectors, 16 LogItem records a sector.
//
// All integers are little-endian; a sector is 8192 bytes.
#ifndef ZKLOG_ZKLOGTYPES_H
#define ZKLOG_ZKLOGTYPES_H

#include <stddef.h>
#include <stdint.h>

#include "ZKLog/ZKLog.h"

enum : uint32_t {
  kSectorBits = 13,
  kSectorSize = 1u << kSectorBits,  // 8192
  kMaxTransferSectors = 1u << 19,   // one transfer moves fewer sectors than this
  kRecordSize = 512,
  // The most index sectors a log head may ask for (512 KiB, room for 18722
  // clusters; every head this system builds has 8): the image is allocated
  // and read whole at open.
  kMaxIndexSectors = 64,
};

#define ZKDISK_MAGIC 0x455A555Au   // "ZUZE"
#define ZKDISK_VERSION 0x30003u
#define ZKDISK_VERSION_OLD 0x30002u
#define ZKLOGHEAD_MAGIC 0x474F4C5Au  // "ZLOG"
#define ZKLOGIDX_MAGIC 0x474F4C49u   // "ILOG"

// LOGHEAD flag bits.
#define ZKLOGHEAD_FORMATTED 0x02u
#define ZKLOGHEAD_WRAPPED 0x40u
// LOGIDX flag bits.
#define ZKLOGIDX_FILLING 0x10u
// m_idxflag bits: 0x04 the sector is to be written at the next save; 0x08
// (sector 0 only) an entry in it changed, not only the log head.
#define ZKIDX_DIRTY 0x04u
#define ZKIDX_ENTRIES 0x08u

#define ZKLOG_HEAD_FILE "logconfig.config"
#define ZKLOG_DATA_FILE "ruzovuzera.log"
#define ZKLOG_TABLE_FILE "table%u.idx"
#define ZKLOG_DEFAULT_DIR "C:\\REVEre"

#pragma pack(push, 1)
// The volume head, in sector 0 of the head file.
struct DISKHEAD {
  uint32_t magic;        // 0   "ZUZE"
  uint32_t version;      // 4   0x30003 (or the older 0x30002)
  uint32_t access;       // 8
  uint32_t group;        // 12
  uint32_t bootnum;      // 16
  uint32_t sectortable;  // 20
  uint32_t sectordata;   // 24
  uint32_t sectorbits;   // 28
  uint32_t clusterbits;  // 32
  uint32_t blockbits;    // 36
  uint64_t sectornum;    // 40
  uint64_t clusternum;   // 48
  uint32_t blocknum;     // 56
  uint32_t filetblpos;   // 60
  uint32_t filetblnum;   // 64
  uint32_t diskextpos;   // 68
  uint32_t diskextnum;   // 72
  uint16_t tableuse;     // 76
  uint16_t tablenum;     // 78
  uint64_t tablemask;    // 80
  uint32_t disklogpos;   // 88
  uint32_t disklognum;   // 92
  uint32_t logheadnum;   // 96
  uint32_t logdatanum;   // 100
  uint32_t logdatapos;   // 104
  uint32_t logclusnum;   // 108
  uint8_t logheadbit;    // 112
  uint8_t logidxbit;     // 113
  uint8_t logdatabit;    // 114
  uint8_t logclusbit;    // 115
};

// The head of the log area: the first 64 bytes of the index image.
struct LOGHEAD {
  uint32_t magic;       // 0   "ZLOG"
  uint32_t flag;        // 4   0x02 formatted, 0x40 wrapped
  uint32_t disklogpos;  // 8   copies of the DISKHEAD fields
  uint32_t disklognum;  // 12
  uint32_t logheadnum;  // 16
  uint32_t logdatanum;  // 20
  uint32_t logdatapos;  // 24
  uint32_t logclusnum;  // 28
  uint8_t logheadbit;   // 32
  uint8_t logidxbit;    // 33
  uint8_t logdatabit;   // 34
  uint8_t logclusbit;   // 35
  uint8_t reserved0[8];   // 36
  uint32_t curclus;     // 44  the cluster being filled
  uint8_t reserved1[16];  // 48
};

// The index entry of one cluster, at byte (1 << logheadbit) + 28 * c of the
// index image. Entries follow one another without gaps and may straddle two
// index sectors.
struct LOGIDX {
  uint32_t magic;      // 0   "ILOG", zero until the cluster is entered
  uint32_t flag;       // 4   0x10 while being filled
  uint32_t typemask;   // 8   bit (type & 31) per record type written
  uint32_t count;      // 12  records in the cluster
  RXTIME starttime;    // 16
  RXTIME endtime;      // 20
  uint32_t reserved;   // 24
};
#pragma pack(pop)

static_assert(sizeof(DISKHEAD) == 116, "DISKHEAD is 116 bytes");
static_assert(offsetof(DISKHEAD, version) == 4, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, access) == 8, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, group) == 12, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, bootnum) == 16, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, sectortable) == 20, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, sectordata) == 24, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, sectorbits) == 28, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, clusterbits) == 32, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, blockbits) == 36, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, sectornum) == 40, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, clusternum) == 48, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, blocknum) == 56, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, filetblpos) == 60, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, filetblnum) == 64, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, diskextpos) == 68, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, diskextnum) == 72, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, tableuse) == 76, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, tablenum) == 78, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, tablemask) == 80, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, disklogpos) == 88, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, disklognum) == 92, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logheadnum) == 96, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logdatanum) == 100, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logdatapos) == 104, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logclusnum) == 108, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logheadbit) == 112, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logidxbit) == 113, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logdatabit) == 114, "DISKHEAD layout");
static_assert(offsetof(DISKHEAD, logclusbit) == 115, "DISKHEAD layout");

static_assert(sizeof(LOGHEAD) == 64, "LOGHEAD is 64 bytes");
static_assert(offsetof(LOGHEAD, flag) == 4, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, disklogpos) == 8, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, disklognum) == 12, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logheadnum) == 16, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logdatanum) == 20, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logdatapos) == 24, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logclusnum) == 28, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logheadbit) == 32, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logidxbit) == 33, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logdatabit) == 34, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, logclusbit) == 35, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, reserved0) == 36, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, curclus) == 44, "LOGHEAD layout");
static_assert(offsetof(LOGHEAD, reserved1) == 48, "LOGHEAD layout");

static_assert(sizeof(LOGIDX) == 28, "LOGIDX is 28 bytes");
static_assert(offsetof(LOGIDX, flag) == 4, "LOGIDX layout");
static_assert(offsetof(LOGIDX, typemask) == 8, "LOGIDX layout");
static_assert(offsetof(LOGIDX, count) == 12, "LOGIDX layout");
static_assert(offsetof(LOGIDX, starttime) == 16, "LOGIDX layout");
static_assert(offsetof(LOGIDX, endtime) == 20, "LOGIDX layout");
static_assert(offsetof(LOGIDX, reserved) == 24, "LOGIDX layout");

// The debug line that names a place in the code: source file, function, line.
#define ZKLOG_LOCATION(source, func, line) \
  ZKPrintf("%s====>(Func = %s, line = %d)\n", source, func, line)

// The library-wide lock of the entry points (guards the log system pointer
// and the initialisation count).
CZKMutex& ZKLibraryLock();

#endif  // ZKLOG_ZKLOGTYPES_H
