// SPDX-License-Identifier: Apache-2.0
// RawLog: the raw reader and the verifier (see RawLog.h and docs/FORMAT.md).
#include "RawLog.h"

#include <stdio.h>

#include <algorithm>

#include "Platform.h"

namespace zklog {

namespace {

uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint64_t Le64(const uint8_t* p) { return (uint64_t)Le32(p) | ((uint64_t)Le32(p + 4) << 32); }

// The width is a minimum number of digits: Hex(2, 2) gives 0x02, while a larger value keeps all
// its digits. Eight digits, the prefix and the ending zero fit in the buffer.
std::string Hex(uint32_t v, int width = 8) {
  char b[16];
  snprintf(b, sizeof(b), "0x%0*X", width, v);
  return b;
}

std::string Num(uint64_t v) { return std::to_string(v); }

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The month indexes the table, so it must be 1 to 12; RxTimeValid tests that before it calls here.
int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return days[month - 1];
}

}  // namespace

// The value is put together byte by byte, so neither the alignment of `p` nor the byte order of
// the machine matters. The bytes 08 01 00 00 give 264, the record magic.
uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Each field is taken from its fixed byte offset, not by copying a struct, so compiler padding
// plays no part. The caller must supply at least 116 bytes. No value is judged here; Load does
// that.
DiskHead DecodeDiskHead(const uint8_t* p) {
  DiskHead h;
  h.magic = Le32(p + 0);
  h.version = Le32(p + 4);
  h.access = Le32(p + 8);
  h.group = Le32(p + 12);
  h.bootnum = Le32(p + 16);
  h.sectortable = Le32(p + 20);
  h.sectordata = Le32(p + 24);
  h.sectorbits = Le32(p + 28);
  h.clusterbits = Le32(p + 32);
  h.blockbits = Le32(p + 36);
  h.sectornum = Le64(p + 40);
  h.clusternum = Le64(p + 48);
  h.blocknum = Le32(p + 56);
  h.filetblpos = Le32(p + 60);
  h.filetblnum = Le32(p + 64);
  h.diskextpos = Le32(p + 68);
  h.diskextnum = Le32(p + 72);
  h.tableuse = Le16(p + 76);
  h.tablenum = Le16(p + 78);
  h.tablemask = Le64(p + 80);
  h.disklogpos = Le32(p + 88);
  h.disklognum = Le32(p + 92);
  h.logheadnum = Le32(p + 96);
  h.logdatanum = Le32(p + 100);
  h.logdatapos = Le32(p + 104);
  h.logclusnum = Le32(p + 108);
  h.logheadbit = p[112];
  h.logidxbit = p[113];
  h.logdatabit = p[114];
  h.logclusbit = p[115];
  return h;
}

// Needs 64 bytes. The current cluster sits at byte 44 between two reserved stretches, which are
// folded into one flag because the verifier only wants to know whether they are zero.
LogHead DecodeLogHead(const uint8_t* p) {
  LogHead h;
  h.magic = Le32(p + 0);
  h.flag = Le32(p + 4);
  h.disklogpos = Le32(p + 8);
  h.disklognum = Le32(p + 12);
  h.logheadnum = Le32(p + 16);
  h.logdatanum = Le32(p + 20);
  h.logdatapos = Le32(p + 24);
  h.logclusnum = Le32(p + 28);
  h.logheadbit = p[32];
  h.logidxbit = p[33];
  h.logdatabit = p[34];
  h.logclusbit = p[35];
  h.curclus = Le32(p + 44);
  h.reservedZero = AllZero(p + 36, 8) && AllZero(p + 48, 16);
  return h;
}

// Reads 28 bytes and accepts any content. An entry of zeros decodes to magic 0 and count 0, which
// the verifier takes as a cluster without an entry.
IndexEntry DecodeIndexEntry(const uint8_t* p) {
  IndexEntry e;
  e.magic = Le32(p + 0);
  e.flag = Le32(p + 4);
  e.typemask = Le32(p + 8);
  e.count = Le32(p + 12);
  e.starttime = Le32(p + 16);
  e.endtime = Le32(p + 20);
  e.reserved = Le32(p + 24);
  return e;
}

