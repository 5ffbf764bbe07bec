// SPDX-License-Identifier: Apache-2.0
// The disk object and its settings: a new disk's fields, the error latch, the
// access and group setters (in memory, in the head page and in the head file),
// the getters, CheckReady, GetLogNum and the disk information record in each
// state of the disk.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ZKLogTypes.h"
#include "ZKWin32Fault.h"

namespace {

// Bytes of the record at an offset, as the host reads them.
uint32_t At32(const CZKFSDiskInfo& info, size_t offset) {
  // Copying the bytes out with memcpy avoids alignment and aliasing trouble. Reading by offset
  // rather than by member also pins the layout: a field that moved would fail the test even if its
  // name still compiled.
  uint32_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(&info) + offset, sizeof(v));
  return v;
}
// The 64-bit counterpart of At32. The caller must keep offset + 8 within the record, since no
// bound is checked here.
uint64_t At64(const CZKFSDiskInfo& info, size_t offset) {
  uint64_t v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(&info) + offset, sizeof(v));
  return v;
}

// Builds on EngineTest, whose m_disk, m_dir, OpenDisk, HeadFile and Device the tests use. A test
// that opens a disk gets its log in m_dir, and has to let go of the disk before it reads or alters
// the head file.
class SettingsTest : public EngineTest {
protected:
  // The head as it stands in the head file (read while no disk holds it).
  DISKHEAD HeadOnFile() {
    DISKHEAD head;
    memset(&head, 0, sizeof(head));
    // A short read is reported but does not end the test, so the copy below takes only the bytes
    // that came. The rest of the head stays 0 from the memset.
    std::vector<uint8_t> bytes = zktest::ReadAt(HeadFile(), 0, sizeof(head));
    EXPECT_EQ(sizeof(head), bytes.size());
    memcpy(&head, bytes.data(), bytes.size() < sizeof(head) ? bytes.size() : sizeof(head));
    return head;
  }
  // The disk goes first, so that nothing holds the files while the tree is removed. In table tests
  // this gives each case a new log, unaffected by the access and group an earlier case stored.
  void FreshDir() {
    m_disk.reset();
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("settings");
  }
  // Without the fault seam nothing is counted and the result is 0, so a difference of two calls
  // means something only when HaveFaultSeam is true.
  uint64_t Writes() { return zktest::HaveFaultSeam() ? ZKFaultCount(ZKOP_WRITE) : 0; }
};

// ---------------------------------------------------------------------------

TEST_F(SettingsTest, NewDiskDefaults) {
  // Index and slot get different values, so that swapping them would show.
  IDisk disk(nullptr, 2, 5);
  EXPECT_EQ(2u, disk.m_index);
  EXPECT_EQ(5u, disk.m_slot);
  EXPECT_EQ(7u, zktest::AccessOf(disk));
  EXPECT_EQ(0u, zktest::GroupOf(disk));
  EXPECT_EQ(0u, disk.GetState());
  EXPECT_EQ(0, disk.GetError());
  EXPECT_EQ(nullptr, disk.m_device);
  EXPECT_EQ(nullptr, disk.m_log);
  EXPECT_EQ(0, disk.GetDiskType());
  // Init alone changes the disk type from 0 to 1 and sets the first state bit. The device and log
  // bits wait for Open.
  ASSERT_EQ(0, disk.Init(m_dir.c_str(), 0, 1));
  EXPECT_EQ(1, disk.GetDiskType());
  EXPECT_EQ((uint32_t)ZKDISK_INIT, disk.GetState());
}

TEST_F(SettingsTest, ErrorLatchSetsAndClearsOnlyItsBit) {
  OpenDisk();
  ASSERT_EQ(0, m_disk->Start());
  // The state is kept as it was, then compared with exactly one bit added and again after
  // clearing, so a latch that touched the running bit would fail here.
  const uint32_t before = m_disk->GetState();
  m_disk->LatchError();
  EXPECT_EQ(ZK_ERR_LATCHED, m_disk->GetError());
  EXPECT_EQ(before | ZKDISK_ERROR, m_disk->GetState());
  m_disk->ClearError();
  EXPECT_EQ(0, m_disk->GetError());
  EXPECT_EQ(before, m_disk->GetState());
}

