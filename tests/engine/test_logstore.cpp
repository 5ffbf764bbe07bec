// SPDX-License-Identifier: Apache-2.0
// The log store: records as stored, the log area with its index image, the
// writer's saves (what reaches ruzovuzera.log, in which order, with which
// messages), cluster changes and the wrap, reopening, crashes, and the
// geometry that the writer accepts from the head files.
//
// Positions near the end of the log are reached by writing an index image
// straight into sectors 0 to 7 of ruzovuzera.log (CraftPosition) instead of
// writing millions of records. A record at (cluster c, number k) of the
// first pass always carries seq c * 1024 + k, so every test can tell which
// record belongs where (RecordFor).
#include <string.h>
#include <algorithm>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ZKWin32Fault.h"

namespace {

// The geometry of every log the library builds (ZKLogFormat.h), and the
// clusters at the boundaries of its index image.
constexpr uint64_t kSec = kSectorSize;
constexpr uint32_t kIndexSectors = kLogHeadSectors;
constexpr uint32_t kClusters = kLogClusters;
constexpr uint32_t kPerCluster = kRecordsPerCluster;
constexpr uint32_t kPerSector = kRecordsPerSector;
constexpr uint32_t kClusterSectors = 1u << kLogClusBits;
constexpr uint32_t EntryByte(uint32_t c) { return (1u << kLogHeadBits) + (uint32_t)sizeof(LOGIDX) * c; }
constexpr uint32_t IndexSector(uint32_t c) { return EntryByte(c) / kSectorSize; }
// 290: the entry that straddles index sectors 0 and 1; 300 lies in sector 1.
constexpr uint32_t kStraddling = (kSectorSize - (1u << kLogHeadBits)) / (uint32_t)sizeof(LOGIDX);
constexpr uint32_t kInSector1 = kStraddling + 10;
constexpr uint32_t kLastCluster = kClusters - 1;
// 2338: the first cluster whose entry would end beyond the index image.
constexpr uint32_t kFitting = (kIndexSectors * kSectorSize - (1u << kLogHeadBits)) / (uint32_t)sizeof(LOGIDX);
static_assert(IndexSector(kStraddling) == 0 && (EntryByte(kStraddling) + sizeof(LOGIDX) - 1) / kSectorSize == 1,
              "cluster kStraddling's entry straddles index sectors 0 and 1");
static_assert(IndexSector(kInSector1) == 1 && IndexSector(kStraddling + 1) == 1, "entries after it lie in sector 1");

// seq of record k of cluster c in the first pass; after the wrap cluster c
// holds seq (2046 + c) * 1024 + k.
uint32_t SeqAt(uint32_t c, uint32_t k) { return c * kPerCluster + k; }
LogItem RecordFor(uint32_t seq) { return zktest::MakeItem(seq, zktest::TimeAt(seq), (int32_t)(seq % 32)); }

// The data sector of record k of cluster c, counted from the log file's
// first sector and from the first cluster's (as the writer prints it).
constexpr uint64_t ClusterSector(uint32_t c, uint32_t k) { return ((uint64_t)c << kLogClusBits) + k / kPerSector; }
constexpr uint64_t DataSector(uint32_t c, uint32_t k) { return kLogDataPos + ClusterSector(c, k); }
uint64_t RecordOffset(uint32_t c, uint32_t k) { return DataSector(c, k) * kSec + (k % kPerSector) * kRecordSize; }

LOGHEAD HeadIn(const std::vector<uint8_t>& image) {
  LOGHEAD h;
  memcpy(&h, image.data(), sizeof(h));
  return h;
}
void PutHead(std::vector<uint8_t>& image, const LOGHEAD& h) { memcpy(image.data(), &h, sizeof(h)); }
LOGIDX EntryIn(const std::vector<uint8_t>& image, uint32_t c, uint32_t headbit = kLogHeadBits) {
  LOGIDX e;
  memcpy(&e, image.data() + (1u << headbit) + sizeof(LOGIDX) * c, sizeof(e));
  return e;
}
void PutEntry(std::vector<uint8_t>& image, uint32_t c, const LOGIDX& e) {
  memcpy(image.data() + EntryByte(c), &e, sizeof(e));
}
LOGIDX Entry(uint32_t magic, uint32_t flag, uint32_t typemask, uint32_t count, RXTIME start, RXTIME end) {
  LOGIDX e;
  memset(&e, 0, sizeof(e));
  e.magic = magic;
  e.flag = flag;
  e.typemask = typemask;
  e.count = count;
  e.starttime = start;
  e.endtime = end;
  return e;
}
std::string Hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof(b), "%llx", (unsigned long long)v);
  return b;
}

// --- Expected debug lines of a save -----------------------------------------
// "{idx}" stands for s_logidx at the time of the write under test.
std::string SecLine(uint32_t s) { return "sector = " + std::to_string(s) + ",s_logidx = 0x{idx}\n"; }
std::string WrLine(uint64_t sector, uint32_t count) {
  char b[96];
  snprintf(b, sizeof(b), "WriteFile[0x%llx] , size = %u\n", (unsigned long long)(sector * kSec), count * kSectorSize);
  return b;
}
const std::string kSaveLine = "OnIDXLogSave!\n";
std::string ClusLine(uint32_t c) { return "Cluster = " + std::to_string(c) + ",s_logidx = 0x{idx}\n"; }

// The lines of a save among everything printed, with {idx} filled in.
std::vector<std::string> SaveLines(const std::vector<std::string>& calls) {
  std::vector<std::string> lines;
  for (const std::string& s : calls)
    if (s.rfind("sector = ", 0) == 0 || s.rfind("WriteFile[", 0) == 0 || s == kSaveLine || s.rfind("Cluster = ", 0) == 0)
      lines.push_back(s);
  return lines;
}
std::vector<std::string> WithIdx(std::vector<std::string> lines, uint64_t idx) {
  for (std::string& s : lines) {
    size_t at = s.find("{idx}");
    if (at != std::string::npos) s.replace(at, 5, Hex(idx));
  }
  return lines;
}

// --- File calls as the Win32 layer sees them ---------------------------------
// "W <file> <sector>+<count>", "R ...", "F <file>" in call order, for the
// calls that passed the fault controls. Only where the seam exists.
class IoTrace {
public:
#if !defined(_WIN32)
  IoTrace() : m_prev(ZKWin32GetSyscalls()) {
    s_trace = this;
    ZKWin32Syscalls t = m_prev;
    t.SetFilePointerEx = Seek;
    t.ReadFile = Read;
    t.WriteFile = Write;
    t.FlushFileBuffers = Flush;
    ZKWin32SetSyscalls(&t);
  }
  ~IoTrace() {
    ZKWin32SetSyscalls(&m_prev);
    s_trace = nullptr;
  }
#endif
  std::vector<std::string> Events() const { return m_events; }
  void Clear() { m_events.clear(); }

private:
#if !defined(_WIN32)
  static std::string Name(HANDLE h) {
    const char* p = ZKWin32HandlePath(h);
    std::string s = p ? p : "?";
    size_t cut = s.find_last_of("\\/");
    return cut == std::string::npos ? s : s.substr(cut + 1);
  }
  void Transfer(char op, HANDLE h, DWORD bytes) {
    uint64_t pos = m_pos[h];
    m_events.push_back(std::string(1, op) + " " + Name(h) + " " + std::to_string(pos / kSec) + "+" +
                       std::to_string(bytes / kSec));
  }
  static BOOL Seek(HANDLE h, LARGE_INTEGER dist, PLARGE_INTEGER out, DWORD method) {
    LARGE_INTEGER now;
    BOOL ok = s_trace->m_prev.SetFilePointerEx(h, dist, &now, method);
    if (ok) s_trace->m_pos[h] = (uint64_t)now.QuadPart;
    if (ok && out) *out = now;
    return ok;
  }
  static BOOL Read(HANDLE h, LPVOID b, DWORD n, LPDWORD done, LPVOID o) {
    s_trace->Transfer('R', h, n);
    DWORD d = 0;
    BOOL ok = s_trace->m_prev.ReadFile(h, b, n, &d, o);
    s_trace->m_pos[h] += d;
    if (done) *done = d;
    return ok;
  }
  static BOOL Write(HANDLE h, LPCVOID b, DWORD n, LPDWORD done, LPVOID o) {
    s_trace->Transfer('W', h, n);
    DWORD d = 0;
    BOOL ok = s_trace->m_prev.WriteFile(h, b, n, &d, o);
    s_trace->m_pos[h] += d;
    if (done) *done = d;
    return ok;
  }
  static BOOL Flush(HANDLE h) {
    s_trace->m_events.push_back("F " + Name(h));
    return s_trace->m_prev.FlushFileBuffers(h);
  }
  static IoTrace* s_trace;
  ZKWin32Syscalls m_prev;
  std::map<HANDLE, uint64_t> m_pos;
#endif
  std::vector<std::string> m_events;
};
#if !defined(_WIN32)
IoTrace* IoTrace::s_trace = nullptr;
#endif

std::string W(uint64_t sector, uint32_t count) {
  return "W ruzovuzera.log " + std::to_string(sector) + "+" + std::to_string(count);
}
std::string R(const char* file, uint64_t sector, uint32_t count) {
  return std::string("R ") + file + " " + std::to_string(sector) + "+" + std::to_string(count);
}
const std::string kFlush = "F ruzovuzera.log";

// Calls of every kind so far.
std::vector<uint64_t> CallCounts() {
  std::vector<uint64_t> n;
  for (int op = 0; op < ZKOP_COUNT; op++) n.push_back(ZKFaultCount((ZKFaultOp)op));
  return n;
}

}  // namespace

class LogStoreTest : public EngineTest {
protected:
  // A new directory (for tables that run many cases in one test).
  void FreshDir() {
    m_disk.reset();
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("logstore");
  }

  // Formats a log, then leaves it on disk as a writer at record `count` of
  // cluster `cluster` would have: curclus, the cluster's entry and its
  // records (seq SeqAt) in their sectors; `edit` may change the image
  // further. Then opens the disk again.
  void CraftPosition(uint32_t cluster, uint32_t count, uint32_t flag = ZKLOGIDX_FILLING,
                     const std::function<void(std::vector<uint8_t>&)>& edit = nullptr) {
    OpenDisk();
    m_disk.reset();
    std::vector<uint8_t> image = Image();
    LOGHEAD h = HeadIn(image);
    h.curclus = cluster;
    PutHead(image, h);
    uint32_t mask = 0;
    for (uint32_t k = 0; k < count; k++) mask |= 1u << (SeqAt(cluster, k) % 32);
    PutEntry(image, cluster,
             Entry(count ? ZKLOGIDX_MAGIC : 0, count ? flag : 0, mask, count,
                   count ? zktest::TimeAt(SeqAt(cluster, 0)) : 0,
                   count ? zktest::TimeAt(SeqAt(cluster, count - 1)) : 0));
    if (edit) edit(image);
    if (count) {
      std::vector<uint8_t> data(((count + kPerSector - 1) / kPerSector) * kSec, 0);
      for (uint32_t k = 0; k < count; k++) {
        LogItem item = RecordFor(SeqAt(cluster, k));
        memcpy(data.data() + (size_t)k * kRecordSize, &item, kRecordSize);
      }
      zktest::WriteAt(DataFile(), DataSector(cluster, 0) * kSec, data.data(), data.size());
    }
    zktest::WriteAt(DataFile(), 0, image.data(), image.size());
    OpenDisk();
  }