// From the top the word holds 6 bits of year since 2000, 4 of month, 5 of day, 5 of hour, 6 of
// minute and 6 of second. 0x60BAC7AD is 2024-02-29 12:30:45, valid because 2024 is a leap year.
// The larger unit always stands higher, so two valid times compare as plain integers.
bool RxTimeValid(uint32_t t) {
  int year = 2000 + (int)(t >> 26), month = (int)((t >> 22) & 0xF), day = (int)((t >> 17) & 0x1F);
  int hour = (int)((t >> 12) & 0x1F), minute = (int)((t >> 6) & 0x3F), second = (int)(t & 0x3F);
  // The month is tested first, since DaysIn may only be called with a month from 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return false;
  return hour <= 23 && minute <= 59 && second <= 59;
}

std::string RxTimeText(uint32_t t) {
  // A word that is no calendar time, 0 among them (month 0), is shown in hex, so a damaged field
  // stays visible in the report.
  if (!RxTimeValid(t)) return Hex(t);
  char b[32];
  snprintf(b, sizeof(b), "%04d-%02d-%02d %02d:%02d:%02d", 2000 + (int)(t >> 26), (int)((t >> 22) & 0xF),
           (int)((t >> 17) & 0x1F), (int)((t >> 12) & 0x1F), (int)((t >> 6) & 0x3F), (int)(t & 0x3F));
  return b;
}

std::string AccessText(uint32_t access) {
  static const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{kAccessNoReader, "readers refused"}, {kAccessNoStart, "not started: a file-backed disk refuses this head"}};
  std::string s = Hex(access, 2), words;
  // The default wording belongs to exactly 0x07; any further bit drops it, and only named or
  // unknown bits are then explained.
  if (access == 0x07) words = "the default";
  for (const auto& n : names) {
    if (!(access & n.bit)) continue;
    if (!words.empty()) words += ", ";
    words += n.name;
  }
  // The mask 0x5F holds the known bits, so 0x20 and everything from 0x80 up is called unknown. A
  // known bit without a name in the table shows only in the leading hex number.
  if (access & ~0x5Fu) {
    if (!words.empty()) words += ", ";
    words += "unknown bits " + Hex(access & ~0x5Fu, 2);
  }
  return words.empty() ? s : s + " (" + words + ")";
}

// --- RawLog -----------------------------------------------------------------

uint64_t RawLog::RecordOffset(uint32_t c, uint32_t k) const { return ZKRecordByte(logHead, c, k); }

// Returns an empty text for a usable geometry, otherwise the first rule broken. The shared rules
// come first because the two bounds after them shift by logidxbit and logclusbit, which must
// already be in range.
std::string RawLog::GeometryProblem() const {
  const LogHead& h = logHead;
  const ZKGeometryRule rule = ZKCheckGeometry(ZKGeometryOf(h));
  switch (rule) {
    case ZKGEOM_OK: break;
    case ZKGEOM_RECORDBITS: return "logdatabit is " + Num(h.logdatabit) + "; " + ZKGeometryRuleText(rule);
    case ZKGEOM_CLUSBITS: return "logclusbit is " + Num(h.logclusbit) + "; " + ZKGeometryRuleText(rule);
    case ZKGEOM_IDXBITS: return "logidxbit is " + Num(h.logidxbit) + "; " + ZKGeometryRuleText(rule);
    case ZKGEOM_HEADSECTORS: return "logheadnum is " + Num(h.logheadnum) + "; " + ZKGeometryRuleText(rule);
    case ZKGEOM_DATAPOS:
      return "the record area (sector " + Num(h.logdatapos) + ") overlaps the index; " + ZKGeometryRuleText(rule);
    case ZKGEOM_HEADBITS: return "logheadbit is " + Num(h.logheadbit) + "; " + ZKGeometryRuleText(rule);
    case ZKGEOM_IMAGESMALL:
    case ZKGEOM_IMAGELARGE:
      return Num(h.logheadnum) + " index sectors for " + Num(h.logclusnum) + " clusters (logheadbit " +
             Num(h.logheadbit) + "): " + ZKGeometryRuleText(rule);
    default: return ZKGeometryRuleText(rule);
  }
  // The library opens the log past here, but cannot reach every cluster.
  if (((h.logclusnum - 1) >> (kSectorBits - h.logidxbit)) >= h.logheadnum)
    return "cluster " + Num(h.logclusnum - 1) + " lies outside the index bound (logidxbit " + Num(h.logidxbit) + ")";
  // The sum is made in 64 bits, so a large cluster count cannot wrap round and seem to fit. With
  // logdatapos 2, 100 clusters of 16 sectors end at sector 1602, too far for a log area of 1600.
  if ((uint64_t)h.logdatapos + ((uint64_t)h.logclusnum << h.logclusbit) > h.disklognum)
    return "the clusters end beyond the log area of " + Num(h.disklognum) + " sectors";
  return "";
}