// Each setter on a running disk with access 7 and group 0: its result, the
// values in the disk, in the head page and (after closing) in the head file,
// whether the head was written, and whether the disk still runs.
TEST_F(SettingsTest, SettersOnARunningDisk) {
  // In SetAccess an access of 0 and a group of -1 mean "keep". SetDiskAccess masks its argument
  // with 0x07 first and then needs bit 0x01: 0x0E becomes 6 and is refused, 0x0F becomes 7 and is
  // taken. SetDiskGroup stops at 15, while SetAccess takes group 40. A call that ends up with the
  // current values succeeds without writing the head.
  struct Case {
    const char* name;
    std::function<int32_t(IDisk*)> call;
    int32_t result;
    uint32_t access;
    uint32_t group;
    bool written;
    bool running;
    uint32_t preaccess;  // set with SetAccess before the call when not 0
  } cases[] = {
      {"SetAccess keeps both", [](IDisk* d) { return d->SetAccess(0, -1); }, 0, 7, 0, false, true, 0},
      {"SetAccess to the same values", [](IDisk* d) { return d->SetAccess(7, 0); }, 0, 7, 0, false, true, 0},
      {"SetAccess 5", [](IDisk* d) { return d->SetAccess(5, -1); }, 0, 5, 0, true, true, 0},
      {"SetAccess group 40, no bound", [](IDisk* d) { return d->SetAccess(0, 40); }, 0, 7, 40, true, true, 0},
      {"SetAccess 0x15 leaves the disk stopped", [](IDisk* d) { return d->SetAccess(0x15, 2); }, 0, 0x15, 2,
       true, false, 0},
      {"SetDiskAccess 0x0E lacks 0x01", [](IDisk* d) { return d->SetDiskAccess(0x0E); }, ZK_ERR_ARG, 7, 0,
       false, true, 0},
      {"SetDiskAccess 0x08 masks to 0", [](IDisk* d) { return d->SetDiskAccess(0x08); }, ZK_ERR_ARG, 7, 0,
       false, true, 0},
      {"SetDiskAccess 0x0F masks to 7", [](IDisk* d) { return d->SetDiskAccess(0x0F); }, 0, 7, 0, false, true,
       0},
      {"SetDiskAccess 5", [](IDisk* d) { return d->SetDiskAccess(5); }, 0, 5, 0, true, true, 0},
      {"SetDiskAccess drops bits above 0x07", [](IDisk* d) { return d->SetDiskAccess(0x0F); }, 0, 7, 0, true,
       true, 0x0F},
      {"SetDiskGroup 16", [](IDisk* d) { return d->SetDiskGroup(16); }, ZK_ERR_ARG, 7, 0, false, true, 0},
      {"SetDiskGroup 15", [](IDisk* d) { return d->SetDiskGroup(15); }, 0, 7, 15, true, true, 0},
      {"SetDiskGroup to the current group", [](IDisk* d) { return d->SetDiskGroup(0); }, 0, 7, 0, false, true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    OpenDisk();
    ASSERT_EQ(0, m_disk->Start());
    // Used to store 0x0F in full, so that SetDiskAccess(0x0F) becomes a real change from 0x0F to 7
    // with one write. Without this step the same call finds 7 already there and writes nothing.
    if (c.preaccess) {
      ASSERT_EQ(0, m_disk->SetAccess(c.preaccess, -1));
    }
    ASSERT_TRUE(m_disk->TestStateBits(ZKDISK_RUNNING));
    // Taken after the preparation and before the call. Only access and group are replaced, so the
    // comparisons of the whole head below also prove that the setter left every other field alone.
    DISKHEAD expected = *Device()->HeadPage();
    expected.access = c.access;
    expected.group = c.group;

    // The count starts here so that writes from opening, starting and the preparing SetAccess are
    // left out.
    const uint64_t writes = Writes();
    EXPECT_EQ(c.result, c.call(m_disk.get()));
    if (zktest::HaveFaultSeam()) {
      EXPECT_EQ(c.written ? 1u : 0u, Writes() - writes);
    }
    EXPECT_EQ(c.access, zktest::AccessOf(*m_disk));
    EXPECT_EQ(c.group, zktest::GroupOf(*m_disk));
    // Access 0x15 is the one case that ends stopped, although its call returns 0.
    EXPECT_EQ(c.running, m_disk->TestStateBits(ZKDISK_RUNNING));
    uint32_t access = 0, group = 0;
    EXPECT_EQ(0, m_disk->GetDiskAccess(&access));
    EXPECT_EQ(0, m_disk->GetDiskGroup(&group));
    EXPECT_EQ(c.access, access);
    EXPECT_EQ(c.group, group);
    EXPECT_EQ(0, memcmp(&expected, Device()->HeadPage(), sizeof(expected))) << "head page";
    // The disk must be closed before its head file is read. Closing may not alter the head either,
    // since the file is compared with the same expected bytes.
    m_disk.reset();
    DISKHEAD file = HeadOnFile();
    EXPECT_EQ(0, memcmp(&expected, &file, sizeof(expected))) << "head file";
  }
}

// The head that SetAccess wrote with bit 0x10 is refused when the disk opens
// again: the file-backed device is not of type 3.
TEST_F(SettingsTest, NoStartAccessIsRejectedOnReopen) {
  OpenDisk();
  ASSERT_EQ(0, m_disk->Start());
  ASSERT_EQ(0, m_disk->SetAccess(0x15, 2));
  ASSERT_EQ(0, m_disk->Close());
  // Open still returns 0 when the head is refused, so the refusal has to be read from the state
  // bits.
  EXPECT_EQ(0, m_disk->Open());
  // The running bit is masked out of this comparison; of the others, just initialised and device
  // open may be set.
  EXPECT_EQ((uint32_t)(ZKDISK_INIT | ZKDISK_DEVOPEN), m_disk->GetState() & ~(uint32_t)ZKDISK_RUNNING);
  EXPECT_FALSE(m_disk->TestStateBits(ZKDISK_LOGOPEN));
}

// Before the device is open every SetAccess is refused, even one that would
// change nothing; the values stay.
TEST_F(SettingsTest, SettersBeforeTheDeviceIsOpen) {
  struct Case {
    const char* name;
    std::function<int32_t(IDisk*)> call;
    int32_t result;
  } cases[] = {
      {"SetAccess keeps both", [](IDisk* d) { return d->SetAccess(0, -1); }, ZK_ERR_STATE},
      {"SetAccess 5, 3", [](IDisk* d) { return d->SetAccess(5, 3); }, ZK_ERR_STATE},
      {"SetDiskAccess 5", [](IDisk* d) { return d->SetDiskAccess(5); }, ZK_ERR_STATE},
      {"SetDiskAccess 0x0F equals 7 once masked", [](IDisk* d) { return d->SetDiskAccess(0x0F); }, 0},
      {"SetDiskGroup 3", [](IDisk* d) { return d->SetDiskGroup(3); }, ZK_ERR_STATE},
  };
  for (bool init : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (init ? "initialised: " : "made: ") << c.name);
      // A local disk is used because OpenDisk would open the device, the very thing these cases
      // must come before.
      IDisk disk(nullptr, 0, 0);
      if (init) {
        ASSERT_EQ(0, disk.Init(m_dir.c_str(), 0, 1));
      }
      // SetDiskAccess(0x0F) is the exception that returns 0: masked to 7 it equals the current
      // access, so it is done before the device matters.
      EXPECT_EQ(c.result, c.call(&disk));
      EXPECT_EQ(7u, zktest::AccessOf(disk));
      EXPECT_EQ(0u, zktest::GroupOf(disk));
    }
  }
  // Neither Init nor a refused setter may create the head file.
  EXPECT_FALSE(zktest::Exists(HeadFile()));
}

