// SPDX-License-Identifier: Apache-2.0
// Many threads on one log: writer threads, reader threads with a handle
// each, a thread that flushes, and in some phases a thread that clears the
// disk. Meant to run under ThreadSanitizer as well (make test-sanitize); in
// every build it checks:
//  - no search returns a record twice, and every record it returns is whole
//    and is one that was written (a torn copy would differ);
//  - in phases without Clear, a search finds every record that was written
//    before it began (the log does not wrap in this test, so every record
//    whose write began after the last Clear is still in the log);
//  - nothing deadlocks: a watchdog fails the test when no thread makes
//    progress for a long while.
// A second test puts many writers with the flush flag (they share their
// saves) on a disk whose writes reach the file only at a flush, and checks
// that every write answered 0 is in the file as the index there counts it,
// also around a failed flush; a third holds one save in its flush until
// seven writers with the flush flag queue behind it, and checks that one
// save then covers all seven.
// The work is bounded by record counts (ZKLOG_CONCURRENCY_RECORDS per writer
// and phase), not by time. Threads report failures into a list that the
// main thread asserts on.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IDiskLog.h"
#include "ZKLogTypes.h"
#include "ZKTestUtil.h"
#include "ZKWin32Fault.h"

namespace {

constexpr uint32_t kWriters = 3;
constexpr uint32_t kReaders = 3;
constexpr uint32_t kPhases = 6;  // odd phases clear the disk
constexpr uint32_t kSeqBase = 10000000u;  // writer t writes seq t * kSeqBase + 1, + 2, ...

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : fallback;
}

LogItem RecordFor(uint32_t seq) {
  return zktest::MakeItem(seq, zktest::TimeAt(seq % 30000000u), (int32_t)(seq % 32));
}

class Shared {
public:
  // Writer t has completed its writes up to seq t * kSeqBase + done[t], and
  // has begun the write of seq t * kSeqBase + begun[t] (begun[t] is done[t]
  // or done[t] + 1; set before the call, so a write that begins after it is
  // read begins after that moment).
  std::atomic<uint32_t> done[kWriters] = {};
  std::atomic<uint32_t> begun[kWriters] = {};
  std::atomic<bool> stop{false}, stopClear{false};
  std::atomic<uint64_t> progress{0};  // any thread's finished call
  std::atomic<uint64_t> searches{0}, checkedSearches{0}, recordsSeen{0}, writes{0}, flushes{0}, clears{0};
  // Changed together under lock, and every change raises gen: a search that
  // sees the same gen at its start and end ran within one stretch.
  std::mutex lock;
  std::atomic<uint32_t> gen{0};
  bool calm = true;              // no Clear runs or may still run
  uint32_t from[kWriters] = {};  // the first record of writer t since the last Clear

  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> guard(m_failLock);
    if (m_failures.size() < 20) m_failures.push_back(what);
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> guard(m_failLock);
    return m_failures;
  }

private:
  std::mutex m_failLock;
  std::vector<std::string> m_failures;
};

void WriterThread(Shared* s, uint32_t t, uint64_t seed) {
  std::mt19937_64 rng(seed);
  uint32_t n = 0;
  while (!s->stop.load()) {
    const uint32_t seq = t * kSeqBase + n + 1;
    const LogItem item = RecordFor(seq);
    const uint32_t gen = s->gen.load();
    s->begun[t].store(n + 1);
    // Writer 0 asks for a save with one record in 24 (the others with one in
    // 64), so that saves are shared between writers now and then.
    const int32_t r = ZKLogWrite(nullptr, &item, rng() % (t == 0 ? 24 : 64) == 0 ? 1 : 0);
    s->progress++;
    if (r == 0) {
      n++;
      s->done[t].store(n);
      s->writes++;
      continue;
    }
    // -19 only while a Clear has the log closed; the record is written again.
    bool calm;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      calm = s->calm && s->gen.load() == gen;
    }
    if (r != ZK_ERR_STATE || calm) {
      s->Fail("write " + std::to_string(seq) + " answered " + std::to_string(r));
      return;
    }
    std::this_thread::yield();
  }
}

