// SPDX-License-Identifier: Apache-2.0
// ZKLogFormat: the on-disk layout of a ZKLog volume, in one place. The
// engine, the zklog tool, the tests, benchmarks and fuzzers take every size,
// offset, magic, flag, file name and the geometry of a new log from here;
// docs/FORMAT.md describes the same layout in prose.
//
//  logconfig.config   sector 0: DISKHEAD (116 bytes, rest of the sector zero)
//  ruzovuzera.log     sectors 0-7: index image = LOGHEAD at byte 0, then one
//                     LOGIDX per cluster from byte 64; sectors 8 on: 2046
//                     clusters of 64 sectors, 16 records (LogItem, ZKLog.h)
//                     a sector.
//
// All integers are little-endian; a sector is 8192 bytes. The header needs
// nothing but <stdint.h>: a reader of the files can use it without the rest
// of the library.
#ifndef ZKLOG_ZKLOGFORMAT_H
#define ZKLOG_ZKLOGFORMAT_H

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
  kSectorBits = 13,
  kSectorSize = 1u << kSectorBits,  // 8192
  kMaxTransferSectors = 1u << 19,   // one transfer moves fewer sectors than this
  // The most index sectors a log head may ask for (512 KiB, room for 18722
  // clusters; every head this system builds has 8): the image is allocated
  // and read whole at open.
  kMaxIndexSectors = 64,
  kRecordBits = 9,
  kRecordSize = 1u << kRecordBits,  // 512: a LogItem
  kHeadClusterBits = 13,            // DISKHEAD clusterbits: the only value accepted
  kHeadClusterSectors = 1u << kHeadClusterBits,  // 8192 sectors a volume cluster
};

#define ZKDISK_MAGIC 0x455A555Au   // "ZUZE"
#define ZKDISK_VERSION 0x30003u
#define ZKDISK_VERSION_OLD 0x30002u  // a head without a log area
#define ZKLOGHEAD_MAGIC 0x474F4C5Au  // "ZLOG"
#define ZKLOGIDX_MAGIC 0x474F4C49u   // "ILOG"

// LOGHEAD flag bits.
#define ZKLOGHEAD_FORMATTED 0x02u
#define ZKLOGHEAD_WRAPPED 0x40u
// LOGIDX flag bits.
#define ZKLOGIDX_FILLING 0x10u

#define ZKLOG_HEAD_FILE "logconfig.config"
#define ZKLOG_DATA_FILE "ruzovuzera.log"
#define ZKLOG_TABLE_FILE "table%u.idx"
#define ZKLOG_DEFAULT_DIR "C:\\REVEre"

// The log area of every head this library builds. A head may describe
// another geometry; ZKCheckGeometry says which ones the library can use.
enum : uint32_t {
  kLogHeadBits = 6,                                         // logheadbit: entries from byte 64
  kLogIdxBits = 5,                                          // logidxbit: cluster c is within the index
                                                            // when c >> (13 - 5) < logheadnum
  kLogDataBits = kRecordBits,                               // logdatabit: 512-byte records
  kLogClusBits = 6,                                         // logclusbit: 64 sectors a cluster
  kLogHeadSectors = 8,                                      // logheadnum: the index image
  kLogDataPos = kLogHeadSectors,                            // logdatapos: cluster 0 follows the index
  kLogClusters = 2046,                                      // logclusnum
  kLogDataSectors = 130936,                                 // logdatanum, as every head carries it: 8
                                                            // fewer than the 2046 clusters' 130944
  kLogAreaSectors = 1u << 17,                               // disklognum: 131072 (1 GiB)
  kRecordsPerSector = 1u << (kSectorBits - kLogDataBits),   // 16
  kRecordsPerCluster = kRecordsPerSector << kLogClusBits,   // 1024
  kMaxLogClusBits = 6,                                      // at most 1024 records a cluster
  kMaxLogHeadBits = 31,
};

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
  uint32_t starttime;  // 16  RXTIME
  uint32_t endtime;    // 20  RXTIME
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

// The log head and the entries fit the image of a new log, with less than a
// sector to spare.
static_assert((1u << kLogHeadBits) == sizeof(LOGHEAD), "the entries follow the log head");
static_assert((1u << kLogHeadBits) + sizeof(LOGIDX) * kLogClusters <= kLogHeadSectors * kSectorSize,
              "the index image holds every entry");