  std::vector<uint8_t> Image() { return SlotBytes(DataFile(), 0, kIndexSectors * kSec); }
  DISKHEAD DiskHead() {
    DISKHEAD h;
    memset(&h, 0, sizeof(h));
    std::vector<uint8_t> b = SlotBytes(HeadFile(), 0, sizeof(h));
    memcpy(&h, b.data(), b.size());
    return h;
  }

  int32_t Write(uint32_t seq, uint32_t flush = 0) {
    LogItem item = RecordFor(seq);
    CZKGuard guard(Log()->m_lock);
    return Log()->Write(&item, flush);
  }
  int32_t Save() {
    CZKGuard guard(Log()->m_lock);
    return Log()->OnIDXLogSave();
  }
  // A crash: the writer lets go of everything without a save.
  void Crash() {
    {
      CZKGuard guard(Log()->m_lock);
      Log()->OnClose();
    }
    m_disk.reset();
  }
  LOGIDX MemEntry(uint32_t c) {
    CZKGuard guard(Log()->m_lock);
    return *Log()->Entry(c);
  }
  std::vector<uint8_t> MemImage() {
    CZKGuard guard(Log()->m_lock);
    const uint8_t* p = Log()->m_idxbuf->GetBuffer(0);
    return std::vector<uint8_t>(p, p + kIndexSectors * kSec);
  }
  LogItem RecordOnDisk(uint32_t c, uint32_t k) {
    LogItem item;
    memset(&item, 0, sizeof(item));
    std::vector<uint8_t> b = SlotBytes(DataFile(), RecordOffset(c, k), kRecordSize);
    memcpy(&item, b.data(), b.size());
    return item;
  }

  // What a power cut may leave (a save writes its data and index sectors
  // with one flush): the index counts slots of the last two data sectors of
  // the current cluster, or of the cluster before it, that read as zeros. Every
  // other counted record is on disk; the writer's open recounts those.
  void ExpectCountedRecordsOnDiskOrCutSave() {
    std::vector<uint8_t> image = Image();
    const LOGHEAD h = HeadIn(image);
    const uint32_t prev = h.curclus > 0 ? h.curclus - 1 : kClusters - 1;
    for (uint32_t c = 0; c < kClusters; c++) {
      LOGIDX e = EntryIn(image, c);
      ASSERT_LE(e.count, kPerCluster) << "cluster " << c;
      const bool end = c == h.curclus || c == prev;
      for (uint32_t k = 0; k < e.count; k++) {
        if (zktest::SameItem(RecordFor(SeqAt(c, k)), RecordOnDisk(c, k))) continue;
        const bool cut = end && k / kPerSector + 1 >= (e.count - 1) / kPerSector &&
                         SlotBytes(DataFile(), RecordOffset(c, k), kRecordSize) == std::vector<uint8_t>(kRecordSize, 0);
        ASSERT_TRUE(cut) << "cluster " << c << " record " << k << " is counted, not on disk and not zeros";
      }
    }
  }

  // What a crash must never break: every record that an index entry on disk
  // counts is on disk. seqOf gives the seq expected at (c, k).
  void ExpectCountedRecordsOnDisk(const std::function<uint32_t(uint32_t, uint32_t)>& seqOf = SeqAt) {
    std::vector<uint8_t> image = Image();
    for (uint32_t c = 0; c < kClusters; c++) {
      LOGIDX e = EntryIn(image, c);
      ASSERT_LE(e.count, kPerCluster) << "cluster " << c;
      for (uint32_t k = 0; k < e.count; k++)
        ASSERT_TRUE(zktest::SameItem(RecordFor(seqOf(c, k)), RecordOnDisk(c, k)))
            << "cluster " << c << " record " << k << " is counted but not on disk";
    }
  }
};

// ---------------------------------------------------------------------------
// What one save writes. Every case starts from a position (crafted unless
// it is the fresh log), writes `records` records and checks the lines of the
// save made by the last one; the file calls are checked by SaveFileCalls.

namespace {
struct SaveCase {
  const char* name;
  uint32_t cluster, count;  // start position
  uint32_t records;         // records written; 0: an explicit save with nothing pending
  uint32_t flush;           // flush flag of the last record
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

std::vector<SaveCase> SaveCases() {
  return {
      // The file does not reach these clusters yet: the data sector goes out
      // with the zeros of the rest of its cluster after it (one more write,
      // one line). A save writes the data sector and the index sectors and
      // flushes once.
      {"16th record of a fresh log", 0, 0, 16, 0,
       {SecLine(0), WrLine(kLogDataPos, kClusterSectors), WrLine(0, 1), kSaveLine},
       {W(kLogDataPos, 1), W(kLogDataPos + 1, kClusterSectors - 1), W(0, 1), kFlush}},
      {"16th record in cluster 290, whose entry straddles index sectors 0 and 1", kStraddling, 0, 16, 0,
       {SecLine(ClusterSector(kStraddling, 0)), WrLine(DataSector(kStraddling, 0), kClusterSectors), WrLine(0, 2),
        kSaveLine},
       {W(DataSector(kStraddling, 0), 1), W(DataSector(kStraddling, 0) + 1, kClusterSectors - 1), W(0, 2), kFlush}},
      {"16th record in cluster 300, whose entry lies in index sector 1", kInSector1, 0, 16, 0,
       {SecLine(ClusterSector(kInSector1, 0)), WrLine(DataSector(kInSector1, 0), kClusterSectors), WrLine(1, 1),
        kSaveLine},
       {W(DataSector(kInSector1, 0), 1), W(DataSector(kInSector1, 0) + 1, kClusterSectors - 1), W(1, 1), kFlush}},
      {"record with the flush flag joins the partly filled sector", 0, 5, 1, 1,
       {SecLine(0), WrLine(kLogDataPos, 1), WrLine(0, 1), kSaveLine},
       {W(kLogDataPos, 1), W(0, 1), kFlush}},
      {"1024th record of cluster 0", 0, kPerCluster - 1, 1, 0,
       {SecLine(ClusterSector(0, kPerCluster - 1)), WrLine(DataSector(0, kPerCluster - 1), 1), WrLine(0, 1), kSaveLine,
        ClusLine(0), WrLine(0, 1), kSaveLine, WrLine(0, 1), kSaveLine},
       {W(DataSector(0, kPerCluster - 1), 1), W(0, 1), kFlush, W(0, 1), kFlush, W(0, 1), kFlush}},
      {"1024th record of cluster 290", kStraddling, kPerCluster - 1, 1, 0,
       {SecLine(ClusterSector(kStraddling, kPerCluster - 1)), WrLine(DataSector(kStraddling, kPerCluster - 1), 1),
        WrLine(0, 2), kSaveLine, ClusLine(kStraddling), WrLine(0, 2), kSaveLine, WrLine(0, 1), kSaveLine},
       {W(DataSector(kStraddling, kPerCluster - 1), 1), W(0, 2), kFlush, W(0, 2), kFlush, W(0, 1), kFlush}},
      {"1024th record of cluster 300: the entries first, then the log head in sector 0", kInSector1, kPerCluster - 1,
       1, 0,
       {SecLine(ClusterSector(kInSector1, kPerCluster - 1)), WrLine(DataSector(kInSector1, kPerCluster - 1), 1),
        WrLine(1, 1), kSaveLine, ClusLine(kInSector1), WrLine(1, 1), kSaveLine, WrLine(0, 1), kSaveLine},
       {W(DataSector(kInSector1, kPerCluster - 1), 1), W(1, 1), kFlush, W(1, 1), kFlush, W(0, 1), kFlush}},
      // Cluster 0 holds the first pass: once its reset entry is durable, its
      // sectors are zeroed, with the log head that names it.
      {"1024th record of cluster 2045 wraps to cluster 0", kLastCluster, kPerCluster - 1, 1, 0,
       {SecLine(ClusterSector(kLastCluster, kPerCluster - 1)), WrLine(DataSector(kLastCluster, kPerCluster - 1), 1),
        WrLine(IndexSector(kLastCluster), 2), kSaveLine, ClusLine(kLastCluster), WrLine(0, 1),
        WrLine(IndexSector(kLastCluster), 2), kSaveLine, WrLine(kLogDataPos, kClusterSectors), WrLine(0, 1),
        kSaveLine},
       {W(DataSector(kLastCluster, kPerCluster - 1), 1), W(IndexSector(kLastCluster), 2), kFlush, W(0, 1),
        W(IndexSector(kLastCluster), 2), kFlush, W(kLogDataPos, kClusterSectors), W(0, 1), kFlush}},
      {"full cluster left by a crash: the change is completed first", 5, kPerCluster, 1, 1,
       {WrLine(0, 1), kSaveLine, WrLine(0, 1), kSaveLine, SecLine(ClusterSector(6, 0)),
        WrLine(DataSector(6, 0), kClusterSectors), WrLine(0, 1), kSaveLine},
       {W(0, 1), kFlush, W(0, 1), kFlush, W(DataSector(6, 0), 1), W(DataSector(6, 0) + 1, kClusterSectors - 1),
        W(0, 1), kFlush}},
      {"save with nothing pending", 0, 0, 0, 0, {kSaveLine}, {kFlush}},
  };
}
}  // namespace

TEST_F(LogStoreTest, SaveLinesAndIndexOnDisk) {
  for (const SaveCase& sc : SaveCases()) {
    SCOPED_TRACE(sc.name);
    FreshDir();
    if (sc.cluster == 0 && sc.count == 0)
      OpenDisk();
    else
      CraftPosition(sc.cluster, sc.count);
    ASSERT_TRUE(LogReady());
    const uint32_t first = SeqAt(sc.cluster, sc.count);
    for (uint32_t i = 0; i + 1 < sc.records; i++) ASSERT_EQ(0, Write(first + i));

    zktest::PrintCapture capture;
    if (sc.records)
      ASSERT_EQ(0, Write(first + sc.records - 1, sc.flush));
    else
      ASSERT_EQ(0, Save());
    EXPECT_EQ(WithIdx(sc.lines, IDiskLog::s_logidx.load()), SaveLines(capture.Calls()));

    // A save leaves the index on disk as it is in memory, and every record
    // counted there is in its sector.
    EXPECT_TRUE(Image() == MemImage());
    ExpectCountedRecordsOnDisk();
  }
}

TEST_F(LogStoreTest, SaveFileCalls) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  for (const SaveCase& sc : SaveCases()) {
    SCOPED_TRACE(sc.name);
    FreshDir();
    if (sc.cluster == 0 && sc.count == 0)
      OpenDisk();
    else
      CraftPosition(sc.cluster, sc.count);
    const uint32_t first = SeqAt(sc.cluster, sc.count);
    // Records that complete no sector cause no file call at all.
    for (uint32_t i = 0; i + 1 < sc.records; i++) {
      std::vector<uint64_t> before = CallCounts();
      ASSERT_EQ(0, Write(first + i));
      ASSERT_EQ(before, CallCounts()) << "record " << i + 1 << " caused file calls";
    }
    const uint64_t writes = ZKFaultCount(ZKOP_WRITE), flushes = ZKFaultCount(ZKOP_FLUSH);
    IoTrace trace;
    if (sc.records)
      ASSERT_EQ(0, Write(first + sc.records - 1, sc.flush));
    else
      ASSERT_EQ(0, Save());
    EXPECT_EQ(sc.calls, trace.Events());
    size_t w = 0, f = 0;
    for (const std::string& e : sc.calls) (e[0] == 'W' ? w : f)++;
    EXPECT_EQ(writes + w, ZKFaultCount(ZKOP_WRITE));
    EXPECT_EQ(flushes + f, ZKFaultCount(ZKOP_FLUSH));
  }
}

