// SPDX-License-Identifier: Apache-2.0
// The read-only open (ZKLogOpenReadOnly) as a host uses it: on a log that
// this process's writer holds and keeps writing to, each search gives what
// the writer has saved, in the writer's order; nothing it does changes a
// byte, and it needs no ZKLogInitialize.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"
#include "ZKTestUtil.h"

namespace {

class ReadOnlyTest : public LibraryTest {
protected:
  ReadOnlyTest() : LibraryTest("readonly") {}
  std::string Path(const char* name) const { return zktest::Join(m_dir, name); }
  // Every record of a fresh search of `h`, newest first, as MakeItem's seq.
  std::vector<uint32_t> All(ZKLOGHANDLE h) {
    std::vector<uint32_t> seqs;
    EXPECT_EQ(0, ZKLogSetupRange(h, 0, 0, 0xFFFFFFFFu));
    std::vector<LogItem> items(100);
    uint32_t got = 0;
    int32_t r = 0;
    while (r == 0) {
      r = ZKLogReadItems(h, items.data(), (uint32_t)items.size(), &got);
      for (uint32_t i = 0; i < got; i++) seqs.push_back((uint32_t)items[i].detail);
    }
    EXPECT_EQ(ZK_ERR_EOF, r);
    return seqs;
  }
};

std::vector<uint32_t> Down(uint32_t n) {
  std::vector<uint32_t> v;
  for (uint32_t i = n; i-- > 0;) v.push_back(i);
  return v;
}

TEST_F(ReadOnlyTest, ReadsWhatARunningWriterHasSaved) {
  ZKLOGHANDLE h = nullptr;
  ZKLogReadStatus st;
  EXPECT_EQ(ZK_ERR_NOLOG, ZKLogOpenReadOnly(m_dir.c_str(), &h, &st));
  EXPECT_EQ(nullptr, h);
  EXPECT_TRUE(zktest::ListDir(m_dir).empty()) << "the read-only open made something";

  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 100, 0);
  ASSERT_EQ(0, ZKLogFlush(nullptr));
  ASSERT_EQ(0, ZKLogOpenReadOnly(m_dir.c_str(), &h, &st)) << st.problem;
  EXPECT_EQ(0u, st.flags & ~(uint32_t)ZKLOG_RS_LIVE) << st.problem;
  EXPECT_EQ(Down(100), All(h));
  // The writer goes on, across clusters; a new search sees what it saved.
  Write(100, 2500, 0);
  ASSERT_EQ(0, ZKLogFlush(nullptr));
  EXPECT_EQ(Down(2600), All(h));
  // A writer's handle answers -20 for the status.
  ZKLOGHANDLE w = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&w, nullptr));
  EXPECT_EQ(ZK_ERR_UNSUPPORTED, ZKLogGetReadStatus(w, &st));
  EXPECT_EQ(0, ZKLogClose(w));
  EXPECT_EQ(0, ZKLogGetReadStatus(h, &st));
  EXPECT_EQ(100u, st.counted) << "the counts are those the open found";
  EXPECT_EQ(0, ZKLogClose(h));
  ASSERT_EQ(0, ZKLogInvalidate());

  // Closed by its writer, the log reads the same; the reads change nothing.
  const std::vector<uint8_t> head = zktest::ReadBytes(Path(ZKLOG_HEAD_FILE));
  const std::vector<uint8_t> data = zktest::ReadBytes(Path(ZKLOG_DATA_FILE));
  ASSERT_EQ(0, ZKLogOpenReadOnly(m_dir.c_str(), &h, &st));
  EXPECT_EQ(0u, st.flags) << st.problem;
  EXPECT_EQ(Down(2600), All(h));
  EXPECT_EQ(0, ZKLogClose(h));
  EXPECT_EQ(head, zktest::ReadBytes(Path(ZKLOG_HEAD_FILE)));
  EXPECT_EQ(data, zktest::ReadBytes(Path(ZKLOG_DATA_FILE)));
  // A host starts while nobody reads: the read-only opens left nothing held.
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  EXPECT_EQ(0, ZKLogFlush(nullptr));
  EXPECT_EQ(2600u, zktest::SearchAll().items.size());
  ASSERT_EQ(0, ZKLogInvalidate());
}