static_assert(kLogHeadSectors * kSectorSize - ((1u << kLogHeadBits) + sizeof(LOGIDX) * kLogClusters) <= kSectorSize,
              "the index image has at most one spare sector");
static_assert(((kLogClusters - 1) >> (kSectorBits - kLogIdxBits)) < kLogHeadSectors, "every cluster is in the index");
static_assert(kLogDataPos + ((uint64_t)kLogClusters << kLogClusBits) <= kLogAreaSectors, "the clusters lie in the log area");

// ---------------------------------------------------------------------------
// Which geometry the library can use. The geometry of a head sizes buffers,
// shifts and file positions, so a head (or log head) is refused unless every
// rule holds; the rules are tested in this order.

enum ZKGeometryRule {
  ZKGEOM_OK = 0,
  ZKGEOM_RECORDBITS,    // logdatabit is not 9: records are 512 bytes
  ZKGEOM_CLUSBITS,      // logclusbit above 6: at most 1024 records a cluster
  ZKGEOM_IDXBITS,       // logidxbit above 13
  ZKGEOM_HEADSECTORS,   // logheadnum 0, or above 64
  ZKGEOM_DATAPOS,       // the record area begins inside the index (logdatapos < logheadnum)
  ZKGEOM_NOCLUSTER,     // logclusnum 0
  ZKGEOM_HEADBITS,      // logheadbit below 6 (the log head is 64 bytes) or above 31
  ZKGEOM_IMAGESMALL,    // the index image does not hold the log head and every entry
  ZKGEOM_IMAGELARGE,    // the index image is larger than that needs plus one sector
};

// The geometry fields that a DISKHEAD and a LOGHEAD share (and any decoded
// copy of them with the same field names).
struct ZKLogGeometry {
  uint32_t logheadnum;
  uint32_t logdatapos;
  uint32_t logclusnum;
  uint32_t logheadbit;
  uint32_t logidxbit;
  uint32_t logdatabit;
  uint32_t logclusbit;
};

template <class Head>
inline ZKLogGeometry ZKGeometryOf(const Head& h) {
  return ZKLogGeometry{h.logheadnum, h.logdatapos, h.logclusnum, h.logheadbit, h.logidxbit, h.logdatabit, h.logclusbit};
}

// The first rule that `g` breaks, or ZKGEOM_OK. A head sizes what open
// allocates and reads: no file may ask for more than a sound log of this
// format needs, hence the bounds on the index image.
inline ZKGeometryRule ZKCheckGeometry(const ZKLogGeometry& g) {
  if (g.logdatabit != kLogDataBits) return ZKGEOM_RECORDBITS;
  if (g.logclusbit > kMaxLogClusBits) return ZKGEOM_CLUSBITS;
  if (g.logidxbit > kSectorBits) return ZKGEOM_IDXBITS;
  if (g.logheadnum == 0 || g.logheadnum > kMaxIndexSectors) return ZKGEOM_HEADSECTORS;
  if (g.logdatapos < g.logheadnum) return ZKGEOM_DATAPOS;  // records never share a sector with the index
  if (g.logclusnum == 0) return ZKGEOM_NOCLUSTER;
  if (g.logheadbit < kLogHeadBits || g.logheadbit > kMaxLogHeadBits) return ZKGEOM_HEADBITS;
  const uint64_t image = (uint64_t)g.logheadnum << kSectorBits;
  const uint64_t needed = (1ull << g.logheadbit) + (uint64_t)sizeof(LOGIDX) * g.logclusnum;
  if (needed > image) return ZKGEOM_IMAGESMALL;
  if (image > needed + kSectorSize) return ZKGEOM_IMAGELARGE;
  return ZKGEOM_OK;
}