void ReaderThread(Shared* s, uint32_t id, uint64_t seed) {
  std::mt19937_64 rng(seed);
  ZKLOGHANDLE h = nullptr;
  while (!s->stop.load()) {
    if (h == nullptr) {
      // A reader that found the log closed by a Clear is unbound for good:
      // the host opens a new one (which fails while the log is closed).
      const uint32_t gen = s->gen.load();
      const int32_t r = ZKLogOpen(&h, nullptr);
      s->progress++;
      if (r != 0) {
        h = nullptr;
        std::lock_guard<std::mutex> guard(s->lock);
        if (r != ZK_ERR_STATE || (s->calm && s->gen.load() == gen))
          s->Fail("reader " + std::to_string(id) + ": ZKLogOpen answered " + std::to_string(r));
        continue;
      }
    }
    // What must be found: written before the search began, after the
    // phase's Clear.
    bool check;
    uint32_t gen, from[kWriters], upto[kWriters];
    {
      std::lock_guard<std::mutex> guard(s->lock);
      check = s->calm;
      gen = s->gen.load();
      for (uint32_t t = 0; t < kWriters; t++) from[t] = s->from[t];
    }
    for (uint32_t t = 0; t < kWriters; t++) upto[t] = s->done[t].load();
    int32_t r = ZKLogSetup(h, nullptr, nullptr, 0xFFFFFFFFu);
    std::set<uint32_t> seen;
    std::vector<uint32_t> order;
    // Newest first: each writer's records come in falling order, also in a
    // search that a Clear overlapped (it ends rather than go on into the
    // clusters the Clear refilled).
    uint32_t last[kWriters];
    for (uint32_t t = 0; t < kWriters; t++) last[t] = 0xFFFFFFFFu;
    while (r == 0) {
      IZKFSLogList list;
      r = ZKLogRead(h, &list, (uint32_t)(rng() % 1500));
      for (const LogItem& item : zktest::Items(list)) {
        const uint32_t seq = (uint32_t)item.detail;
        const uint32_t t = seq / kSeqBase;
        if (t >= kWriters || seq % kSeqBase == 0 || !zktest::SameItem(item, RecordFor(seq))) {
          s->Fail("a record that is torn or was never written: detail " + std::to_string(item.detail));
          continue;
        }
        if (seq % kSeqBase > s->done[t].load() + 1)
          s->Fail("record " + std::to_string(seq) + " returned before its write began");
        if (!seen.insert(seq).second) s->Fail("record " + std::to_string(seq) + " returned twice in a search");
        if (seq > last[t])
          s->Fail("record " + std::to_string(seq) + " returned after the older record " + std::to_string(last[t]) +
                  " of its writer");
        last[t] = seq;
      }
    }
    s->progress++;
    s->searches++;
    s->recordsSeen += seen.size();
    {
      std::lock_guard<std::mutex> guard(s->lock);
      check = check && s->gen.load() == gen;
    }
    if (r != ZK_ERR_EOF) {
      // Only a Clear under the search may end it otherwise: the log closed
      // (-19) or its position gone (-21).
      if (check || (r != ZK_ERR_STATE && r != ZK_ERR_ARG)) s->Fail("a search ended with " + std::to_string(r));
      if (r == ZK_ERR_STATE) {
        ZKLogClose(h);
        h = nullptr;
      }
      continue;
    }
    if (!check) continue;
    s->checkedSearches++;
    for (uint32_t t = 0; t < kWriters; t++)
      for (uint32_t n = from[t]; n <= upto[t]; n++)
        if (n > 0 && !seen.count(t * kSeqBase + n)) {
          s->Fail("record " + std::to_string(t * kSeqBase + n) + ", written before the search began, is missing (" +
                  std::to_string(seen.size()) + " found; the search looked for " + std::to_string(t * kSeqBase + from[t]) +
                  " to " + std::to_string(t * kSeqBase + upto[t]) + ")");
          break;
        }
  }
  if (h != nullptr) ZKLogClose(h);
}

