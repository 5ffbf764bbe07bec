// SPDX-License-Identifier: Apache-2.0
// The read-only open (ZKLogOpenReadOnly) as a host uses it: on a log that
// this process's writer holds and keeps writing to, each search gives what
// the writer has saved, in the writer's order; nothing it does changes a
// byte, and it needs no ZKLogInitialize.
#include <gtest/gtest.h>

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

TEST_F(ReadOnlyTest, BadArguments) {
  ZKLOGHANDLE h = nullptr;
  EXPECT_EQ(ZK_ERR_ARG, ZKLogOpenReadOnly(nullptr, &h, nullptr));
  EXPECT_EQ(ZK_ERR_ARG, ZKLogOpenReadOnly(m_dir.c_str(), nullptr, nullptr));
  ZKLogReadStatus st;
  EXPECT_EQ(ZK_ERR_NOHANDLE, ZKLogGetReadStatus(nullptr, &st));
}

}  // namespace