// The broken rule in words ("" for ZKGEOM_OK).
inline const char* ZKGeometryRuleText(ZKGeometryRule rule) {
  switch (rule) {
    case ZKGEOM_OK: return "";
    case ZKGEOM_RECORDBITS: return "logdatabit must be 9: records are 512 bytes";
    case ZKGEOM_CLUSBITS: return "logclusbit must be at most 6: a cluster holds at most 1024 records";
    case ZKGEOM_IDXBITS: return "logidxbit must be at most 13";
    case ZKGEOM_HEADSECTORS: return "logheadnum must be from 1 to 64 index sectors";
    case ZKGEOM_DATAPOS: return "the record area (logdatapos) must begin after the index sectors (logheadnum)";
    case ZKGEOM_NOCLUSTER: return "the log area has no cluster (logclusnum 0)";
    case ZKGEOM_HEADBITS: return "logheadbit must be from 6 (the log head is 64 bytes) to 31";
    case ZKGEOM_IMAGESMALL: return "the index sectors (logheadnum) do not hold the log head and every cluster's entry";
    case ZKGEOM_IMAGELARGE: return "the index sectors (logheadnum) exceed what the log head and the entries need by more than one sector";
  }
  return "unknown rule";
}

// ---------------------------------------------------------------------------
// The arithmetic of the log area, once for the engine and every reader of the
// files. `Head` is anything with the log head's geometry fields (LOGHEAD,
// DISKHEAD, or a reader's own decoding of them).

// Records in one data sector, and in one cluster.
template <class Head>
inline uint32_t ZKRecordsPerSector(const Head& h) { return 1u << (kSectorBits - h.logdatabit); }
template <class Head>
inline uint32_t ZKRecordsPerCluster(const Head& h) { return 1u << (h.logclusbit + kSectorBits - h.logdatabit); }

// The byte of the index image (and of the data file) where cluster c's
// entry begins.
template <class Head>
inline uint64_t ZKEntryOffset(const Head& h, uint32_t c) {
  return (1ull << h.logheadbit) + (uint64_t)sizeof(LOGIDX) * c;
}

// The sector of the data file where cluster c begins, the sector that holds
// its record k, and the byte where record k begins.
template <class Head>
inline uint64_t ZKClusterSector(const Head& h, uint32_t c) {
  return (uint64_t)h.logdatapos + ((uint64_t)c << h.logclusbit);
}
template <class Head>
inline uint64_t ZKRecordSector(const Head& h, uint32_t c, uint32_t k) {
  return ZKClusterSector(h, c) + (k >> (kSectorBits - h.logdatabit));
}
template <class Head>
inline uint64_t ZKRecordByte(const Head& h, uint32_t c, uint32_t k) {
  return (ZKClusterSector(h, c) << kSectorBits) + ((uint64_t)k << h.logdatabit);
}
// Sectors that hold the first `count` records of a cluster.
template <class Head>
inline uint32_t ZKSectorsFor(const Head& h, uint32_t count) {
  return count ? ((count - 1) >> (kSectorBits - h.logdatabit)) + 1 : 0;
}

// The writer's order: it enters the cluster after c (after the last one,
// cluster 0 again); the one before c was entered before it.
inline uint32_t ZKNextCluster(uint32_t c, uint32_t logclusnum) { return c + 1 < logclusnum ? c + 1 : 0; }
inline uint32_t ZKPrevCluster(uint32_t c, uint32_t logclusnum) { return c > 0 ? c - 1 : logclusnum - 1; }
// The cluster that holds the oldest records: the one after curclus once the
// log has wrapped, else cluster 0.
inline uint32_t ZKOldestCluster(uint32_t curclus, uint32_t logclusnum, bool wrapped) {
  return wrapped ? ZKNextCluster(curclus, logclusnum) : 0;
}

// Cluster order, newest first: a search begins at the cluster being filled
// (curclus) and goes back one cluster at a time, past cluster 0 to the last
// one once the log has wrapped, and ends before it comes round to curclus.
// The cluster searched after c, or -1 where the search ends.
inline int64_t ZKOlderCluster(uint32_t c, uint32_t curclus, uint32_t logclusnum, bool wrapped) {
  const uint32_t older = ZKPrevCluster(c, logclusnum);
  if (older == curclus || (older > curclus && !wrapped)) return -1;
  return older;
}
// Whether a search visits cluster c at all.
inline bool ZKClusterInUse(uint32_t c, uint32_t curclus, bool wrapped) { return c <= curclus || wrapped; }

#endif  // ZKLOG_ZKLOGFORMAT_H