LogState RawLog::Load(const std::string& directory, bool allowLive) {
  dir = directory;
  live = false;
  headPath = JoinPath(dir, kHeadFile);
  dataPath = JoinPath(dir, kDataFile);
  problem.clear();
  index.clear();
  // Sets state and problem together, so the two agree on every failing path, and hands back the
  // state for the return statement.
  auto fail = [&](LogState s, const std::string& why) {
    state = s;
    problem = why;
    return s;
  };

  std::string why;
  // The paths are probed before anything is opened, so that a missing directory, a forbidden one
  // and an incomplete log each get their own state instead of one failed open.
  switch (ProbePath(dir, &why)) {
    case PathProbe::kMissing: return fail(LogState::kNoDirectory, dir + " does not exist");
    case PathProbe::kNoAccess: return fail(LogState::kUnreadable, dir + " cannot be looked into: " + why);
    case PathProbe::kExists: break;
  }
  if (!IsDirectory(dir)) return fail(LogState::kNoDirectory, dir + " is not a directory");
  // A directory this user may not read or search hides its files: say so,
  // rather than call them missing.
  PathProbe headProbe = ProbePath(headPath, &why), dataProbe = ProbePath(dataPath, &why);
  if (headProbe == PathProbe::kNoAccess || dataProbe == PathProbe::kNoAccess)
    return fail(LogState::kUnreadable, "the files in " + dir + " cannot be looked at: " + why);
  const bool haveHead = headProbe == PathProbe::kExists, haveData = dataProbe == PathProbe::kExists;
  if (!haveHead && !haveData) return fail(LogState::kNoLog, "no log in " + dir + " (" + kHeadFile + " and " + kDataFile + " are missing)");
  if (!haveHead) return fail(LogState::kPartial, dir + " has " + kDataFile + " but no " + kHeadFile);
  if (!haveData) return fail(LogState::kPartial, dir + " has " + kHeadFile + " but no " + kDataFile);

  // On failure the state that `fail` has set is handed out through `s`, since the lambda itself
  // only returns a bool. The log counts as live as soon as either file is.
  auto openFile = [&](ReadOnlyFile& f, const std::string& path, const char* name, LogState* s) {
    std::string why;
    switch (f.Open(path, &why, allowLive)) {
      case ReadOnlyFile::kOk:
        live = live || f.Live();
        return true;
      case ReadOnlyFile::kInUse: fail(LogState::kInUse, "the log in " + dir + " is in use by another process"); break;
      case ReadOnlyFile::kNoAccess: fail(LogState::kUnreadable, std::string(name) + " in " + dir + " cannot be read: " + why); break;
      case ReadOnlyFile::kNotFile: fail(LogState::kUnreadable, std::string(name) + " in " + dir + " is not a file"); break;
      default: fail(LogState::kUnreadable, std::string(name) + " in " + dir + " cannot be opened: " + why); break;
    }
    *s = state;
    return false;
  };

  LogState s;
  ReadOnlyFile hf;
  if (!openFile(hf, headPath, kHeadFile, &s)) return s;
  headSize = hf.Size();
  // The size is tested before the read, so a short head file is rejected as a bad head, while a
  // read that fails after this is reported as unreadable.
  if (headSize < kSector)
    return fail(LogState::kHeadRejected, headPath + " is " + Num(headSize) + " bytes, shorter than its head sector of 8192 bytes");
  std::vector<uint8_t> sector(kSector);
  if (hf.ReadAt(0, sector.data(), kSector, &why) != (int64_t)kSector)
    return fail(LogState::kUnreadable, std::string(kHeadFile) + " in " + dir + " cannot be read: " + why);
  hf.Close();
  head = DecodeDiskHead(sector.data());

  std::string headWhy;
  // The chain stops at the first mismatch, so the message names one cause. The older version
  // passes here on purpose: its head is acceptable, but the next test finds that it has no log
  // area.
  if (head.magic != kDiskMagic) headWhy = "its magic is " + Hex(head.magic) + ", not \"ZUZE\"";
  else if (head.version != ZKDISK_VERSION_OLD && head.version != ZKDISK_VERSION) headWhy = "its version " + Hex(head.version, 5) + " is neither 0x30003 nor 0x30002";
  else if (head.sectorbits != kSectorBits) headWhy = "sectorbits is " + Num(head.sectorbits) + ", not 13";
  else if (head.clusterbits != kHeadClusterBits) headWhy = "clusterbits is " + Num(head.clusterbits) + ", not 13";
  else if (head.access & kAccessNoStart) headWhy = "its access " + Hex(head.access, 2) + " has bit 0x10, which a file-backed disk refuses";
  if (!headWhy.empty()) return fail(LogState::kHeadRejected, "the head in " + headPath + " is not acceptable: " + headWhy);
  if (head.version <= ZKDISK_VERSION_OLD || head.disklogpos == 0 || head.disklognum == 0)
    return fail(LogState::kNoLogArea, "the head in " + headPath + " describes no log area in " + kDataFile);

  if (!openFile(data, dataPath, kDataFile, &s)) return s;
  dataSize = data.Size();
  // This number comes from the file and sets the size of the buffer below, so it is bounded before
  // memory is taken. Zero is refused because the log head itself lies in the first index sector.
  if (head.logheadnum == 0 || head.logheadnum > kMaxIndexSectors) {
    data.Close();
    return fail(LogState::kLogHeadRejected, "the head in " + headPath + " gives " + Num(head.logheadnum) + " index sectors");
  }
  const size_t indexBytes = (size_t)head.logheadnum * kSector;
  index.assign(indexBytes, 0);
  // The index image starts at byte 0 and its first bytes are the log head, so one read brings
  // both.
  int64_t got = data.ReadAt(0, index.data(), indexBytes, &why);
  if (got < 0) {
    data.Close();
    return fail(LogState::kUnreadable, std::string(kDataFile) + " in " + dir + " cannot be read: " + why);
  }
  if ((size_t)got < indexBytes) {
    data.Close();
    return fail(LogState::kLogHeadRejected, dataPath + " is " + Num(dataSize) + " bytes, shorter than its index of " +
                                                Num(indexBytes) + " bytes");
  }
  logHead = DecodeLogHead(index.data());

  std::string logWhy;
  const LogHead& l = logHead;
  if (l.magic != kLogHeadMagic) logWhy = "its magic is " + Hex(l.magic) + ", not \"ZLOG\"";
  else if (!(l.flag & kLogFormatted)) logWhy = "its flag " + Hex(l.flag, 2) + " lacks the formatted bit 0x02";
  else {
    // The ten geometry fields stand in both files and must agree, or record offsets worked out
    // from one would not fit the other. They are widened to 64 bits so that one table can hold the
    // 32-bit numbers and the one-byte shift counts.
    struct { const char* name; uint64_t mine, theirs; } copies[] = {
        {"disklogpos", l.disklogpos, head.disklogpos}, {"disklognum", l.disklognum, head.disklognum},
        {"logheadnum", l.logheadnum, head.logheadnum}, {"logdatanum", l.logdatanum, head.logdatanum},
        {"logdatapos", l.logdatapos, head.logdatapos}, {"logclusnum", l.logclusnum, head.logclusnum},
        {"logheadbit", l.logheadbit, head.logheadbit}, {"logidxbit", l.logidxbit, head.logidxbit},
        {"logdatabit", l.logdatabit, head.logdatabit}, {"logclusbit", l.logclusbit, head.logclusbit}};
    for (const auto& c : copies) {
      if (c.mine == c.theirs) continue;
      logWhy = std::string(c.name) + " is " + Num(c.mine) + " in the log head but " + Num(c.theirs) + " in the head";
      break;
    }
  }
  if (!logWhy.empty()) {
    data.Close();
    return fail(LogState::kLogHeadRejected, "the log head in " + dataPath + " is not acceptable: " + logWhy);
  }
  std::string geometry = GeometryProblem();
  if (!geometry.empty()) {
    data.Close();
    return fail(LogState::kLogHeadRejected, "the log geometry in " + dataPath + " is not usable: " + geometry);
  }
  // curclus is used to look up an entry in the index image by the readers, the summary and the
  // verifier, without another range test, so it has to be below logclusnum here.
  if (logHead.curclus >= logHead.logclusnum) {
    data.Close();
    return fail(LogState::kLogHeadRejected, "the current cluster " + Num(logHead.curclus) + " in " + dataPath +
                                                " is not below logclusnum " + Num(logHead.logclusnum));
  }
  // The data file stays open after success, because records are read through it later; Close ends
  // that.
  state = LogState::kSound;
  return state;
}

