// SPDX-License-Identifier: Apache-2.0
// The reader (IDiskLogFile) through its entry points, on one disk of the
// engine fixture: newest-first searches in batches, the type mask and the time
// range, wrapped logs, the save before the current cluster is read, refused
// and failed loads, readers that outlive their writer, and a writer and
// readers at work together.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "IDiskLogFileTesting.h"
#include "ZKLogTypes.h"
#include "ZKWin32Fault.h"

namespace {

// Geometry of every head this library builds (ZKLogFormat.h).
const uint32_t kClusters = kLogClusters;
const uint32_t kIndexBytes = kLogHeadSectors * kSectorSize;
const uint32_t kClusterSectors = 1u << kLogClusBits;

uint64_t RecordOffset(uint32_t cluster, uint32_t k) {
  return ((uint64_t)kLogDataPos + ((uint64_t)cluster << kLogClusBits) + k / kRecordsPerSector) * kSectorSize +
         (k % kRecordsPerSector) * kRecordSize;
}

// The record that every test writes for sequence number seq.
LogItem Record(uint32_t seq) { return zktest::MakeItem(seq, zktest::TimeAt(seq), (int32_t)(seq % 32)); }

CZKTime At(uint32_t seconds) {
  RXTIME t = zktest::TimeAt(seconds);
  return CZKTime(&t, 0);
}

// from, from - 1, ..., to.
std::vector<uint32_t> Down(uint32_t from, uint32_t to) {
  std::vector<uint32_t> seqs;
  for (uint32_t s = from;; s--) {
    seqs.push_back(s);
    if (s == to) break;
  }
  return seqs;
}

std::vector<uint32_t> Cat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One ZKLogRead into a fresh list; the records found are appended to *items.
int32_t ReadBatch(ZKLOGHANDLE h, uint32_t num, std::vector<LogItem>* items) {
  IZKFSLogList list;
  int32_t r = ZKLogRead(h, &list, num);
  std::vector<LogItem> got = zktest::Items(list);
  items->insert(items->end(), got.begin(), got.end());
  return r;
}

std::vector<uint32_t> Seqs(const std::vector<LogItem>& items) {
  std::vector<uint32_t> seqs;
  for (const LogItem& item : items) seqs.push_back((uint32_t)item.detail);
  return seqs;
}

class ReaderTest : public EngineTest {
protected:
  void TearDown() override {
    for (ZKLOGHANDLE h : m_handles) ZKLogClose(h);
    m_handles.clear();
    EngineTest::TearDown();
  }

  // Each case of a table starts on an empty directory.
  void FreshDir() {
    m_disk.reset();
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("reader");
  }

  // A reader on the fixture's disk, closed at the end of the test.
  ZKLOGHANDLE OpenReader() {
    ZKLOGHANDLE h = 0;
    EXPECT_EQ(0, ZKLogOpen(&h, m_disk.get()));
    if (h) m_handles.push_back(h);
    return h;
  }
  void CloseReader(ZKLOGHANDLE h) {
    m_handles.erase(std::remove(m_handles.begin(), m_handles.end(), h), m_handles.end());
    EXPECT_EQ(0, ZKLogClose(h));
  }

  // Reads with num until -3 (at most `calls` calls); returns every record.
  std::vector<LogItem> ReadAll(ZKLOGHANDLE h, uint32_t num = 0, int calls = 100) {
    std::vector<LogItem> items;
    for (int i = 0; i < calls; i++) {
      int32_t r = ReadBatch(h, num, &items);
      if (r == ZK_ERR_EOF) return items;
      EXPECT_EQ(0, r) << "call " << i;
      if (r != 0) return items;
    }
    ADD_FAILURE() << "the search did not end within " << calls << " calls";
    return items;
  }

  // Every record is the one written for its sequence number.
  void ExpectRecords(const std::vector<LogItem>& items, const std::vector<uint32_t>& seqs) {
    EXPECT_EQ(seqs, Seqs(items));
    for (const LogItem& item : items)
      EXPECT_TRUE(zktest::SameItem(Record((uint32_t)item.detail), item)) << "record " << item.detail;
  }

