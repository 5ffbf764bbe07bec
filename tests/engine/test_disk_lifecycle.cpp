// SPDX-License-Identifier: Apache-2.0
// The disk's lifecycle: the state machine of Init, Open, Format, Clear,
// Close, Start, Stop and Uninit (one table), the error latch, what Format
// does with access and group, heads that are rejected or of the older
// version, and that a clean close keeps every record written before it.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ZKFSLogSystem.h"
#include "ZKWin32Fault.h"

namespace {

// Short names for the state bits, so that each table row can spell out the complete state word.
constexpr uint32_t RUN = ZKDISK_RUNNING, LOG = ZKDISK_LOGOPEN, ERR = ZKDISK_ERROR, INIT = ZKDISK_INIT,
                   DEV = ZKDISK_DEVOPEN, OLD = ZKDISK_OLDHEAD;

// Copies entry c out of a raw image of the log file. The entries are 28 bytes each and start after
// the first 64 bytes, so entry 1 is at offset 92. Copying with memcpy avoids a misaligned access,
// and the image must reach at least to the end of the entry.
LOGIDX EntryIn(const std::vector<uint8_t>& image, uint32_t c) {
  LOGIDX e;
  memcpy(&e, image.data() + 64 + 28 * (size_t)c, sizeof(e));
  return e;
}
LOGHEAD HeadIn(const std::vector<uint8_t>& image) {
  LOGHEAD h;
  memcpy(&h, image.data(), sizeof(h));
  return h;
}
// The record depends on seq alone, so a test can build it a second time and compare it with the
// bytes in the file instead of keeping what it wrote.
LogItem RecordFor(uint32_t seq) { return zktest::MakeItem(seq, zktest::TimeAt(seq), (int32_t)(seq % 32)); }

}  // namespace

// Supplies the states from which the tests start, each built on the one before it, then ways to
// make the file layer fail, and access to the head in the file. A failed ASSERT in a helper leaves
// only that helper, so the table loops check HasFatalFailure after the setup before they go on.
class DiskLifecycleTest : public EngineTest {
public:
  void FreshDir() {
    // The disk is destroyed first, while its directory still exists, so that its close can save
    // and release the files.
    m_disk.reset();
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("lifecycle");
  }

  // --- States, each built from a fresh directory --------------------------
  void Made() { m_disk.reset(new IDisk(nullptr, 0, 0)); }
  // Init only records the directory and mode; no head is read until Open, which is why the
  // variants below can prepare the head file beforehand.
  void Initialised() {
    Made();
    ASSERT_EQ(0, m_disk->Init(m_dir.c_str(), 0, 1));
  }
  // A directory with an accepted head and an empty log, disk Initialised.
  void InitialisedOnHead() {
    OpenDisk();
    // Destroying the first disk closes it, so the second one starts from a head file that is
    // complete and no longer held.
    m_disk.reset();
    Initialised();
  }
  void InitialisedOnBadHead() {
    OpenDisk();
    m_disk.reset();
    // One changed byte at offset 0 is enough to have the head rejected, while the rest of the file
    // remains as written.
    zktest::FlipByte(HeadFile(), 0);  // the magic
    Initialised();
  }
  // Open of an empty directory formats it but does not start the disk, which is why this state
  // lacks the running bit that an Open of an existing head gives.
  void Opened() { OpenDisk(); }  // an empty directory: formatted, not started
  // Opened from an existing head (so the device settles no capacity).
  void Running() {
    InitialisedOnHead();
    ASSERT_EQ(0, m_disk->Open());
  }
  // Open succeeds on a rejected head but stops halfway: the device is open and there is no log.
  void DeviceOpen() {
    InitialisedOnBadHead();
    ASSERT_EQ(0, m_disk->Open());
  }
  // Close drops the device and log bits but keeps the running bit, so this state differs from a
  // disk that was never started.
  void ClosedRunning() {
    Running();
    ASSERT_EQ(0, m_disk->Close());
  }
  // Every later write of the head file fails.
  static void FailHeadWrites() {
    // The filter limits the failure to the head file, so writes to the log file go on working.
    ZKFaultPathFilter("logconfig.config");
    ZKFaultFail(ZKOP_WRITE, 0, ZKFAULT_FOREVER, ERROR_IO_DEVICE);
  }
  static void FailLogFlushes() {
    ZKFaultPathFilter("ruzovuzera.log");
    // Flushes of the log file fail while its writes succeed, which separates the two kinds of
    // error.
    ZKFaultFail(ZKOP_FLUSH, 0, ZKFAULT_FOREVER, ERROR_IO_DEVICE);
  }
  // The drive is too small for a head (InitHead answers -6).
  static void TinyDrive() { ZKFaultSetFreeSpace("/", 1u << 20); }