// A save writes the data sector and the index sectors, then flushes once;
// the slots the index counts were zeros on disk before (the file grew with
// zeros), so a power cut that keeps the index without the data leaves
// counted zero slots, which the writer's open recounts. After a failed flush
// the system may never write those pages again, so the failure is latched
// like a failed transfer: a later save answers -16 and writes nothing, until
// the way out of the latch writes the data sector again from the page, then
// the index, and flushes.
TEST_F(LogStoreTest, FailedFlushIsLatchedUntilBothAreWrittenAgain) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  OpenDisk();
  for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(0, Write(i));
  const uint64_t flushes = ZKFaultCount(ZKOP_FLUSH);
  IoTrace trace;  // sees the calls that pass the fault controls
  ZKFaultFail(ZKOP_FLUSH, 0, 1, ERROR_IO_DEVICE);
  EXPECT_EQ(ZK_ERR_OS, Save());
  EXPECT_EQ((std::vector<std::string>{W(kLogDataPos, 1), W(kLogDataPos + 1, kClusterSectors - 1), W(0, 1)}),
            trace.Events());
  EXPECT_EQ(flushes + 1, ZKFaultCount(ZKOP_FLUSH));
  EXPECT_TRUE(m_disk->IsLatched());
  // The retry is refused and writes nothing.
  trace.Clear();
  EXPECT_EQ(ZK_ERR_LATCHED, Save());
  EXPECT_EQ(ZK_ERR_LATCHED, ZKLogFlush(m_disk.get()));
  EXPECT_EQ(std::vector<std::string>{}, trace.Events());
  // The way out: the data sector and the index image again, one flush.
  m_disk->Stop();
  EXPECT_EQ(0, m_disk->Start());
  EXPECT_FALSE(m_disk->IsLatched());
  EXPECT_EQ((std::vector<std::string>{W(8, 1), W(0, 8), kFlush}), trace.Events());
  EXPECT_EQ(3u, EntryIn(Image(), 0).count);
  ExpectCountedRecordsOnDisk();
  trace.Clear();
  EXPECT_EQ(0, ZKLogFlush(m_disk.get()));
  EXPECT_EQ(std::vector<std::string>{kFlush}, trace.Events());
}

// Once a save has failed and the disk's error is latched, no save writes
// anything until the way out of the latch: every later write is refused
// (-16) and stores nothing, so no record is answered 0 that the log could
// only lose. The record whose save failed was taken (0) and stays in memory;
// the way out writes it, unless its page had to be given up (then the log
// area is taken again as the disk holds it). The 16th record of a fresh log
// fills data sector 8, the first beyond the file's end: its save grows the
// file by a cluster.
TEST_F(LogStoreTest, WritesAfterAFailedSaveAreRefused) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  const struct {
    const char* name;
    ZKFaultOp op;
    uint32_t count;
    DWORD error;       // 0: the writes come back short (4 KiB) instead
    uint32_t refused;  // the first record refused
    uint32_t kept;     // records of the first 16 in the log after the way out
  } cases[] = {
      {"the file cannot grow (file too large)", ZKOP_WRITE, ZKFAULT_FOREVER, ERROR_FILE_TOO_LARGE, kPerSector,
       kPerSector},
      {"an I/O error where the file grows", ZKOP_WRITE, 1, ERROR_IO_DEVICE, kPerSector, kPerSector},
      {"the disk is full", ZKOP_WRITE, ZKFAULT_FOREVER, ERROR_DISK_FULL, kPerSector, kPerSector},
      {"the data sector's flush fails", ZKOP_FLUSH, 1, ERROR_IO_DEVICE, kPerSector, kPerSector},
      // Not latched at first: the page is written again when the next
      // sector begins, short again, and given up with that record.
      {"the data sector is written short from then on", ZKOP_WRITE, ZKFAULT_FOREVER, 0, kPerSector, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    OpenDisk();
    for (uint32_t i = 0; i + 1 < kPerSector; i++) ASSERT_EQ(0, Write(i));
    ZKFaultPathFilter(ZKLOG_DATA_FILE);
    if (c.error)
      ZKFaultFail(c.op, 0, c.count, c.error);
    else
      ZKFaultShort(c.op, 0, c.count, 4096);
    for (uint32_t i = kPerSector - 1; i < kPerSector + 20; i++) {
      const int32_t r = Write(i);
      EXPECT_EQ(i < c.refused ? 0 : ZK_ERR_LATCHED, r) << "record " << i;
    }
    EXPECT_TRUE(m_disk->IsLatched());
    EXPECT_EQ(c.refused, MemEntry(0).count) << "a refused record was stored";
    EXPECT_EQ(ZK_ERR_LATCHED, ZKLogFlush(m_disk.get()));
    EXPECT_EQ(ZK_ERR_LATCHED, Write(100, 1));

    // The cause goes away; the way out of the latch.
    zktest::ResetFaults();
    m_disk->Stop();
    EXPECT_EQ(0, m_disk->Start());
    EXPECT_FALSE(m_disk->IsLatched());
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(0, Write(1000 + i)) << "record " << 1000 + i;
    EXPECT_EQ(0, ZKLogFlush(m_disk.get()));
    ReopenDisk();
    const LOGIDX e = EntryIn(Image(), 0);
    ASSERT_EQ(c.kept + 3, e.count);
    for (uint32_t k = 0; k < e.count; k++) {
      const uint32_t seq = k < c.kept ? k : 1000 + (k - c.kept);
      EXPECT_TRUE(zktest::SameItem(RecordFor(seq), RecordOnDisk(0, k))) << "record " << k << " of cluster 0";
    }
  }
}

// ---------------------------------------------------------------------------
// Layout of a fresh log area.