  // With the disk deleted: rewrites the index image of the log file.
  void CraftIndex(const std::function<void(LOGHEAD*, LOGIDX*)>& change) {
    ASSERT_FALSE(m_disk) << "the log file must be closed";
    std::vector<uint8_t> image = zktest::ReadAt(DataFile(), 0, kIndexBytes);
    ASSERT_EQ(kIndexBytes, image.size());
    change(reinterpret_cast<LOGHEAD*>(image.data()), reinterpret_cast<LOGIDX*>(image.data() + 64));
    zktest::WriteAt(DataFile(), 0, image.data(), image.size());
  }
  // With the disk deleted: stores record seq as record k of a cluster.
  void PutRecord(uint32_t cluster, uint32_t k, uint32_t seq) {
    LogItem item = Record(seq);
    zktest::WriteAt(DataFile(), RecordOffset(cluster, k), &item, sizeof(item));
  }
  // The entry the writer leaves for records firstseq ... firstseq + count - 1
  // (Record): their count, types and time span.
  static void SetEntry(LOGIDX* e, uint32_t count, uint32_t firstseq) {
    memset(e, 0, sizeof(*e));
    e->magic = ZKLOGIDX_MAGIC;
    e->count = count;
    for (uint32_t i = 0; i < count; i++) e->typemask |= 1u << ((firstseq + i) % 32);
    e->starttime = zktest::TimeAt(firstseq);
    e->endtime = zktest::TimeAt(firstseq + count - 1);
  }

