// SPDX-License-Identifier: Apache-2.0
// CZKReadOnlyLog: the read-only open of a log directory (see the header for
// what it promises: no byte of the log changes, every problem is reported).
#include "ReadOnlyLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "DiskSTD.h"
#include "ZKLog/IDisk.h"

namespace {

// Every share mode: a running writer keeps its handles, and this open
// takes nothing from it.
HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
}

std::string PathOf(const char* directory, const char* name) {
  std::string path(directory);
  if (path.empty() || path[path.size() - 1] != '\\') path += '\\';
  return path + name;
}

bool SameGeometry(const LOGHEAD& a, const LOGHEAD& b) {
  return a.disklogpos == b.disklogpos && a.disklognum == b.disklognum && a.logheadnum == b.logheadnum &&
         a.logdatanum == b.logdatanum && a.logdatapos == b.logdatapos && a.logclusnum == b.logclusnum &&
         a.logheadbit == b.logheadbit && a.logidxbit == b.logidxbit && a.logdatabit == b.logdatabit &&
         a.logclusbit == b.logclusbit;
}

// The first field of the log head that does not copy the head's, or null.
const char* GeometryMismatch(const LOGHEAD& l, const DISKHEAD& d) {
  if (l.disklogpos != d.disklogpos) return "disklogpos";
  if (l.disklognum != d.disklognum) return "disklognum";
  if (l.logheadnum != d.logheadnum) return "logheadnum";
  if (l.logdatanum != d.logdatanum) return "logdatanum";
  if (l.logdatapos != d.logdatapos) return "logdatapos";
  if (l.logclusnum != d.logclusnum) return "logclusnum";
  if (l.logheadbit != d.logheadbit) return "logheadbit";
  if (l.logidxbit != d.logidxbit) return "logidxbit";
  if (l.logdatabit != d.logdatabit) return "logdatabit";
  if (l.logclusbit != d.logclusbit) return "logclusbit";
  return 0;
}

// Whether the 28 bytes of an entry lie in two 512-byte blocks of the image,
// which a power cut may keep one old and one new.
bool CrossesBlock(uint64_t at) { return (at >> 9) != ((at + sizeof(LOGIDX) - 1) >> 9); }

// Reads a whole file region with one seek and one read.
bool ReadFileAt(HANDLE file, uint64_t offset, void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  LARGE_INTEGER pos;
  pos.QuadPart = (int64_t)offset;
  if (!SetFilePointerEx(file, pos, NULL, FILE_BEGIN)) return false;
  DWORD got = 0;
  if (!ReadFile(file, buffer, size, &got, NULL)) return false;
  *done = got;
  return true;
}

// Whether an open of the log holds `path` for writing: an open for reading
// that shares reading only is refused then. Given back at once, so that a
// host starting that moment meets it only within the retries of its open.
bool WriterHolds(const std::string& path) {
  HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             NULL);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return false;
  }
  return ZKOpenFailure(GetLastError()) == ZK_ERR_INUSE;
}

// Reads of one cluster while its entry keeps changing under a writer.
const int kSnapshotTries = 16;

}  // namespace

CZKReadOnlyLog::CZKReadOnlyLog() : m_data(INVALID_HANDLE_VALUE), m_haveHead(false), m_clusters(0) {
  memset(&m_disk, 0, sizeof(m_disk));
  memset(&m_opened, 0, sizeof(m_opened));
  memset(&m_head, 0, sizeof(m_head));
  memset(&m_status, 0, sizeof(m_status));
}

CZKReadOnlyLog::~CZKReadOnlyLog() {
  if (m_data != INVALID_HANDLE_VALUE) CloseHandle(m_data);
  m_data = INVALID_HANDLE_VALUE;
}

void CZKReadOnlyLog::Note(uint32_t flags, const char* format, ...) {
  m_status.flags |= flags;
  if (m_status.problem[0] != 0 || !format) return;
  va_list args;
  va_start(args, format);
  vsnprintf(m_status.problem, sizeof(m_status.problem), format, args);
  va_end(args);
}

int32_t CZKReadOnlyLog::Refuse(int32_t result, uint32_t flags, const char* format, ...) {
  m_status.result = result;
  m_status.flags |= flags;
  va_list args;
  va_start(args, format);
  vsnprintf(m_status.problem, sizeof(m_status.problem), format, args);
  va_end(args);
  if (m_data != INVALID_HANDLE_VALUE) CloseHandle(m_data);
  m_data = INVALID_HANDLE_VALUE;
  return result;
}