TEST_F(LogStoreTest, FreshLogAreaBytes) {
  const struct {
    const char* name;
    std::function<void()> make;
  } ways[] = {
      {"Open of an empty directory", [this] { OpenDisk(); }},
      {"Clear after records", [this] {
         OpenDisk();
         WriteRecords(0, 40);
         ASSERT_EQ(0, m_disk->Clear());
       }},
      {"Format after records of a wrapped log", [this] {
         CraftPosition(kLastCluster, kPerCluster - 1);
         ASSERT_EQ(0, Write(SeqAt(kLastCluster, kPerCluster - 1)));
         ASSERT_EQ(0, m_disk->Format(0, 0xFFFFFFFFu));
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    FreshDir();
    way.make();
    const DISKHEAD d = DiskHead();
    ASSERT_EQ(ZKDISK_MAGIC, d.magic);
    // The geometry every built head carries.
    EXPECT_NE(0u, d.disklogpos);
    EXPECT_EQ(131072u, d.disklognum);
    EXPECT_EQ(8u, d.logheadnum);
    EXPECT_EQ(130936u, d.logdatanum);
    EXPECT_EQ(8u, d.logdatapos);
    EXPECT_EQ(2046u, d.logclusnum);
    EXPECT_EQ(6, d.logheadbit);
    EXPECT_EQ(5, d.logidxbit);
    EXPECT_EQ(9, d.logdatabit);
    EXPECT_EQ(6, d.logclusbit);

    std::vector<uint8_t> expected(kIndexSectors * kSec, 0);
    LOGHEAD h;
    memset(&h, 0, sizeof(h));
    h.magic = ZKLOGHEAD_MAGIC;
    h.flag = ZKLOGHEAD_FORMATTED;
    h.disklogpos = d.disklogpos;
    h.disklognum = d.disklognum;
    h.logheadnum = d.logheadnum;
    h.logdatanum = d.logdatanum;
    h.logdatapos = d.logdatapos;
    h.logclusnum = d.logclusnum;
    h.logheadbit = d.logheadbit;
    h.logidxbit = d.logidxbit;
    h.logdatabit = d.logdatabit;
    h.logclusbit = d.logclusbit;
    PutHead(expected, h);
    EXPECT_TRUE(Image() == expected);
    EXPECT_EQ(0, memcmp("ZLOG", Image().data(), 4));
    EXPECT_TRUE(MemImage() == expected);
    EXPECT_TRUE(LogReady());
  }
}

// Opening reads the index and, when the current cluster holds records, the
// data sector of its last record with the sectors before and after it (one
// read: the recount and the zeros beyond the count look at them); nothing
// else.
TEST_F(LogStoreTest, OpenReadsIndexAndLastDataSector) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  const struct {
    uint32_t records;
    std::vector<std::string> reads;
  } cases[] = {
      {0, {R("logconfig.config", 0, 1), R("ruzovuzera.log", 0, 8)}},
      {16, {R("logconfig.config", 0, 1), R("ruzovuzera.log", 0, 8), R("ruzovuzera.log", 8, 2)}},
      {40, {R("logconfig.config", 0, 1), R("ruzovuzera.log", 0, 8), R("ruzovuzera.log", 9, 3)}},
      {21, {R("logconfig.config", 0, 1), R("ruzovuzera.log", 0, 8), R("ruzovuzera.log", 8, 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    FreshDir();
    OpenDisk();
    WriteRecords(0, c.records);
    m_disk.reset();
    std::vector<std::string> reads;
    {
      IoTrace trace;
      OpenDisk();
      for (const std::string& e : trace.Events())
        if (e[0] == 'R') reads.push_back(e);
    }
    EXPECT_EQ(c.reads, reads);
  }
}

// ---------------------------------------------------------------------------
// Reopening and crashes.

TEST_F(LogStoreTest, ReopenContinuesInTheSameDataSector) {
  OpenDisk();
  WriteRecords(0, 21);
  ReopenDisk();
  EXPECT_EQ(21u, MemEntry(0).count);
  ASSERT_EQ(0, Write(21, 1));
  // Sector 9 holds records 16 to 21, the ones from before the reopen kept.
  for (uint32_t k = 16; k <= 21; k++) EXPECT_TRUE(zktest::SameItem(RecordFor(k), RecordOnDisk(0, k))) << k;
  std::vector<uint8_t> rest = SlotBytes(DataFile(), RecordOffset(0, 22), 10 * 512);
  EXPECT_EQ(std::vector<uint8_t>(10 * 512, 0), rest);
  EXPECT_EQ(22u, EntryIn(Image(), 0).count);
}

// A crash (the writer released without a save) loses the unsaved records
// and keeps the log consistent; the next record follows the saved ones.
TEST_F(LogStoreTest, CrashKeepsSavedRecordsAndConsistency) {
  OpenDisk();
  WriteRecords(0, 40);
  Crash();
  OpenDisk();
  EXPECT_EQ(32u, MemEntry(0).count);
  ExpectCountedRecordsOnDisk();
  ASSERT_EQ(0, Write(32, 1));
  EXPECT_EQ(33u, EntryIn(Image(), 0).count);
  EXPECT_TRUE(zktest::SameItem(RecordFor(32), RecordOnDisk(0, 32)));
  // Records 33 to 39 of before the crash were in the lost page.
  EXPECT_EQ(std::vector<uint8_t>(512, 0), SlotBytes(DataFile(), RecordOffset(0, 33), 512));
  ExpectCountedRecordsOnDisk();
}

// The disk dies at each file call of the 1024th record's saves (every
// later transfer fails through the latch), then the writer crashes. The
// log on disk stays consistent, and the record after the reopen lands
// where the saved state says: a crash right after the data and index
// sectors of the last sector went out leaves a full current cluster, which
// the next record leaves for the next cluster.
TEST_F(LogStoreTest, DiskDiesAtEachCallOfAClusterChange) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  const struct {
    ZKFaultOp op;
    uint32_t skip;
    uint32_t count290, next;  // on disk after the reopen: entry 290's count, curclus
    bool once = false;        // a single short write (-5, not latched) instead of failures
  } cases[] = {
      {ZKOP_WRITE, 0, kPerCluster - 1, kStraddling},  // the data sector
      {ZKOP_WRITE, 1, kPerCluster - 1, kStraddling},  // the index sectors of the sector's save
      {ZKOP_WRITE, 2, kPerCluster, kStraddling},  // the index sectors of the change: full cluster still current
      {ZKOP_WRITE, 3, kPerCluster, kStraddling},  // the log head of the change
      // A failed flush latches like a failed write: nothing goes out after
      // it, and the log head does not move on. (What was written before it
      // reaches the file here: the disk does not lose power.)
      {ZKOP_FLUSH, 0, kPerCluster, kStraddling},  // the sector's save (data and index sectors)
      {ZKOP_FLUSH, 1, kPerCluster, kStraddling},  // the entries' of the change: its log head is not written
      {ZKOP_FLUSH, 2, kPerCluster, kStraddling + 1},  // the log head's
      // The entries of the change come back short: the log head stays.
      {ZKOP_WRITE, 2, kPerCluster, kStraddling, true},
      {ZKOP_COUNT, 0, kPerCluster, kStraddling + 1},  // no fault
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " skip " << c.skip);
    FreshDir();
    CraftPosition(kStraddling, kPerCluster - 1);
    if (c.once)
      ZKFaultShort(c.op, c.skip, 1, 4096);
    else if (c.op != ZKOP_COUNT)
      ZKFaultFail(c.op, c.skip, ZKFAULT_FOREVER, ERROR_IO_DEVICE);
    ASSERT_EQ(0, Write(SeqAt(kStraddling, kPerCluster - 1)));
    Crash();
    zktest::ResetFaults();
    ExpectCountedRecordsOnDisk();
    std::vector<uint8_t> image = Image();
    EXPECT_EQ(c.count290, EntryIn(image, kStraddling).count);
    EXPECT_EQ(c.next, HeadIn(image).curclus);

    OpenDisk();
    const uint32_t seq = 900000;  // a record that is not of the first pass
    LogItem item = RecordFor(seq);
    {
      CZKGuard guard(Log()->m_lock);
      ASSERT_EQ(0, Log()->Write(&item, 1));
    }
    // It completes cluster 290, or is the first record of cluster 291.
    image = Image();
    const uint32_t at = c.count290 == kPerCluster ? kStraddling + 1 : kStraddling;
    const uint32_t k = c.count290 == kPerCluster ? 0 : kPerCluster - 1;
    EXPECT_EQ(291u, HeadIn(image).curclus);
    EXPECT_EQ(k + 1, EntryIn(image, at).count);
    EXPECT_EQ(kPerCluster, EntryIn(image, kStraddling).count);
    EXPECT_TRUE(zktest::SameItem(item, RecordOnDisk(at, k)));
  }
}

// A data file shorter than its index counts (cut by something other than
// this library): the writer goes on after the whole records that are there,
// says so, and never makes a record cut by the end look whole; an end that
// cuts a counted record before the cluster being filled refuses the log
// area (-22), since writing would fill the gap with zeros behind it.
TEST_F(LogStoreTest, DataFileShorterThanItsIndexCounts) {
  const struct {
    const char* name;
    uint32_t cluster, count;  // crafted position
    uint64_t end;             // the file is cut here
    int32_t result;           // of the writer's open
    uint32_t kept;            // records of the cluster that stay counted
  } cases[] = {
      {"inside a record of the current cluster", 0, 40, RecordOffset(0, 37) + 256, 0, 37},
      {"at a sector boundary of the current cluster", 0, 40, RecordOffset(0, 32), 0, 32},
      {"at the start of the current cluster", 3, 20, RecordOffset(3, 0), 0, 0},
      {"inside a counted record of the cluster before", 3, 20, RecordOffset(2, 1000) + 100, ZK_ERR_BADHEAD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    CraftPosition(c.cluster, c.count, ZKLOGIDX_FILLING, [](std::vector<uint8_t>& image) {
      PutEntry(image, 2, Entry(ZKLOGIDX_MAGIC, 0, 0xFFFFFFFF, 1024, zktest::TimeAt(1), zktest::TimeAt(2)));
    });
    m_disk.reset();
    std::vector<uint8_t> bytes = zktest::ReadBytes(DataFile());
    ASSERT_GT(bytes.size(), c.end);
    bytes.resize((size_t)c.end);
    zktest::WriteBytes(DataFile(), bytes);

    zktest::PrintCapture capture;
    OpenDisk();
    EXPECT_EQ(c.result == 0, LogReady());
    if (c.result != 0) {
      CZKGuard guard(Log()->m_lock);
      EXPECT_EQ(c.result, Log()->OnOpen());
      Log()->OnClose();
      continue;
    }
    EXPECT_EQ(c.kept, MemEntry(c.cluster).count);
    EXPECT_TRUE(capture.Contains("inside cluster " + std::to_string(c.cluster)));
    const uint32_t seq = 900000;
    ASSERT_EQ(0, Write(seq, 1));
    EXPECT_EQ(c.kept + 1, EntryIn(Image(), c.cluster).count);
    // Every record the search returns is whole: the kept ones, then the new.
    ZKLOGHANDLE reader = nullptr;
    ASSERT_EQ(0, ZKLogOpen(&reader, m_disk.get()));
    IZKFSLogList list;
    ZKLogRead(reader, &list, c.kept + 1);
    ZKLogClose(reader);
    std::vector<LogItem> got = zktest::Items(list);
    ASSERT_EQ(c.kept + 1, got.size());
    EXPECT_TRUE(zktest::SameItem(RecordFor(seq), got[0]));
    for (uint32_t k = 0; k < c.kept; k++)
      EXPECT_TRUE(zktest::SameItem(RecordFor(SeqAt(c.cluster, k)), got[c.kept - k])) << "record " << k;
  }
}

// A power cut keeps any mix of old and new 512-byte blocks of the index
// sectors a save wrote: an entry that crosses a block boundary (290 crosses
// index sectors 0 and 1, 436 a 4 KiB half of sector 1) can pair the count of
// one version with the mask or span of the other. At open, the entries a
// save could have changed (current, previous while the current one is
// empty, next while the current one is full) agree with their records
// again, and the open writes them. (Once the current cluster counts
// records, the change that entered it was durable before their save, and
// the open's own mends are durable before any record is counted: the
// previous entry is not looked at then, which spares reading its cluster.)
TEST_F(LogStoreTest, TornEntriesAgreeWithTheirRecordsAfterOpen) {
  const struct {
    const char* name;
    uint32_t cur, curCount;  // crafted position
    uint32_t torn;           // the cluster whose entry is torn (1024 records unless it is current)
    std::function<void(LOGIDX&)> tear;
  } cases[] = {
      {"current 290, mask of an earlier save", 290, 40, 290, [](LOGIDX& e) { e.typemask &= 0xFFFF; }},
      {"current 290, count of a later save", 290, 40, 290, [](LOGIDX& e) { e.count = 24; }},
      {"current 436, span of an earlier save", 436, 40, 436, [](LOGIDX& e) { e.endtime = e.starttime; }},
      {"previous 290 under an empty 291", 291, 0, 290, [](LOGIDX& e) { e.starttime = zktest::TimeAt(1); }},
      {"next 290, half reset while 289 is full", 289, 1024, 290, [](LOGIDX& e) { e.typemask = 0; e.magic = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    const uint32_t tornCount = c.torn == c.cur ? c.curCount : kPerCluster;
    LOGIDX sound;
    CraftPosition(c.cur, c.curCount, ZKLOGIDX_FILLING, [&](std::vector<uint8_t>& image) {
      if (c.torn != c.cur) {
        uint32_t mask = 0;
        for (uint32_t k = 0; k < kPerCluster; k++) mask |= 1u << (SeqAt(c.torn, k) % 32);
        PutEntry(image, c.torn, Entry(ZKLOGIDX_MAGIC, 0, mask, kPerCluster, zktest::TimeAt(SeqAt(c.torn, 0)),
                                      zktest::TimeAt(SeqAt(c.torn, kPerCluster - 1))));
      }
      sound = EntryIn(image, c.torn);
      LOGIDX torn = sound;
      c.tear(torn);
      PutEntry(image, c.torn, torn);
      // The torn entry's records, before the log is opened.
      if (c.torn != c.cur) {
        std::vector<uint8_t> data((size_t)kPerCluster * 512, 0);
        for (uint32_t k = 0; k < kPerCluster; k++) {
          LogItem item = RecordFor(SeqAt(c.torn, k));
          memcpy(data.data() + (size_t)k * 512, &item, 512);
        }
        zktest::WriteAt(DataFile(), DataSector(c.torn, 0) * kSec, data.data(), data.size());
      }
    });
    m_disk.reset();
    OpenDisk();
    ASSERT_TRUE(LogReady());
    const LOGIDX mended = MemEntry(c.torn);
    LOGIDX want = sound;
    if (c.torn == c.cur && mended.count != sound.count) {
      // A torn count is the other save's: the entry follows its records.
      ASSERT_EQ(24u, mended.count);
      uint32_t mask = 0;
      for (uint32_t k = 0; k < 24; k++) mask |= 1u << (SeqAt(c.torn, k) % 32);
      want = Entry(ZKLOGIDX_MAGIC, ZKLOGIDX_FILLING, mask, 24, zktest::TimeAt(SeqAt(c.torn, 0)),
                   zktest::TimeAt(SeqAt(c.torn, 23)));
    }
    EXPECT_EQ(0, memcmp(&want, &mended, sizeof(want)))
        << "count " << mended.count << " mask " << Hex(mended.typemask) << " span " << Hex(mended.starttime) << "-"
        << Hex(mended.endtime) << " (" << tornCount << " records)";
    // The open wrote it, both sectors of a straddling entry.
    const LOGIDX onDisk = EntryIn(Image(), c.torn);
    EXPECT_EQ(0, memcmp(&want, &onDisk, sizeof(want)));
    EXPECT_TRUE(Image() == MemImage());
  }
}

// ---------------------------------------------------------------------------
// Cluster changes.

TEST_F(LogStoreTest, FullClusterAfterACrashMovesOnBeforeTheRecord) {
  // Cluster 5 full but still current and marked as being filled: the crash
  // came between the save of its last sector and that of the change.
  CraftPosition(5, 1024);
  ASSERT_EQ(0, Write(SeqAt(6, 0), 1));
  std::vector<uint8_t> image = Image();
  EXPECT_EQ(6u, HeadIn(image).curclus);
  const LOGIDX full = EntryIn(image, 5);
  EXPECT_EQ(1024u, full.count);
  EXPECT_EQ(0u, full.flag & ZKLOGIDX_FILLING);
  const LOGIDX next = EntryIn(image, 6);
  EXPECT_EQ(ZKLOGIDX_MAGIC, next.magic);
  EXPECT_EQ(1u, next.count);
  EXPECT_EQ(ZKLOGIDX_FILLING, next.flag);
  EXPECT_TRUE(zktest::SameItem(RecordFor(SeqAt(6, 0)), RecordOnDisk(6, 0)));
  ExpectCountedRecordsOnDisk();
}

TEST_F(LogStoreTest, ClusterChangeClosesTheEntryAndResetsTheNext) {
  // Cluster 291 holds an entry from an earlier pass; entering it resets it.
  CraftPosition(kStraddling, kPerCluster - 1, ZKLOGIDX_FILLING, [](std::vector<uint8_t>& image) {
    PutEntry(image, 291, Entry(ZKLOGIDX_MAGIC, 0, 0xFFFF, 1024, zktest::TimeAt(1), zktest::TimeAt(2)));
  });
  ASSERT_EQ(0, Write(SeqAt(kStraddling, kPerCluster - 1)));
  for (const std::vector<uint8_t>& image : {MemImage(), Image()}) {
    EXPECT_EQ(291u, HeadIn(image).curclus);
    EXPECT_EQ(ZKLOGHEAD_FORMATTED, HeadIn(image).flag);
    const LOGIDX closed = EntryIn(image, kStraddling);
    EXPECT_EQ(1024u, closed.count);
    EXPECT_EQ(0u, closed.flag);
    EXPECT_EQ(zktest::TimeAt(SeqAt(kStraddling, 0)), closed.starttime);
    EXPECT_EQ(zktest::TimeAt(SeqAt(kStraddling, kPerCluster - 1)), closed.endtime);
    const LOGIDX fresh = EntryIn(image, 291);
    const LOGIDX magicOnly = Entry(ZKLOGIDX_MAGIC, 0, 0, 0, 0, 0);
    EXPECT_EQ(0, memcmp(&magicOnly, &fresh, sizeof(fresh)));
  }
  // The next record is record 0 of cluster 291, in a cleared page.
  ASSERT_EQ(0, Write(SeqAt(291, 0), 1));
  EXPECT_EQ(1u, EntryIn(Image(), 291).count);
  EXPECT_TRUE(zktest::SameItem(RecordFor(SeqAt(291, 0)), RecordOnDisk(291, 0)));
  EXPECT_EQ(std::vector<uint8_t>(15 * 512, 0), SlotBytes(DataFile(), RecordOffset(291, 1), 15 * 512));
}

TEST_F(LogStoreTest, WrapAfterTheLastCluster) {
  // Cluster 0 is full from the first pass.
  CraftPosition(kLastCluster, kPerCluster - 1, ZKLOGIDX_FILLING, [](std::vector<uint8_t>& image) {
    PutEntry(image, 0, Entry(ZKLOGIDX_MAGIC, 0, 0xFFFFFFFF, 1024, zktest::TimeAt(0), zktest::TimeAt(1023)));
  });
  ASSERT_EQ(0, Write(SeqAt(kLastCluster, kPerCluster - 1)));
  std::vector<uint8_t> image = Image();
  EXPECT_EQ(0u, HeadIn(image).curclus);
  EXPECT_EQ(ZKLOGHEAD_FORMATTED | ZKLOGHEAD_WRAPPED, HeadIn(image).flag);
  EXPECT_EQ(1024u, EntryIn(image, kLastCluster).count);
  EXPECT_EQ(0u, EntryIn(image, kLastCluster).flag);
  const LOGIDX magicOnly = Entry(ZKLOGIDX_MAGIC, 0, 0, 0, 0, 0);
  const LOGIDX reset = EntryIn(image, 0);
  EXPECT_EQ(0, memcmp(&magicOnly, &reset, sizeof(reset)));

  // The next record is record 0 of cluster 0; the wrapped bit stays.
  const uint32_t seq = SeqAt(kClusters, 0);
  ASSERT_EQ(0, Write(seq, 1));
  image = Image();
  EXPECT_EQ(1u, EntryIn(image, 0).count);
  EXPECT_EQ(ZKLOGHEAD_FORMATTED | ZKLOGHEAD_WRAPPED, HeadIn(image).flag);
  EXPECT_TRUE(zktest::SameItem(RecordFor(seq), RecordOnDisk(0, 0)));
  ExpectCountedRecordsOnDisk([](uint32_t c, uint32_t k) { return c == 0 ? SeqAt(kClusters, k) : SeqAt(c, k); });
  // The wrap survives a reopen.
  ReopenDisk();
  EXPECT_EQ(ZKLOGHEAD_FORMATTED | ZKLOGHEAD_WRAPPED, MemHead().flag);
  EXPECT_EQ(0u, MemHead().curclus);
}

// ---------------------------------------------------------------------------
// The index entry of the records written.

TEST_F(LogStoreTest, EntryTypemaskAndTimeSpan) {
  const struct {
    const char* name;
    std::vector<std::pair<int32_t, uint32_t>> records;  // type, seconds
    uint32_t typemask;
    uint32_t start, end;  // seconds
  } cases[] = {
      {"type 40 sets bit 8", {{40, 10}}, 1u << 8, 10, 10},
      {"type 35 sets bit 3", {{35, 10}}, 1u << 3, 10, 10},
      {"type -1 sets bit 31", {{-1, 10}}, 1u << 31, 10, 10},
      {"times t2 then t1", {{1, 20}, {2, 10}}, 0x6, 10, 20},
      {"the latest in the middle", {{0, 10}, {31, 30}, {0, 20}}, 0x80000001u, 10, 30},
  };
  OpenDisk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, m_disk->Clear());
    uint32_t seq = 0;
    for (const auto& r : c.records) {
      LogItem item = zktest::MakeItem(seq++, zktest::TimeAt(r.second), r.first);
      CZKGuard guard(Log()->m_lock);
      ASSERT_EQ(0, Log()->Write(&item, 1));
    }
    const LOGIDX e = EntryIn(Image(), 0);
    EXPECT_EQ(ZKLOGIDX_MAGIC, e.magic);
    EXPECT_EQ(ZKLOGIDX_FILLING, e.flag);
    EXPECT_EQ(c.typemask, e.typemask);
    EXPECT_EQ(c.records.size(), e.count);
    EXPECT_EQ(zktest::TimeAt(c.start), e.starttime);
    EXPECT_EQ(zktest::TimeAt(c.end), e.endtime);
    EXPECT_EQ(0u, e.reserved);
  }
}

TEST_F(LogStoreTest, WriteRefusals) {
  OpenDisk();
  WriteRecords(0, 3, 1);
  const std::vector<uint8_t> before = MemImage();
  const uint64_t idx = IDiskLog::s_logidx.load();
  {
    CZKGuard guard(Log()->m_lock);
    EXPECT_EQ(ZK_ERR_ARG, Log()->Write(nullptr, 1));
  }
  EXPECT_EQ(idx + 1, IDiskLog::s_logidx.load());
  EXPECT_TRUE(before == MemImage());

  // A current cluster outside the index (a damaged image) stores nothing.
  SetMemCurrentCluster(2048);  // 2048 >> 8 is 8: beyond the 8 index sectors
  const std::vector<uint8_t> damaged = MemImage();
  EXPECT_EQ(ZK_ERR_STATE, Write(3, 1));
  EXPECT_TRUE(damaged == MemImage());
  EXPECT_EQ(3u, EntryIn(Image(), 0).count);
  SetMemCurrentCluster(0);
}

TEST_F(LogStoreTest, IndexMarks) {
  OpenDisk();
  const struct {
    int32_t cluster;
    int32_t result;
    std::vector<uint32_t> marked;
  } cases[] = {
      {0, 0, {0}},
      {kStraddling, 0, {0, 1}},  // bytes 8184 to 8211
      {kInSector1, 0, {1}},
      {kLastCluster, 0, {6, 7}},
      {(int32_t)kFitting - 1, 0, {7}},  // the last entry that fits into the image
      {(int32_t)kFitting, ZK_ERR_ARG, {}},
  };
  CZKGuard guard(Log()->m_lock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    memset(Log()->m_idxflag, 0, kIndexSectors);
    EXPECT_EQ(c.result, Log()->SetIDXDirty(c.cluster));
    std::vector<uint32_t> marked;
    for (uint32_t i = 0; i < kIndexSectors; i++)
      if (Log()->m_idxflag[i] & ZKIDX_DIRTY) marked.push_back(i);
    EXPECT_EQ(c.marked, marked);
  }
  memset(Log()->m_idxflag, 0, kIndexSectors);
  Log()->OnClose();
  EXPECT_EQ(ZK_ERR_STATE, Log()->SetIDXDirty(0));
  EXPECT_EQ(ZK_ERR_STATE, Log()->OnIDXLogSave());
}

// ---------------------------------------------------------------------------
// Records: stored as given, returned as stored, and which ones a reader
// returns.

TEST_F(LogStoreTest, RecordsAreStoredAndReturnedByteForByte) {
  OpenDisk();
  std::vector<LogItem> items;
  for (uint32_t i = 0; i < 3; i++) {
    LogItem item = RecordFor(i);
    // Text fields that fill their whole width.
    memset(item.user, 'u', sizeof(item.user));
    memset(item.devicename, 'd', sizeof(item.devicename));
    memset(item.groupname, 'g', sizeof(item.groupname));
    memset(item.chnname, 'c', sizeof(item.chnname));
    for (int b = 0; b < 4; b++) item.reserved0[b] = (uint8_t)(0xA0 + b + i);
    for (int b = 0; b < 256; b++) item.reserved1[b] = (uint8_t)(255 - b + i);
    items.push_back(item);
    CZKGuard guard(Log()->m_lock);
    ASSERT_EQ(0, Log()->Write(&item, 1));
  }
  for (uint32_t i = 0; i < 3; i++) EXPECT_TRUE(zktest::SameItem(items[i], RecordOnDisk(0, i))) << i;

  ZKLOGHANDLE reader = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&reader, m_disk.get()));
  IZKFSLogList list;
  EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(reader, &list, 0));
  std::vector<LogItem> got = zktest::Items(list);
  ASSERT_EQ(3u, got.size());
  for (uint32_t i = 0; i < 3; i++) EXPECT_TRUE(zktest::SameItem(items[2 - i], got[i])) << i;
  EXPECT_EQ(0, ZKLogClose(reader));
}