  std::vector<ZKLOGHANDLE> m_handles;
};

// ---------------------------------------------------------------------------

TEST_F(ReaderTest, FreshLogEndsAtOnceAndStaysEnded) {
  OpenDisk();
  ZKLOGHANDLE h = OpenReader();
  std::vector<LogItem> items;
  EXPECT_EQ(ZK_ERR_EOF, ReadBatch(h, 0, &items));
  EXPECT_EQ(ZK_ERR_EOF, ReadBatch(h, 5, &items));
  EXPECT_TRUE(items.empty());
}

// num counts records examined: each call returns 0 after num of them, -3 once
// the oldest has been examined; -3 repeats until ZKLogSetup restarts.
TEST_F(ReaderTest, BatchesRunNewestFirst) {
  struct Case {
    uint32_t records;
    uint32_t num;
    std::vector<std::vector<uint32_t>> batches;  // seqs of each call that returns 0
    std::vector<uint32_t> last;                  // seqs of the call that returns -3
  } cases[] = {
      {20, 5, {Down(19, 15), Down(14, 10), Down(9, 5), Down(4, 0)}, {}},
      {20, 0, {}, Down(19, 0)},
      {20, 7, {Down(19, 13), Down(12, 6)}, Down(5, 0)},
      {20, 20, {Down(19, 0)}, {}},
      // Across a cluster change: 6 records in cluster 1, then cluster 0.
      {1030, 0, {Down(1029, 6)}, Down(5, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.records << " records, num " << c.num);
    FreshDir();
    OpenDisk();
    WriteRecords(0, c.records);
    ZKLOGHANDLE h = OpenReader();
    for (int pass = 0; pass < 2; pass++) {  // the second pass after ZKLogSetup
      for (const auto& batch : c.batches) {
        std::vector<LogItem> items;
        ASSERT_EQ(0, ReadBatch(h, c.num, &items));
        ExpectRecords(items, batch);
      }
      std::vector<LogItem> items;
      ASSERT_EQ(ZK_ERR_EOF, ReadBatch(h, c.num, &items));
      ExpectRecords(items, c.last);
      items.clear();
      EXPECT_EQ(ZK_ERR_EOF, ReadBatch(h, c.num, &items));
      EXPECT_TRUE(items.empty());
      ASSERT_EQ(0, ZKLogSetup(h, 0, 0, 0xFFFFFFFFu));
    }
    CloseReader(h);
  }
}

// Type mask, record magic and both inclusive ends of the time range.
TEST_F(ReaderTest, SetupFiltersByMaskMagicAndTime) {
  OpenDisk();
  WriteRecords(0, 20);  // seq 0-19: type seq, time TimeAt(seq)
  LogItem wide = zktest::MakeItem(20, zktest::TimeAt(20), 35);
  LogItem negative = zktest::MakeItem(21, zktest::TimeAt(21), -1);
  LogItem badmagic = zktest::MakeItem(22, zktest::TimeAt(22), 3);
  badmagic.magic = 263;
  for (const LogItem* item : {&wide, &negative, &badmagic}) {
    CZKGuard guard(Log()->m_lock);
    ASSERT_EQ(0, Log()->Write(item, 0));
  }
  const CZKTime t5 = At(5), t10 = At(10), t18 = At(18), t1 = At(1);
  // Bounds no calendar has are compared as the packed values they are.
  const RXTIME feb30 = (26u << 26) | (2u << 22) | (30u << 17), jan0 = (26u << 26) | (1u << 22),
               all = 0xFFFFFFFFu, hour24 = (25u << 26) | (12u << 22) | (31u << 17) | (24u << 12);
  const CZKTime tFeb30(&feb30), tJan0(&jan0), tAll(&all), tHour24(&hour24);
  struct Case {
    const char* name;
    const CZKTime* begin;
    const CZKTime* end;
    uint32_t mask;
    std::vector<uint32_t> seqs;
  } cases[] = {
      {"everything", 0, 0, 0xFFFFFFFFu, Down(20, 0)},
      {"mask 0", 0, 0, 0, {}},
      {"bit 3: types 3 and 35", 0, 0, 1u << 3, {20, 3}},
      {"bit 31 only: a negative type never matches", 0, 0, 1u << 31, {}},
      {"range 5 to 10, both ends in", &t5, &t10, 0xFFFFFFFFu, Down(10, 5)},
      {"from 18 on", &t18, 0, 0xFFFFFFFFu, {20, 19, 18}},
      {"up to 1", 0, &t1, 0xFFFFFFFFu, {1, 0}},
      {"range 10 to 5 is empty", &t10, &t5, 0xFFFFFFFFu, {}},
      {"from 2026-02-30 on: later than every record", &tFeb30, 0, 0xFFFFFFFFu, {}},
      {"up to 2026-01-00 (day 0): earlier than every record", 0, &tJan0, 0xFFFFFFFFu, {}},
      {"from 0xFFFFFFFF on", &tAll, 0, 0xFFFFFFFFu, {}},
      {"up to 2025-12-31 24:00", 0, &tHour24, 0xFFFFFFFFu, {}},
      {"from 2025-12-31 24:00 on: every record", &tHour24, 0, 0xFFFFFFFFu, Down(20, 0)},
  };
  ZKLOGHANDLE h = OpenReader();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ZKLogSetup(h, c.begin, c.end, c.mask));
    std::vector<LogItem> items;
    // All 23 stored records are examined in one call, whatever passes.
    EXPECT_EQ(ZK_ERR_EOF, ReadBatch(h, 0, &items));
    EXPECT_EQ(c.seqs, Seqs(items));
    for (const LogItem& item : items) {
      uint32_t seq = (uint32_t)item.detail;
      const LogItem& want = seq == 20 ? wide : Record(seq);
      EXPECT_TRUE(zktest::SameItem(want, item)) << "record " << seq;
    }
  }
}

// A log that has wrapped, with curclus 5 and one record in every cluster:
// the search visits 5..0, then 2045..6, and ends before coming back to 5.
TEST_F(ReaderTest, WrappedLogIsSearchedFromCurrentClusterBackwards) {
  OpenDisk();
  m_disk.reset();
  CraftIndex([](LOGHEAD* head, LOGIDX* idx) {
    head->flag |= ZKLOGHEAD_WRAPPED;
    head->curclus = 5;
    for (uint32_t c = 0; c < kClusters; c++) SetEntry(&idx[c], 1, c);
  });
  for (uint32_t c = 0; c < kClusters; c++) PutRecord(c, 0, c);
  OpenDisk();

  ZKLOGHANDLE h = OpenReader();
  std::vector<LogItem> items;
  ASSERT_EQ(0, ReadBatch(h, 0, &items));  // 1024 of the 2046 records
  ASSERT_EQ(ZK_ERR_EOF, ReadBatch(h, 0, &items));
  ExpectRecords(items, Cat(Down(5, 0), Down(kClusters - 1, 6)));
}