void FlushThread(Shared* s) {
  while (!s->stop.load()) {
    const int32_t r = ZKLogFlush(nullptr);
    s->progress++;
    s->flushes++;
    if (r != 0 && r != ZK_ERR_STATE) s->Fail("ZKLogFlush answered " + std::to_string(r));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void ClearThread(Shared* s) {
  while (!s->stopClear.load()) {
    const int32_t r = ZKLogClear(nullptr);
    s->progress++;
    s->clears++;
    if (r != 0) s->Fail("ZKLogClear answered " + std::to_string(r));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(Concurrency, WritersReadersFlushAndClear) {
  const uint64_t seed = EnvNumber("ZKLOG_CONCURRENCY_SEED", std::random_device()());
  const uint32_t perPhase = (uint32_t)EnvNumber("ZKLOG_CONCURRENCY_RECORDS", 3000);
  printf("concurrency: seed 0x%llx, %u writers, %u readers, %u records per writer and phase\n",
         (unsigned long long)seed, kWriters, kReaders, perPhase);
  SCOPED_TRACE(testing::Message() << "ZKLOG_CONCURRENCY_SEED=0x" << std::hex << seed);
  zktest::ResetFaults();
  const std::string dir = zktest::MakeTempDir("concurrency");
  ASSERT_EQ(0, ZKLogInitialize(dir.c_str()));
  const auto start = std::chrono::steady_clock::now();

  Shared s;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kWriters; t++) threads.emplace_back(WriterThread, &s, t, seed + t);
  for (uint32_t r = 0; r < kReaders; r++) threads.emplace_back(ReaderThread, &s, r, seed + 100 + r);
  threads.emplace_back(FlushThread, &s);

  bool hung = false;
  for (uint32_t phase = 0; phase < kPhases && !hung; phase++) {
    const bool clearing = phase % 2 == 1;
    std::thread clearer;
    if (clearing) {
      std::lock_guard<std::mutex> guard(s.lock);
      s.calm = false;
      s.gen++;
      s.stopClear.store(false);
      clearer = std::thread(ClearThread, &s);
    }
    uint32_t target[kWriters];
    for (uint32_t t = 0; t < kWriters; t++) target[t] = s.done[t].load() + perPhase;
    // Wait for the writers; a long stretch without any progress is a hang.
    uint64_t last = s.progress.load();
    auto quiet = std::chrono::steady_clock::now();
    for (;;) {
      bool reached = true;
      for (uint32_t t = 0; t < kWriters; t++) reached = reached && s.done[t].load() >= target[t];
      if (reached || !s.Failures().empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const uint64_t now = s.progress.load();
      if (now != last) {
        last = now;
        quiet = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet > std::chrono::seconds(120)) {
        hung = true;
        break;
      }
    }
    if (clearing) {
      s.stopClear.store(true);
      clearer.join();
      // From here on, what is written must be found: the next stretch
      // counts from each writer's next record whose write begins after the
      // last Clear. Not from done + 1: a write may have returned 0 before
      // that Clear (which then emptied the log) and not yet raised done.
      std::lock_guard<std::mutex> guard(s.lock);
      for (uint32_t t = 0; t < kWriters; t++) s.from[t] = s.begun[t].load() + 1;
      s.calm = true;
      s.gen++;
    }
  }
  if (hung) {
    fprintf(stderr, "concurrency: no thread made progress for 120 s: deadlock\n");
    fflush(stderr);
    abort();  // the threads cannot be joined
  }
  s.stop.store(true);
  for (std::thread& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("concurrency: %llu writes, %llu flushes, %llu clears, %llu searches (%llu checked for completeness), "
         "%llu records returned; %.1f s\n",
         (unsigned long long)s.writes.load(), (unsigned long long)s.flushes.load(),
         (unsigned long long)s.clears.load(), (unsigned long long)s.searches.load(),
         (unsigned long long)s.checkedSearches.load(), (unsigned long long)s.recordsSeen.load(), secs);
  for (const std::string& f : s.Failures()) ADD_FAILURE() << f;
  EXPECT_GT(s.checkedSearches.load(), 0u) << "no search was checked for completeness";
  EXPECT_GT(s.clears.load(), 0u);

  // Afterwards the log is whole: every record written since the last Clear
  // is found by one more search.
  ZKLOGHANDLE h = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&h, nullptr));
  std::set<uint32_t> seen;
  int32_t r = 0;
  while (r == 0) {
    IZKFSLogList list;
    r = ZKLogRead(h, &list, 0);
    for (const LogItem& item : zktest::Items(list)) seen.insert((uint32_t)item.detail);
  }
  EXPECT_EQ(ZK_ERR_EOF, r);
  ZKLogClose(h);
  for (uint32_t t = 0; t < kWriters; t++)
    for (uint32_t n = s.from[t]; n <= s.done[t].load(); n++)
      if (n > 0 && !seen.count(t * kSeqBase + n)) {
        ADD_FAILURE() << "record " << t * kSeqBase + n << " missing at the end (looked for " << t * kSeqBase + s.from[t]
                      << " to " << t * kSeqBase + s.done[t].load() << ")";
        break;
      }
  EXPECT_EQ(0, ZKLogInvalidate());
  zktest::RemoveTree(dir);
}

// Whether record seq is on disk in the file itself (what flushes passed
// down): counted by the index there and whole in its slot.
bool DurableInFile(const std::string& data, uint32_t seq) {
  const size_t indexBytes = (size_t)kLogHeadSectors * kSectorSize;
  const std::vector<uint8_t> image = zktest::ReadAt(data, 0, indexBytes);
  if (image.size() < indexBytes) return false;
  LOGHEAD head;
  memcpy(&head, image.data(), sizeof(head));
  const LogItem want = RecordFor(seq);
  for (uint32_t c = head.curclus + 1; c-- > 0;) {
    LOGIDX e;
    memcpy(&e, image.data() + (1u << kLogHeadBits) + sizeof(LOGIDX) * (size_t)c, sizeof(e));
    const uint32_t k = e.count > kRecordsPerCluster ? kRecordsPerCluster : e.count;
    const uint64_t first = ((uint64_t)kLogDataPos + ((uint64_t)c << kLogClusBits)) * kSectorSize;
    const std::vector<uint8_t> records = zktest::ReadAt(data, first, (size_t)k * kRecordSize);
    for (size_t at = 0; at + kRecordSize <= records.size(); at += kRecordSize) {
      LogItem item;
      memcpy(&item, records.data() + at, sizeof(item));
      if ((uint32_t)item.detail == seq) return zktest::SameItem(item, want);
    }
  }
  return false;
}

// Every record that the index in the file counts is there whole (a record
// of one of the writers, as it wrote it); false with the first that is not.
bool CountedRecordsWhole(const std::string& data, std::string* why) {
  const size_t indexBytes = (size_t)kLogHeadSectors * kSectorSize;
  const std::vector<uint8_t> image = zktest::ReadAt(data, 0, indexBytes);
  if (image.size() < indexBytes) return true;  // nothing saved yet
  LOGHEAD head;
  memcpy(&head, image.data(), sizeof(head));
  for (uint32_t c = 0; c <= head.curclus && c < kLogClusters; c++) {
    LOGIDX e;
    memcpy(&e, image.data() + (1u << kLogHeadBits) + sizeof(LOGIDX) * (size_t)c, sizeof(e));
    const uint32_t k = e.count > kRecordsPerCluster ? kRecordsPerCluster : e.count;
    const uint64_t first = ((uint64_t)kLogDataPos + ((uint64_t)c << kLogClusBits)) * kSectorSize;
    const std::vector<uint8_t> records = zktest::ReadAt(data, first, (size_t)k * kRecordSize);
    if (records.size() < (size_t)k * kRecordSize) {
      *why = "cluster " + std::to_string(c) + " counts records beyond the end of the file";
      return false;
    }
    for (uint32_t i = 0; i < k; i++) {
      LogItem item;
      memcpy(&item, records.data() + (size_t)i * kRecordSize, sizeof(item));
      if (item.detail <= 0 || !zktest::SameItem(item, RecordFor((uint32_t)item.detail))) {
        *why = "record " + std::to_string(i) + " of cluster " + std::to_string(c) + " is not whole";
        return false;
      }
    }
  }
  return true;
}

// Eight writers with the flush flag share their saves, and one transfer
// below them goes wrong two thirds in, once every writer has got that far: a
// failed flush (latched: every later save fails) or a short write (not
// latched: written again by a later save, or the page given up). Every
// write answered 0 had its record in the file at that moment; every writer
// got its first two thirds acknowledged; the failure reaches at least one
// writer; and the index in the file never counts a record that is not whole
// there.
TEST(Concurrency, FlushFlagWritersShareSavesAndEveryZeroIsDurable) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  constexpr uint32_t kThreads = 8;
  const uint32_t perThread = (uint32_t)EnvNumber("ZKLOG_CONCURRENCY_RECORDS", 3000) / 20 + 20;
  const struct {
    const char* name;
    bool shortWrite;  // else a failed flush
  } rows[] = {{"a failed flush", false}, {"a short write", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zktest::ResetFaults();
    const std::string dir = zktest::MakeTempDir("groupsave");
    const std::string data = dir + "/ruzovuzera.log";
    ASSERT_EQ(0, ZKLogInitialize(dir.c_str()));
    ZKPowerCutBegin();  // the power stays on: writes reach the file at a flush
    const uint64_t flushes = ZKFaultCount(ZKOP_FLUSH);
    std::atomic<uint32_t> written{0}, failed{0}, notDurable{0}, earlyFailures{0};
    std::atomic<bool> armed{false};
    // The fault is armed once every writer has come two thirds of its way
    // (or stopped before: a failure before the fault is reported below), so
    // that what is acknowledged before it does not depend on how fast the
    // threads run.
    const uint32_t twoThirds = perThread * 2 / 3;
    std::atomic<uint32_t> arrived{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        bool here = false;
        for (uint32_t n = 1; n <= perThread; n++) {
          const uint32_t seq = (t + 1) * kSeqBase + n;
          const LogItem item = RecordFor(seq);
          if (n == twoThirds) {
            here = true;
            arrived++;
            while (arrived.load() < kThreads) std::this_thread::yield();
          }
          // Two thirds in, one transfer goes wrong.
          if (t == 0 && n == twoThirds && !armed.exchange(true)) {
            if (row.shortWrite)
              ZKFaultShort(ZKOP_WRITE, 0, 1, kSectorSize / 2);
            else
              ZKFaultFail(ZKOP_FLUSH, 0, 1, ERROR_IO_DEVICE);
          }
          const int32_t r = ZKLogWrite(nullptr, &item, 1);
          if (r != 0) {
            failed++;
            if (!armed.load()) earlyFailures++;
            if (!here) arrived++;
            return;  // a writer that was told of a failure stops
          }
          written++;
          if (!DurableInFile(data, seq)) notDurable++;
        }
      });
    for (std::thread& th : threads) th.join();
    const uint64_t used = ZKFaultCount(ZKOP_FLUSH) - flushes;
    printf("concurrency: %u writers with the flush flag, %s: %u records acknowledged, %u failures, %.2f flushes"
           " per acknowledged record\n",
           kThreads, row.name, written.load(), failed.load(), written ? (double)used / written : 0.0);
    EXPECT_EQ(0u, notDurable.load()) << "a write answered 0 before its record was on disk";
    EXPECT_EQ(0u, earlyFailures.load()) << "a write failed before the fault was armed";
    EXPECT_GE(failed.load(), 1u) << "the failure was answered 0 to every writer";
    EXPECT_GE(written.load(), kThreads * (twoThirds - 1)) << "a writer was not acknowledged up to the fault";
    // What the writers still hold goes out where it can; the failed flush
    // stays latched.
    const int32_t last = ZKLogFlush(nullptr);
    if (!row.shortWrite) {
      EXPECT_EQ(ZK_ERR_LATCHED, last);
    }
    std::string why;
    EXPECT_TRUE(CountedRecordsWhole(data, &why)) << why;
    ZKPowerCutEnd();
    zktest::ResetFaults();
    EXPECT_EQ(0, ZKLogInvalidate());
    zktest::RemoveTree(dir);
  }
}

// A flush of the data file that waits at a gate until the test opens it;
// installed in the layer's call table, in front of the entry it replaces.
class FlushGate {
public:
  FlushGate() {
    s_gate = this;
    m_below = ZKWin32GetSyscalls();
    ZKWin32Syscalls table = m_below;
    table.FlushFileBuffers = &FlushGate::Flush;
    ZKWin32SetSyscalls(&table);
  }
  ~FlushGate() {
    Open();
    ZKWin32SetSyscalls(&m_below);
    s_gate = nullptr;
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return m_held; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = true;
    m_changed.notify_all();
  }

private:
  static BOOL Flush(HANDLE file) {
    FlushGate* gate = s_gate;
    const char* path = ZKWin32HandlePath(file);
    if (path != nullptr && strstr(path, ZKLOG_DATA_FILE) != nullptr) {
      std::unique_lock<std::mutex> guard(gate->m_lock);
      gate->m_held = true;
      gate->m_changed.notify_all();
      gate->m_changed.wait(guard, [&] { return gate->m_open; });
    }
    return gate->m_below.FlushFileBuffers(file);
  }

  static FlushGate* s_gate;
  ZKWin32Syscalls m_below;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false, m_open = false;
};
FlushGate* FlushGate::s_gate = nullptr;

// Writers with the flush flag that come while a save is in its flush queue
// behind it, and one save then covers all of them: one writer's save is held
// in its first flush until seven others wait for it, so the eight records
// (of one data sector, none filling it) take two saves in all, whatever the
// speed of the threads. Each is durable when its write returns.
TEST(Concurrency, FlushFlagWritersQueuedBehindASaveShareTheNext) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  constexpr uint32_t kLate = 7;
  zktest::ResetFaults();
  const std::string dir = zktest::MakeTempDir("sharedsave");
  const std::string data = zktest::Join(dir, ZKLOG_DATA_FILE);
  ASSERT_EQ(0, ZKLogInitialize(dir.c_str()));
  IDisk* disk = zktest::SlotDisk();
  ASSERT_NE(nullptr, disk);
  IDiskLog* log = disk->m_log;
  ASSERT_NE(nullptr, log);
  const uint64_t flushes = ZKFaultCount(ZKOP_FLUSH);
  std::atomic<uint32_t> notDurable{0};
  std::vector<int32_t> results(kLate + 1, 1);
  {
    FlushGate gate;
    auto writer = [&](uint32_t i) {
      const uint32_t seq = kSeqBase + i + 1;
      const LogItem item = RecordFor(seq);
      results[i] = ZKLogWrite(nullptr, &item, 1);
      if (results[i] == 0 && !DurableInFile(data, seq)) notDurable++;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, 0);
    gate.WaitUntilHeld();  // the first save is in its flush, the writer's lock released
    for (uint32_t i = 1; i <= kLate; i++) threads.emplace_back(writer, i);
    // Until all seven have appended their records and wait for that save.
    for (;;) {
      uint32_t queued = 0;
      {
        CZKGuard guard(log->m_lock);
        for (const IDiskLog::SaveWaiter* w = log->m_saves.Head(); w != nullptr; w = w->next) queued++;
      }
      if (queued == kLate) break;
      std::this_thread::yield();
    }
    gate.Open();
    for (std::thread& th : threads) th.join();
  }
  const uint64_t used = ZKFaultCount(ZKOP_FLUSH) - flushes;
  printf("concurrency: %u writers with the flush flag, %u of them queued behind a save: %llu flushes\n", kLate + 1,
         kLate, (unsigned long long)used);
  for (uint32_t i = 0; i <= kLate; i++) EXPECT_EQ(0, results[i]) << "writer " << i;
  EXPECT_EQ(0u, notDurable.load()) << "a write answered 0 before its record was on disk";
  // Two saves (the held one, and one for the seven), each flushing at most
  // twice; a save of its own per write would need at least eight flushes.
  EXPECT_LE(used, 4u) << "the writers that queued did not share one save";
  EXPECT_EQ(0, ZKLogInvalidate());
  zktest::RemoveTree(dir);
}

}  // namespace