TEST_F(LogStoreTest, WhichRecordsAReaderReturns) {
  const struct {
    const char* name;
    uint32_t magic;
    int32_t type;
    uint32_t mask;
    bool returned;
    uint32_t typemask;
  } cases[] = {
      {"type 3, mask bit 3", ZKLOG_ITEM_MAGIC, 3, 1u << 3, true, 1u << 3},
      {"type 35 shares bit 3", ZKLOG_ITEM_MAGIC, 35, 1u << 3, true, 1u << 3},
      {"type 35 without bit 3", ZKLOG_ITEM_MAGIC, 35, ~(1u << 3), false, 1u << 3},
      {"type 40, mask bit 8", ZKLOG_ITEM_MAGIC, 40, 1u << 8, true, 1u << 8},
      {"type -1 never", ZKLOG_ITEM_MAGIC, -1, 0xFFFFFFFFu, false, 1u << 31},
      {"magic 7 is stored and counted, never returned", 7, 3, 0xFFFFFFFFu, false, 1u << 3},
  };
  OpenDisk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, m_disk->Clear());
    LogItem item = zktest::MakeItem(1, zktest::TimeAt(5), c.type);
    item.magic = c.magic;
    {
      CZKGuard guard(Log()->m_lock);
      ASSERT_EQ(0, Log()->Write(&item, 1));
    }
    const LOGIDX e = EntryIn(Image(), 0);
    EXPECT_EQ(1u, e.count);
    EXPECT_EQ(c.typemask, e.typemask);
    EXPECT_TRUE(zktest::SameItem(item, RecordOnDisk(0, 0)));

    zktest::PrintCapture capture;
    ZKLOGHANDLE reader = nullptr;
    ASSERT_EQ(0, ZKLogOpen(&reader, m_disk.get()));
    ASSERT_EQ(0, ZKLogSetup(reader, nullptr, nullptr, c.mask));
    IZKFSLogList list;
    EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(reader, &list, 0));
    ASSERT_EQ(c.returned ? 1 : 0, list.GetCount());
    if (c.returned) {
      EXPECT_TRUE(zktest::SameItem(item, zktest::Items(list)[0]));
    }
    EXPECT_EQ(c.magic != ZKLOG_ITEM_MAGIC, capture.Contains("Magic check error: data magic(7), right magic(264)"));
    ZKLogClose(reader);
  }
}