void RawLog::Close() { data.Close(); }

uint32_t RawLog::UncountedAfter(uint32_t c, const IndexEntry& e) {
  const uint32_t R = RecordsPerSector();
  // Only a partly counted last sector can hold such records. A count of 0 has no last record to
  // find the sector by, and a multiple of R ends on a sector boundary; both give 0.
  if (e.count == 0 || e.count >= RecordsPerCluster() || e.count % R == 0 || !data.IsOpen()) return 0;
  std::vector<uint8_t> sector(kSector);
  // Dividing and multiplying by the sector size rounds down to the start of the sector holding the
  // last counted record. With 16 records to a sector and a count of 35, that is the sector of
  // records 32 to 47, and the loop looks at its slots 3 to 15.
  const uint64_t start = RecordOffset(c, e.count - 1) / kSector * kSector;
  std::string why;
  if (data.ReadAt(start, sector.data(), kSector, &why) != (int64_t)kSector) return 0;
  uint32_t n = 0;
  for (uint32_t k = e.count % R; k < R; ++k)
    if (Le32(&sector[k * kRecordBytes]) == kRecordMagic) ++n;
  return n;
}

IndexSummary Summarize(RawLog& log) {
  IndexSummary s;
  const uint32_t perCluster = log.RecordsPerCluster();
  for (uint32_t c = 0; c < log.logHead.logclusnum; ++c) {
    IndexEntry e = log.Entry(c);
    if (e.count == 0) continue;
    s.clustersUsed++;
    // An excessive count is cut to a full cluster, so one damaged entry cannot inflate the total.
    s.records += std::min(e.count, perCluster);
    // A start time of 0 counts as not set; without that test it would win as the oldest. The
    // packed times can be compared as numbers.
    if (e.starttime && (s.oldest == 0 || e.starttime < s.oldest)) s.oldest = e.starttime;
    if (e.endtime > s.newest) s.newest = e.endtime;
  }
  IndexEntry cur = log.Entry(log.logHead.curclus);
  s.currentCount = cur.count;
  s.uncounted = log.UncountedAfter(log.logHead.curclus, cur);
  return s;
}

