// SPDX-License-Identifier: Apache-2.0
// The exported entry points of ZKLog, through the shared library: their
// results in each state of the library, the initialisation count, null
// out-pointers, readers kept across ZKLogInvalidate and what a clean
// ZKLogInvalidate keeps.
//
// The library keeps one process-wide log system: every test ends with the
// library back in its first state (ZKLogInvalidate answering -19).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "LibraryFixture.h"
#include "ZKTestUtil.h"
#include "ZKWin32Fault.h"

namespace {

LogItem Record(uint32_t seq) { return zktest::MakeItem(seq, zktest::TimeAt(seq), (int32_t)(seq % 32)); }

std::vector<uint32_t> Seqs(const CZKList& list) {
  std::vector<uint32_t> seqs;
  for (const LogItem& item : zktest::Items(list)) seqs.push_back((uint32_t)item.detail);
  return seqs;
}

class ApiTest : public LibraryTest {
protected:
  ApiTest() : LibraryTest("api") {}
};

// ---------------------------------------------------------------------------

// Every entry point in each state of the library, in this order.
TEST_F(ApiTest, EntryPointsInEachState) {
  enum { kNone, kSystemOnly, kInitialised, kCountAboveZero, kStates };
  const char* names[kStates] = {"no system", "system from ZKGetLogSystem only", "initialised",
                                "after an Invalidate that leaves the count at 1"};
  static int sentinel;
  ZKLOGHANDLE const unset = reinterpret_cast<ZKLOGHANDLE>(&sentinel);
  LogItem item = Record(1);
  ZKLOGHANDLE handle = unset;
  IZKFSLogList list;
  struct Call {
    const char* name;
    std::function<int32_t()> call;
    int32_t result[kStates];
  } calls[] = {
      // With no out-pointer nothing is made: FormatDisk below still finds no system.
      {"ZKGetLogSystem(null)", [] { return ZKGetLogSystem(nullptr); }, {ZK_ERR_ARG, ZK_ERR_ARG, ZK_ERR_ARG, ZK_ERR_ARG}},
      {"ZKLogOpen(null handle)", [] { return ZKLogOpen(nullptr, nullptr); }, {ZK_ERR_ARG, ZK_ERR_ARG, ZK_ERR_ARG, ZK_ERR_ARG}},
      {"ZKLogFormatDisk", [] { return ZKLogFormatDisk(); }, {ZK_ERR_STATE, ZK_ERR_FORMATTED, ZK_ERR_FORMATTED, ZK_ERR_FORMATTED}},
      {"ZKLogWrite", [&] { return ZKLogWrite(nullptr, &item, 0); }, {ZK_ERR_STATE, ZK_ERR_STATE, 0, ZK_ERR_STATE}},
      {"ZKLogWrite(no item)", [] { return ZKLogWrite(nullptr, nullptr, 0); }, {ZK_ERR_STATE, ZK_ERR_STATE, ZK_ERR_ARG, ZK_ERR_STATE}},
      {"ZKLogWrite(flush)", [&] { return ZKLogWrite(nullptr, &item, 1); }, {ZK_ERR_STATE, ZK_ERR_STATE, 0, ZK_ERR_STATE}},
      {"ZKLogFlush", [] { return ZKLogFlush(nullptr); }, {ZK_ERR_STATE, ZK_ERR_STATE, 0, ZK_ERR_STATE}},
      {"ZKLogOpen", [&] { return ZKLogOpen(&handle, nullptr); }, {ZK_ERR_STATE, ZK_ERR_STATE, 0, ZK_ERR_STATE}},
      {"ZKLogSetup(no handle)", [] { return ZKLogSetup(nullptr, nullptr, nullptr, 0xFFFFFFFFu); },
       {ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE}},
      {"ZKLogRead(no handle)", [&] { return ZKLogRead(nullptr, &list, 0); }, {ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE}},
      {"ZKLogClose(no handle)", [] { return ZKLogClose(nullptr); }, {ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE, ZK_ERR_NOHANDLE}},
      {"ZKLogClear", [] { return ZKLogClear(nullptr); }, {ZK_ERR_STATE, ZK_ERR_STATE, 0, ZK_ERR_STATE}},
  };
  for (int s = 0; s < kStates; s++) {
    SCOPED_TRACE(names[s]);
    IZKFSLogSystem* system = nullptr;
    if (s == kSystemOnly) {
      ASSERT_EQ(0, ZKGetLogSystem(&system));
      ASSERT_NE(nullptr, system);
    }
    if (s == kInitialised) {
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    }
    if (s == kCountAboveZero) {
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      ASSERT_EQ(1, ZKLogInvalidate());
    }
    for (const Call& c : calls) {
      handle = unset;
      EXPECT_EQ(c.result[s], c.call()) << c.name;
      if (std::string(c.name) == "ZKLogOpen") {
        if (s == kInitialised) {
          ASSERT_NE(nullptr, handle);
          ASSERT_NE(unset, handle);
          EXPECT_EQ(0, ZKLogClose(handle));
        } else {
          EXPECT_EQ(unset, handle) << "the caller's handle is left as it was";
        }
      }
    }
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(s == kNone ? ZK_ERR_STATE : 0, ZKLogInvalidate());
    if (system) {
      EXPECT_EQ(0, system->Release()) << "the library has dropped its reference";
    }
    EXPECT_EQ(ZK_ERR_STATE, ZKLogInvalidate());
  }
}

// The second ZKLogInitialize only counts; each ZKLogInvalidate ends the
// disks, and the last one drops the system.
TEST_F(ApiTest, InitialisationCount) {
  const std::string second = zktest::Join(m_dir, "second");
  const std::string first = zktest::Join(m_dir, "first");
  ASSERT_EQ(0, ZKLogInitialize(first.c_str()));
  ASSERT_EQ(0, ZKLogInitialize(second.c_str()));
  EXPECT_TRUE(zktest::Exists(zktest::Join(first, "logconfig.config")));
  EXPECT_FALSE(zktest::Exists(second));
  Write(0, 1);
  EXPECT_EQ(1, ZKLogInvalidate());
  LogItem item = Record(1);
  EXPECT_EQ(ZK_ERR_STATE, ZKLogWrite(nullptr, &item, 0));
  EXPECT_EQ(ZK_ERR_FORMATTED, ZKLogFormatDisk());
  // The count is back at 1: Initialize again builds the disks again.
  ASSERT_EQ(0, ZKLogInitialize(second.c_str()));
  EXPECT_EQ(0, ZKLogWrite(nullptr, &item, 0));
  EXPECT_FALSE(zktest::Exists(second));
  EXPECT_EQ(1, ZKLogInvalidate());
  EXPECT_EQ(0, ZKLogInvalidate());
  EXPECT_EQ(ZK_ERR_STATE, ZKLogInvalidate());
  EXPECT_EQ(ZK_ERR_STATE, ZKLogWrite(nullptr, &item, 0));
}

// ZKLogRead without a list changes nothing: the search goes on where it was.
TEST_F(ApiTest, ReadWithoutListChangesNothing) {
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 5);
  ZKLOGHANDLE h = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&h, nullptr));
  IZKFSLogList list;
  ASSERT_EQ(0, ZKLogRead(h, &list, 2));
  EXPECT_EQ(ZK_ERR_ARG, ZKLogRead(h, nullptr, 2));
  EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(h, &list, 0));
  EXPECT_EQ((std::vector<uint32_t>{4, 3, 2, 1, 0}), Seqs(list));
  EXPECT_EQ(0, ZKLogClose(h));
  EXPECT_EQ(0, ZKLogInvalidate());
}

