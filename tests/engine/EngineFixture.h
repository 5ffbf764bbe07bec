// SPDX-License-Identifier: Apache-2.0
// A fixture for the engine tests: one disk over a fresh directory, opened
// the way the log system opens it, with helpers that keep each test short.
#ifndef ZKLOG_TESTS_ENGINEFIXTURE_H
#define ZKLOG_TESTS_ENGINEFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DiskSTD.h"
#include "IDiskLog.h"
#include "ZKTestUtil.h"
#include "ZKLog/IDisk.h"

class EngineTest : public ::testing::Test {
public:
  void SetUp() override {
    zktest::ResetFaults();
    m_dir = zktest::MakeTempDir("engine");
  }
  void TearDown() override {
    m_disk.reset();
    zktest::ResetFaults();
    zktest::RemoveTree(m_dir);
  }

  // Init and Open a disk on the directory (formats an empty one).
  IDisk* OpenDisk() {
    m_disk.reset(new IDisk(nullptr, 0, 0));
    EXPECT_EQ(0, m_disk->Init(m_dir.c_str(), 0, 1));
    EXPECT_EQ(0, m_disk->Open());
    return m_disk.get();
  }
  // Deletes the disk (a clean close), then opens it again.
  IDisk* ReopenDisk() {
    m_disk.reset();
    return OpenDisk();
  }
  // A disk without a writer whose device (a new IDiskSTD, or `device`) is
  // bound to `dir` (default: the fixture's directory) with `sizeMiB` (0: the
  // capacity is settled by FormatDevice), as the disk's Init binds it.
  IDiskSTD* BindDevice(uint64_t sizeMiB, const char* dir = nullptr, IDiskSTD* device = nullptr) {
    m_disk.reset(new IDisk(nullptr, 0, 0));
    m_disk->m_device = device ? device : new IDiskSTD;
    m_disk->m_device->SetBlockBit(8);
    m_disk->m_device->Open(m_disk.get(), dir ? dir : m_dir.c_str(), sizeMiB);
    return Device();
  }
  // A device of 5128192 sectors with a new head in its head page, written to
  // the head file as the disk writes it.
  IDiskSTD* FormattedDevice(const char* dir = nullptr) {
    IDiskSTD* device = BindDevice(40064, dir);
    EXPECT_EQ(0, device->FormatDevice());
    EXPECT_EQ(0, device->SectorWrite(device->HeadPage(), 0, 1));
    EXPECT_EQ(0, device->Flush());
    return device;
  }
  IDiskLog* Log() { return m_disk->m_log; }
  // Looks at the writer under its lock.
  bool LogReady() {
    IDiskLog* log = Log();
    CZKGuard guard(log->m_lock);
    return log->IsReady();
  }
  LOGHEAD MemHead() {
    IDiskLog* log = Log();
    CZKGuard guard(log->m_lock);
    return *log->Head();
  }
  void SetMemCurrentCluster(uint32_t cluster) {
    IDiskLog* log = Log();
    CZKGuard guard(log->m_lock);
    log->Head()->curclus = cluster;
  }
  IDiskSTD* Device() { return static_cast<IDiskSTD*>(m_disk->m_device); }

  // Writes n records seq first..first+n-1, one second apart, type seq % 32.
  void WriteRecords(uint32_t first, uint32_t n, uint32_t flush = 0) {
    for (uint32_t i = first; i < first + n; i++) {
      LogItem item = zktest::MakeItem(i, zktest::TimeAt(i), (int32_t)(i % 32));
      CZKGuard guard(Log()->m_lock);
      ASSERT_EQ(0, Log()->Write(&item, flush)) << "record " << i;
    }
  }

  std::string HeadFile() const { return zktest::Join(m_dir, ZKLOG_HEAD_FILE); }
  std::string DataFile() const { return zktest::Join(m_dir, ZKLOG_DATA_FILE); }

  // `size` bytes at `offset` of the head or data file as the file holds them
  // (fewer at its end). While the disk holds the file open, which on Windows
  // refuses every other open, they are read through the disk's own handle.
  std::vector<uint8_t> SlotBytes(const std::string& path, uint64_t offset, size_t size) {
    IDiskFile* log = nullptr;
    if (m_disk && m_disk->m_log) {
      CZKGuard guard(m_disk->m_log->m_lock);
      log = m_disk->m_log->m_logfile;
    }
    IDiskIO* device = m_disk ? m_disk->m_device : nullptr;
    const bool viaLog = path == DataFile() && log;
    const bool viaDevice = path == HeadFile() && device && device->IsHeadFileOpen();
    if (!viaLog && !viaDevice) return zktest::ReadAt(path, offset, size);
    const uint64_t first = offset / kSectorSize, end = (offset + size + kSectorSize - 1) / kSectorSize;
    std::vector<uint8_t> sectors((size_t)(end - first) * kSectorSize);
    int32_t r;
    size_t got = sectors.size();
    if (viaLog) {
      CZKGuard guard(m_disk->m_log->m_lock);
      r = log->SectorRead(sectors.data(), first, (uint32_t)(end - first));
      got = log->m_lastread;
    } else {
      r = device->SectorRead(sectors.data(), first, (uint32_t)(end - first));
    }
    EXPECT_EQ(0, r) << "reading " << path;
    const size_t skip = (size_t)(offset - first * kSectorSize);
    if (r != 0 || got <= skip) return {};
    sectors.resize(got < skip + size ? got : skip + size);
    return std::vector<uint8_t>(sectors.begin() + (std::ptrdiff_t)skip, sectors.end());
  }

  std::string m_dir;
  std::unique_ptr<IDisk> m_disk;
};

#endif  // ZKLOG_TESTS_ENGINEFIXTURE_H