// The rules of the writer's open (IDiskIO::CheckDiskHead, the log area and
// its geometry), each failure naming its field.
int32_t CZKReadOnlyLog::CheckDiskHead(const DISKHEAD& h) {
  if (h.magic != ZKDISK_MAGIC)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: magic 0x%08X is not the head magic 0x%08X", ZKLOG_HEAD_FILE,
                  h.magic, ZKDISK_MAGIC);
  if (h.version == ZKDISK_VERSION_OLD)
    return Refuse(ZK_ERR_UNSUPPORTED, 0, "%s: version 0x%X has no log area", ZKLOG_HEAD_FILE, h.version);
  if (h.version != ZKDISK_VERSION)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: version 0x%X is not known", ZKLOG_HEAD_FILE, h.version);
  if (h.sectorbits != kSectorBits)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: sectorbits %u is not %u", ZKLOG_HEAD_FILE, h.sectorbits,
                  (uint32_t)kSectorBits);
  if (h.clusterbits != kHeadClusterBits)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: clusterbits %u is not %u", ZKLOG_HEAD_FILE, h.clusterbits,
                  (uint32_t)kHeadClusterBits);
  if (h.disklognum == 0 || h.disklogpos == 0)
    return Refuse(ZK_ERR_UNSUPPORTED, 0, "%s describes no log area", ZKLOG_HEAD_FILE);
  const ZKGeometryRule rule = ZKCheckGeometry(ZKGeometryOf(h));
  if (rule != ZKGEOM_OK)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: %s", ZKLOG_HEAD_FILE, ZKGeometryRuleText(rule));
  return 0;
}

int32_t CZKReadOnlyLog::CheckLogHead(const LOGHEAD& log, const DISKHEAD* head) {
  if (log.magic != ZKLOGHEAD_MAGIC)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: log head magic 0x%08X is not 0x%08X", ZKLOG_DATA_FILE,
                  log.magic, ZKLOGHEAD_MAGIC);
  if (!(log.flag & ZKLOGHEAD_FORMATTED))
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: the log head is not marked formatted (flag 0x%X)",
                  ZKLOG_DATA_FILE, log.flag);
  const char* field = head ? GeometryMismatch(log, *head) : 0;
  if (field)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: the log head's %s does not match %s", ZKLOG_DATA_FILE,
                  field, ZKLOG_HEAD_FILE);
  const ZKGeometryRule rule = ZKCheckGeometry(ZKGeometryOf(log));
  if (rule != ZKGEOM_OK)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: %s", ZKLOG_DATA_FILE, ZKGeometryRuleText(rule));
  if (log.curclus >= log.logclusnum)
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s: curclus %u is not one of the %u clusters", ZKLOG_DATA_FILE,
                  log.curclus, log.logclusnum);
  return 0;
}