// The index may count records that the data file does not hold (a file cut
// short). Only what the load delivered is offered, never the bytes that an
// earlier load of another cluster left in the reader's buffer.
TEST_F(ReaderTest, RecordsBeyondTheDeliveredBytesAreNeverOffered) {
  OpenDisk();
  m_disk.reset();
  const uint32_t last = kClusters - 1;
  CraftIndex([&](LOGHEAD* head, LOGIDX* idx) {
    head->flag |= ZKLOGHEAD_WRAPPED;
    head->curclus = 0;
    SetEntry(&idx[0], 20, 1000);
    SetEntry(&idx[last], 20, 2000);
  });
  for (uint32_t k = 0; k < 20; k++) PutRecord(0, k, 1000 + k);
  for (uint32_t k = 0; k < kRecordsPerSector; k++) PutRecord(last, k, 2000 + k);
  // The file ends after the first sector of the last cluster: records 16-19
  // of that cluster are counted but not there.
  std::filesystem::resize_file(DataFile(), RecordOffset(last, kRecordsPerSector));
  OpenDisk();

  ZKLOGHANDLE h = OpenReader();
  ExpectRecords(ReadAll(h), Cat(Down(1019, 1000), Down(2015, 2000)));
}

// The current cluster is saved before it is read, so records just written
// (not yet on disk) are found.
TEST_F(ReaderTest, ReadingTheCurrentClusterSavesItFirst) {
  OpenDisk();
  WriteRecords(0, 3);
  ZKLOGHANDLE h = OpenReader();
  const uint64_t writes = zktest::HaveFaultSeam() ? ZKFaultCount(ZKOP_WRITE) : 0;
  zktest::PrintCapture capture;
  std::vector<LogItem> items;
  ASSERT_EQ(ZK_ERR_EOF, ReadBatch(h, 0, &items));
  ExpectRecords(items, Down(2, 0));
  EXPECT_EQ(1u, capture.Count("sector = 0,s_logidx = 0x"));
  EXPECT_EQ(1u, capture.Count("OnIDXLogSave!\n"));
  // The data sector, the zeros that grow the file after it, and the index
  // sector 0.
  if (zktest::HaveFaultSeam()) {
    EXPECT_EQ(3u, ZKFaultCount(ZKOP_WRITE) - writes);
  }
}

