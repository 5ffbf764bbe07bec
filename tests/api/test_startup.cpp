// SPDX-License-Identifier: Apache-2.0
// Start-up never formats a log it fails to open: a table of faults at the
// open of each of the two files (through the fault seam on Linux; under
// Wine the rows the real system can make). In every row but "not found",
// ZKLogInitialize leaves both files byte for byte as they were, the disk
// stays closed with the reason in its error and in ZKLogFlush, closing
// the library changes nothing either, and once the cause is gone a Start
// of the disk opens the log with every record.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "ZKLog/IDisk.h"
#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"
#include "ZKTestUtil.h"
#include "ZKWin32Fault.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr uint32_t kRecords = 100;

class StartupTest : public LibraryTest {
protected:
  StartupTest() : LibraryTest("startup") {}
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    Write(0, kRecords, 1);
    ASSERT_EQ(0, ZKLogFlush(nullptr));
    ASSERT_EQ(0, ZKLogInvalidate());
  }
  std::string Path(const char* name) const { return zktest::Join(m_dir, name); }
};

// What a row does to one file, and how it is undone.
struct Fault {
  const char* name;
  bool seam;       // needs the fault seam
  bool linuxOnly;  // a FIFO, file modes
  int32_t flush;   // what ZKLogFlush answers after the start-up (0: the log opened)
  // Sets the fault up for the file at `path` (its name in the seam filter);
  // returns an undo.
  std::function<std::function<void()>(const std::string& path, const char* name)> arm;
};

std::function<void()> SeamFault(ZKFaultOp op, uint32_t count, DWORD error, const char* name) {
  ZKFaultPathFilter(name);
  ZKFaultFail(op, 0, count, error);
  return [] { zktest::ResetFaults(); };
}

// Moves the file aside and puts something else in its place.
std::function<void()> Replace(const std::string& path, const std::function<void(const std::string&)>& make) {
  std::filesystem::rename(path, path + ".aside");
  make(path);
  return [path] {
    std::filesystem::remove(path);
    std::filesystem::rename(path + ".aside", path);
  };
}

const Fault kFaults[] = {
    {"EIO on open, once", true, false, ZK_ERR_OS,
     [](const std::string&, const char* name) { return SeamFault(ZKOP_CREATE, 1, ERROR_IO_DEVICE, name); }},
    {"EIO on open, sticky", true, false, ZK_ERR_OS,
     [](const std::string&, const char* name) {
       return SeamFault(ZKOP_CREATE, ZKFAULT_FOREVER, ERROR_IO_DEVICE, name);
     }},
    {"EIO on read, once", true, false, ZK_ERR_LATCHED,
     [](const std::string&, const char* name) { return SeamFault(ZKOP_READ, 1, ERROR_IO_DEVICE, name); }},
    {"EIO on read, sticky", true, false, ZK_ERR_LATCHED,
     [](const std::string&, const char* name) {
       return SeamFault(ZKOP_READ, ZKFAULT_FOREVER, ERROR_IO_DEVICE, name);
     }},
    {"no permission", true, false, ZK_ERR_OS,
     [](const std::string&, const char* name) {
       return SeamFault(ZKOP_CREATE, ZKFAULT_FOREVER, ERROR_ACCESS_DENIED, name);
     }},
    // A scanner's open for a moment: the open is tried again and succeeds.
    {"held by another open for a moment", true, false, 0,
     [](const std::string&, const char* name) { return SeamFault(ZKOP_CREATE, 2, ERROR_SHARING_VIOLATION, name); }},
    {"held by another open", false, false, ZK_ERR_INUSE,
     [](const std::string& path, const char*) -> std::function<void()> {
       HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
       EXPECT_NE(INVALID_HANDLE_VALUE, h);
       return [h] { CloseHandle(h); };
     }},
    {"a directory in the file's place", false, false, ZK_ERR_OS,
     [](const std::string& path, const char*) {
       return Replace(path, [](const std::string& p) { std::filesystem::create_directory(p); });
     }},
#ifndef _WIN32
    {"a FIFO in the file's place", false, true, ZK_ERR_OS,
     [](const std::string& path, const char*) {
       return Replace(path, [](const std::string& p) { EXPECT_EQ(0, mkfifo(p.c_str(), 0600)); });
     }},
    {"no permission (file mode 000)", false, true, ZK_ERR_OS,
     [](const std::string& path, const char*) -> std::function<void()> {
       if (geteuid() == 0) return nullptr;  // root opens it all the same
       chmod(path.c_str(), 0);
       return [path] { chmod(path.c_str(), 0644); };
     }},
#endif
};

