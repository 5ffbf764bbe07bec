// SPDX-License-Identifier: Apache-2.0
// The log system as the host reaches it through ZKGetLogSystem: Create and
// Destroy, reference counts, slot and table lookups, the default directory
// C:\REVEre, and a directory that cannot be made.
//
// Every test ends with the library back in its first state.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "ZKTestUtil.h"
#include "ZKWin32Fault.h"

namespace {

LogItem Record(uint32_t seq) { return zktest::MakeItem(seq, zktest::TimeAt(seq), (int32_t)(seq % 32)); }

// Where C:\REVEre lies: on Windows (and Wine) the C: drive itself, elsewhere
// the folder the Win32 file layer maps it to (ZKLOG_DRIVE_ROOT/c/REVEre).
std::string DefaultDir() {
#if defined(_WIN32)
  return "C:/REVEre";
#else
  char out[4096];
  uint32_t n = ZKWin32MapPath("C:\\REVEre", out, sizeof(out));
  return n ? std::string(out, n) : std::string();
#endif
}

// The default directory may be used: on Linux only with a drive root of the
// test's own (ctest sets ZKLOG_DRIVE_ROOT).
bool CanUseDefaultDir() {
#if defined(_WIN32)
  return true;
#else
  return getenv("ZKLOG_DRIVE_ROOT") != nullptr;
#endif
}

std::string HeadName(IDisk* disk) {
  CZKFSDiskInfo info;
  EXPECT_EQ(0, disk->GetDiskInfo(&info));
  return info.GetName();
}

class LogSystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    zktest::ResetFaults();
    m_dir = zktest::MakeTempDir("logsystem");
    ASSERT_EQ(ZK_ERR_STATE, ZKLogInvalidate()) << "the library holds a log system from an earlier test";
  }
  void TearDown() override {
    for (int i = 0; i < 16 && ZKLogInvalidate() != ZK_ERR_STATE; i++) {
    }
    zktest::ResetFaults();
    zktest::RemoveTree(m_dir);
  }

  IZKFSLogSystem* GetSystem() {
    IZKFSLogSystem* system = nullptr;
    EXPECT_EQ(0, ZKGetLogSystem(&system));
    EXPECT_NE(nullptr, system);
    return system;
  }

  std::string m_dir;
};

// ---------------------------------------------------------------------------

