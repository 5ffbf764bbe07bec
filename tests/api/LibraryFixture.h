// SPDX-License-Identifier: Apache-2.0
// A fixture for tests through the entry points: a fresh directory, the
// library without a log system before and after every test (the library's
// state is process-wide), and the seam's defaults.
#ifndef ZKLOG_TESTS_LIBRARYFIXTURE_H
#define ZKLOG_TESTS_LIBRARYFIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "ZKTestUtil.h"
#include "ZKLog/ZKLog.h"

class LibraryTest : public ::testing::Test {
protected:
  explicit LibraryTest(const char* tag) : m_tag(tag) {}
  void SetUp() override {
    zktest::ResetFaults();
    m_dir = zktest::MakeTempDir(m_tag);
    ASSERT_EQ(ZK_ERR_STATE, ZKLogInvalidate()) << "the library holds a log system from an earlier test";
  }
  void TearDown() override {
    for (int i = 0; i < 16 && ZKLogInvalidate() != ZK_ERR_STATE; i++) {
    }
    zktest::ResetFaults();
    zktest::RemoveTree(m_dir);
  }
  // Writes records first..first+n-1 (zktest::MakeItem, one second apart,
  // type seq % 32) through slot 0's disk.
  void Write(uint32_t first, uint32_t n, uint32_t flush = 0) {
    for (uint32_t s = first; s < first + n; s++) {
      LogItem item = zktest::MakeItem(s, zktest::TimeAt(s % 30000000u), (int32_t)(s % 32));
      ASSERT_EQ(0, ZKLogWrite(nullptr, &item, flush)) << "record " << s;
    }
  }

  const char* m_tag;
  std::string m_dir;
};

#endif  // ZKLOG_TESTS_LIBRARYFIXTURE_H