int32_t CZKReadOnlyLog::Open(const char* directory) {
  if (!directory || !*directory) return Refuse(ZK_ERR_ARG, 0, "no directory given");
  if (m_data != INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  // The head file: read once and closed again, so that a host starting
  // meanwhile meets it only for a moment. A running host holds it: the log
  // is then read from its data file alone.
  const std::string headPath = PathOf(directory, ZKLOG_HEAD_FILE);
  HANDLE headFile = OpenForReading(headPath);
  int32_t headOpen = 0;
  if (headFile == INVALID_HANDLE_VALUE) {
    headOpen = ZKOpenFailure(GetLastError());
    if (headOpen != ZK_ERR_INUSE && headOpen != ZK_ERR_NOLOG)
      return Refuse(headOpen, 0, "%s cannot be opened for reading (error %u)", ZKLOG_HEAD_FILE,
                    (unsigned)GetLastError());
  } else {
    uint8_t sector[kSectorSize];
    uint32_t done = 0;
    const bool ok = ReadFileAt(headFile, 0, sector, sizeof(sector), &done);
    const DWORD error = GetLastError();
    CloseHandle(headFile);
    if (WriterHolds(headPath)) headOpen = ZK_ERR_INUSE;
    if (!ok) return Refuse(ZK_ERR_OS, 0, "%s cannot be read (error %u)", ZKLOG_HEAD_FILE, (unsigned)error);
    if (done < sizeof(DISKHEAD))
      return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s holds %u bytes, fewer than a head", ZKLOG_HEAD_FILE, done);
    memcpy(&m_disk, sector, sizeof(m_disk));
    m_haveHead = true;
    DumpDiskHead(&m_disk);  // debug output only
    const int32_t r = CheckDiskHead(m_disk);
    if (r != 0) return r;
    // As ZKLogOpen: a disk whose access forbids readers has none.
    if (m_disk.access & ZKACCESS_NOREADER)
      return Refuse(ZK_ERR_EOF, 0, "%s: the access bits (0x%02X) forbid readers", ZKLOG_HEAD_FILE, m_disk.access);
  }
  m_data = OpenForReading(PathOf(directory, ZKLOG_DATA_FILE));
  if (m_data == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const int32_t r = ZKOpenFailure(error);
    if (r == ZK_ERR_NOLOG && headOpen == ZK_ERR_NOLOG) return Refuse(ZK_ERR_NOLOG, 0, "no log in this directory");
    if (r == ZK_ERR_NOLOG) return Refuse(ZK_ERR_NOLOG, 0, "%s is missing", ZKLOG_DATA_FILE);
    return Refuse(r, 0, "%s cannot be opened for reading (error %u)", ZKLOG_DATA_FILE, (unsigned)error);
  }
  if (headOpen == ZK_ERR_NOLOG) return Refuse(ZK_ERR_NOLOG, 0, "%s is missing", ZKLOG_HEAD_FILE);
  if (headOpen == ZK_ERR_INUSE)
    Note(ZKLOG_RS_LIVE, 0);  // not a problem: the words stay free for one
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(m_data, zero, &end, FILE_END) || end.QuadPart < 0)
    return Refuse(ZK_ERR_OS, 0, "the size of %s cannot be had", ZKLOG_DATA_FILE);
  m_status.datasize = (uint64_t)end.QuadPart;
  // The log head first (it sizes the index image), then the whole image.
  uint32_t done = 0;
  if (!ReadFileAt(m_data, 0, &m_opened, sizeof(m_opened), &done))
    return Refuse(ZK_ERR_OS, 0, "%s cannot be read (error %u)", ZKLOG_DATA_FILE, (unsigned)GetLastError());
  if (done < sizeof(m_opened))
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s holds %u bytes, fewer than a log head", ZKLOG_DATA_FILE,
                  done);
  int32_t r = CheckLogHead(m_opened, m_haveHead ? &m_disk : 0);
  if (r != 0) return r;
  std::vector<uint8_t> image((size_t)m_opened.logheadnum << kSectorBits);
  if (!ReadFileAt(m_data, 0, image.data(), (uint32_t)image.size(), &done))
    return Refuse(ZK_ERR_OS, 0, "%s cannot be read (error %u)", ZKLOG_DATA_FILE, (unsigned)GetLastError());
  if (done < image.size())
    return Refuse(ZK_ERR_BADHEAD, ZKLOG_RS_BADHEAD, "%s ends inside its index (%u of %u bytes)", ZKLOG_DATA_FILE,
                  done, (uint32_t)image.size());
  memcpy(&m_opened, image.data(), sizeof(m_opened));  // the image's own copy
  r = CheckLogHead(m_opened, m_haveHead ? &m_disk : 0);
  if (r != 0) return r;
  m_head = m_opened;
  m_badmagic.reset(new (std::nothrow) uint32_t[m_opened.logclusnum]());
  m_disagree.reset(new (std::nothrow) uint8_t[m_opened.logclusnum]());
  if (!m_badmagic || !m_disagree) return Refuse(ZK_ERR_NOMEM, 0, "out of memory");
  m_clusters = m_opened.logclusnum;
  CheckIndex(image);
  CheckTorn(image);
  m_status.result = 0;
  return 0;
}