// Each way of reaching Create without a directory builds the disk in
// C:\REVEre; a second Create refuses with -19 after its three entry lines.
TEST_F(LogSystemTest, DefaultDirectoryAndSecondCreate) {
  if (!CanUseDefaultDir()) GTEST_SKIP() << "ZKLOG_DRIVE_ROOT is not set";
  const std::string root = DefaultDir();
  ASSERT_FALSE(root.empty());
#if !defined(_WIN32)
  EXPECT_EQ(std::string(getenv("ZKLOG_DRIVE_ROOT")) + "/c/REVEre", root);
#endif
  struct Case {
    const char* name;
    std::function<void()> start;
  } cases[] = {
      {"ZKGetLogSystem, then Create",
       [this] {
         IZKFSLogSystem* s = GetSystem();
         EXPECT_EQ(0u, s->m_state);
         EXPECT_EQ(0, s->Create());
         EXPECT_EQ(1, s->Release());
       }},
      {"ZKLogInitialize(null)", [] { EXPECT_EQ(0, ZKLogInitialize(nullptr)); }},
      {"ZKLogInitialize(\"\")", [] { EXPECT_EQ(0, ZKLogInitialize("")); }},
      {"ZKGetLogSystem, then ZKLogInitialize with a path: the system has none",
       [this] {
         IZKFSLogSystem* s = GetSystem();
         EXPECT_EQ(nullptr, s->GetDisk(0, 0, false));
         EXPECT_EQ(0, ZKLogInitialize(m_dir.c_str()));
         EXPECT_EQ(1, s->Release());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::RemoveTree(root);
    c.start();
    IZKFSLogSystem* system = GetSystem();
    EXPECT_EQ(1u, system->m_state);
    IDisk* disk = system->GetDisk(0, 0, false);
    ASSERT_NE(nullptr, disk);
    EXPECT_TRUE(disk->TestStateBits(ZKDISK_LOGOPEN));
    EXPECT_EQ("C:\\REVEre\\logconfig.config", HeadName(disk));
    EXPECT_TRUE(zktest::Exists(zktest::Join(root, "logconfig.config")));
    EXPECT_TRUE(zktest::Exists(zktest::Join(root, "ruzovuzera.log")));
    EXPECT_TRUE(zktest::ListDir(m_dir).empty());
    LogItem item = Record(1);
    EXPECT_EQ(0, ZKLogWrite(nullptr, &item, 1));

    {
      zktest::PrintCapture capture;
      EXPECT_EQ(ZK_ERR_STATE, system->Create());
      std::vector<std::string> lines = capture.Calls();
      ASSERT_EQ(3u, lines.size());
      EXPECT_EQ("CZKFSLogSystem Create------------------>Enter!\n", lines[0]);
      EXPECT_EQ("m_slotsata 1 \n", lines[1]);
      EXPECT_EQ(0u, lines[2].find("m_disk = "));
      const std::string tail = ", m_state = 0x00000001, m_diskmax = 1\n";
      ASSERT_GT(lines[2].size(), tail.size());
      EXPECT_EQ(tail, lines[2].substr(lines[2].size() - tail.size()));
    }
    EXPECT_EQ(disk, system->GetDisk(0, 0, false)) << "the refused Create keeps the disks";

    EXPECT_EQ(1, system->Release());
    EXPECT_EQ(0, ZKLogInvalidate());
    EXPECT_EQ(ZK_ERR_STATE, ZKLogInvalidate());
  }
  zktest::RemoveTree(root);
}

// Destroy ends the disks; the next Create builds new ones over the log that
// is in the directory.
TEST_F(LogSystemTest, CreateDestroyCreate) {
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  for (uint32_t s = 0; s < 3; s++) {
    LogItem item = Record(s);
    ASSERT_EQ(0, ZKLogWrite(nullptr, &item, 0));
  }
  IZKFSLogSystem* system = GetSystem();
  ASSERT_NE(nullptr, system->GetDisk(0, 0, false));
  EXPECT_EQ(0, system->Destroy());
  EXPECT_EQ(0u, system->m_state);
  EXPECT_EQ(nullptr, system->GetDisk(0, 0, false));
  LogItem item = Record(9);
  EXPECT_EQ(ZK_ERR_STATE, ZKLogWrite(nullptr, &item, 0));
  EXPECT_EQ(0, system->Destroy()) << "a second Destroy does nothing";

  EXPECT_EQ(0, system->Create());
  EXPECT_EQ(1u, system->m_state);
  IDisk* disk = system->GetDisk(0, 0, false);
  ASSERT_NE(nullptr, disk);
  EXPECT_TRUE(disk->TestStateBits(ZKDISK_LOGOPEN));
  ZKLOGHANDLE h = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&h, disk));
  IZKFSLogList list;
  EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(h, &list, 0));
  std::vector<uint32_t> seqs;
  for (const LogItem& i : zktest::Items(list)) seqs.push_back((uint32_t)i.detail);
  EXPECT_EQ((std::vector<uint32_t>{2, 1, 0}), seqs);
  EXPECT_EQ(0, ZKLogClose(h));

  EXPECT_EQ(1, system->Release());
  EXPECT_EQ(0, ZKLogInvalidate());
}

TEST_F(LogSystemTest, DestroyBeforeCreate) {
  IZKFSLogSystem* system = GetSystem();
  EXPECT_EQ(0, system->Destroy());
  EXPECT_EQ(0u, system->m_state);
  EXPECT_EQ(nullptr, system->GetDisk(0, 0, false));
  EXPECT_EQ(ZK_ERR_ARG, system->FormatDisk(0, 0, 0xFFFFFFFFu));
  EXPECT_EQ(1, system->Release());
  EXPECT_EQ(0, ZKLogInvalidate());
}

// Without slots Create refuses with -20 and leaves the system as it was.
TEST_F(LogSystemTest, CreateWithoutSlots) {
  IZKFSLogSystem* system = GetSystem();
  system->m_diskmax = 0;
  EXPECT_EQ(0, system->GetDiskMax(0));
  EXPECT_EQ(-1, system->GetDiskIndex(0, 0));
  {
    zktest::PrintCapture capture;
    EXPECT_EQ(ZK_ERR_UNSUPPORTED, system->Create());
    EXPECT_EQ(1u, capture.Count("CZKFileSystem::CZKFSLogSystem::Create(176)--------->The total slotnum is 0\n"));
  }
  EXPECT_EQ(0u, system->m_state);
  EXPECT_EQ(ZK_ERR_STATE, ZKLogFlush(nullptr));
  system->m_diskmax = 1;
  EXPECT_EQ(nullptr, system->GetDisk(0, 0, false));
  EXPECT_EQ(1, system->Release());
  EXPECT_EQ(0, ZKLogInvalidate());
}

// The library holds one reference, each ZKGetLogSystem one more; the last
// Release deletes the system.
TEST_F(LogSystemTest, ReferenceCounts) {
  IZKFSLogSystem* system = GetSystem();  // the library's and ours
  EXPECT_EQ(3, system->AddRef());
  EXPECT_EQ(2, system->Release());
  IZKFSLogSystem* again = GetSystem();
  EXPECT_EQ(system, again);
  EXPECT_EQ(2, again->Release());
  EXPECT_EQ(1, system->Release()) << "on 2: the library's reference is left";
  EXPECT_STREQ("REVERE", system->GetName());

  // The library drops its reference; ours is the last one.
  system = GetSystem();
  EXPECT_EQ(0, ZKLogInvalidate());
  IZKFSLogSystem* other = GetSystem();
  EXPECT_NE(system, other) << "the library made a new system";
  EXPECT_STREQ("REVERE", system->GetTypeName());
  EXPECT_EQ(0, system->Release()) << "on 1: deleted";
  EXPECT_EQ(1, other->Release());
  EXPECT_EQ(0, ZKLogInvalidate());
}