TEST_F(ReadOnlyTest, AHostStartsWhileAReaderHoldsTheDataFile) {
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 10, 1);
  ASSERT_EQ(0, ZKLogInvalidate());
  ZKLOGHANDLE h = nullptr;
  ASSERT_EQ(0, ZKLogOpenReadOnly(m_dir.c_str(), &h, nullptr));
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  EXPECT_EQ(0, ZKLogFlush(nullptr)) << "a reader kept the host out";
  Write(10, 5, 1);
  EXPECT_EQ(Down(15), All(h));
  EXPECT_EQ(0, ZKLogClose(h));
  ASSERT_EQ(0, ZKLogInvalidate());
}

// The layout, entries and slots a reader that walks the log itself uses:
// the read-only handle gives what the writer's image holds, and its slots,
// walked newest first, are the records in the writer's order, each in the
// slot the format puts it in.
TEST_F(ReadOnlyTest, LayoutEntriesAndSlotsAreTheWritersLog) {
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 2600, 0);
  ASSERT_EQ(0, ZKLogFlush(nullptr));
  ZKLOGHANDLE w = nullptr, h = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&w, nullptr));
  ASSERT_EQ(0, ZKLogOpenReadOnly(m_dir.c_str(), &h, nullptr));

  ZKLogLayout lw, lr;
  ASSERT_EQ(0, ZKLogReadLayout(w, &lw));
  ASSERT_EQ(0, ZKLogReadLayout(h, &lr));
  EXPECT_EQ(1u, lr.live) << "this process's writer holds the log";
  EXPECT_EQ(0u, lw.live);
  EXPECT_EQ(1u, lw.headread);
  for (const auto& f : {std::make_pair(lw.clusters, lr.clusters), {lw.percluster, lr.percluster},
                        {lw.persector, lr.persector}, {lw.curclus, lr.curclus}, {lw.wrapped, lr.wrapped}})
    EXPECT_EQ(f.first, f.second);
  ASSERT_GT(lr.percluster, 0u);
  EXPECT_EQ(2600u / lr.percluster, lr.curclus);
  EXPECT_GE(lr.datasize, (uint64_t)2600 * sizeof(LogItem));

  std::vector<ZKLogEntry> ew(lr.clusters), er(lr.clusters);
  ASSERT_EQ(0, ZKLogReadEntries(w, 0, lr.clusters, ew.data()));
  ASSERT_EQ(0, ZKLogReadEntries(h, 0, lr.clusters, er.data()));
  uint64_t counted = 0;
  for (uint32_t c = 0; c < lr.clusters; c++) {
    EXPECT_EQ(0, memcmp(&ew[c], &er[c], sizeof(ZKLogEntry))) << "cluster " << c;
    counted += er[c].count;
  }
  EXPECT_EQ(2600u, counted);

  // Newest first: the current cluster down to cluster 0 (not wrapped).
  std::vector<uint32_t> seqs;
  std::vector<LogItem> slots(lr.percluster);
  for (int64_t c = lr.curclus; c >= 0; c = ZKOlderCluster((uint32_t)c, lr.curclus, lr.clusters, lr.wrapped != 0)) {
    ZKLogEntry e;
    uint32_t read = 0;
    ASSERT_EQ(0, ZKLogReadSlots(h, (uint32_t)c, 0, lr.percluster, slots.data(), &e, &read));
    EXPECT_EQ(lr.percluster, read) << "the data file holds the whole cluster";
    ASSERT_LE(e.count, read);
    for (uint32_t k = e.count; k-- > 0;) {
      ASSERT_EQ(ZKLOG_ITEM_MAGIC, slots[k].magic);
      EXPECT_EQ((uint32_t)c * lr.percluster + k, (uint32_t)slots[k].detail) << "the slot of a record";
      seqs.push_back((uint32_t)slots[k].detail);
    }
  }
  EXPECT_EQ(Down(2600), seqs);
  // A slot range from the middle, cut at the cluster's end.
  ZKLogEntry e;
  uint32_t read = 0;
  ASSERT_EQ(0, ZKLogReadSlots(h, 1, lr.percluster - 2, 10, slots.data(), &e, &read));
  EXPECT_EQ(2u, read);
  EXPECT_EQ(2u * lr.percluster - 1, (uint32_t)slots[1].detail);

  // What each call refuses.
  struct Refusal {
    const char* what;
    int32_t want, got;
  } refusals[] = {
      {"slots of a writer's handle", ZK_ERR_UNSUPPORTED, ZKLogReadSlots(w, 0, 0, 1, slots.data(), &e, &read)},
      {"slots of a cluster not in use", ZK_ERR_ARG, ZKLogReadSlots(h, lr.curclus + 1, 0, 1, slots.data(), &e, &read)},
      {"a position past the cluster", ZK_ERR_ARG, ZKLogReadSlots(h, 0, lr.percluster, 1, slots.data(), &e, &read)},
      {"no slot array", ZK_ERR_ARG, ZKLogReadSlots(h, 0, 0, 1, nullptr, &e, &read)},
      {"no handle", ZK_ERR_NOHANDLE, ZKLogReadSlots(nullptr, 0, 0, 1, slots.data(), &e, &read)},
      {"entries past the clusters", ZK_ERR_ARG, ZKLogReadEntries(h, 1, lr.clusters, er.data())},
      {"entries past the clusters (writer)", ZK_ERR_ARG, ZKLogReadEntries(w, lr.clusters, 1, er.data())},
      {"no entry array", ZK_ERR_ARG, ZKLogReadEntries(h, 0, 1, nullptr)},
      {"no layout", ZK_ERR_ARG, ZKLogReadLayout(h, nullptr)},
      {"layout without a handle", ZK_ERR_NOHANDLE, ZKLogReadLayout(nullptr, &lr)},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(r.want, r.got) << r.what;
  // A cluster not in use has a zero entry.
  ASSERT_EQ(0, ZKLogReadEntries(h, lr.curclus + 1, 1, er.data()));
  EXPECT_EQ(0u, er[0].count);
  EXPECT_EQ(0u, er[0].endtime);
  EXPECT_EQ(0, ZKLogClose(w));
  EXPECT_EQ(0, ZKLogClose(h));
  ASSERT_EQ(0, ZKLogInvalidate());
}