TEST_F(LogStoreTest, SearchTimesAreInclusive) {
  OpenDisk();
  for (uint32_t s : {10u, 20u, 30u}) {
    LogItem item = zktest::MakeItem(s, zktest::TimeAt(s), 1);
    CZKGuard guard(Log()->m_lock);
    ASSERT_EQ(0, Log()->Write(&item, 0));
  }
  const struct {
    uint32_t begin, end;
    std::vector<int32_t> details;  // newest first
  } cases[] = {{20, 20, {20}}, {10, 30, {30, 20, 10}}, {11, 30, {30, 20}}, {10, 29, {20, 10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end);
    CZKTime begin, end;
    begin.Set(zktest::TimeAt(c.begin));
    end.Set(zktest::TimeAt(c.end));
    ZKLOGHANDLE reader = nullptr;
    ASSERT_EQ(0, ZKLogOpen(&reader, m_disk.get()));
    ASSERT_EQ(0, ZKLogSetup(reader, &begin, &end, 0xFFFFFFFFu));
    IZKFSLogList list;
    EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(reader, &list, 0));
    std::vector<int32_t> details;
    for (const LogItem& item : zktest::Items(list)) details.push_back(item.detail);
    EXPECT_EQ(c.details, details);
    ZKLogClose(reader);
  }
}

// ---------------------------------------------------------------------------
// Geometry from the head files is input. The head file and the log head's
// copy are edited alike, so that only the geometry can be refused.

TEST_F(LogStoreTest, OpenRefusesGeometryItCannotUse) {
  using Edit = std::function<void(DISKHEAD&)>;
  using LogEdit = std::function<void(LOGHEAD&)>;
  const struct {
    const char* name;
    Edit head;    // applied to the head and copied into the log head
    LogEdit log;  // applied to the log head only
    int32_t result;
  } cases[] = {
      {"logdatabit 8", [](DISKHEAD& h) { h.logdatabit = 8; }, nullptr, ZK_ERR_BADHEAD},
      {"logdatabit 10", [](DISKHEAD& h) { h.logdatabit = 10; }, nullptr, ZK_ERR_BADHEAD},
      {"logclusbit 7", [](DISKHEAD& h) { h.logclusbit = kMaxLogClusBits + 1; }, nullptr, ZK_ERR_BADHEAD},
      {"logclusbit 0", [](DISKHEAD& h) { h.logclusbit = 0; }, nullptr, 0},
      {"logidxbit 14", [](DISKHEAD& h) { h.logidxbit = kSectorBits + 1; }, nullptr, ZK_ERR_BADHEAD},
      {"logidxbit 13", [](DISKHEAD& h) { h.logidxbit = kSectorBits; }, nullptr, 0},
      {"logheadnum 0", [](DISKHEAD& h) { h.logheadnum = 0; }, nullptr, ZK_ERR_BADHEAD},
      {"logheadnum 2^19", [](DISKHEAD& h) { h.logheadnum = kMaxTransferSectors; }, nullptr, ZK_ERR_BADHEAD},
      {"logclusnum 0", [](DISKHEAD& h) { h.logclusnum = 0; }, nullptr, ZK_ERR_BADHEAD},
      {"logheadbit 5", [](DISKHEAD& h) { h.logheadbit = kLogHeadBits - 1; }, nullptr, ZK_ERR_BADHEAD},
      {"logheadbit 32", [](DISKHEAD& h) { h.logheadbit = kMaxLogHeadBits + 1; }, nullptr, ZK_ERR_BADHEAD},
      {"logheadbit 7", [](DISKHEAD& h) { h.logheadbit = 7; }, nullptr, 0},
      {"7 index sectors for 2046 clusters", [](DISKHEAD& h) { h.logheadnum = kLogHeadSectors - 1; }, nullptr, ZK_ERR_BADHEAD},
      {"1 index sector for 2046 clusters", [](DISKHEAD& h) { h.logheadnum = 1; }, nullptr, ZK_ERR_BADHEAD},
      {"2338 clusters fill the image", [](DISKHEAD& h) { h.logclusnum = kFitting; }, nullptr, 0},
      {"2339 clusters overflow it", [](DISKHEAD& h) { h.logclusnum = kFitting + 1; }, nullptr, ZK_ERR_BADHEAD},
      {"9 index sectors for 2046 clusters: more than they need", [](DISKHEAD& h) { h.logheadnum = kLogHeadSectors + 1; }, nullptr,
       ZK_ERR_BADHEAD},
      {"2^18 index sectors (a 2 GiB image) for 2046 clusters", [](DISKHEAD& h) { h.logheadnum = 1u << 18; }, nullptr,
       ZK_ERR_BADHEAD},
      {"4 index sectors for 1000 clusters", [](DISKHEAD& h) { h.logheadnum = 4; h.logclusnum = 1000; }, nullptr, 0},
      // No head may make open allocate and read more than 64 index sectors.
      {"65 index sectors that 19014 clusters fill", [](DISKHEAD& h) { h.logheadnum = 65; h.logclusnum = 19014; },
       nullptr, ZK_ERR_BADHEAD},
      {"2^19 - 1 index sectors that their clusters fill (4 GiB)",
       [](DISKHEAD& h) { h.logheadnum = (1u << 19) - 1; h.logclusnum = (uint32_t)((((1ull << 19) - 1) * 8192 - 64) / 28); },
       nullptr, ZK_ERR_BADHEAD},
      {"logheadbit 31 with an image its entries fill (2 GiB)",
       [](DISKHEAD& h) { h.logheadbit = 31; h.logheadnum = (uint32_t)(((1ull << 31) + 28 * 2046 + 8191) / 8192); },
       nullptr, ZK_ERR_BADHEAD},
      {"records in the index's sectors", [](DISKHEAD& h) { h.logdatapos = 7; }, nullptr, ZK_ERR_BADHEAD},
      // The log head itself.
      {"log head without the formatted flag", nullptr, [](LOGHEAD& l) { l.flag = ZKLOGHEAD_WRAPPED; },
       ZK_ERR_BADHEAD},
      {"log head of another logclusnum", nullptr, [](LOGHEAD& l) { l.logclusnum = 2000; }, ZK_ERR_BADHEAD},
      {"log head with a wrong magic", nullptr, [](LOGHEAD& l) { l.magic ^= 1; }, ZK_ERR_BADHEAD},
      {"current cluster beyond the index", nullptr, [](LOGHEAD& l) { l.curclus = 5000; }, ZK_ERR_STATE},
      // Within the index (below 2048) but not a cluster of the log: it could
      // be written and never searched.
      {"current cluster 2046", nullptr, [](LOGHEAD& l) { l.curclus = kLogClusters; }, ZK_ERR_BADHEAD},
      {"current cluster 2047", nullptr, [](LOGHEAD& l) { l.curclus = 2047; }, ZK_ERR_BADHEAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    OpenDisk();
    m_disk.reset();
    DISKHEAD d = DiskHead();
    std::vector<uint8_t> image = Image();
    LOGHEAD l = HeadIn(image);
    if (c.head) {
      c.head(d);
      l.logheadnum = d.logheadnum;
      l.logclusnum = d.logclusnum;
      l.logheadbit = d.logheadbit;
      l.logidxbit = d.logidxbit;
      l.logdatabit = d.logdatabit;
      l.logclusbit = d.logclusbit;
      l.logdatapos = d.logdatapos;
      zktest::WriteAt(HeadFile(), 0, &d, sizeof(d));
    }
    if (c.log) c.log(l);
    PutHead(image, l);
    zktest::WriteAt(DataFile(), 0, image.data(), image.size());

    OpenDisk();  // the disk opens and starts whatever the writer answers
    EXPECT_EQ((uint32_t)(ZKDISK_INIT | ZKDISK_DEVOPEN | ZKDISK_LOGOPEN | ZKDISK_RUNNING), m_disk->GetState());
    EXPECT_EQ(c.result == 0, LogReady());
    {
      CZKGuard guard(Log()->m_lock);
      Log()->OnClose();
      EXPECT_EQ(c.result, Log()->OnOpen());
      if (c.result != 0) Log()->OnClose();
    }
    LogItem item = RecordFor(0);
    if (c.result != 0) {
      EXPECT_EQ(ZK_ERR_STATE, ZKLogWrite(m_disk.get(), &item, 1));
      continue;
    }
    // An accepted geometry is the one the writer works with.
    const uint32_t perCluster = 1u << (d.logclusbit + 4);
    for (uint32_t i = 0; i < 16; i++) {
      item = RecordFor(i);
      ASSERT_EQ(0, ZKLogWrite(m_disk.get(), &item, 0));
    }
    image = Image();
    const LOGIDX e = EntryIn(image, 0, d.logheadbit);
    EXPECT_EQ(16u, e.count);
    EXPECT_EQ(perCluster == 16 ? 1u : 0u, HeadIn(image).curclus);
    EXPECT_TRUE(zktest::SameItem(RecordFor(15), RecordOnDisk(0, 15)));
  }
}

// The one geometry check names the first rule a geometry breaks, at each
// boundary of each rule; the library's own geometry passes every rule.
TEST(GeometryRules, EachBoundaryNamesItsRule) {
  const ZKLogGeometry built = {kLogHeadSectors, kLogDataPos,  kLogClusters, kLogHeadBits,
                               kLogIdxBits,     kLogDataBits, kLogClusBits};
  using Edit = void (*)(ZKLogGeometry&);
  const struct {
    const char* name;
    Edit edit;
    ZKGeometryRule rule;
  } cases[] = {
      {"the geometry of every new log", [](ZKLogGeometry&) {}, ZKGEOM_OK},
      {"256-byte records", [](ZKLogGeometry& g) { g.logdatabit = kLogDataBits - 1; }, ZKGEOM_RECORDBITS},
      {"128-sector clusters", [](ZKLogGeometry& g) { g.logclusbit = kMaxLogClusBits + 1; }, ZKGEOM_CLUSBITS},
      {"logidxbit 14", [](ZKLogGeometry& g) { g.logidxbit = kSectorBits + 1; }, ZKGEOM_IDXBITS},
      {"no index sector", [](ZKLogGeometry& g) { g.logheadnum = 0; }, ZKGEOM_HEADSECTORS},
      {"65 index sectors", [](ZKLogGeometry& g) { g.logheadnum = kMaxIndexSectors + 1; }, ZKGEOM_HEADSECTORS},
      {"records from sector 7", [](ZKLogGeometry& g) { g.logdatapos = kLogHeadSectors - 1; }, ZKGEOM_DATAPOS},
      {"no cluster", [](ZKLogGeometry& g) { g.logclusnum = 0; }, ZKGEOM_NOCLUSTER},
      {"a 32-byte log head", [](ZKLogGeometry& g) { g.logheadbit = kLogHeadBits - 1; }, ZKGEOM_HEADBITS},
      {"logheadbit 32", [](ZKLogGeometry& g) { g.logheadbit = kMaxLogHeadBits + 1; }, ZKGEOM_HEADBITS},
      {"one entry too many", [](ZKLogGeometry& g) { g.logclusnum = kFitting + 1; }, ZKGEOM_IMAGESMALL},
      {"the entries fill the image", [](ZKLogGeometry& g) { g.logclusnum = kFitting; }, ZKGEOM_OK},
      {"9 index sectors for 2046 clusters",
       [](ZKLogGeometry& g) {
         g.logheadnum = g.logdatapos = kLogHeadSectors + 1;
       },
       ZKGEOM_IMAGELARGE},
      // Both the first rule broken and a later one: the first is named.
      {"256-byte records and no cluster",
       [](ZKLogGeometry& g) {
         g.logdatabit = kLogDataBits - 1;
         g.logclusnum = 0;
       },
       ZKGEOM_RECORDBITS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZKLogGeometry g = built;
    c.edit(g);
    EXPECT_EQ(c.rule, ZKCheckGeometry(g));
    EXPECT_EQ(c.rule == ZKGEOM_OK, std::string(ZKGeometryRuleText(c.rule)).empty());
  }
}

// A head of the older version has no log area: the device refuses the log
// file, and the writer passes that on, even when the head's log fields are
// empty.
TEST_F(LogStoreTest, OlderHeadHasNoLogArea) {
  for (bool emptyLogFields : {false, true}) {
    SCOPED_TRACE(emptyLogFields ? "log fields zero" : "log fields kept");
    FreshDir();
    OpenDisk();
    m_disk.reset();
    DISKHEAD d = DiskHead();
    d.version = ZKDISK_VERSION_OLD;
    if (emptyLogFields) {
      d.disklogpos = d.disklognum = d.logheadnum = d.logdatanum = d.logdatapos = d.logclusnum = 0;
      d.logheadbit = d.logidxbit = d.logdatabit = d.logclusbit = 0;
    }
    zktest::WriteAt(HeadFile(), 0, &d, sizeof(d));
    OpenDisk();
    EXPECT_FALSE(LogReady());
    CZKGuard guard(Log()->m_lock);
    EXPECT_EQ(ZK_ERR_UNSUPPORTED, Log()->OnOpen());
    Log()->OnClose();
  }
}

// A writer without a device, or whose device has no head page, opens and
// formats nothing.
TEST_F(LogStoreTest, WriterWithoutHeadPage) {
  zktest::PrintCapture capture;
  {
    IDiskLog orphan(nullptr);
    EXPECT_TRUE(capture.Contains("IDiskLog====>(Func = IDiskLog::IDiskLog, line = 111)\n"));
    CZKGuard guard(orphan.m_lock);
    EXPECT_EQ(ZK_ERR_STATE, orphan.OnOpen());
    EXPECT_EQ(ZK_ERR_STATE, orphan.OnFormat());
    EXPECT_FALSE(orphan.IsReady());
  }
  // An initialised disk has not opened its head file yet.
  m_disk.reset(new IDisk(nullptr, 0, 0));
  ASSERT_EQ(0, m_disk->Init(m_dir.c_str(), 0, 1));
  capture.Clear();
  CZKGuard guard(Log()->m_lock);
  EXPECT_EQ(ZK_ERR_STATE, Log()->OnOpen());
  EXPECT_EQ(1u, capture.Count("IDiskLog====>(Func = IDiskLog::OnOpen, line = 192)\n"));
  EXPECT_EQ(ZK_ERR_STATE, Log()->OnFormat());
  EXPECT_FALSE(Log()->IsReady());
  EXPECT_TRUE(zktest::ListDir(m_dir).empty());
}

// A save keeps its promise on power loss. From record 1018 of cluster 290,
// records are written with a save after each, across the change to
// cluster 291; the power goes off after every possible number of file
// calls; the cut keeps a seeded subset of the unflushed writes, some torn.
// After it every record counted on disk is on disk, except zero slots of a
// cut save, which the writer's open recounts, and every record whose save
// returned 0 is counted.
TEST_F(LogStoreTest, PowerCutKeepsWhatTheSavesPromised) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  const uint32_t first = SeqAt(290, 1018), last = SeqAt(291, 3);
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    for (uint32_t calls = 0;; calls++) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", power off after " << calls << " calls");
      FreshDir();
      CraftPosition(290, 1018);
      ZKPowerCutBegin();
      ZKPowerCutAfter(calls);
      uint32_t promised = first;  // position after the last record a save promised
      for (uint32_t seq = first; seq <= last; seq++) {
        // Once a save's failure is latched, writes are refused.
        const int32_t w = Write(seq);
        if (w != 0) {
          ASSERT_EQ(ZK_ERR_LATCHED, w) << "record " << seq;
          ASSERT_TRUE(m_disk->IsLatched());
          break;
        }
        if (Save() == 0) promised = seq + 1;
      }
      const bool cut = ZKPowerCutIsOff() != 0;
      Crash();
      ZKPowerCutStats stats;
      ASSERT_EQ(0, ZKPowerCutRestore(seed, &stats));
      ZKPowerCutEnd();
      zktest::ResetFaults();

      ExpectCountedRecordsOnDiskOrCutSave();
      OpenDisk();
      ASSERT_TRUE(LogReady());
      // The open recounted; its next save writes what it counts.
      ASSERT_EQ(0, Save());
      ExpectCountedRecordsOnDisk();
      const uint32_t cur = MemHead().curclus;
      const uint32_t position = cur * kPerCluster + MemEntry(cur).count;
      EXPECT_GE(position, promised);
      EXPECT_LE(position, last + 1);
      if (!cut) {
        EXPECT_EQ(last + 1, promised);
        break;  // the power outlived the writes: every cut point is done
      }
    }
  }
}