// ZKLogOpen in each state of the disk; a refused reader leaves no handle.
TEST_F(ReaderTest, OpenAnswersForEachDiskState) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int32_t result;
  } cases[] = {
      {"made: no writer", [this] { m_disk.reset(new IDisk(nullptr, 0, 0)); }, ZK_ERR_UNSUPPORTED},
      {"initialised: log area closed",
       [this] {
         m_disk.reset(new IDisk(nullptr, 0, 0));
         ASSERT_EQ(0, m_disk->Init(m_dir.c_str(), 0, 1));
       },
       ZK_ERR_STATE},
      {"access 0x0F: readers refused",
       [this] {
         OpenDisk();
         ASSERT_EQ(0, m_disk->SetAccess(0x0F, -1));
       },
       ZK_ERR_EOF},
      {"log opened", [this] { OpenDisk(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    c.prepare();
    static int sentinel;
    ZKLOGHANDLE h = reinterpret_cast<ZKLOGHANDLE>(&sentinel);
    EXPECT_EQ(c.result, ZKLogOpen(&h, m_disk.get()));
    if (c.result == 0) {
      ASSERT_NE(nullptr, h);
      EXPECT_EQ(0, ZKLogClose(h));
    } else {
      EXPECT_EQ(nullptr, h);
    }
    m_disk.reset();
  }
}

// A failed load returns its code; the records found before it in the same
// call stay in the list, and the next read loads the same cluster again. A
// failed seek (-21) latches nothing, so the next read succeeds at once; a
// failed ReadFile latches -16, and the load succeeds again once the latch is
// cleared (here by starting the stopped disk).
TEST_F(ReaderTest, FailedLoadIsRetriedByTheNextRead) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  struct Case {
    ZKFaultOp op;
    int32_t result;
    bool latches;
  } cases[] = {{ZKOP_SEEK, ZK_ERR_ARG, false}, {ZKOP_READ, ZK_ERR_LATCHED, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op == ZKOP_SEEK ? "seek" : "read");
    FreshDir();
    OpenDisk();
    WriteRecords(0, 1030);  // cluster 0 full, 6 records in cluster 1
    {
      CZKGuard guard(Log()->m_lock);
      ASSERT_EQ(0, Log()->OnIDXLogSave());  // nothing pending: loads are one seek and one read
    }
    ZKLOGHANDLE h = OpenReader();
    ZKFaultPathFilter(ZKLOG_DATA_FILE);
    ZKFaultFail(c.op, 1, 1, ERROR_IO_DEVICE);  // the load of cluster 0
    std::vector<LogItem> items;
    EXPECT_EQ(c.result, ReadBatch(h, 0, &items));
    ExpectRecords(items, Down(1029, 1024));
    zktest::ResetFaults();
    EXPECT_EQ(c.latches, m_disk->IsLatched());
    items.clear();
    if (c.latches) {
      EXPECT_EQ(ZK_ERR_LATCHED, ReadBatch(h, 0, &items));
      EXPECT_TRUE(items.empty());
      ASSERT_EQ(0, m_disk->Start());
      EXPECT_FALSE(m_disk->IsLatched());
    }
    ExpectRecords(ReadAll(h), Down(1023, 0));
    CloseReader(h);
  }
}

// A reader that outlives its writer's log area, or the writer itself,
// answers -19 and can still be closed; it is not bound again when the disk
// reopens.
TEST_F(ReaderTest, ReaderOutlivesItsWriter) {
  struct Case {
    const char* name;
    std::function<void()> event;
    bool reopen;  // the disk still exists and can open again
  } cases[] = {
      {"Close", [this] { EXPECT_EQ(0, m_disk->Close()); }, true},
      {"Uninit", [this] { EXPECT_EQ(0, m_disk->Uninit()); }, false},
      {"delete", [this] { m_disk.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    OpenDisk();
    WriteRecords(0, 20);
    ZKLOGHANDLE h = OpenReader();
    std::vector<LogItem> items;
    ASSERT_EQ(0, ReadBatch(h, 5, &items));
    c.event();
    items.clear();
    EXPECT_EQ(ZK_ERR_STATE, ReadBatch(h, 5, &items));
    EXPECT_EQ(ZK_ERR_STATE, ZKLogSetup(h, 0, 0, 0xFFFFFFFFu));
    EXPECT_EQ(ZK_ERR_STATE, ReadBatch(h, 5, &items));
    EXPECT_TRUE(items.empty());
    if (c.reopen) {
      ASSERT_EQ(0, m_disk->Open());
      EXPECT_EQ(ZK_ERR_STATE, ZKLogSetup(h, 0, 0, 0xFFFFFFFFu));
      EXPECT_EQ(ZK_ERR_STATE, ReadBatch(h, 5, &items));
    }
    CloseReader(h);
    m_disk.reset();
  }
}

// A clean close saves what the writer holds: records written without a
// flush are there after the disk opens again.
TEST_F(ReaderTest, CleanCloseKeepsPendingRecords) {
  struct Case {
    const char* name;
    std::function<void()> close;
  } cases[] = {
      {"Close, Open",
       [this] {
         EXPECT_EQ(0, m_disk->Close());
         EXPECT_EQ(0, m_disk->Open());
       }},
      {"Uninit, Init, Open",
       [this] {
         EXPECT_EQ(0, m_disk->Uninit());
         EXPECT_EQ(0, m_disk->Init(m_dir.c_str(), 0, 1));
         EXPECT_EQ(0, m_disk->Open());
       }},
      {"delete, new disk", [this] { ReopenDisk(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    OpenDisk();
    WriteRecords(0, 19);  // 16 saved with the full sector, 3 pending
    c.close();
    ZKLOGHANDLE h = OpenReader();
    ExpectRecords(ReadAll(h), Down(18, 0));
    CloseReader(h);
    m_disk.reset();
  }
}

// One writer and several readers on the same disk. Every search sees each
// record at most once, whole, newest first; after the writer has finished a
// search finds them all. Bounded by counts, not by time.
TEST_F(ReaderTest, WriterAndReadersTogether) {
  const uint32_t kRecords = 1100;  // crosses into the second cluster
  const int kReaders = 3;
  const int kSearches = 12;
  OpenDisk();
  IDisk* disk = m_disk.get();

  std::vector<std::string> failures(kReaders + 1);
  std::vector<ZKLOGHANDLE> handles;
  for (int i = 0; i < kReaders; i++) handles.push_back(OpenReader());

  std::thread writer([&] {
    for (uint32_t s = 0; s < kRecords && failures[kReaders].empty(); s++) {
      LogItem item = Record(s);
      int32_t r = ZKLogWrite(disk, &item, 0);
      if (r != 0) failures[kReaders] = "write " + std::to_string(s) + " returned " + std::to_string(r);
    }
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      std::string& failure = failures[i];
      for (int search = 0; search < kSearches && failure.empty(); search++) {
        int32_t r = ZKLogSetup(handles[i], 0, 0, 0xFFFFFFFFu);
        if (r != 0) {
          failure = "setup returned " + std::to_string(r);
          break;
        }
        int64_t previous = -1;
        for (int call = 0;; call++) {
          if (call > (int)kRecords) {
            failure = "search " + std::to_string(search) + " did not end";
            break;
          }
          IZKFSLogList list;
          r = ZKLogRead(handles[i], &list, 7);
          for (const LogItem& item : zktest::Items(list)) {
            const uint32_t seq = (uint32_t)item.detail;
            if (seq >= kRecords || !zktest::SameItem(Record(seq), item))
              failure = "torn or unknown record " + std::to_string(seq);
            else if (previous >= 0 && seq >= previous)
              failure = "record " + std::to_string(seq) + " after " + std::to_string(previous);
            previous = seq;
          }
          if (r == ZK_ERR_EOF || !failure.empty()) break;
          if (r != 0) {
            failure = "read returned " + std::to_string(r);
            break;
          }
        }
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  for (int i = 0; i <= kReaders; i++) EXPECT_EQ("", failures[i]) << (i == kReaders ? "writer" : "reader");

  ASSERT_EQ(0, ZKLogSetup(handles[0], 0, 0, 0xFFFFFFFFu));
  ExpectRecords(ReadAll(handles[0]), Down(kRecords - 1, 0));
}

}  // namespace

// The data file of a fresh log grows a cluster at a time; one that is
// already full size (here a sparse file) is never grown. The same records,
// written across cluster changes with and without the flush flag, leave the
// same index, the same bytes in every counted record and the same searches;
// the fresh file ends with the cluster being filled.
TEST_F(ReaderTest, FreshAndFullSizeLogsAgree) {
  const uint64_t kFullBytes = ((uint64_t)kLogDataPos + (uint64_t)kClusters * kClusterSectors) * kSectorSize;
  struct Outcome {
    std::vector<uint8_t> image, counted;
    std::vector<uint32_t> all, filtered;
    uint64_t size = 0;
    uint32_t curclus = 0;
  };
  auto run = [&](bool full) {
    Outcome o;
    FreshDir();
    OpenDisk();
    if (full) {
      m_disk.reset();
      const uint8_t zero = 0;
      zktest::WriteAt(DataFile(), kFullBytes - 1, &zero, 1);
      OpenDisk();
    }
    for (uint32_t seq = 0; seq < 2100; seq++) {
      LogItem item = Record(seq);
      CZKGuard guard(Log()->m_lock);
      EXPECT_EQ(0, Log()->Write(&item, seq % 97 == 0 ? 1 : 0));
    }
    ZKLOGHANDLE h = OpenReader();
    o.all = Seqs(ReadAll(h, 300));
    CZKTime from = At(500), to = At(1900);
    EXPECT_EQ(0, ZKLogSetup(h, &from, &to, 0x0F0F0F0Fu));
    o.filtered = Seqs(ReadAll(h, 0));
    CloseReader(h);
    m_disk.reset();
    o.image = zktest::ReadAt(DataFile(), 0, kIndexBytes);
    const LOGHEAD* head = reinterpret_cast<const LOGHEAD*>(o.image.data());
    o.curclus = head->curclus;
    for (uint32_t c = 0; c <= head->curclus; c++) {
      const LOGIDX* e =
          reinterpret_cast<const LOGIDX*>(o.image.data() + (1u << kLogHeadBits) + sizeof(LOGIDX) * (size_t)c);
      std::vector<uint8_t> bytes = zktest::ReadAt(DataFile(), RecordOffset(c, 0), (size_t)e->count * kRecordSize);
      EXPECT_EQ((size_t)e->count * kRecordSize, bytes.size());
      o.counted.insert(o.counted.end(), bytes.begin(), bytes.end());
    }
    o.size = zktest::FileSize(DataFile());
    return o;
  };
  const Outcome fresh = run(false), full = run(true);
  EXPECT_EQ(2u, fresh.curclus);
  EXPECT_TRUE(fresh.image == full.image);
  EXPECT_EQ(2100u * kRecordSize, fresh.counted.size());
  EXPECT_TRUE(fresh.counted == full.counted);
  EXPECT_EQ(Down(2099, 0), fresh.all);
  EXPECT_EQ(fresh.all, full.all);
  EXPECT_FALSE(fresh.filtered.empty());
  EXPECT_EQ(fresh.filtered, full.filtered);
  EXPECT_EQ(((uint64_t)kLogDataPos + 3 * kClusterSectors) * kSectorSize, fresh.size);
  EXPECT_EQ(kFullBytes, full.size);
}

// Skipping the clusters whose index entry rules a search out changes no
// answer: on each log, every search returns, call by call, the same code and
// the same records as the search that loads every cluster. The logs: records
// in time order (ranges on and next to cluster edges), times out of order
// within and across clusters, a wrapped log, and records of the empty time 0
// (which do not lower an entry's starttime).
TEST_F(ReaderTest, SkippingClustersChangesNoAnswer) {
  const uint32_t kPer = kRecordsPerCluster;
  // Time of record seq on each log; its type is seq % 32 (or as below).
  struct LogCase {
    const char* name;
    uint32_t records;
    bool wrapped;  // crafted: one record in each of the 2046 clusters, curclus 5
    std::function<RXTIME(uint32_t)> time;
    std::function<int32_t(uint32_t)> type;
  };
  const std::vector<LogCase> logs = {
      {"in time order", 5 * kPer + 300, false, [](uint32_t s) { return zktest::TimeAt(s); },
       [](uint32_t s) { return (int32_t)((s / kPer) % 2 == 0 ? s % 8 : 8 + s % 8); }},
      {"times out of order", 4 * kPer + 10, false,
       [](uint32_t s) { return zktest::TimeAt((s * 7919u) % 5000u + (s / kPer == 2 ? 90000u : 0u)); },
       [](uint32_t s) { return (int32_t)(s % 32); }},
      {"wrapped", kClusters, true, [](uint32_t s) { return zktest::TimeAt(s); },
       [](uint32_t s) { return (int32_t)(s % 32); }},
      {"records of time 0", 3 * kPer, false,
       [](uint32_t s) { return s % kPer < 3 ? (RXTIME)0 : zktest::TimeAt(1000 + s); },
       [](uint32_t s) { return (int32_t)(s % 4); }},
  };
  struct Query {
    uint32_t start, end;  // TimeAt seconds; 0: open
    uint32_t mask;
  };
  auto edge = [&](uint32_t c) { return c * kPer; };
  const std::vector<Query> queries = {
      {0, 0, 0xFFFFFFFFu},
      {0, 0, 0x000000FFu},  // types of every other cluster only
      {0, 0, 0x00FF0000u},  // no record has these types
      {edge(2), edge(4) - 1, 0xFFFFFFFFu},
      {edge(2) + 1, edge(4) - 2, 0xFFFFFFFFu},
      {edge(2) - 1, edge(4), 0x0000FF00u},
      {edge(3), 0, 0x1u},
      {0, edge(1) + 500, 0xFFFFFFFFu},
      {1000, 1500, 0xFFFFFFFFu},
      {4000, 6000, 0x0Fu},
      {90000, 91000, 0xFFFFFFFFu},
      {1, 2500, 0xFu},
  };
  uint64_t loadsSpared = 0;
  uint32_t readOnlyCompared = 0;
  for (const LogCase& log : logs) {
    SCOPED_TRACE(log.name);
    FreshDir();
    OpenDisk();
    auto item = [&](uint32_t s) { return zktest::MakeItem(s, log.time(s), log.type(s)); };
    if (log.wrapped) {
      m_disk.reset();
      CraftIndex([&](LOGHEAD* head, LOGIDX* idx) {
        head->flag |= ZKLOGHEAD_WRAPPED;
        head->curclus = 5;
        for (uint32_t c = 0; c < kClusters; c++) {
          const LogItem it = item(c);
          memset(&idx[c], 0, sizeof(LOGIDX));
          idx[c].magic = ZKLOGIDX_MAGIC;
          idx[c].count = 1;
          idx[c].typemask = 1u << (it.type & 31);
          idx[c].starttime = idx[c].endtime = it.time;
        }
      });
      for (uint32_t c = 0; c < kClusters; c++) {
        const LogItem it = item(c);
        zktest::WriteAt(DataFile(), RecordOffset(c, 0), &it, sizeof(it));
      }
      OpenDisk();
    } else {
      for (uint32_t s = 0; s < log.records; s++) {
        const LogItem it = item(s);
        CZKGuard guard(Log()->m_lock);
        ASSERT_EQ(0, Log()->Write(&it, 0));
      }
    }
    for (const Query& q : queries)
      for (uint32_t num : {0u, 1u, 7u, 1024u, 1500u}) {
        SCOPED_TRACE(testing::Message() << "start " << q.start << " end " << q.end << " mask 0x" << std::hex
                                        << q.mask << std::dec << " num " << num);
        // Each call: its code, then the records it returned.
        uint64_t reads[2] = {0, 0};
        // `readOnly`: through a read-only open of the same files (after the
        // writer's own search has saved the current cluster).
        auto search = [&](bool skip, bool readOnly = false) {
          IDiskLogFileTesting::SkipClusters(skip);
          ZKLOGHANDLE h = nullptr;
          if (readOnly) {
            ZKLogReadStatus status;
            EXPECT_EQ(0, ZKLogOpenReadOnly(m_dir.c_str(), &h, &status)) << status.problem;
            EXPECT_EQ(0u, status.flags & ~(uint32_t)ZKLOG_RS_LIVE) << status.problem;
          } else {
            h = OpenReader();
          }
          CZKTime start = At(q.start), end = At(q.end);
          EXPECT_EQ(0, ZKLogSetup(h, q.start ? &start : nullptr, q.end ? &end : nullptr, q.mask));
          const uint64_t before = ZKFaultCount(ZKOP_READ);
          std::vector<std::vector<uint32_t>> calls;
          for (int i = 0; i < 20000; i++) {
            std::vector<LogItem> items;
            const int32_t r = ReadBatch(h, num, &items);
            std::vector<uint32_t> call = Seqs(items);
            call.insert(call.begin(), (uint32_t)r);
            calls.push_back(call);
            if (r != 0) break;
          }
          if (!readOnly) reads[skip] = ZKFaultCount(ZKOP_READ) - before;
          if (readOnly) {
            ZKLogReadStatus status;
            EXPECT_EQ(0, ZKLogGetReadStatus(h, &status));
            EXPECT_EQ(0u, status.flags & ~(uint32_t)ZKLOG_RS_LIVE) << status.problem;
            EXPECT_EQ(0, ZKLogClose(h));
          } else {
            CloseReader(h);
          }
          IDiskLogFileTesting::SkipClusters(true);
          return calls;
        };
        const std::vector<std::vector<uint32_t>> loaded = search(false);
        ASSERT_EQ((uint32_t)ZK_ERR_EOF, loaded.back()[0]);
        ASSERT_EQ(loaded, search(true));
        ASSERT_EQ(loaded, search(true, true)) << "the read-only open answers otherwise";
        readOnlyCompared++;
        EXPECT_LE(reads[1], reads[0]);
        loadsSpared += reads[0] - reads[1];
      }
  }
  printf("read-only open: %u searches compared call by call with the writer's reader\n", readOnlyCompared);
  // The searches did skip (where the seam counts the reads).
  if (zktest::HaveFaultSeam()) {
    EXPECT_GT(loadsSpared, 100u);
  }
}