// Slot numbers, table lookups and FormatDisk by index, before and after Create.
TEST_F(LogSystemTest, IndexTables) {
  struct Slot {
    uint32_t slot, reserved;
    int32_t index;
  } slots[] = {{0, 0, 0}, {0, 1, 0}, {0, 0xFFFFFFFFu, 0}, {1, 0, -1}, {1, 1, -1}, {0xFFFFFFFFu, 0, -1}};
  struct Lookup {
    uint32_t index, reserved;
    bool map;
    bool found;  // after Create
  } lookups[] = {{0, 0, false, true},  {0, 0, true, true},           {0, 5, true, true},
                 {1, 0, false, false}, {0xFFFFFFFFu, 0, false, false}, {5, 0, true, false},
                 {1, 0, true, false}};

  for (bool created : {false, true}) {
    SCOPED_TRACE(created ? "after Create" : "before Create");
    if (created) {
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    }
    IZKFSLogSystem* system = GetSystem();
    EXPECT_STREQ("REVERE", system->GetName());
    EXPECT_STREQ("REVERE", system->GetTypeName());
    EXPECT_EQ(1, system->GetDiskMax(0));
    for (const Slot& s : slots)
      EXPECT_EQ(s.index, system->GetDiskIndex(s.slot, s.reserved)) << "slot " << s.slot << ", " << s.reserved;
    IDisk* disk = system->GetDisk(0, 0, false);
    EXPECT_EQ(created, disk != nullptr);
    for (const Lookup& l : lookups) {
      IDisk* want = created && l.found ? disk : nullptr;
      EXPECT_EQ(want, system->GetDisk(l.index, l.reserved, l.map))
          << "index " << l.index << ", " << l.reserved << ", map " << l.map;
    }
    EXPECT_EQ(ZK_ERR_ARG, system->FormatDisk(1, 0, 0));
    EXPECT_EQ(created ? 0 : ZK_ERR_ARG, system->FormatDisk(0, 0, 0xFFFFFFFFu));
    if (created) {
      EXPECT_EQ(7u, zktest::AccessOf(*disk));
      EXPECT_TRUE(disk->TestStateBits(ZKDISK_RUNNING));
    }
    EXPECT_EQ(1, system->Release());
    EXPECT_EQ(0, ZKLogInvalidate());
  }
}

// A directory whose parent is missing cannot be made: Create still succeeds,
// and the slot holds a disk that was made but never initialised.
TEST_F(LogSystemTest, MissingParentLeavesADiskWithoutWriter) {
  const std::string path = zktest::Join(zktest::Join(m_dir, "missing"), "log");
  ASSERT_EQ(0, ZKLogInitialize(path.c_str()));
  IZKFSLogSystem* system = GetSystem();
  EXPECT_EQ(1u, system->m_state);
  IDisk* disk = system->GetDisk(0, 0, false);
  ASSERT_NE(nullptr, disk);
  EXPECT_EQ(nullptr, disk->m_log);
  EXPECT_EQ(nullptr, disk->m_device);
  EXPECT_EQ(0u, disk->m_index);
  EXPECT_EQ(0u, disk->m_slot);
  EXPECT_EQ(7u, zktest::AccessOf(*disk));
  EXPECT_EQ(0u, zktest::GroupOf(*disk));
  EXPECT_EQ(0u, disk->GetState());
  EXPECT_EQ(0, disk->GetError());
  EXPECT_EQ(0, disk->GetDiskType());

  LogItem item = Record(1);
  EXPECT_EQ(ZK_ERR_STATE, ZKLogWrite(nullptr, &item, 0));
  EXPECT_EQ(ZK_ERR_STATE, ZKLogFlush(nullptr));
  EXPECT_EQ(ZK_ERR_STATE, ZKLogClear(nullptr));
  EXPECT_EQ(ZK_ERR_FORMATTED, ZKLogFormatDisk());
  static int sentinel;
  ZKLOGHANDLE h = reinterpret_cast<ZKLOGHANDLE>(&sentinel);
  EXPECT_EQ(ZK_ERR_UNSUPPORTED, ZKLogOpen(&h, nullptr));
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(0u, disk->GetState());
  EXPECT_FALSE(zktest::Exists(zktest::Join(m_dir, "missing")));

  EXPECT_EQ(1, system->Release());
  EXPECT_EQ(0, ZKLogInvalidate());
}

}  // namespace