TEST_F(SettingsTest, GettersAndNullPointers) {
  OpenDisk();
  // The setter needs an open device but not a running disk; Start is not called here.
  ASSERT_EQ(0, m_disk->SetAccess(5, 9));
  uint32_t access = 0, group = 0;
  // GetAccess takes null for either value the caller does not want. The single getters below
  // answer null with ZK_ERR_STATE, and GetDiskInfo with ZK_ERR_ARG.
  EXPECT_EQ(0, m_disk->GetAccess(nullptr, nullptr));
  EXPECT_EQ(0, m_disk->GetAccess(&access, nullptr));
  EXPECT_EQ(5u, access);
  EXPECT_EQ(0, m_disk->GetAccess(nullptr, &group));
  EXPECT_EQ(9u, group);
  EXPECT_EQ(ZK_ERR_STATE, m_disk->GetDiskAccess(nullptr));
  EXPECT_EQ(ZK_ERR_STATE, m_disk->GetDiskGroup(nullptr));
  EXPECT_EQ(ZK_ERR_ARG, m_disk->GetDiskInfo(nullptr));
  {
    CZKGuard guard(m_disk->m_oplock);  // as GetDiskInfo calls it
    EXPECT_EQ(ZK_ERR_ARG, m_disk->OnGetDiskInfo(nullptr));
  }
}