void CZKReadOnlyLog::CheckIndex(const std::vector<uint8_t>& image) {
  const LOGHEAD& log = m_opened;
  const uint32_t perCluster = ZKRecordsPerCluster(log);
  const bool wrapped = (log.flag & ZKLOGHEAD_WRAPPED) != 0;
  m_status.curclus = log.curclus;
  for (uint32_t c = 0; c < log.logclusnum; c++) {
    if (!ZKClusterInUse(c, log.curclus, wrapped)) continue;
    m_status.clusters++;
    LOGIDX e;
    memcpy(&e, &image[(size_t)ZKEntryOffset(log, c)], sizeof(e));
    uint32_t count = e.count;
    if (count > perCluster) {
      Note(ZKLOG_RS_COUNTHIGH, "the entry of cluster %u counts %u records, more than the %u a cluster holds", c,
           e.count, perCluster);
      count = perCluster;
    }
    m_status.counted += count;
    if (count == 0) continue;
    const uint64_t first = ZKRecordByte(log, c, 0);
    const uint64_t size = m_status.datasize;
    const uint64_t whole = size > first ? (size - first) >> kRecordBits : 0;
    if (whole >= count) continue;
    m_status.cut += count - whole;
    Note(ZKLOG_RS_CUT, "%s ends at byte %llu, inside cluster %u: its index counts %u records, %u are whole",
         ZKLOG_DATA_FILE, (unsigned long long)size, c, count, (uint32_t)whole);
  }
}

void CZKReadOnlyLog::CheckTorn(const std::vector<uint8_t>& image) {
  const LOGHEAD& log = m_opened;
  const uint32_t c = log.curclus, n = log.logclusnum;
  const bool wrapped = (log.flag & ZKLOGHEAD_WRAPPED) != 0;
  const uint32_t perCluster = ZKRecordsPerCluster(log);
  uint32_t clusters[3];
  uint32_t k = 0;
  clusters[k++] = c;
  if (c > 0 || wrapped) clusters[k++] = ZKPrevCluster(c, n);
  LOGIDX cur;
  memcpy(&cur, &image[(size_t)ZKEntryOffset(log, c)], sizeof(cur));
  if (cur.count >= perCluster && n > 1) clusters[k++] = ZKNextCluster(c, n);
  std::vector<uint8_t> records((size_t)perCluster << kRecordBits);
  for (uint32_t i = 0; i < k; i++) {
    const uint64_t at = ZKEntryOffset(log, clusters[i]);
    if (!CrossesBlock(at)) continue;
    LOGIDX e;
    memcpy(&e, &image[(size_t)at], sizeof(e));
    uint32_t count = e.count > perCluster ? perCluster : e.count;
    if (count == 0) continue;
    uint32_t done = 0;
    if (!ReadAt(ZKRecordByte(log, clusters[i], 0), records.data(), count << kRecordBits, &done)) continue;
    if ((done >> kRecordBits) < count) continue;  // cut: reported as such; what is missing cannot be told
    uint32_t mask = 0;
    RXTIME start = 0, end = 0;
    Summarize(records.data(), count, &mask, &start, &end);
    if (mask == e.typemask && start == e.starttime && end == e.endtime) continue;
    Note(ZKLOG_RS_TORN,
         "the entry of cluster %u does not agree with its records (typemask 0x%08X, span 0x%08X-0x%08X; the records "
         "give 0x%08X, 0x%08X-0x%08X): a save was cut short",
         clusters[i], e.typemask, e.starttime, e.endtime, mask, start, end);
  }
}

void CZKReadOnlyLog::Summarize(const uint8_t* records, uint32_t count, uint32_t* mask, RXTIME* start, RXTIME* end) {
  for (uint32_t k = 0; k < count; k++) {
    const LogItem* item = reinterpret_cast<const LogItem*>(records + ((size_t)k << kRecordBits));
    if (item->magic != ZKLOG_ITEM_MAGIC) continue;  // never written as a record: reported as unreadable
    *mask |= 1u << ((uint32_t)item->type & 31);
    if (*start == 0 || *start > item->time) *start = item->time;
    if (*end == 0 || *end < item->time) *end = item->time;
  }
}

bool CZKReadOnlyLog::ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* done) {
  if (m_data == INVALID_HANDLE_VALUE) return false;
  return ReadFileAt(m_data, offset, buffer, size, done);
}

bool CZKReadOnlyLog::ReadEntry(uint32_t cluster, LOGIDX* entry) {
  uint32_t done = 0;
  return ReadAt(ZKEntryOffset(m_opened, cluster), entry, sizeof(*entry), &done) && done == sizeof(*entry);
}

bool CZKReadOnlyLog::Visited(uint32_t cluster) const {
  return cluster < m_head.logclusnum && ZKClusterInUse(cluster, m_head.curclus, (m_head.flag & ZKLOGHEAD_WRAPPED) != 0);
}

bool CZKReadOnlyLog::Suspect(uint32_t cluster) const {
  const uint32_t c = m_head.curclus, n = m_head.logclusnum;
  return cluster == c || cluster == ZKPrevCluster(c, n) || cluster == ZKNextCluster(c, n);
}