  // Latches the disk's error through a failed sector write of the log file
  // (log open) or of the head file.
  void Latch() {
    ZKFaultFail(ZKOP_WRITE, 0, 1, ERROR_IO_DEVICE);
    if (Log() && LogReady()) {
      // A pending record gives the save something to write; without it the armed failure might not
      // be met.
      WriteRecords(100, 1);
      // The save is called directly, past the public functions, so the log's lock has to be taken
      // here.
      CZKGuard guard(Log()->m_lock);
      ASSERT_EQ(ZK_ERR_LATCHED, Log()->OnIDXLogSave());
    } else {
      std::vector<uint8_t> sector(kSectorSize);
      // Sector 5 is used so that the head in sector 0 is not the target of the failed write.
      ASSERT_EQ(ZK_ERR_LATCHED, Device()->SectorWrite(sector.data(), 5, 1));
    }
    ASSERT_EQ(ZK_ERR_LATCHED, m_disk->GetError());
    ASSERT_TRUE(m_disk->GetState() & ERR);
  }

  DISKHEAD HeadOnDisk() {
    DISKHEAD h;
    // The structure is zeroed and then filled with as many bytes as were read, so a file shorter
    // than the head yields zeros instead of random values.
    memset(&h, 0, sizeof(h));
    std::vector<uint8_t> b = SlotBytes(HeadFile(), 0, sizeof(h));
    memcpy(&h, b.data(), b.size());
    return h;
  }
  // Changes the head in the file, not in a disk's memory. The tests destroy the disk first and
  // open it afterwards, since an open disk would go on with the page it has already loaded.
  void EditHead(const std::function<void(DISKHEAD&)>& edit) {
    DISKHEAD h = HeadOnDisk();
    edit(h);
    zktest::WriteAt(HeadFile(), 0, &h, sizeof(h));
  }
  int32_t WriteOne(uint32_t seq) {
    LogItem item = RecordFor(seq);
    return ZKLogWrite(m_disk.get(), &item, 1);
  }
};

// ---------------------------------------------------------------------------
// The state machine. Each row builds its state, runs one event and checks
// the result and the whole state word (the running bit included).