std::vector<uint8_t> BytesOrMark(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {'n', 'o', 't', ' ', 'a', ' ', 'f', 'i', 'l', 'e'};
  return zktest::ReadBytes(path);
}

TEST_F(StartupTest, AFailedOpenChangesNoByteAndIsTriedAgain) {
  const char* const files[] = {ZKLOG_HEAD_FILE, ZKLOG_DATA_FILE};
  uint32_t rows = 0;
  for (const char* file : files) {
    for (const Fault& f : kFaults) {
      SCOPED_TRACE(std::string(file) + ": " + f.name);
      if (f.seam && !zktest::HaveFaultSeam()) continue;
      const std::vector<uint8_t> head = zktest::ReadBytes(Path(ZKLOG_HEAD_FILE));
      const std::vector<uint8_t> data = zktest::ReadBytes(Path(ZKLOG_DATA_FILE));
      std::function<void()> undo = f.arm(Path(file), file);
      if (!undo) continue;
      rows++;
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      IDisk* disk = zktest::SlotDisk();
      ASSERT_NE(nullptr, disk);
      EXPECT_EQ(f.flush, ZKLogFlush(nullptr));
      if (f.flush != 0) {
        EXPECT_TRUE(disk->TestStateBits(ZKDISK_OPENFAILED)) << std::hex << disk->GetState();
        EXPECT_FALSE(disk->TestStateBits(ZKDISK_LOGOPEN));
        EXPECT_EQ(f.flush, disk->GetError());
        LogItem item = zktest::MakeItem(999, zktest::TimeAt(999), 1);
        EXPECT_EQ(f.flush, ZKLogWrite(nullptr, &item, 1));
        // A closed disk holds no file: the head file opens exclusively.
        if (strcmp(file, ZKLOG_DATA_FILE) == 0) {
          HANDLE probe = CreateFileA(Path(ZKLOG_HEAD_FILE).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
          EXPECT_NE(INVALID_HANDLE_VALUE, probe) << "the closed disk still holds its head file";
          if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
        }
        // The fault is still there: Start fails the same way.
        if (strstr(f.name, "once") == nullptr) {
          EXPECT_EQ(f.flush, disk->Start());
        }
      }
      ASSERT_EQ(0, ZKLogInvalidate());
      // Untouched by the start-up and by the close.
      undo();
      EXPECT_EQ(head, BytesOrMark(Path(ZKLOG_HEAD_FILE))) << "the head file changed";
      EXPECT_EQ(data, BytesOrMark(Path(ZKLOG_DATA_FILE))) << "the data file changed";
      EXPECT_EQ((std::vector<std::string>{ZKLOG_HEAD_FILE, ZKLOG_DATA_FILE}), zktest::ListDir(m_dir));

      // The cause gone, a later Start opens the log.
      if (f.flush != 0) {
        const std::function<void()> again = f.arm(Path(file), file);
        ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
        again();
        disk = zktest::SlotDisk();
        ASSERT_NE(nullptr, disk);
        EXPECT_EQ(0, disk->Start());
      } else {
        ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      }
      EXPECT_EQ(0, ZKLogFlush(nullptr));
      const zktest::Search s = zktest::SearchAll();
      EXPECT_EQ(ZK_ERR_EOF, s.end);
      EXPECT_EQ(kRecords, s.items.size()) << "records lost";
      ASSERT_EQ(0, ZKLogInvalidate());
    }
  }
  printf("start-up table: %u rows with a fault, each left both files unchanged\n", rows);
}

// The one row that creates: a file that is not there.
TEST_F(StartupTest, OnlyAMissingFileMakesANewLog) {
  // No data file: the head stays, the log area is new and empty.
  std::filesystem::remove(Path(ZKLOG_DATA_FILE));
  const std::vector<uint8_t> head = zktest::ReadBytes(Path(ZKLOG_HEAD_FILE));
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  EXPECT_EQ(0, ZKLogFlush(nullptr));
  EXPECT_EQ(0u, zktest::SearchAll().items.size());
  Write(500, 3, 1);
  EXPECT_EQ(3u, zktest::SearchAll().items.size());
  ASSERT_EQ(0, ZKLogInvalidate());
  EXPECT_EQ(head, zktest::ReadBytes(Path(ZKLOG_HEAD_FILE)));

  // No head file: a new log.
  std::filesystem::remove(Path(ZKLOG_HEAD_FILE));
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  EXPECT_EQ(0, ZKLogFlush(nullptr));
  EXPECT_EQ(0u, zktest::SearchAll().items.size());
  ASSERT_EQ(0, ZKLogInvalidate());
  EXPECT_EQ((std::vector<std::string>{ZKLOG_HEAD_FILE, ZKLOG_DATA_FILE}), zktest::ListDir(m_dir));
}

}  // namespace