int32_t CZKReadOnlyLog::SnapshotHead(LOGHEAD* head, uint32_t* generation) {
  if (m_data == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  LOGHEAD now;
  uint32_t done = 0;
  if (!ReadAt(0, &now, sizeof(now), &done)) return ZK_ERR_OS;
  // A log head that no longer holds the log's geometry: the files changed
  // under the open (formatted anew, or damaged); nothing more is read.
  if (done < sizeof(now) || now.magic != ZKLOGHEAD_MAGIC || !SameGeometry(now, m_opened) ||
      now.curclus >= now.logclusnum)
    return ZK_ERR_BADHEAD;
  m_head = now;
  m_status.curclus = now.curclus;
  *head = now;
  if (generation) *generation = 1;
  return 0;
}

int32_t CZKReadOnlyLog::SnapshotEntry(uint32_t* cluster, uint32_t* generation, bool restart, LOGIDX* entry) {
  (void)restart;
  if (m_data == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  if (generation) *generation = 1;
  if (!Visited(*cluster)) return ZK_ERR_ARG;
  return ReadEntry(*cluster, entry) ? 0 : ZK_ERR_OS;
}

bool CZKReadOnlyLog::CanSkip(uint32_t cluster, uint32_t generation, uint32_t count) {
  (void)generation;
  if (m_data == INVALID_HANDLE_VALUE || !Visited(cluster) || Suspect(cluster)) return false;
  const uint32_t perCluster = ZKRecordsPerCluster(m_opened);
  if (count > perCluster) count = perCluster;
  // The file only grows while it is open: its size at open bounds it.
  const uint64_t end = (ZKClusterSector(m_opened, cluster) + ZKSectorsFor(m_opened, count)) << kSectorBits;
  return m_status.datasize >= end;
}

int32_t CZKReadOnlyLog::ReadCluster(CZKPageBuffer* buffer, uint32_t cluster, uint32_t* loaded, uint32_t generation) {
  (void)generation;
  *loaded = 0;
  if (m_data == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  if (!Visited(cluster)) return ZK_ERR_ARG;
  const uint32_t perCluster = ZKRecordsPerCluster(m_opened);
  for (int turn = 0; turn < kSnapshotTries; turn++) {
    LOGIDX before, after;
    if (!ReadEntry(cluster, &before)) return ZK_ERR_OS;
    const uint32_t k = before.count > perCluster ? perCluster : before.count;
    if (k == 0) return 0;
    uint32_t sectors = ZKSectorsFor(m_opened, k);
    if (sectors > buffer->m_pagenum) sectors = buffer->m_pagenum;
    uint32_t done = 0;
    if (!ReadAt(ZKClusterSector(m_opened, cluster) << kSectorBits, buffer->GetBuffer(0), sectors << kSectorBits,
                &done))
      return ZK_ERR_OS;
    if (!ReadEntry(cluster, &after)) return ZK_ERR_OS;
    if (memcmp(&before, &after, sizeof(before)) != 0) continue;  // the writer changed it meanwhile
    const uint32_t delivered = done >> kRecordBits;
    *loaded = k < delivered ? k : delivered;
    NoteLoad(cluster, before, buffer->GetBuffer(0), *loaded);
    return 0;
  }
  return ZK_ERR_STATE;  // changing faster than it can be read: the search stops here
}

void CZKReadOnlyLog::NoteLoad(uint32_t cluster, const LOGIDX& entry, const uint8_t* records, uint32_t count) {
  if (cluster >= m_clusters) return;
  // One pass: the records without the record magic, and the type mask and
  // span of the others as the writer derives them (Summarize's rules).
  uint32_t bad = 0, mask = 0;
  RXTIME start = 0, end = 0;
  for (uint32_t k = 0; k < count; k++) {
    const LogItem* item = reinterpret_cast<const LogItem*>(records + ((size_t)k << kRecordBits));
    if (item->magic != ZKLOG_ITEM_MAGIC) {
      bad++;
      continue;
    }
    mask |= 1u << ((uint32_t)item->type & 31);
    if (start == 0 || start > item->time) start = item->time;
    if (end == 0 || end < item->time) end = item->time;
  }
  // An entry rules a cluster out of a search by its mask and span: where
  // the records give another mask or span, a search may pass over records
  // it wants. Only a whole load can tell (a cut is reported as such).
  const uint32_t perCluster = ZKRecordsPerCluster(m_opened);
  const bool whole = count == (entry.count > perCluster ? perCluster : entry.count);
  const bool disagrees = whole && (mask != entry.typemask || start != entry.starttime || end != entry.endtime);
  m_badmagic[cluster] = bad;
  m_disagree[cluster] = disagrees ? 1 : 0;
  if (bad)
    Note(ZKLOG_RS_UNREADABLE, "cluster %u: %u of the %u records its entry counts do not carry the record magic",
         cluster, bad, count);
  if (disagrees)
    Note(ZKLOG_RS_DISAGREE, "cluster %u: its entry (typemask 0x%08X, span 0x%08X-0x%08X) does not agree with its records",
         cluster, entry.typemask, entry.starttime, entry.endtime);
}

int32_t CZKReadOnlyLog::GetStatus(ZKLogReadStatus* status) {
  if (!status) return ZK_ERR_ARG;
  m_status.unreadable = 0;
  m_status.disagreeing = 0;
  for (uint32_t c = 0; c < m_clusters; c++) {
    m_status.unreadable += m_badmagic[c];
    m_status.disagreeing += m_disagree[c];
  }
  // A later load may find a cluster sound again (a running writer reused it).
  if (m_status.unreadable == 0) m_status.flags &= ~ZKLOG_RS_UNREADABLE;
  if (m_status.disagreeing == 0) m_status.flags &= ~ZKLOG_RS_DISAGREE;
  *status = m_status;
  return 0;
}

int32_t CZKReadOnlyLog::ReadLayout(ZKLogLayout* layout) {
  if (!layout) return ZK_ERR_ARG;
  LOGHEAD head;
  const int32_t r = SnapshotHead(&head);
  if (r != 0) return r;
  ZKLayoutOf(head, m_haveHead ? &m_disk : 0, layout);
  layout->live = (m_status.flags & ZKLOG_RS_LIVE) ? 1 : 0;
  layout->datasize = m_status.datasize;
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  if (SetFilePointerEx(m_data, zero, &end, FILE_END) && end.QuadPart >= 0) layout->datasize = (uint64_t)end.QuadPart;
  return 0;
}

int32_t CZKReadOnlyLog::ReadEntries(uint32_t first, uint32_t count, ZKLogEntry* entries) {
  if (!entries) return ZK_ERR_ARG;
  if (m_data == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  if (first > m_clusters || count > m_clusters - first) return ZK_ERR_ARG;
  if (count == 0) return 0;
  std::vector<LOGIDX> saved(count);
  uint32_t done = 0;
  const uint32_t bytes = count * (uint32_t)sizeof(LOGIDX);
  if (!ReadAt(ZKEntryOffset(m_opened, first), saved.data(), bytes, &done)) return ZK_ERR_OS;
  if (done < bytes) return ZK_ERR_BADHEAD;  // the index image was whole at open
  for (uint32_t i = 0; i < count; i++) {
    if (Visited(first + i)) entries[i] = ZKEntryOf(saved[i]);
    else memset(&entries[i], 0, sizeof(entries[i]));
  }
  return 0;
}

int32_t CZKReadOnlyLog::ReadSlots(uint32_t cluster, uint32_t from, uint32_t max, LogItem* slots, ZKLogEntry* entry,
                                  uint32_t* read) {
  if (!slots || !entry || !read) return ZK_ERR_ARG;
  *read = 0;
  if (m_data == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  const uint32_t perCluster = ZKRecordsPerCluster(m_opened);
  if (!Visited(cluster) || from >= perCluster) return ZK_ERR_ARG;
  if (max > perCluster - from) max = perCluster - from;
  for (int turn = 0; turn < kSnapshotTries; turn++) {
    LOGIDX before, after;
    if (!ReadEntry(cluster, &before)) return ZK_ERR_OS;
    uint32_t done = 0;
    const bool ok = max == 0 || ReadAt(ZKRecordByte(m_opened, cluster, from), slots, max << kRecordBits, &done);
    if (!ReadEntry(cluster, &after)) return ZK_ERR_OS;
    if (memcmp(&before, &after, sizeof(before)) != 0) continue;  // the writer changed it meanwhile
    *entry = ZKEntryOf(before);
    *read = done >> kRecordBits;
    return ok ? 0 : ZK_ERR_OS;
  }
  return ZK_ERR_STATE;
}