// ZKLogFormatDisk answers -10 after a successful format, which empties the log.
TEST_F(ApiTest, FormatDiskEmptiesTheLog) {
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 20);
  EXPECT_EQ(ZK_ERR_FORMATTED, ZKLogFormatDisk());
  ZKLOGHANDLE h = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&h, nullptr));
  IZKFSLogList list;
  EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(h, &list, 0));
  EXPECT_EQ(0, list.GetCount());
  Write(100, 1);
  ASSERT_EQ(0, ZKLogSetup(h, nullptr, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(h, &list, 0));
  EXPECT_EQ((std::vector<uint32_t>{100}), Seqs(list));
  EXPECT_EQ(0, ZKLogClose(h));
  EXPECT_EQ(0, ZKLogInvalidate());
}

// ZKLogInvalidate deletes the disks while the host holds readers: those
// readers answer -19 from then on (also after the disks are built again) and
// can still be closed. The clean close saved the records written without a
// flush, so a new reader finds them.
TEST_F(ApiTest, InvalidateEndsReadersAndKeepsRecords) {
  for (int inits : {1, 2}) {
    SCOPED_TRACE(testing::Message() << inits << " ZKLogInitialize calls");
    for (int i = 0; i < inits; i++) {
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    }
    Write(0, 20);
    ZKLOGHANDLE fresh = nullptr, reading = nullptr;
    ASSERT_EQ(0, ZKLogOpen(&fresh, nullptr));
    ASSERT_EQ(0, ZKLogOpen(&reading, nullptr));
    IZKFSLogList list;
    ASSERT_EQ(0, ZKLogRead(reading, &list, 5));  // saves the current cluster
    Write(20, 3);                                // pending: in the data page only

    EXPECT_EQ(inits - 1, ZKLogInvalidate());
    for (ZKLOGHANDLE h : {fresh, reading}) {
      EXPECT_EQ(ZK_ERR_STATE, ZKLogRead(h, &list, 0));
      EXPECT_EQ(ZK_ERR_STATE, ZKLogSetup(h, nullptr, nullptr, 0xFFFFFFFFu));
    }
    ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    for (ZKLOGHANDLE h : {fresh, reading}) {
      EXPECT_EQ(ZK_ERR_STATE, ZKLogSetup(h, nullptr, nullptr, 0xFFFFFFFFu));
      EXPECT_EQ(ZK_ERR_STATE, ZKLogRead(h, &list, 0));
    }
    EXPECT_EQ(5, list.GetCount());
    EXPECT_EQ(0, ZKLogClose(fresh));
    EXPECT_EQ(0, ZKLogClose(reading));

    ZKLOGHANDLE h = nullptr;
    ASSERT_EQ(0, ZKLogOpen(&h, nullptr));
    IZKFSLogList all;
    EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(h, &all, 0));
    std::vector<uint32_t> expected;
    for (uint32_t s = 23; s-- > 0;) expected.push_back(s);
    EXPECT_EQ(expected, Seqs(all));
    for (const LogItem& item : zktest::Items(all))
      EXPECT_TRUE(zktest::SameItem(Record((uint32_t)item.detail), item)) << "record " << item.detail;
    EXPECT_EQ(0, ZKLogClose(h));

    for (int i = 0; i < 4 && ZKLogInvalidate() > 0; i++) {
    }
    EXPECT_EQ(ZK_ERR_STATE, ZKLogInvalidate());
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("api");
  }
}