// ---------------------------------------------------------------------------
// One flush per save: zeros before counts, and the recount at open.

namespace {
// The entry Write gives the records SeqAt(c, 0 .. count - 1).
LOGIDX EntryFor(uint32_t c, uint32_t count, uint32_t flag) {
  uint32_t mask = 0;
  for (uint32_t k = 0; k < count; k++) mask |= 1u << (SeqAt(c, k) % 32);
  return Entry(count ? ZKLOGIDX_MAGIC : 0, count ? flag : 0, mask, count,
               count ? zktest::TimeAt(SeqAt(c, 0)) : 0, count ? zktest::TimeAt(SeqAt(c, count - 1)) : 0);
}
// Records of an earlier pass through cluster c (not SeqAt's), slots [from, to).
void PutOldPass(const std::string& file, uint32_t c, uint32_t from, uint32_t to) {
  for (uint32_t k = from; k < to; k++) {
    LogItem item = RecordFor(800000 + k);
    zktest::WriteAt(file, RecordOffset(c, k), &item, kRecordSize);
  }
}
void ZeroSlots(const std::string& file, uint32_t c, uint32_t from, uint32_t to) {
  std::vector<uint8_t> zeros((size_t)(to - from) * kRecordSize, 0);
  zktest::WriteAt(file, RecordOffset(c, from), zeros.data(), zeros.size());
}
}  // namespace