// CheckReady, GetLogNum, GetDiskType, the placeholders and the disk
// information record in each state. The record is filled with a pattern
// first: what a state does not report must come back as Clear leaves it (0).
TEST_F(SettingsTest, QueriesInEachDiskState) {
  // The order matters: the levels are compared with >=, so each must include all that the ones
  // before it have reached.
  enum Level { kMade, kInitialised, kDeviceOpen, kLogOpened };
  struct Case {
    const char* name;
    std::function<void(IDisk*)> prepare;
    Level level;
    uint32_t state;
    int32_t error;
    int32_t ready;
  } cases[] = {
      {"made", [](IDisk*) {}, kMade, 0, 0, ZK_ERR_STATE},
      {"initialised", [](IDisk*) {}, kInitialised, ZKDISK_INIT, 0, ZK_ERR_STATE},
      {"device open, head rejected", [](IDisk*) {}, kDeviceOpen, ZKDISK_INIT | ZKDISK_DEVOPEN, 0,
       ZK_ERR_STATE},
      {"formatted, not started", [](IDisk*) {}, kLogOpened, ZKDISK_INIT | ZKDISK_DEVOPEN | ZKDISK_LOGOPEN, 0,
       ZK_ERR_STATE},
      {"running", [](IDisk* d) { ASSERT_EQ(0, d->Start()); }, kLogOpened,
       ZKDISK_INIT | ZKDISK_DEVOPEN | ZKDISK_LOGOPEN | ZKDISK_RUNNING, 0, 0},
      {"running, group 9, error latched",
       [](IDisk* d) {
         ASSERT_EQ(0, d->Start());
         ASSERT_EQ(0, d->SetDiskGroup(9));
         d->LatchError();
       },
       kLogOpened, ZKDISK_INIT | ZKDISK_DEVOPEN | ZKDISK_LOGOPEN | ZKDISK_RUNNING | ZKDISK_ERROR, ZK_ERR_LATCHED,
       0},
      {"stopped again", [](IDisk* d) { ASSERT_EQ(0, d->Start()); ASSERT_EQ(0, d->Stop()); }, kLogOpened,
       ZKDISK_INIT | ZKDISK_DEVOPEN | ZKDISK_LOGOPEN, 0, ZK_ERR_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    if (c.level == kDeviceOpen) {
      OpenDisk();  // a valid log, whose head magic is then spoilt
      m_disk.reset();
      zktest::FlipByte(HeadFile(), 0);
    }
    // The disk is made anew with index 2 and slot 5, the values looked for in the record.
    m_disk.reset(new IDisk(nullptr, 2, 5));
    if (c.level >= kInitialised) {
      ASSERT_EQ(0, m_disk->Init(m_dir.c_str(), 0, 1));
    }
    if (c.level >= kDeviceOpen) {
      ASSERT_EQ(0, m_disk->Open());
    }
    c.prepare(m_disk.get());
    // A failed ASSERT inside a prepare function leaves only that function, so this check is what
    // stops a case that never reached its state.
    ASSERT_EQ(c.state, m_disk->GetState());

    EXPECT_EQ(c.ready, m_disk->CheckReady());
    // The log number is there once the device is open, even when the head was rejected.
    EXPECT_EQ(c.level >= kDeviceOpen ? 131072u : 0u, m_disk->GetLogNum());
    EXPECT_EQ(c.level >= kInitialised ? 1 : 0, m_disk->GetDiskType());
    EXPECT_EQ(0, m_disk->Reserved1());
    EXPECT_EQ(0, m_disk->Reserved2());
    EXPECT_EQ(0, m_disk->Reserved3());

    CZKFSDiskInfo info;
    info.SetName("stale");
    info.m_type = info.m_slot = info.m_index = info.m_state = info.m_access = 0xA5A5A5A5u;
    info.m_error = -99;
    info.m_group = info.m_blocknum = info.m_size = 0xA5A5A5A5u;
    info.m_used = info.m_free = info.m_createtime = info.m_updatetime = 0xA5A5A5A5A5A5A5A5ull;
    ASSERT_EQ(0, m_disk->GetDiskInfo(&info));

    EXPECT_EQ(5u, At32(info, 0x0C)) << "slot";
    EXPECT_EQ(2u, At32(info, 0x10)) << "index";
    EXPECT_EQ(c.state, At32(info, 0x14)) << "state";
    EXPECT_EQ(zktest::AccessOf(*m_disk), At32(info, 0x18)) << "access";
    EXPECT_EQ((uint32_t)c.error, At32(info, 0x20)) << "error";
    EXPECT_EQ(zktest::GroupOf(*m_disk), At32(info, 0x24)) << "group";

    // There is no head page to ask for before the device is open.
    const DISKHEAD* head = c.level >= kDeviceOpen ? Device()->HeadPage() : nullptr;
    uint32_t type = 0, size = 0, blocknum = 0;
    std::string name;
    if (c.level >= kDeviceOpen) {
      ASSERT_NE(nullptr, head);
      type = 1;
      name = m_dir + "\\logconfig.config";
      // With a rejected head the size comes from the device's capacity, divided by 2048: 204800
      // would give 100.
      size = (uint32_t)(Device()->m_capacity >> 11);
    }
    if (c.level >= kLogOpened) {
      // Once the log is open the head's own sector count replaces the capacity, and the block
      // number is reported as well.
      size = (uint32_t)(head->sectornum >> 11);
      blocknum = head->blocknum;
      // Guards the comparison below, which a size of 0 on both sides would pass without proving
      // anything.
      EXPECT_NE(0u, size);
    }
    EXPECT_EQ(type, At32(info, 0x08)) << "type";
    EXPECT_EQ(name, info.GetName());
    EXPECT_EQ(size, At32(info, 0x2C)) << "size";
    EXPECT_EQ(blocknum, At32(info, 0x28)) << "blocknum";
    // These 64-bit values are 0 in every state, the running one included.
    EXPECT_EQ(0u, At64(info, 0x30));
    EXPECT_EQ(0u, At64(info, 0x38));
    EXPECT_EQ(0u, At64(info, 0x78));
    EXPECT_EQ(0u, At64(info, 0x88));
    EXPECT_EQ(c.state, m_disk->GetState()) << "the queries change nothing";
  }
}

}  // namespace