size_t VerifyResult::Faults() const {
  size_t n = 0;
  for (const Finding& f : findings) n += f.fault ? 1 : 0;
  return n;
}

// --- Verifier ---------------------------------------------------------------

namespace {

// Checks a log that Load has found sound, and appends to the result in the order of the file:
// heads, then each cluster's entry followed by its records. A Fault is something the writer's
// rules do not allow; a Note is a state the library copes with or a mere oddity, and Faults() does
// not count it.
class Verifier {
public:
  Verifier(RawLog& log, VerifyResult& out) : m_log(log), m_out(out) {}
  void Run();

private:
  void Fault(const std::string& where, const std::string& what) { m_out.findings.push_back({true, where, what}); }
  void Note(const std::string& where, const std::string& what) { m_out.findings.push_back({false, where, what}); }
  std::string EntryPlace(uint32_t c) const {
    uint32_t b = m_log.EntryOffset(c);
    std::string s = std::string(kDataFile) + ", index entry of cluster " + Num(c) + " (byte " + Num(b) + ", index sector " +
                    Num(b >> kSectorBits);
    // An entry can lie across a sector boundary; then both index sectors are named, since damage
    // to either one can spoil it.
    if (((b + kEntryBytes - 1) >> kSectorBits) != (b >> kSectorBits)) s += " and " + Num((b + kEntryBytes - 1) >> kSectorBits);
    return s + ")";
  }
  void CheckHeads();
  void CheckEntry(uint32_t c);
  void CheckRecords(uint32_t c, const IndexEntry& e);

