// SPDX-License-Identifier: Apache-2.0
// IDiskIO: the kind-independent part of a device (binding, head buffers, the
// head's build, check and rewrite), the sector window IDiskFile, and the
// head's dump.
#include "IDiskIO.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "ZKLog/IDisk.h"

IDiskIO::IDiskIO()
    : m_owner(0),
      m_capacity(0),
      m_headpath(0),
      m_directory(0),
      m_blockbits(8),
      m_handle(INVALID_HANDLE_VALUE),
      m_headbuf(0),
      m_headview(0) {}

IDiskIO::~IDiskIO() {
  IDiskIO::CloseDevice();
  ReleaseAll();
}

void IDiskIO::ReleaseAll() {
  free(m_headpath);
  free(m_directory);
  m_headpath = 0;
  m_directory = 0;
  delete m_headview;  // lies over m_headbuf's memory: release it first
  delete m_headbuf;
  m_headview = 0;
  m_headbuf = 0;
}

int32_t IDiskIO::Reserved1() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved2() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved3() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved4() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved5() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved6() { return ZK_ERR_UNSUPPORTED; }
int64_t IDiskIO::Reserved8() { return -1; }
int32_t IDiskIO::Reserved9() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved10() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved11() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Reserved12() { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::SectorRead(void*, uint64_t, uint32_t) { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::SectorWrite(const void*, uint64_t, uint32_t) { return ZK_ERR_UNSUPPORTED; }
int32_t IDiskIO::Flush() { return 0; }

int32_t IDiskIO::Open(IDisk* disk, const char* directory, uint64_t size) {
  if (m_owner) return ZK_ERR_STATE;
  m_owner = disk;
  m_directory = CZKString::Clone(directory, 0);
  m_capacity = size * 128;  // MiB to 8 KiB sectors
  // The page buffers' results are not examined: a missing head page makes
  // every later operation that needs it answer -19.
  m_headbuf = new (std::nothrow) CZKPageBuffer;
  if (m_headbuf && m_headbuf->CreatePages(2, kSectorBits) == 0) {
    m_headview = new (std::nothrow) CZKPageBuffer;
    if (m_headview) m_headview->CreatePages(m_headbuf->GetBuffer(1), 1, kSectorBits);
  }
  return 0;
}

int32_t IDiskIO::Close() {
  CloseDevice();
  ReleaseAll();
  return 0;
}

int32_t IDiskIO::CloseDevice() {
  if (m_handle != INVALID_HANDLE_VALUE) {
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }
  return 0;
}

DISKHEAD* IDiskIO::HeadPage() const {
  if (!m_headbuf || m_handle == INVALID_HANDLE_VALUE) return 0;
  return reinterpret_cast<DISKHEAD*>(m_headbuf->GetBuffer(0));
}

int32_t IDiskIO::FormatDevice() {
  if (m_handle == INVALID_HANDLE_VALUE || !m_headbuf) return ZK_ERR_STATE;
  m_headbuf->Clear(0, 0);
  return InitHead(HeadPage());
}

int32_t IDiskIO::SetAccess(uint32_t access, uint32_t group) {
  if (!m_headbuf) return ZK_ERR_STATE;
  DISKHEAD* head = reinterpret_cast<DISKHEAD*>(m_headbuf->GetBuffer(0));
  if (!head) return ZK_ERR_STATE;
  if (head->access == access && head->group == group) return 0;
  // The new values stay in the head page even if the write below fails.
  head->access = access;
  head->group = group;
  if (m_handle == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  int32_t r = SectorWrite(head, 0, 1);
  if (r == 0) r = Flush();
  return r;
}

int32_t IDiskIO::SetBlockBit(uint32_t bits) {
  m_blockbits = bits;
  if (bits == 0) ZKLOG_LOCATION("IDiskIO", "IDiskIO::SetBlockBit", 65);
  return 0;
}

// Builds a new head for the device's capacity. 32-bit fields use unsigned
// 32-bit arithmetic, which wraps; capacity and the 64-bit fields are 64-bit.
int32_t IDiskIO::InitHead(DISKHEAD* head) {
  if (!head) return ZK_ERR_ARG;
  const uint64_t capacity = m_capacity;
  const uint32_t b = m_blockbits;

  head->tablemask = 0;
  head->magic = ZKDISK_MAGIC;
  head->version = ZKDISK_VERSION;
  head->tableuse = 0;
  head->tablenum = 32;
  head->logheadbit = kLogHeadBits;
  head->logidxbit = kLogIdxBits;
  head->logdatabit = kLogDataBits;
  head->logclusbit = kLogClusBits;
  head->logheadnum = kLogHeadSectors;
  head->logdatapos = kLogDataPos;
  head->logclusnum = kLogClusters;
  head->logdatanum = kLogDataSectors;
  head->disklognum = kLogAreaSectors;

  // Whole blocks, and the file table size v in units of 8192 sectors:
  // v = ceil(B / 4096) for b = 8. With B = 0 the unsigned arithmetic gives
  // v = 524288, whose 32-bit products equal those of v = 0.
  const uint64_t blocks = b < 64 ? (capacity >> kHeadClusterBits) >> b : 0;
  uint32_t t;
  if (b >= 7)
    t = b - 7 < 32 ? (uint32_t)blocks << (b - 7) : 0;
  else
    t = (uint32_t)(blocks >> (7 - b));
  const uint32_t v = ((t - 1) >> 13) + 1;

  head->access = m_owner ? m_owner->m_access : 0;
  head->group = m_owner ? m_owner->m_group : 0;
  head->sectortable = 8;
  head->bootnum = (v + 2) * kHeadClusterSectors;
  head->sectordata = head->bootnum * 32;
  head->disklogpos = head->sectordata;
  if (head->sectordata >= capacity) return ZK_ERR_TOOSMALL;

  head->sectorbits = kSectorBits;
  head->clusterbits = kHeadClusterBits;
  head->blockbits = b;
  head->sectornum = capacity;
  // Below one block the boot area is larger than the clusters the volume
  // has: no cluster and no block is counted rather than a wrapped number.
  const uint64_t reserved = (uint64_t)((v + 2) * 32) + 18;
  const uint64_t clusters = capacity >> kHeadClusterBits;
  head->clusternum = clusters > reserved ? clusters - reserved : 0;
  head->blocknum = b < 64 ? (uint32_t)(head->clusternum >> b) : 0;
  head->filetblnum = v * kHeadClusterSectors;
  head->filetblpos = 16384;
  head->diskextpos = kHeadClusterSectors;
  head->diskextnum = kHeadClusterSectors;
  ZKLOG_LOCATION("IDiskIO", "IDiskIO::InitHead", 187);
  return 0;
}

// Accepts or rejects the head in the head page. A head with blocknum 0 or 1
// is accepted: this library builds such heads for volumes below 626
// clusters, and they must open again.
int32_t IDiskIO::CheckDiskHead() {
  if (!m_owner || !m_headbuf) return ZK_ERR_STATE;
  const DISKHEAD* head = HeadPage();
  if (!head) return ZK_ERR_ARG;
  DumpDiskHead(head);
  if (head->magic != ZKDISK_MAGIC) return ZK_ERR_BADHEAD;
  if (head->version != ZKDISK_VERSION_OLD && head->version != ZKDISK_VERSION) return ZK_ERR_BADHEAD;
  if (head->sectorbits != kSectorBits) return ZK_ERR_BADHEAD;
  if (head->clusterbits != kHeadClusterBits) return ZK_ERR_BADHEAD;
  if (m_capacity != 0 && head->sectornum != m_capacity) return ZK_ERR_BADHEAD;
  if (!(head->access & ZKACCESS_NOSTART)) return 0;
  if (m_owner->GetDiskType() == 3) return 0;
  ZKLOG_LOCATION("IDiskIO", "IDiskIO::CheckDiskHead", 89);
  return ZK_ERR_BADHEAD;
}

void DumpDiskHead(const DISKHEAD* head) {
  if (!head || !ZKPrintEnabled()) return;
  CZKString text(0, 1024);
  text.Append("<-----------------DISKHEAD--------------------------->\n");
  text.Append("\t\tmagic      = 0x%08x, version = 0x%08x\n", head->magic, head->version);
  text.Append("\t\tgroup      = %d, access = 0x%08x\n", (int)head->group, head->access);
  text.Append("\t\tbootnum    = %d, sectortable = %d, sectordata = %d\n", (int)head->bootnum,
              (int)head->sectortable, (int)head->sectordata);
  text.Append("\t\tsectorbits = %d, clusterbits = %d, blockbits = %d\n", (int)head->sectorbits,
              (int)head->clusterbits, (int)head->blockbits);
  text.Append("\t\tsectornum  = 0x%llx, clusternum = 0x%llx, blocknum = %d\n",
              (unsigned long long)head->sectornum, (unsigned long long)head->clusternum,
              (int)head->blocknum);
  text.Append("\t\tfiletblpos = 0x%04x, filetblnum = %d\n", head->filetblpos, (int)head->filetblnum);
  text.Append("\t\tdiskextpos = 0x%08x, diskextnum = %d\n", head->diskextpos, (int)head->diskextnum);
  text.Append("\t\ttableuse   = %d, tablenum = %d,tablemask 0x%llx\n", (int)head->tableuse,
              (int)head->tablenum, (unsigned long long)head->tablemask);
  text.Append("\t\tdisklogpos = 0x%08x, disklognum = %d\n", head->disklogpos, (int)head->disklognum);
  text.Append("\t\tlogheadnum = %d, \tlogdatanum = %d\n", (int)head->logheadnum, (int)head->logdatanum);
  text.Append("\t\tlogdatapos = 0x%08x, logclusnum = %d\n", head->logdatapos, (int)head->logclusnum);
  text.Append("\t\tlogheadbit = %d, \tlogidxbit = %d\n", (int)head->logheadbit, (int)head->logidxbit);
  text.Append("\t\tlogdatabit = %d, \tlogclusbit = %d\n", (int)head->logdatabit, (int)head->logclusbit);
  text.Append("<------------------------------------------------------>\n");
  ZKPrintf("%s", text.GetText());
}

// ---------------------------------------------------------------------------
// IDiskFile: a window on the device.

namespace {
uint8_t s_zeros[kZeroSectors << kSectorBits];
}  // namespace
const uint8_t* const g_zerosectors = s_zeros;

IDiskFile::IDiskFile() : m_owner(0), m_sectorbase(0), m_sectornum(0), m_lastread(0), m_created(false) {}

IDiskFile::~IDiskFile() {
  m_sectorbase = 0;
  m_sectornum = 0;
}

int32_t IDiskFile::Open(const char*, uint64_t start, uint64_t count) {
  m_sectorbase = start;
  m_sectornum = count;
  return 0;
}

int32_t IDiskFile::Close() {
  m_sectorbase = 0;
  m_sectornum = 0;
  return 0;
}

int32_t IDiskFile::SectorRead(void* buffer, uint64_t sector, uint32_t count) {
  if (!buffer || count == 0 || BeyondEnd(sector, count, m_sectornum)) return ZK_ERR_ARG;
  if (!m_owner || !m_owner->m_device) return ZK_ERR_STATE;
  int32_t r = m_owner->m_device->SectorRead(buffer, m_sectorbase + sector, count);
  m_lastread = r == 0 ? count << kSectorBits : 0;
  return r;
}

int32_t IDiskFile::SectorWrite(const void* buffer, uint64_t sector, uint32_t count) {
  if (!buffer || count == 0 || BeyondEnd(sector, count, m_sectornum)) {
    ZKPrintf("buffer %p sectorpos %lld sectornum %d m_sectornum %lld\n", buffer, (long long)sector,
             (int)count, (long long)m_sectornum);
    return ZK_ERR_ARG;
  }
  if (!m_owner) {
    ZKLOG_LOCATION("IDiskIO", "IDiskFile::SectorWrite", 243);
    return ZK_ERR_STATE;
  }
  if (!m_owner->m_device) {
    ZKLOG_LOCATION("IDiskIO", "IDiskFile::SectorWrite", 249);
    return ZK_ERR_STATE;
  }
  return m_owner->m_device->SectorWrite(buffer, m_sectorbase + sector, count);
}

int32_t IDiskFile::Flush() { return 0; }

void IDiskFile::SetGrowth(uint64_t, uint32_t) {}

uint64_t IDiskFile::KnownSize() const { return 0; }
int32_t IDiskFile::GetSize(uint64_t*) { return ZK_ERR_UNSUPPORTED; }