// A failed sector write is latched: the flush reports it, and so does every
// later write's save, until the disk is formatted again.
TEST_F(ApiTest, FlushReportsALatchedFailure) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 3);
  ZKFaultPathFilter("ruzovuzera.log");
  ZKFaultFail(ZKOP_WRITE, 0, 1, ERROR_IO_DEVICE);
  EXPECT_EQ(ZK_ERR_LATCHED, ZKLogFlush(nullptr));
  zktest::ResetFaults();
  // A write is refused while the failure is latched.
  const LogItem late = zktest::MakeItem(3, zktest::TimeAt(3), 3);
  EXPECT_EQ(ZK_ERR_LATCHED, ZKLogWrite(nullptr, &late, 0));
  EXPECT_EQ(ZK_ERR_LATCHED, ZKLogFlush(nullptr));
  // Nothing is left to write, but the dropped records are still not on disk.
  EXPECT_EQ(ZK_ERR_LATCHED, ZKLogFlush(nullptr));
  EXPECT_EQ(0, ZKLogClear(nullptr));
  Write(10, 1);
  EXPECT_EQ(0, ZKLogFlush(nullptr));
  EXPECT_EQ(0, ZKLogInvalidate());
}

// A host that ends the library while its workers are inside it: every call
// that overlaps ZKLogInvalidate either finishes or answers -19, none touches
// what Invalidate frees (the sanitizer lanes run this), and what was written
// before is in the log afterwards. Rounds are bounded in count.
TEST_F(ApiTest, InvalidateWhileOtherThreadsWriteAndRead) {
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    Write(0, 10);
    std::atomic<int> started(0), odd(0);
    std::atomic<uint32_t> written(0);
    auto writer = [&] {
      started++;
      for (uint32_t s = 0; s < 4000; s++) {
        LogItem item = Record(100 + s);
        const int32_t r = ZKLogWrite(nullptr, &item, s % 64 == 0);
        if (r == 0) written++;
        else if (r != ZK_ERR_STATE) odd++;
        if (r != 0) break;
      }
    };
    auto reader = [&] {
      started++;
      for (int k = 0; k < 200; k++) {
        ZKLOGHANDLE h = nullptr;
        int32_t r = ZKLogOpen(&h, nullptr);
        if (r != 0) {
          if (r != ZK_ERR_STATE) odd++;
          break;
        }
        LogItem items[16];
        uint32_t got = 0;
        r = ZKLogReadItems(h, items, 16, &got);
        if (r != 0 && r != ZK_ERR_EOF && r != ZK_ERR_STATE) odd++;
        EXPECT_EQ(0, ZKLogClose(h));
        if (r == ZK_ERR_STATE) break;
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer);
    threads.emplace_back(writer);
    threads.emplace_back(reader);
    while (started < 3) std::this_thread::yield();
    for (int spin = 0; spin < round * 100; spin++) std::this_thread::yield();  // a different moment each round
    EXPECT_EQ(0, ZKLogInvalidate());
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, odd.load());
    // Once Invalidate has returned, every call answers -19.
    LogItem item = Record(1);
    EXPECT_EQ(ZK_ERR_STATE, ZKLogWrite(nullptr, &item, 0));
    ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    ZKLOGHANDLE h = nullptr;
    ASSERT_EQ(0, ZKLogOpen(&h, nullptr));
    IZKFSLogList all;
    int32_t r = 0;
    for (int calls = 0; r == 0 && calls < 100; calls++) r = ZKLogRead(h, &all, 0);  // a cluster a call
    EXPECT_EQ(ZK_ERR_EOF, r);
    EXPECT_EQ(10 + written.load(), (uint32_t)all.GetCount());  // a clean end keeps every record written
    EXPECT_EQ(0, ZKLogClose(h));
    ASSERT_EQ(0, ZKLogInvalidate());
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("api");
  }
}

// Four threads starting and ending the library at once: the count stays
// right and nothing is used after it is freed.
TEST_F(ApiTest, ConcurrentInitializeAndInvalidate) {
  std::atomic<int> odd(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        if (ZKLogInitialize(m_dir.c_str()) != 0) odd++;
        LogItem item = Record((uint32_t)(t * 100 + i));
        const int32_t w = ZKLogWrite(nullptr, &item, 0);
        if (w != 0 && w != ZK_ERR_STATE) odd++;
        if (ZKLogInvalidate() < 0) odd++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, odd.load());
  EXPECT_EQ(ZK_ERR_STATE, ZKLogInvalidate());  // every Initialize was matched
}

}  // namespace