// Slots as stored: a counted record whose magic was damaged comes back as
// it is, and a data file cut inside a cluster gives the whole slots there
// are; a host that has gone is no longer live.
TEST_F(ReadOnlyTest, SlotsAreAsStoredAndStopAtTheEndOfTheDataFile) {
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 300, 0);
  ASSERT_EQ(0, ZKLogInvalidate());
  ZKLOGHANDLE h = nullptr;
  ASSERT_EQ(0, ZKLogOpenReadOnly(m_dir.c_str(), &h, nullptr));
  ZKLogLayout l;
  ASSERT_EQ(0, ZKLogReadLayout(h, &l));
  EXPECT_EQ(0u, l.live);
  EXPECT_EQ(1u, l.headread);
  std::vector<LogItem> slots(l.percluster);
  ZKLogEntry e;
  uint32_t read = 0;
  ASSERT_EQ(0, ZKLogReadSlots(h, 0, 0, l.percluster, slots.data(), &e, &read));
  ASSERT_EQ(300u, e.count);
  EXPECT_EQ(0, ZKLogClose(h));

  std::vector<uint8_t> data = zktest::ReadBytes(Path(ZKLOG_DATA_FILE));
  ASSERT_EQ(data.size(), l.datasize);
  LOGHEAD head;
  memcpy(&head, data.data(), sizeof(head));
  const uint64_t first = ZKRecordByte(head, 0, 0);
  // Record 5's magic damaged; the file cut after record 200.
  data[first + 5 * sizeof(LogItem)] ^= 0xFF;
  data.resize(first + 200 * sizeof(LogItem) + 100);
  zktest::WriteBytes(Path(ZKLOG_DATA_FILE), data);
  ASSERT_EQ(0, ZKLogOpenReadOnly(m_dir.c_str(), &h, nullptr));
  ASSERT_EQ(0, ZKLogReadSlots(h, 0, 0, l.percluster, slots.data(), &e, &read));
  EXPECT_EQ(300u, e.count) << "the entry as saved";
  EXPECT_EQ(200u, read) << "the whole slots the cut file holds";
  EXPECT_EQ(ZKLOG_ITEM_MAGIC ^ 0xFFu, slots[5].magic);
  EXPECT_EQ(6, slots[6].detail);
  EXPECT_EQ(0, ZKLogClose(h));
}

TEST_F(ReadOnlyTest, BadArguments) {
  ZKLOGHANDLE h = nullptr;
  EXPECT_EQ(ZK_ERR_ARG, ZKLogOpenReadOnly(nullptr, &h, nullptr));
  EXPECT_EQ(ZK_ERR_ARG, ZKLogOpenReadOnly(m_dir.c_str(), nullptr, nullptr));
  ZKLogReadStatus st;
  EXPECT_EQ(ZK_ERR_NOHANDLE, ZKLogGetReadStatus(nullptr, &st));
}

}  // namespace