  RawLog& m_log;
  VerifyResult& m_out;
  std::vector<uint8_t> m_cluster;
};

void Verifier::CheckHeads() {
  const DiskHead& h = m_log.head;
  const std::string where = kHeadFile;
  // Load has already refused a shorter file, so this is about a longer one.
  if (m_log.headSize != kSector)
    Note(where, "the file is " + Num(m_log.headSize) + " bytes; this library writes one sector of 8192 bytes");
  const LogHead& l = m_log.logHead;
  if (l.flag & ~(kLogFormatted | kLogWrapped))
    Fault(std::string(kDataFile) + ", log head (byte 4)", "flag " + Hex(l.flag, 2) + " has bits other than 0x02 and 0x40");
  if (!l.reservedZero) Note(std::string(kDataFile) + ", log head (bytes 36-43, 48-63)", "reserved bytes are not zero");
  // Only extra length is noted here. A data file that is too short shows up in CheckRecords, where
  // the counted records are missing.
  if (m_log.dataSize > (uint64_t)h.disklognum * kSector)
    Note(kDataFile, "the file is " + Num(m_log.dataSize) + " bytes, longer than the log area of " + Num(h.disklognum) + " sectors");
}

void Verifier::CheckEntry(uint32_t c) {
  const IndexEntry e = m_log.Entry(c);
  const uint32_t cur = m_log.logHead.curclus, perCluster = m_log.RecordsPerCluster();
  const bool wrapped = m_log.Wrapped();
  const std::string where = EntryPlace(c);

  if (e.magic != 0 && e.magic != kIndexMagic) Fault(where, "magic is " + Hex(e.magic) + ", neither 0 nor \"ILOG\"");
  if (e.count > perCluster)
    Fault(where, "count is " + Num(e.count) + "; a cluster holds at most " + Num(perCluster) + " records");
  if (e.count > 0 && e.magic != kIndexMagic) Fault(where, "counts " + Num(e.count) + " records but lacks the magic \"ILOG\"");
  if (e.flag & ~kEntryFilling) Fault(where, "flag " + Hex(e.flag, 2) + " has bits other than 0x10");
  if (e.reserved != 0) Note(where, "reserved word is " + Hex(e.reserved) + ", not zero");

  // A save at a cluster change writes the entries of both clusters and the
  // log head; a crash can keep some of them. The library copes with each
  // such state (its next write completes the change), so they are notes.
  if (c == cur) {
    // The writer moves on when a cluster is full, so a full current cluster means that the move
    // was not completed on disk.
    if (e.count == perCluster)
      Note(where, "the current cluster is full (" + Num(perCluster) +
                      " records): a cluster change was cut short; the next write completes it");
    // Cluster 0 of a log that has not wrapped is left out: having no entry there simply means that
    // nothing was ever written.
    if ((cur > 0 || wrapped) && e.magic != kIndexMagic && e.count == 0)
      Note(where, "the current cluster (log head byte 44) has no entry yet: a cluster change was cut short; the next write "
                  "sets it up");
  } else if (!wrapped && c > cur) {
    // Clusters after the write position should be untouched. The one exception is the very next
    // cluster, whose entry may be saved before the log head points to it; with cur 3, an empty
    // entry is a note at cluster 4 and a fault at cluster 5.
    if (e.count != 0)
      Fault(where, "the log has not wrapped and the current cluster is " + Num(cur) + ", yet this later cluster counts " +
                       Num(e.count) + " records");
    else if (e.magic != 0 && c != cur + 1)
      Fault(where, "the log has not wrapped and the current cluster is " + Num(cur) + ", yet this later cluster has an entry");
    else if (e.magic != 0)
      Note(where, "the cluster after the current one has an empty entry: a cluster change was cut short");
  } else if (e.count != perCluster && e.count <= perCluster) {
    // A count above the limit was reported further up, so this branch takes only clusters that are
    // not full and does not report the same entry twice.
    Fault(where, std::string(wrapped ? "the log has wrapped, so every cluster but the current one is full"
                                     : "clusters before the current one are full") +
                     ", but this one counts " + Num(e.count) + " records");
  } else if (e.flag & kEntryFilling) {
    Note(where, "a full cluster that is not current still has the flag 0x10 (being filled)");
  }
  // An empty cluster is not read; CheckRecords subtracts 1 from the count and relies on its being
  // at least 1.
  if (e.count > 0) CheckRecords(c, e);
}

void Verifier::CheckRecords(uint32_t c, const IndexEntry& e) {
  const uint32_t R = m_log.RecordsPerSector();
  const uint32_t count = std::min(e.count, m_log.RecordsPerCluster());
  // Rounds up to whole sectors: 35 records at 16 to a sector give 34 / 16 + 1 = 3.
  const uint32_t sectors = (count - 1) / R + 1;
  m_cluster.assign((size_t)sectors * kSector, 0);
  const uint64_t start = m_log.RecordOffset(c, 0);
  std::string why;
  int64_t got = m_log.data.ReadAt(start, m_cluster.data(), m_cluster.size(), &why);
  const std::string where = std::string(kDataFile) + ", cluster " + Num(c) + " (from byte " + Num(start) + ")";
  if (got < 0) {
    Fault(where, "cannot be read: " + why);
    return;
  }
  // Whole sectors are read, so more slots than the count can arrive; the surplus is cut off here,
  // because those slots are not part of the log.
  uint32_t present = (uint32_t)std::min<int64_t>(got / kRecordBytes, count);
  if (present < count)
    Fault(where, "records " + Num(present) + " to " + Num(count - 1) + " that the index counts lie beyond the end of the file (" +
                     Num(m_log.dataSize) + " bytes)");
  m_out.clustersChecked++;

  // A save writes its data sectors and its index and flushes once: after a
  // power cut the index of the current cluster (or of the previous one, at
  // a change) may count slots of its last two data sectors that never came
  // and read as zeros. Every slot is zeros before an index counts it, so
  // only the zeros after the last record there are the cut save: the
  // writer's open cuts the count back over them. A counted zero slot before
  // a record (a host's record of all zeros, or a block of a cut save) holds
  // no record; readers skip it.
  const auto zero = [&](uint32_t k) {
    return std::all_of(&m_cluster[(size_t)k * kRecordBytes], &m_cluster[(size_t)(k + 1) * kRecordBytes],
                       [](uint8_t b) { return b == 0; });
  };
  const uint32_t cur = m_log.logHead.curclus, n = m_log.logHead.logclusnum;
  // The second case is a cluster change: the current cluster counts nothing yet, so the last save
  // may have ended in the cluster before it. For cluster 0 of a wrapped log, that is cluster n -
  // 1.
  const bool end = c == cur || (m_log.Entry(cur).count == 0 && (cur > 0 || m_log.Wrapped()) && c == (cur > 0 ? cur - 1 : n - 1));
  // The first slot of the last two counted sectors. A count of 35 at 16 to a sector gives (34 / 16
  // - 1) * 16 = 16, so slots 16 to 34 are looked at; up to 32 records the limit is 0.
  const uint32_t tail = end && count > 2 * R ? ((count - 1) / R - 1) * R : 0;
  uint32_t whole = present;
  // Goes back from the end and stops at the first slot that is not zero, so zeros in front of a
  // real record stay counted. A short file is left out, since its missing records are already a
  // fault.
  if (end && present == count)
    while (whole > tail && zero(whole - 1)) --whole;
  if (whole < present)
    Note(where, "records " + Num(whole) + " to " + Num(count - 1) +
                    " that the index counts read as zeros: a save cut by a power cut; the library recounts it at open");

  // The writer's rule, record by record in the order of writing, over every
  // counted slot (a host's zero record takes part), or over the records with
  // a record magic (as the recount at open computes it).
  uint32_t mask = 0, first = 0, last = 0, badMagic = 0, zeros = 0;
  uint32_t rmask = 0, rfirst = 0, rlast = 0;
  for (uint32_t k = 0; k < whole; ++k) {
    const uint8_t* r = &m_cluster[(size_t)k * kRecordBytes];
    const uint32_t magic = Le32(r), time = Le32(r + 8);
    const int32_t type = (int32_t)Le32(r + 12);
    if (zero(k)) {
      // Only the first five are listed one by one; the rest are summed up after the loop, so a
      // badly damaged cluster cannot flood the report.
      if (++zeros <= 5)
        Note(std::string(kDataFile) + ", cluster " + Num(c) + " record " + Num(k) + " (byte " + Num(m_log.RecordOffset(c, k)) + ")",
             "the index counts this slot but it is all zeros: a slot without a record, which readers skip");
    } else if (magic != kRecordMagic) {
      if (++badMagic <= 5)
        Fault(std::string(kDataFile) + ", cluster " + Num(c) + " record " + Num(k) + " (byte " + Num(m_log.RecordOffset(c, k)) + ")",
              "record magic is " + Num(magic) + ", not 264");
    } else {
      // The type is reduced to its low five bits, so types 3 and 35 share bit 3 of the mask.
      rmask |= 1u << ((uint32_t)type & 31);
      if (rfirst == 0 || rfirst > time) rfirst = time;
      if (rlast == 0 || rlast < time) rlast = time;
    }
    mask |= 1u << ((uint32_t)type & 31);
    // Zero means not set yet, also when a record itself carries time 0, so the order matters:
    // times 500, 0, 700 leave first at 700. Taking a plain minimum would report faults in sound
    // entries.
    if (first == 0 || first > time) first = time;
    if (last == 0 || last < time) last = time;
    m_out.recordsChecked++;
  }
  if (badMagic > 5) Fault(where, Num(badMagic - 5) + " more records have a wrong record magic");
  if (zeros > 5) Note(where, Num(zeros - 5) + " more counted slots are all zeros");
  // A comparison would blame the entry for records that are not there to be counted, and their
  // absence has already been reported.
  if (present < count || whole < present) return;  // the span and mask of missing records cannot be told
  // With zero slots the entry may also hold what a cut save's lost block
  // held: sound while it takes in every record a reader returns.
  if (zeros > 0 && (e.typemask & rmask) == rmask && (rfirst == 0 || (e.starttime <= rfirst && e.endtime >= rlast))) return;
  // From here the entry has to match exactly what the loop computed over all counted slots, zero
  // slots and wrong magics included.
  const std::string entry = EntryPlace(c);
  if (e.typemask != mask)
    Fault(entry, "type mask is " + Hex(e.typemask) + " but the " + Num(count) + " counted records give " + Hex(mask));
  if (e.starttime != first)
    Fault(entry, "start time is " + RxTimeText(e.starttime) + " but the counted records give " + RxTimeText(first));
  if (e.endtime != last)
    Fault(entry, "end time is " + RxTimeText(e.endtime) + " but the counted records give " + RxTimeText(last));
}

void Verifier::Run() {
  CheckHeads();
  Progress progress("verify");
  const uint32_t n = m_log.logHead.logclusnum;
  for (uint32_t c = 0; c < n; ++c) {
    CheckEntry(c);
    progress.Update(c + 1, n);
  }
  progress.Done();
  const uint32_t cur = m_log.logHead.curclus;
  // Only the current cluster is asked, since it is the one being filled and so the one where a
  // save can have stopped between data and index.
  uint32_t extra = m_log.UncountedAfter(cur, m_log.Entry(cur));
  if (extra)
    Note(std::string(kDataFile) + ", cluster " + Num(cur),
         Num(extra) + " record(s) follow the last counted one in its data sector: a save wrote the data sector but not the index "
                      "(they are not part of the log)");
}

}  // namespace

VerifyResult VerifyLog(const std::string& dir) {
  VerifyResult out;
  RawLog log;
  LogState s = log.Load(dir, true);
  // Copied before the state is judged, so the caller learns of a running host on the failing paths
  // too.
  out.live = log.live;
  switch (s) {
    case LogState::kNoDirectory:
    case LogState::kNoLog:
    case LogState::kPartial:
    case LogState::kInUse:
    case LogState::kUnreadable:
      // These states say that the log could not be looked at, not that it is damaged, so they go
      // to cannotCheck and leave the findings empty.
      out.cannotCheck = log.problem;
      return out;
    default:
      break;
  }
  if (s != LogState::kSound) {
    // Load stops at the first thing it rejects, so there is a single fault. It is placed at the
    // file whose head was refused, or at the directory when the state points to neither file.
    out.findings.push_back({true, s == LogState::kLogHeadRejected ? kDataFile : s == LogState::kHeadRejected ? kHeadFile : dir,
                            log.problem});
    return out;
  }
  Verifier(log, out).Run();
  log.Close();
  return out;
}

}  // namespace zklog