TEST_F(DiskLifecycleTest, StateTable) {
  using Setup = void (DiskLifecycleTest::*)();
  using Event = std::function<int32_t(DiskLifecycleTest*)>;
  const Event init = [](DiskLifecycleTest* t) { return t->m_disk->Init(t->m_dir.c_str(), 0, 1); };
  const Event open = [](DiskLifecycleTest* t) { return t->m_disk->Open(); };
  const Event clear = [](DiskLifecycleTest* t) { return t->m_disk->Clear(); };
  // Access 0 and group 0xFFFFFFFF mean that both keep their present values, so these rows look at
  // the state alone.
  const Event format = [](DiskLifecycleTest* t) { return t->m_disk->Format(0, 0xFFFFFFFFu); };
  const Event close = [](DiskLifecycleTest* t) { return t->m_disk->Close(); };
  const Event start = [](DiskLifecycleTest* t) { return t->m_disk->Start(); };
  const Event stop = [](DiskLifecycleTest* t) { return t->m_disk->Stop(); };
  const Event uninit = [](DiskLifecycleTest* t) { return t->m_disk->Uninit(); };
  // Wraps an event so that the fault is armed just before it. The setup has run by then without
  // faults, and only the event under test meets the failure.
  const auto withFault = [](void (*fault)(), Event e) {
    return [fault, e](DiskLifecycleTest* t) {
      fault();
      return e(t);
    };
  };
  // A row names a setup, an event, the result and the full state word. Result and state are
  // separate on purpose: a failed call may still change the state, as when Format on a running
  // disk cannot write the head and leaves it stopped with the latch set.
  const struct Row {
    const char* name;
    bool seam;  // the row needs the fault seam
    Setup setup;
    Event event;
    int32_t result;
    uint32_t state;
  } rows[] = {
      {"Made: Init", false, &DiskLifecycleTest::Made, init, 0, INIT},
      {"Made: Init with an empty path", false, &DiskLifecycleTest::Made,
       [](DiskLifecycleTest* t) { return t->m_disk->Init("", 0, 1); }, ZK_ERR_ARG, 0},
      {"Made: Init with mode 2", false, &DiskLifecycleTest::Made,
       [](DiskLifecycleTest* t) { return t->m_disk->Init(t->m_dir.c_str(), 0, 2); }, ZK_ERR_UNSUPPORTED, 0},
      {"Made: Init with an empty path and mode 2", false, &DiskLifecycleTest::Made,
       [](DiskLifecycleTest* t) { return t->m_disk->Init("", 0, 2); }, ZK_ERR_ARG, 0},
      {"Initialised: Init again", false, &DiskLifecycleTest::Initialised, init, ZK_ERR_STATE, INIT},
      {"Made: Open", false, &DiskLifecycleTest::Made, open, ZK_ERR_STATE, 0},
      {"Made: Clear", false, &DiskLifecycleTest::Made, clear, ZK_ERR_STATE, 0},
      {"Made: Format", false, &DiskLifecycleTest::Made, format, ZK_ERR_STATE, 0},
      {"Made: Start", false, &DiskLifecycleTest::Made, start, ZK_ERR_STATE, 0},
      {"Made: Stop", false, &DiskLifecycleTest::Made, stop, ZK_ERR_STATE, 0},
      {"Made: Close", false, &DiskLifecycleTest::Made, close, 0, 0},
      {"Made: Uninit", false, &DiskLifecycleTest::Made, uninit, 0, 0},

      {"Initialised: Open, head accepted", false, &DiskLifecycleTest::InitialisedOnHead, open, 0,
       INIT | DEV | LOG | RUN},
      {"Initialised: Open, head rejected", false, &DiskLifecycleTest::InitialisedOnBadHead, open, 0, INIT | DEV},
      {"Initialised: Open of an empty directory formats", false, &DiskLifecycleTest::Initialised, open, 0,
       INIT | DEV | LOG},
      {"Initialised: Open, the device cannot format", true, &DiskLifecycleTest::Initialised,
       withFault(TinyDrive, open), ZK_ERR_TOOSMALL, INIT},
      {"Initialised: Open, the new head cannot be written", true, &DiskLifecycleTest::Initialised,
       withFault(FailHeadWrites, open), ZK_ERR_LATCHED, INIT | DEV | ERR},
      {"Device open: Open", false, &DiskLifecycleTest::DeviceOpen, open, ZK_ERR_STATE, INIT | DEV},
      {"Opened: Open", false, &DiskLifecycleTest::Opened, open, ZK_ERR_STATE, INIT | DEV | LOG},
      {"Running: Open", false, &DiskLifecycleTest::Running, open, ZK_ERR_STATE, INIT | DEV | LOG | RUN},

      {"Running: Clear keeps it running", false, &DiskLifecycleTest::Running, clear, 0, INIT | DEV | LOG | RUN},
      {"Device open: Clear", false, &DiskLifecycleTest::DeviceOpen, clear, 0, INIT | DEV | LOG},
      {"Closed while running: Clear", false, &DiskLifecycleTest::ClosedRunning, clear, 0,
       INIT | DEV | LOG | RUN},
      {"Closed while running: Clear, the device cannot format", true, &DiskLifecycleTest::ClosedRunning,
       [](DiskLifecycleTest* t) {
         zktest::FlipByte(t->HeadFile(), 0);  // the head is read again and rejected
         // With the head rejected the capacity must come from the drive, and 1 MiB is only 128
         // sectors. With an intact head the small drive would not matter.
         TinyDrive();
         return t->m_disk->Clear();
       },
       ZK_ERR_TOOSMALL, INIT | RUN},
      {"Running: Clear, the head cannot be written", true, &DiskLifecycleTest::Running,
       withFault(FailHeadWrites, clear), ZK_ERR_LATCHED, INIT | DEV | RUN | ERR},

      {"Running: Format", false, &DiskLifecycleTest::Running, format, 0, INIT | DEV | LOG | RUN},
      {"Device open: Format", false, &DiskLifecycleTest::DeviceOpen, format, 0, INIT | DEV | LOG | RUN},
      {"Closed while running: Format", false, &DiskLifecycleTest::ClosedRunning, format, 0,
       INIT | DEV | LOG | RUN},
      {"Opened: Format starts it", false, &DiskLifecycleTest::Opened, format, 0, INIT | DEV | LOG | RUN},
      {"Running: Format, the head cannot be written", true, &DiskLifecycleTest::Running,
       withFault(FailHeadWrites, format), ZK_ERR_STATE, INIT | DEV | ERR},
      {"Device open: Format, the device cannot format", true, &DiskLifecycleTest::DeviceOpen,
       withFault(TinyDrive, format), ZK_ERR_STATE, INIT},
      {"Running: Format, the device cannot format, leaves it stopped", true, &DiskLifecycleTest::Running,
       [](DiskLifecycleTest* t) {
         // The file is changed under a running disk. This takes effect because Format closes the
         // device and reads the head again, and the disk has lost its running bit by the time the
         // format fails.
         zktest::FlipByte(t->HeadFile(), 0);  // the head is read again and rejected
         TinyDrive();
         return t->m_disk->Format(0, 0xFFFFFFFFu);
       },
       ZK_ERR_STATE, INIT},
      {"Running: Clear, the log file's flush fails", true, &DiskLifecycleTest::Running,
       withFault(FailLogFlushes, clear), 0, INIT | DEV | LOG | RUN},

      {"Running: Close keeps the running bit", false, &DiskLifecycleTest::Running, close, 0, INIT | RUN},
      {"Opened: Close", false, &DiskLifecycleTest::Opened, close, 0, INIT},
      {"Device open: Close", false, &DiskLifecycleTest::DeviceOpen, close, 0, INIT},
      {"Initialised: Close", false, &DiskLifecycleTest::Initialised, close, 0, INIT},

      {"Opened: Start", false, &DiskLifecycleTest::Opened, start, 0, INIT | DEV | LOG | RUN},
      {"Opened: Start with access 0x10 stays stopped", false, &DiskLifecycleTest::Opened,
       [](DiskLifecycleTest* t) {
         // The bit is set in the disk's access, not in the file. Start then reports success but
         // leaves the disk stopped, so callers have to look at the state to know whether it runs.
         zktest::SetAccessOf(*t->m_disk, zktest::AccessOf(*t->m_disk) | ZKACCESS_NOSTART);
         return t->m_disk->Start();
       },
       0, INIT | DEV | LOG},
      {"Running: Start", false, &DiskLifecycleTest::Running, start, 0, INIT | DEV | LOG | RUN},
      {"Device open: Start", false, &DiskLifecycleTest::DeviceOpen, start, ZK_ERR_STATE, INIT | DEV},
      {"Closed while running: Start", false, &DiskLifecycleTest::ClosedRunning, start, ZK_ERR_STATE, INIT | RUN},
      {"Running: Stop", false, &DiskLifecycleTest::Running, stop, 0, INIT | DEV | LOG},
      {"Opened: Stop", false, &DiskLifecycleTest::Opened, stop, ZK_ERR_STATE, INIT | DEV | LOG},
      {"Closed while running: Stop", false, &DiskLifecycleTest::ClosedRunning, stop, 0, INIT},

      {"Running: Uninit", false, &DiskLifecycleTest::Running, uninit, 0, 0},
      {"Device open: Uninit", false, &DiskLifecycleTest::DeviceOpen, uninit, 0, 0},
      {"Uninit, then Init and Open bring the disk back", false, &DiskLifecycleTest::Running,
       [](DiskLifecycleTest* t) {
         // Each step runs only if the one before returned 0, so the result is that of the first
         // failure. No Start is needed: Open finds the accepted head and sets the disk running
         // again.
         int32_t r = t->m_disk->Uninit();
         if (r == 0) r = t->m_disk->Init(t->m_dir.c_str(), 0, 1);
         if (r == 0) r = t->m_disk->Open();
         return r;
       },
       0, INIT | DEV | LOG | RUN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows that need injected failures are passed over one by one, so the remaining rows are still
    // checked without the seam.
    if (row.seam && !zktest::HaveFaultSeam()) continue;
    FreshDir();
    zktest::ResetFaults();
    (this->*row.setup)();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(row.result, row.event(this));
    // Faults that were armed forever must be gone before the checks, or the write at the end of
    // the loop would fail because of them and not because of the state.
    zktest::ResetFaults();
    EXPECT_EQ(row.state, m_disk->GetState());
    // The error code and the error bit have to agree: -16 with the bit, 0 without it.
    EXPECT_EQ((row.state & ERR) ? ZK_ERR_LATCHED : 0, m_disk->GetError());
    // State 0 means that Init never succeeded or that Uninit has run. In both cases the device and
    // log pointers are null, so the checks after this would have nothing to work on.
    if (row.state == 0) {
      EXPECT_EQ(nullptr, m_disk->m_device);
      EXPECT_EQ(nullptr, m_disk->m_log);
      continue;
    }
    // The log is usable exactly when the disk says it is open.
    ASSERT_NE(nullptr, Log());
    // Goes beyond the state word to the log itself: with the bit set a record must be accepted,
    // without it the write must be refused with the state error.
    EXPECT_EQ((row.state & LOG) != 0, LogReady());
    EXPECT_EQ((row.state & LOG) ? 0 : ZK_ERR_STATE, WriteOne(1));
  }
}

// ---------------------------------------------------------------------------
// The error latch: set by a failed sector transfer, it fails every further
// transfer of the disk with -16 until one of the events below clears it.

TEST_F(DiskLifecycleTest, ErrorLatch) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  // What the latch does.
  Running();
  Latch();
  // The counts are taken after the latch is set, so any later transfer that reached the file would
  // raise them.
  const uint64_t writes = ZKFaultCount(ZKOP_WRITE), reads = ZKFaultCount(ZKOP_READ);
  LogItem item = RecordFor(7);
  // Refused and not stored: no save could make it durable.
  EXPECT_EQ(ZK_ERR_LATCHED, ZKLogWrite(m_disk.get(), &item, 0));
  EXPECT_EQ(ZK_ERR_LATCHED, ZKLogFlush(m_disk.get()));
  std::vector<uint8_t> sector(kSectorSize);
  EXPECT_EQ(ZK_ERR_LATCHED, Device()->SectorRead(sector.data(), 0, 1));
  EXPECT_EQ(ZK_ERR_LATCHED, Device()->SectorWrite(sector.data(), 0, 1));
  {
    // The log's lock is taken before the file lock. Code that calls the log file directly should
    // keep to this order, since the reverse order in another thread could deadlock.
    CZKGuard guard(Log()->m_lock);
    CZKGuard file(Log()->m_filelock);
    EXPECT_EQ(ZK_ERR_LATCHED, Log()->m_logfile->SectorRead(sector.data(), 0, 1));
  }
  // The refusals must come from the latch before the file layer is asked: equal counts show that
  // not even an attempt was made.
  EXPECT_EQ(writes, ZKFaultCount(ZKOP_WRITE));  // nothing reached the file
  EXPECT_EQ(reads, ZKFaultCount(ZKOP_READ));

  using Setup = void (DiskLifecycleTest::*)();
  // Each case latches a disk in the given state, runs one event and tells whether the latch is
  // gone. Start appears twice because it clears the latch only if it really starts the disk; on a
  // running one it returns 0 and the error stays.
  const struct {
    const char* name;
    Setup setup;  // before the latch
    std::function<int32_t(IDisk*)> event;
    bool clears;
    // The error bit is left out here and added in the check when clears is false, so a row states
    // that fact only once.
    uint32_t state;  // afterwards, without the latch bit
  } cases[] = {
      {"Close", &DiskLifecycleTest::Running, [](IDisk* d) { return d->Close(); }, true, INIT | RUN},
      // Closed while running, so that the start in Open does not clear it.
      // The writer's open runs under the latch (its index read fails) and
      // the latch is cleared at the end; writes are not checked here.
      {"Open of a closed disk", &DiskLifecycleTest::ClosedRunning, [](IDisk* d) { return d->Open(); }, true,
       INIT | DEV | LOG | RUN},
      {"Start of a stopped disk", &DiskLifecycleTest::Opened, [](IDisk* d) { return d->Start(); }, true,
       INIT | DEV | LOG | RUN},
      {"Clear", &DiskLifecycleTest::Running, [](IDisk* d) { return d->Clear(); }, true, INIT | DEV | LOG | RUN},
      {"Format", &DiskLifecycleTest::Running, [](IDisk* d) { return d->Format(0, 0xFFFFFFFFu); }, true,
       INIT | DEV | LOG | RUN},
      {"Uninit", &DiskLifecycleTest::Running, [](IDisk* d) { return d->Uninit(); }, true, 0},
      {"Start of a running disk does not", &DiskLifecycleTest::Running, [](IDisk* d) { return d->Start(); },
       false, INIT | DEV | LOG | RUN},
      {"Stop does not", &DiskLifecycleTest::Running, [](IDisk* d) { return d->Stop(); }, false, INIT | DEV | LOG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    zktest::ResetFaults();
    (this->*c.setup)();
    ASSERT_FALSE(HasFatalFailure());
    // Latching comes after the setup because the setup itself has to open, close and write without
    // errors.
    Latch();
    // The events return 0 even where the latch stays, so their result does not tell whether the
    // disk can transfer again; GetError does.
    EXPECT_EQ(0, c.event(m_disk.get()));
    EXPECT_EQ(c.clears ? 0 : ZK_ERR_LATCHED, m_disk->GetError());
    EXPECT_EQ(c.state | (c.clears ? 0 : ERR), m_disk->GetState());
    // Once cleared, transfers work again.
    if (c.clears && (c.state & LOG) && c.setup != &DiskLifecycleTest::ClosedRunning) {
      // A real write shows that the latch is gone in effect and not just in the reported state.
      EXPECT_EQ(0, WriteOne(8));
    }
  }
}

// ---------------------------------------------------------------------------
// Format's access bits and group, as the disk keeps them and as the new head
// carries them.

TEST_F(DiskLifecycleTest, FormatAccessAndGroup) {
  OpenDisk();
  EXPECT_EQ(7u, HeadOnDisk().access);  // what a formatting Open writes
  EXPECT_EQ(0u, HeadOnDisk().group);
  // The new access is the requested value masked with 0x4F, with 0x01 added: 0x30 leaves nothing
  // but 0x01, and 0xB8 leaves 0x08 and so 0x09. Groups up to 15 replace the old one; 16 is already
  // out of range and keeps it.
  const struct {
    const char* name;
    uint32_t groupBefore;
    uint32_t access, group;
    uint32_t wantAccess, wantGroup;
  } cases[] = {
      {"access 0 and group 0xFFFFFFFF keep both", 0, 0, 0xFFFFFFFFu, 7, 0},
      {"access 0x30, group 3", 0, 0x30, 3, 0x01, 3},
      {"group 16 keeps the group", 5, 0, 16, 7, 5},
      {"group 15 replaces it", 5, 0, 15, 7, 15},
      {"only the bits 0x4F stay, with 0x01 always set", 0, 0xB8, 0xFFFFFFFFu, 0x09, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshDir();
    OpenDisk();
    if (c.groupBefore) {
      // A first Format with access 0 brings in the earlier group, so that keeping 5 can be told
      // from falling back to the default 0.
      ASSERT_EQ(0, m_disk->Format(0, c.groupBefore));
    }
    EXPECT_EQ(0, m_disk->Format(c.access, c.group));
    // The values are read from the disk and then from the head in the file, since the two are
    // separate copies that must agree after a format.
    EXPECT_EQ(c.wantAccess, zktest::AccessOf(*m_disk));
    EXPECT_EQ(c.wantGroup, zktest::GroupOf(*m_disk));
    EXPECT_EQ(c.wantAccess, HeadOnDisk().access);
    EXPECT_EQ(c.wantGroup, HeadOnDisk().group);
    // The disk runs in every case, even where access 0x30 was asked for. Its bit 0x10 would
    // prevent a start, but the mask removes it first.
    EXPECT_EQ(INIT | DEV | LOG | RUN, m_disk->GetState());
  }
}

// ---------------------------------------------------------------------------
// Heads that the disk does not simply open.

TEST_F(DiskLifecycleTest, HeadWithWrongMagicLeavesTheDeviceOpen) {
  // Both repairs write a new head, but only Format starts the disk. Clear keeps the running state
  // as it was, and a disk with a rejected head was never started.
  const struct {
    const char* repair;
    std::function<int32_t(IDisk*)> event;
    uint32_t state;
  } repairs[] = {
      {"Clear", [](IDisk* d) { return d->Clear(); }, INIT | DEV | LOG},
      {"Format", [](IDisk* d) { return d->Format(0, 0xFFFFFFFFu); }, INIT | DEV | LOG | RUN},
  };
  for (const auto& r : repairs) {
    SCOPED_TRACE(r.repair);
    FreshDir();
    InitialisedOnBadHead();
    // The bytes are kept so that the test can show later that two opens and a close left the
    // rejected head alone.
    const std::vector<uint8_t> before = zktest::ReadBytes(HeadFile());
    EXPECT_EQ(0, m_disk->Open());
    EXPECT_EQ(INIT | DEV, m_disk->GetState());
    EXPECT_EQ(ZK_ERR_STATE, WriteOne(1));
    EXPECT_EQ(ZK_ERR_STATE, ZKLogFlush(m_disk.get()));
    // A second Open is refused because the device is already open, although there is no log; Close
    // has to come first.
    EXPECT_EQ(ZK_ERR_STATE, m_disk->Open());
    EXPECT_EQ(0, m_disk->Close());
    EXPECT_EQ(INIT, m_disk->GetState());
    EXPECT_EQ(0, m_disk->Open());  // rejected again
    EXPECT_EQ(INIT | DEV, m_disk->GetState());
    EXPECT_TRUE(before == SlotBytes(HeadFile(), 0, before.size())) << "the rejected head was rewritten";

    // The repair runs on the disk as it is, with the device open, and needs no Close or Init
    // before it.
    EXPECT_EQ(0, r.event(m_disk.get()));
    EXPECT_EQ(r.state, m_disk->GetState());
    EXPECT_EQ(ZKDISK_MAGIC, HeadOnDisk().magic);
    EXPECT_EQ(0, WriteOne(1));
  }
}

TEST_F(DiskLifecycleTest, OlderHeadVersionOpensWithoutALogUntilFormat) {
  OpenDisk();
  m_disk.reset();
  EditHead([](DISKHEAD& h) {
    h.version = ZKDISK_VERSION_OLD;
    // Bit 0x02 is left out on purpose, so that the 0x07 after Format shows the bit being added:
    // 0x05 | 0x02.
    h.access = 0x05;
  });
  Initialised();
  EXPECT_EQ(0, m_disk->Open());
  // The one state in which the log bit is set but the log is not usable. Code that tests only this
  // bit must also look at the older-head bit.
  EXPECT_EQ(INIT | DEV | LOG | OLD | RUN, m_disk->GetState());
  EXPECT_EQ(0x05u, zktest::AccessOf(*m_disk));
  EXPECT_FALSE(LogReady());
  EXPECT_EQ(ZK_ERR_STATE, WriteOne(1));

  // Format adds access bit 0x02 for the older head and writes a current one.
  EXPECT_EQ(0, m_disk->Format(0, 0xFFFFFFFFu));
  EXPECT_EQ(0x07u, zktest::AccessOf(*m_disk));
  EXPECT_EQ(INIT | DEV | LOG | RUN, m_disk->GetState());
  EXPECT_EQ(ZKDISK_VERSION, HeadOnDisk().version);
  EXPECT_EQ(0x07u, HeadOnDisk().access);
  EXPECT_EQ(0, WriteOne(1));
}

TEST_F(DiskLifecycleTest, OpenTakesAccessAndGroupFromTheHead) {
  OpenDisk();
  m_disk.reset();
  // The head is edited to values that a formatting Open does not write (7 and 0), so they can only
  // have come from the file.
  EditHead([](DISKHEAD& h) {
    h.access = 0x0F;
    h.group = 5;
  });
  Initialised();
  EXPECT_EQ(0, m_disk->Open());
  EXPECT_EQ(0x0Fu, zktest::AccessOf(*m_disk));
  EXPECT_EQ(5u, zktest::GroupOf(*m_disk));
  EXPECT_EQ(INIT | DEV | LOG | RUN, m_disk->GetState());
  // The handle starts as a non-null marker, so the null found afterwards was written by the failed
  // call.
  ZKLOGHANDLE reader = reinterpret_cast<ZKLOGHANDLE>(1);
  EXPECT_EQ(ZK_ERR_EOF, ZKLogOpen(&reader, m_disk.get()));  // access 0x08: no readers
  EXPECT_EQ(nullptr, reader);
}

// ---------------------------------------------------------------------------
// A clean close loses nothing: the data page being filled and the marked
// index sectors are saved before the log is released. 1030 records: a full
// cluster 0 and six records of cluster 1 that only the close saves.

TEST_F(DiskLifecycleTest, CleanCloseKeepsEveryRecord) {
  // The four ways all have to end in the same file contents. The log system row has no close
  // function because the system owns its disk and ends it through Destroy.
  const struct {
    const char* name;
    bool viaSystem;  // the disk of a log system, ended by its Destroy
    std::function<void(DiskLifecycleTest*)> close;
  } ways[] = {
      {"Close", false, [](DiskLifecycleTest* t) { EXPECT_EQ(0, t->m_disk->Close()); }},
      {"Uninit", false, [](DiskLifecycleTest* t) { EXPECT_EQ(0, t->m_disk->Uninit()); }},
      {"destructor", false, [](DiskLifecycleTest* t) { t->m_disk.reset(); }},
      {"log system Destroy", true, nullptr},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    FreshDir();
    CZKFSLogSystem* system = nullptr;
    IDisk* disk;
    if (way.viaSystem) {
      system = new CZKFSLogSystem(m_dir.c_str());
      ASSERT_EQ(0, system->Create());
      disk = system->GetDisk(0, 0, false);
      ASSERT_NE(nullptr, disk);
    } else {
      disk = OpenDisk();
    }
    // Cluster 0 holds 1024 records, so the last six go to cluster 1. They fill only part of a
    // page, which no full page would have pushed out to the file.
    for (uint32_t i = 0; i < 1030; i++) {
      LogItem item = RecordFor(i);
      ASSERT_EQ(0, ZKLogWrite(disk, &item, 0));
    }
    if (way.viaSystem) {
      EXPECT_EQ(0, system->Destroy());
      EXPECT_EQ(0, system->Release());
    } else {
      // The disk pointer must not be used after this, since one of the ways destroys the disk.
      way.close(this);
    }
    // The files are read directly and not through a new disk, so a repair done while opening could
    // not hide a loss.
    const std::vector<uint8_t> image = SlotBytes(DataFile(), 0, kLogHeadSectors * kSectorSize);
    ASSERT_EQ(kLogHeadSectors * kSectorSize, image.size());
    EXPECT_EQ(1u, HeadIn(image).curclus);
    EXPECT_EQ(1024u, EntryIn(image, 0).count);
    EXPECT_EQ(6u, EntryIn(image, 1).count);
    for (uint32_t i = 0; i < 1030; i++) {
      const uint32_t c = i / 1024, k = i % 1024;
      // Data starts at sector 8; a cluster takes 64 sectors of 16 records, each 512 bytes. Record
      // 1029 has c = 1 and k = 5, so it lies in sector 72 at byte 2560, which is file offset
      // 592384.
      const std::vector<uint8_t> bytes = SlotBytes(DataFile(), (8 + c * 64 + k / 16) * 8192ull + (k % 16) * 512, 512);
      const LogItem item = RecordFor(i);
      // A short read is caught first, because the comparison after it needs all 512 bytes.
      ASSERT_EQ(512u, bytes.size()) << "record " << i << " lost";
      ASSERT_EQ(0, memcmp(&item, bytes.data(), 512)) << "record " << i << " lost";
    }
  }
}

// The lines the lifecycle prints: OnStart's, Format's two access lines and
// the location lines of Format, OnFormat (a head that cannot be written) and
// OnClose.
TEST_F(DiskLifecycleTest, LifecycleMessages) {
  using Setup = void (DiskLifecycleTest::*)();
  // The state is printed before the running bit is added, so a successful start shows 302, while
  // Format of a disk that already runs shows 303.
  const std::string start302 = "m_access = 0x7 m_state========0x302\n";
  const std::string closeLine = "IDisk====>(Func = IDisk::OnClose, line = 268)\n";
  // The order of the lines shows the path taken: a format passes through OnClose, so its line also
  // appears for the Open of an empty directory. With access 0x30 the first line shows 31, after
  // 0x01 is added, and the second shows 1, after the mask 0x4F.
  const struct {
    const char* name;
    bool seam;
    Setup setup;
    std::function<void(IDisk*)> event;
    std::vector<std::string> lines;
  } cases[] = {
      {"Open of an accepted head", false, &DiskLifecycleTest::InitialisedOnHead, [](IDisk* d) { d->Open(); },
       {start302}},
      {"Open of an empty directory", false, &DiskLifecycleTest::Initialised, [](IDisk* d) { d->Open(); },
       {closeLine}},
      {"Start", false, &DiskLifecycleTest::Opened, [](IDisk* d) { d->Start(); }, {start302}},
      {"Close", false, &DiskLifecycleTest::Running, [](IDisk* d) { d->Close(); }, {closeLine}},
      {"Format of a running disk", false, &DiskLifecycleTest::Running, [](IDisk* d) { d->Format(0, 0xFFFFFFFFu); },
       {"m_access ========7 m_state 303\n", "m_access ========7 m_state 303\n",
        "IDisk====>(Func = IDisk::Format, line = 159)\n", closeLine, start302}},
      {"Format with access 0x30", false, &DiskLifecycleTest::Opened, [](IDisk* d) { d->Format(0x30, 3); },
       {"m_access ========31 m_state 302\n", "m_access ========1 m_state 302\n",
        "IDisk====>(Func = IDisk::Format, line = 159)\n", closeLine, "m_access = 0x1 m_state========0x302\n"}},
      {"Clear whose head cannot be written", true, &DiskLifecycleTest::Running,
       [](IDisk* d) {
         FailHeadWrites();
         d->Clear();
       },
       {closeLine, "IDisk====>(Func = IDisk::OnFormat, line = 258)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seam && !zktest::HaveFaultSeam()) continue;
    FreshDir();
    zktest::ResetFaults();
    (this->*c.setup)();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> lines;
    {
      // The capture begins after the setup, so lines printed while the state was being built are
      // not counted. Only lines of the disk itself are kept, in their order; those of the device
      // and the log are dropped.
      zktest::PrintCapture capture;
      c.event(m_disk.get());
      for (const std::string& s : capture.Calls())
        if (s.rfind("IDisk====>", 0) == 0 || s.rfind("m_access", 0) == 0) lines.push_back(s);
    }
    // Releases the head write failure, which was armed without end, before the next case builds
    // its disk.
    zktest::ResetFaults();
    EXPECT_EQ(c.lines, lines);
  }
}