// Crafted files after a power cut: the index counts slots whose save never
// reached the disk. The writer's open cuts the count back over the all-zero
// slots at the end of the last two data sectors, recomputes the entry from
// the records, writes it, and zeroes what lies beyond; a zero slot with a
// record after it (a host's record of all zeros, a block of a cut save)
// stays counted, and so does every record after it.
TEST_F(LogStoreTest, RecountAtOpenCutsCountsOfACutSave) {
  const struct {
    const char* name;
    uint32_t cur, curCount;    // crafted position (records SeqAt, counted)
    uint32_t cluster, counted;  // the entry looked at, and what it counts
    std::function<void(const std::string&)> cut;  // what the power cut left in the data file
    uint32_t kept;
    std::vector<uint32_t> holes = {};  // counted zero slots that stay counted
  } cases[] = {
      {"zero slots at the end", 290, 40, 290, 40, [](const std::string& f) { ZeroSlots(f, 290, 36, 40); }, 36},
      {"a zero slot in the middle of the last sector", 290, 40, 290, 40,
       [](const std::string& f) { ZeroSlots(f, 290, 34, 35); }, 40, {34}},
      {"a zero slot in the sector before the last", 290, 40, 290, 40,
       [](const std::string& f) { ZeroSlots(f, 290, 20, 21); }, 40, {20}},
      {"zero slots in the middle, then zeros at the end", 290, 40, 290, 40,
       [](const std::string& f) {
         ZeroSlots(f, 290, 20, 21);
         ZeroSlots(f, 290, 34, 35);
         ZeroSlots(f, 290, 37, 40);
       },
       37, {20, 34}},
      {"a data sector torn at 4 KiB: its second half never came", 290, 48, 290, 48,
       [](const std::string& f) { ZeroSlots(f, 290, 40, 48); }, 40},
      {"a data sector torn in 512-byte blocks", 290, 48, 290, 48,
       [](const std::string& f) {
         ZeroSlots(f, 290, 33, 34);
         ZeroSlots(f, 290, 35, 36);
       },
       48, {33, 35}},
      {"the whole records of an earlier save of the same sector, then zeros", 290, 44, 290, 44,
       [](const std::string& f) { ZeroSlots(f, 290, 37, 48); }, 37},
      {"the previous cluster at a change: its last save never came", 291, 0, 290, kPerCluster,
       [](const std::string& f) { ZeroSlots(f, 290, 1016, 1024); }, 1016},
      {"the previous cluster, both its last sectors cut", 291, 0, 290, kPerCluster,
       [](const std::string& f) { ZeroSlots(f, 290, 1000, 1024); }, 1000},
      // (Cluster 300's entry lies in one 512-byte block: no mend of a torn
      // entry recomputes it from the zero record.)
      {"a zero slot before the last two sectors stays counted", 300, 40, 300, 40,
       [](const std::string& f) { ZeroSlots(f, 300, 5, 6); }, 40},
      {"cut at the first of the last two sectors, and no further", 300, 48, 300, 48,
       [](const std::string& f) {
         ZeroSlots(f, 300, 16, 48);
         ZeroSlots(f, 300, 5, 6);
       },
       16},
      {"nothing cut", 290, 40, 290, 40, [](const std::string&) {}, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    CraftPosition(c.cur, c.curCount, ZKLOGIDX_FILLING, [&](std::vector<uint8_t>& image) {
      if (c.cluster != c.cur) {
        PutEntry(image, c.cluster, EntryFor(c.cluster, c.counted, 0));
        std::vector<uint8_t> data((size_t)c.counted * kRecordSize, 0);
        for (uint32_t k = 0; k < c.counted; k++) {
          LogItem item = RecordFor(SeqAt(c.cluster, k));
          memcpy(data.data() + (size_t)k * kRecordSize, &item, kRecordSize);
        }
        zktest::WriteAt(DataFile(), RecordOffset(c.cluster, 0), data.data(), data.size());
      }
    });
    m_disk.reset();
    c.cut(DataFile());
    zktest::PrintCapture capture;
    OpenDisk();
    ASSERT_TRUE(LogReady());
    const uint32_t flag = c.cluster == c.cur && c.kept < kPerCluster ? ZKLOGIDX_FILLING : 0;
    const auto hole = [&](uint32_t k) { return std::find(c.holes.begin(), c.holes.end(), k) != c.holes.end(); };
    LOGIDX want = EntryFor(c.cluster, c.kept, flag);
    if (!c.holes.empty()) {
      // The entry of the records a reader returns.
      want.typemask = 0;
      want.starttime = 0;
      for (uint32_t k = 0; k < c.kept; k++)
        if (!hole(k)) {
          want.typemask |= 1u << (SeqAt(c.cluster, k) % 32);
          if (want.starttime == 0) want.starttime = zktest::TimeAt(SeqAt(c.cluster, k));
        }
    }
    const LOGIDX mem = MemEntry(c.cluster), disk = EntryIn(Image(), c.cluster);
    EXPECT_EQ(c.kept, mem.count);
    EXPECT_EQ(c.kept, disk.count) << "the open wrote the entry";
    // (A zero record of cluster 300 takes part in the entry as Write's rules
    // say: not the entry of SeqAt's records.)
    if (c.cur != 300) {
      EXPECT_EQ(0, memcmp(&want, &mem, sizeof(want))) << "the entry follows its records";
      EXPECT_EQ(0, memcmp(&want, &disk, sizeof(want))) << "the open wrote the entry";
    }
    EXPECT_EQ(c.kept != c.counted, capture.Contains("read as zeros: a save cut by a power cut"));
    if (c.cur != 300 && c.holes.empty()) ExpectCountedRecordsOnDisk();
    for (uint32_t k = 0; k < c.kept; k++)
      if (hole(k)) {
        EXPECT_EQ(std::vector<uint8_t>(kRecordSize, 0), SlotBytes(DataFile(), RecordOffset(c.cluster, k), kRecordSize)) << k;
      } else if (c.cur != 300 || k != 5) {
        EXPECT_TRUE(zktest::SameItem(RecordFor(SeqAt(c.cluster, k)), RecordOnDisk(c.cluster, k))) << k;
      }
    if (c.cluster == c.cur) {
      // Beyond the count the cluster is zeros before the next save counts
      // there, and the next record follows the kept ones.
      const uint32_t end = (c.counted + kPerSector - 1) / kPerSector * kPerSector;
      if (end > c.kept) {
        EXPECT_EQ(std::vector<uint8_t>((size_t)(end - c.kept) * kRecordSize, 0),
                  SlotBytes(DataFile(), RecordOffset(c.cluster, c.kept), (end - c.kept) * kRecordSize));
      }
      ASSERT_EQ(0, Write(SeqAt(c.cluster, c.kept), 1));
      EXPECT_EQ(c.kept + 1, EntryIn(Image(), c.cluster).count);
      EXPECT_TRUE(zktest::SameItem(RecordFor(SeqAt(c.cluster, c.kept)), RecordOnDisk(c.cluster, c.kept)));
      // The records before it in its sector are still there.
      for (uint32_t k = c.kept / kPerSector * kPerSector; k < c.kept; k++)
        if (k != 5 && !hole(k)) {
          EXPECT_TRUE(zktest::SameItem(RecordFor(SeqAt(c.cluster, k)), RecordOnDisk(c.cluster, k))) << k;
        }
    }
  }
}

// A host may write a record of all zero bytes; it is stored and counted,
// never returned, and the acknowledged records after it survive the open
// (the recount cuts only the zeros at the end of the count).
TEST_F(LogStoreTest, AHostsZeroRecordKeepsTheRecordsAfterIt) {
  FreshDir();
  CraftPosition(290, 30);
  {
    LogItem zero;
    memset(&zero, 0, sizeof(zero));
    CZKGuard guard(Log()->m_lock);
    ASSERT_EQ(0, Log()->Write(&zero, 0));
  }
  for (uint32_t k = 31; k < 40; k++) ASSERT_EQ(0, Write(SeqAt(290, k), k == 39 ? 1 : 0));
  Crash();  // every record was acknowledged with the flush
  zktest::PrintCapture capture;
  OpenDisk();
  ASSERT_TRUE(LogReady());
  EXPECT_FALSE(capture.Contains("a save cut by a power cut"));
  EXPECT_EQ(40u, MemEntry(290).count);
  EXPECT_EQ(40u, EntryIn(Image(), 290).count);
  ZKLOGHANDLE reader = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&reader, m_disk.get()));
  IZKFSLogList list;
  ZKLogRead(reader, &list, 50);
  ZKLogClose(reader);
  std::vector<LogItem> got = zktest::Items(list);
  ASSERT_EQ(39u, got.size()) << "the zero record is never returned";
  for (uint32_t k = 0, i = 38; k < 40; k++)
    if (k != 30) {
      EXPECT_TRUE(zktest::SameItem(RecordFor(SeqAt(290, k)), got[i])) << "record " << k;
      i--;
    }
}

// The writer's open zeroes what an earlier pass left beyond the count of
// the current cluster (and only then writes): the rest first and flushed,
// then the first sector without a record, so a cut in between leaves that
// sector as it was for the next open to see.
TEST_F(LogStoreTest, OpenZeroesAnEarlierPassBeyondTheCount) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  FreshDir();
  CraftPosition(290, 40);
  m_disk.reset();
  PutOldPass(DataFile(), 290, 40, kPerCluster);
  IoTrace trace;
  OpenDisk();
  std::vector<std::string> writes;
  for (const std::string& e : trace.Events())
    if (e[0] != 'R') writes.push_back(e);
  EXPECT_EQ((std::vector<std::string>{W(DataSector(290, 48) + 1, kClusterSectors - 4), kFlush,
                                      W(DataSector(290, 32), 1), W(DataSector(290, 48), 1), kFlush}),
            writes);
  EXPECT_EQ(std::vector<uint8_t>((size_t)(kPerCluster - 40) * kRecordSize, 0),
            SlotBytes(DataFile(), RecordOffset(290, 40), (kPerCluster - 40) * kRecordSize));
  ExpectCountedRecordsOnDisk();
  // A clean log: the next open reads and writes nothing more.
  m_disk.reset();
  trace.Clear();
  OpenDisk();
  for (const std::string& e : trace.Events()) EXPECT_EQ('R', e[0]) << e;
}

// Power cuts in each new step: every cut point of the work, four seeds of
// what reaches the disk (any subset of the held pieces, in any order, torn
// at 4 KiB or in 512-byte blocks), so that the index sector and the data
// sector of a save reach the disk without the other in both orders. After
// each cut the writer's open leaves no counted slot that is not a whole
// record of this pass, and every record a save promised is counted.
TEST_F(LogStoreTest, PowerCutsInTheStepsOfTheOneFlushSave) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  struct Step {
    const char* name;
    std::function<void()> craft;  // the log before the work
    bool workOpens;                            // the cut may land in the open itself
    uint32_t first, last;                      // records written (with a save after each)
  };
  const Step steps[] = {
      // Entering 291 zeroes what its earlier pass left, with the log head.
      {"zeroing at entry", [this] {
         CraftPosition(290, 1020);
         m_disk.reset();
         PutOldPass(DataFile(), 291, 0, kPerCluster);
       }, false, SeqAt(290, 1020), SeqAt(291, 20)},
      // The open zeroes the earlier pass beyond 40, then records follow.
      {"zeroing at open", [this] {
         CraftPosition(290, 40);
         m_disk.reset();
         PutOldPass(DataFile(), 290, 40, kPerCluster);
       }, true, SeqAt(290, 40), SeqAt(290, 60)},
      // The open recounts a cut save (the index counts zero slots and old
      // slots beyond) and writes the entry.
      {"the recount's own save", [this] {
         CraftPosition(290, 48);
         m_disk.reset();
         ZeroSlots(DataFile(), 290, 44, 48);
         PutOldPass(DataFile(), 290, 48, kPerCluster);
       }, true, SeqAt(290, 44), SeqAt(290, 50)},
      // Saves of 8 records each, with a data sector and an index sector
      // held in every cut.
      {"data and index sectors of a save", [this] {
         CraftPosition(290, 3);
         m_disk.reset();
       }, false, SeqAt(290, 3), SeqAt(290, 40)},
  };
  for (const Step& step : steps) {
    uint64_t recounts = 0, cuts = 0;
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
      for (uint32_t calls = 0;; calls++) {
        SCOPED_TRACE(testing::Message() << step.name << ", seed " << seed << ", power off after " << calls << " calls");
        FreshDir();
        step.craft();
        uint32_t promised = step.first;
        if (!step.workOpens) OpenDisk();
        ZKPowerCutBegin();
        ZKPowerCutAfter(calls);
        if (step.workOpens) {
          // The open may fail when the power goes off in it.
          m_disk.reset(new IDisk(nullptr, 0, 0));
          if (m_disk->Init(m_dir.c_str(), 0, 1) == 0) m_disk->Open();
        }
        if (m_disk->m_log && LogReady()) {
          for (uint32_t seq = step.first; seq <= step.last; seq++) {
            if (Write(seq) != 0) break;
            if ((seq % 8 == 0 || seq == step.last) && Save() == 0) promised = seq + 1;
          }
        }
        const bool cut = ZKPowerCutIsOff() != 0;
        if (m_disk->m_log) Crash();
        m_disk.reset();
        ZKPowerCutStats stats;
        ASSERT_EQ(0, ZKPowerCutRestore(seed, &stats));
        ZKPowerCutEnd();
        zktest::ResetFaults();
        cuts += cut;

        zktest::PrintCapture capture;
        OpenDisk();
        ASSERT_TRUE(LogReady());
        recounts += capture.Contains("a save cut by a power cut");
        // Every counted slot holds the record of this pass written there.
        ExpectCountedRecordsOnDisk();
        const uint32_t cur = MemHead().curclus;
        const uint32_t position = cur * kPerCluster + MemEntry(cur).count;
        EXPECT_GE(position, promised) << "a record a save promised is not counted";
        // And the log goes on: the next record is saved where it belongs.
        ASSERT_EQ(0, Write(position, 1));
        ExpectCountedRecordsOnDisk();
        if (!cut) break;  // the power outlived the work: every cut point is done
      }
    }
    printf("%s: %llu cuts, %llu recounts at open\n", step.name, (unsigned long long)cuts,
           (unsigned long long)recounts);
    EXPECT_GT(cuts, 0u);
    if (strcmp(step.name, "zeroing at open") != 0) {
      EXPECT_GT(recounts, 0u) << "no cut left a counted zero slot";
    }
  }
}
