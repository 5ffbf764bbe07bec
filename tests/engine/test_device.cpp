// SPDX-License-Identifier: Apache-2.0
// The device: binding, head file paths, opening and formatting the head file
// (with the capacity from an acceptable head or from the drive's free space),
// the head's rewrite by SetAccess, the placeholders, head-file transfers, and
// the tables and the log data file it opens.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ZKWin32Fault.h"

namespace {

// Sizes here are in bytes while the device counts 8192-byte sectors, so one GiB is 131072 sectors
// and 100 GiB is the 13107200 that recurs below.
const uint64_t kGiB = 1ull << 30;

// Gives the tests two starting points: BindDevice leaves the head file closed, Formatted goes on
// until a head is in place. The disk in m_disk is shared state, so binding again or resetting it
// ends the use of device pointers taken before.
class DeviceTest : public EngineTest {
protected:
  IDiskSTD* Formatted(const char* dir = nullptr) { return FormattedDevice(dir); }
  std::string Path(const char* name) const { return zktest::Join(m_dir, name); }
};

}  // namespace

TEST_F(DeviceTest, OpenBindsOnce) {
  // The first argument is a size in MiB: 102400 * 128 sectors gives the 13107200 expected below.
  // With 0 the capacity stays open until a format settles it.
  IDiskSTD* device = BindDevice(102400);  // 100 GiB
  IDisk* disk = m_disk.get();
  EXPECT_EQ(disk, device->m_owner);
  EXPECT_EQ(13107200u, device->m_capacity);
  EXPECT_STREQ(m_dir.c_str(), device->m_directory);
  EXPECT_EQ(m_dir + "\\logconfig.config", std::string(device->m_headpath));
  EXPECT_EQ(8u, device->m_blockbits);
  EXPECT_FALSE(device->IsHeadFileOpen());
  EXPECT_EQ(nullptr, device->HeadPage()) << "no head page while the head file is closed";
  ASSERT_NE(nullptr, device->m_headbuf);
  ASSERT_NE(nullptr, device->m_headview);
  EXPECT_EQ(2u, device->m_headbuf->m_pagenum);
  EXPECT_EQ(13u, device->m_headbuf->m_pagebits);
  // The view is a one-page window on the second page of the head buffer: its page 0 is the
  // buffer's page 1, and it has no page 1 of its own.
  EXPECT_EQ(device->m_headbuf->GetBuffer(1), device->m_headview->GetBuffer(0));
  EXPECT_EQ(nullptr, device->m_headview->GetBuffer(1));

  // A second Open with another owner, directory and size must be refused before it changes
  // anything, so each field is compared with its first value again.
  IDisk other(nullptr, 1, 1);
  EXPECT_EQ(ZK_ERR_STATE, device->Open(&other, "elsewhere", 5));
  EXPECT_EQ(disk, device->m_owner);
  EXPECT_EQ(13107200u, device->m_capacity);
  EXPECT_STREQ(m_dir.c_str(), device->m_directory);
  EXPECT_EQ(m_dir + "\\logconfig.config", std::string(device->m_headpath));

  EXPECT_EQ(0, device->Close());
  EXPECT_EQ(nullptr, device->m_headpath);
  EXPECT_EQ(nullptr, device->m_directory);
  EXPECT_EQ(nullptr, device->m_headbuf);
  EXPECT_EQ(nullptr, device->m_headview);
  // Close drops the paths and the buffers but keeps the owner, and a device in that state refuses
  // another Open.
  EXPECT_EQ(disk, device->m_owner);
  EXPECT_EQ(ZK_ERR_STATE, device->Open(disk, m_dir.c_str(), 0)) << "a closed device cannot be bound again";

  EXPECT_EQ(0u, BindDevice(0)->m_capacity);

  // An empty directory: bound, but without a head path.
  IDiskSTD* empty = new IDiskSTD;
  // The device is attached by hand because Open is expected to fail here, and its return value has
  // to be checked.
  m_disk.reset(new IDisk(nullptr, 0, 0));
  m_disk->m_device = empty;
  EXPECT_EQ(ZK_ERR_OS, empty->Open(m_disk.get(), "", 1));
  EXPECT_EQ(m_disk.get(), empty->m_owner);
  EXPECT_EQ(nullptr, empty->m_headpath);
  // Without a head path there is no file to open or create, so both calls answer with the state
  // error, although the owner is set.
  EXPECT_EQ(ZK_ERR_STATE, empty->OpenDevice());
  EXPECT_EQ(ZK_ERR_STATE, empty->FormatDevice());
}

// The directory with or without a final backslash gives the same paths.
TEST_F(DeviceTest, PathComposition) {
  // The two fixed directories need not exist, since this first loop only composes paths and leaves
  // the head file closed.
  const std::string dirs[] = {m_dir, m_dir + "\\", "C:\\REVEre", "C:\\REVEre\\"};
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    // The expected paths are built from the directory without its final backslash, so a doubled or
    // a missing separator would show in either form.
    const std::string base = dir.back() == '\\' ? dir.substr(0, dir.size() - 1) : dir;
    IDiskSTD* device = BindDevice(40064, dir.c_str());
    EXPECT_EQ(base + "\\logconfig.config", std::string(device->m_headpath));
    for (const char* name : {"ruzovuzera.log", "table31.idx"}) {
      char* path = device->MakePath(name);
      EXPECT_EQ(base + "\\" + name, std::string(path));
      // MakePath hands over a heap string that the caller must release with free, not with delete.
      free(path);
    }
  }
  // The files land in the directory itself.
  for (const std::string& dir : {m_dir, m_dir + "\\"}) {
    SCOPED_TRACE(dir);
    // The disk goes first so that its device lets go of the files before the directory is removed
    // and created anew.
    m_disk.reset();
    zktest::RemoveTree(m_dir);
    ASSERT_TRUE(std::filesystem::create_directory(m_dir));
    IDiskSTD* device = Formatted(dir.c_str());
    IDiskFile* data = nullptr;
    ASSERT_EQ(0, device->OpenLogData(&data));
    delete data;
    // The complete listing is compared, so a file that landed under a wrongly joined name would be
    // noticed as well.
    EXPECT_EQ((std::vector<std::string>{"logconfig.config", "ruzovuzera.log"}), zktest::ListDir(m_dir));
  }
}

// Follows OpenDevice from a missing file through a short one to a good read. It only loads sector
// 0 and does not judge the content: the pattern used here is no valid head, yet the open succeeds.
TEST_F(DeviceTest, OpenDeviceReadsTheHeadSector) {
  IDiskSTD* device = BindDevice(0);
  EXPECT_EQ(ZK_ERR_NOLOG, device->OpenDevice()) << "no head file";
  EXPECT_FALSE(device->IsHeadFileOpen());
  EXPECT_TRUE(zktest::ListDir(m_dir).empty()) << "nothing is created";

  // 8191 bytes is one less than a sector, the longest file that must still be refused.
  zktest::WriteBytes(Path("logconfig.config"), std::vector<uint8_t>(8191, 0x11));
  EXPECT_EQ(ZK_ERR_SHORTREAD, BindDevice(0)->OpenDevice()) << "a head file shorter than a sector";
  m_disk.reset();

  std::vector<uint8_t> sector(8192);
  // The bytes run 3, 10, 17 and so on, wrapping at 256, so a read from a shifted offset would not
  // match.
  for (size_t i = 0; i < sector.size(); i++) sector[i] = (uint8_t)(i * 7 + 3);
  std::vector<uint8_t> file = sector;
  // Two more sectors of 0x22 follow, which makes a read from the wrong sector visible.
  file.resize(3 * 8192, 0x22);
  zktest::WriteBytes(Path("logconfig.config"), file);
  device = BindDevice(0);
  ASSERT_EQ(0, device->OpenDevice());
  ASSERT_NE(nullptr, device->HeadPage());
  EXPECT_EQ(0, memcmp(sector.data(), device->HeadPage(), 8192)) << "the head page holds sector 0";
  EXPECT_EQ(0, device->OnDeviceOpened());
  // Open already: 0 at once, the head page as it is.
  memset(device->HeadPage(), 0x33, 16);
  EXPECT_EQ(0, device->OpenDevice());
  // Had the second OpenDevice read the file again, byte 0 would be back at 0x03.
  EXPECT_EQ(0x33, ((uint8_t*)device->HeadPage())[0]);
}

// The capacity of a new disk is the free space of the drive that holds its
// head file.
TEST_F(DeviceTest, FormatCapacityFromFreeSpace) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the file layer's fault seam";
  // The limit lies just above 4 GiB: 524288 sectors are too few and 524289 are enough. In the
  // too-small row the capacity is still set and the head file stays open, whereas a failed query
  // leaves capacity 0 and the file closed.
  const struct {
    uint64_t freebytes;
    bool fail;  // GetDiskFreeSpaceA fails
    int32_t result;
    uint64_t capacity;
    bool open;  // the head file is open afterwards
  } rows[] = {
      {100 * kGiB, false, 0, 13107200, true},
      {4 * kGiB, false, ZK_ERR_TOOSMALL, 524288, true},
      {4 * kGiB + 8192, false, 0, 524289, true},
      {100 * kGiB, true, ZK_ERR_OS, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.freebytes) + (row.fail ? " (failing)" : ""));
    m_disk.reset();
    zktest::RemoveTree(Path("logconfig.config"));
    // Clears the armed failure and the call counts of the previous row, without which the count of
    // one query below would not hold.
    zktest::ResetFaults();
    // The root is the head path up to its first backslash: the directory.
    ZKFaultSetFreeSpace(m_dir.c_str(), row.freebytes);
    if (row.fail) ZKFaultFail(ZKOP_FREESPACE, 0, 1, ERROR_GEN_FAILURE);
    // Binding with 0 leaves the capacity unsettled, which is what makes FormatDevice ask the
    // drive.
    IDiskSTD* device = BindDevice(0);
    EXPECT_EQ(row.result, device->FormatDevice());
    EXPECT_EQ(row.capacity, device->m_capacity);
    EXPECT_EQ(row.open, device->IsHeadFileOpen());
    EXPECT_EQ(1u, ZKFaultCount(ZKOP_FREESPACE));
    EXPECT_TRUE(zktest::Exists(Path("logconfig.config"))) << "created when missing";
    // FormatDevice builds the head in memory only. The file is created on opening but keeps length
    // 0 until somebody writes the head page.
    EXPECT_EQ(0u, zktest::FileSize(Path("logconfig.config"))) << "the head is not yet written";
    // Only a successful row has a finished head to compare; after the failed query the file is
    // closed and HeadPage returns null.
    if (row.result == 0) {
      EXPECT_EQ(row.capacity, device->HeadPage()->sectornum);
    }
  }
  // The root ends at the first backslash of the head path, not the last.
  m_disk.reset();
  ASSERT_TRUE(std::filesystem::create_directory(Path("sub")));
  zktest::ResetFaults();
  ZKFaultSetFreeSpace(m_dir.c_str(), 50 * kGiB);
  // The two directories get different sizes so that the result tells which root was asked: 50 GiB
  // gives 6553600 sectors, while 100 GiB would give 13107200.
  ZKFaultSetFreeSpace(Path("sub").c_str(), 100 * kGiB);
  const std::string nested = m_dir + "\\sub";
  ASSERT_EQ(0, BindDevice(0, nested.c_str())->FormatDevice());
  EXPECT_EQ(6553600u, Device()->m_capacity);

  // Once settled the capacity stays, whatever the drive says later.
  zktest::ResetFaults();
  ZKFaultSetFreeSpace(m_dir.c_str(), 100 * kGiB);
  IDiskSTD* device = BindDevice(0);
  ASSERT_EQ(0, device->FormatDevice());
  ZKFaultSetFreeSpace(m_dir.c_str(), 200 * kGiB);
  // The second format would arrive at 26214400 sectors if it asked the drive again. Together with
  // the query count of 1 this shows that a settled capacity is reused.
  ASSERT_EQ(0, device->FormatDevice());
  EXPECT_EQ(13107200u, device->m_capacity);
  EXPECT_EQ(13107200u, device->HeadPage()->sectornum);
  EXPECT_EQ(1u, ZKFaultCount(ZKOP_FREESPACE));
}

// An acceptable head in the head file gives the capacity; a rejected one
// leaves it to the free space.
TEST_F(DeviceTest, FormatKeepsAcceptableHeadCapacity) {
  // Bit 0x10 is the only difference between the rows. The first keeps 5128192 sectors, which is
  // 40064 MiB * 128; the second loses that number and takes the free space instead.
  const struct {
    const char* name;
    uint32_t access;
    uint64_t capacity;  // 0: the free space (100 GiB by the seam)
  } rows[] = {
      {"acceptable", 0x07, 5128192},
      {"rejected (access 0x10)", 0x17, 13107200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.capacity == 13107200 && !zktest::HaveFaultSeam()) continue;  // the drive's own space
    zktest::ResetFaults();
    IDiskSTD* device = Formatted();
    // The access is set on the disk and then written through the device, so that the head in the
    // file carries the row's value for the next binding to read.
    zktest::SetAccessOf(*m_disk, row.access);
    ASSERT_EQ(0, device->SetAccess(row.access, 3));

    // The drive now has too little room for a new head of its own.
    ZKFaultSetFreeSpace(m_dir.c_str(), row.capacity == 5128192 ? 4 * kGiB : 100 * kGiB);
    // A newly bound device with capacity 0 can learn its size only from the head file or from the
    // drive. In the first row the drive offers 4 GiB, which would end in the too-small error, so
    // success proves that the head was used.
    device = BindDevice(0);
    EXPECT_EQ(0, device->FormatDevice());
    EXPECT_EQ(row.capacity, device->m_capacity);
    EXPECT_EQ(row.capacity, device->HeadPage()->sectornum);
    // This holds for the rejected row too, where the file said 0x17: the head is built afresh from
    // the disk's own access and not patched from the old one.
    EXPECT_EQ(7u, device->HeadPage()->access) << "the new head takes the disk's access";
  }
}

TEST_F(DeviceTest, FormatDeviceNeedsOpenHeadFile) {
  IDiskSTD* device = BindDevice(40064);
  // The page is taken from the buffer because HeadPage returns null while the head file is closed.
  uint8_t* page = device->m_headbuf->GetBuffer(0);
  memset(page, 0x5A, 8192);
  // The qualified name bypasses the virtual call and runs only the common part, which needs an
  // open head file and must leave the page as it was.
  EXPECT_EQ(ZK_ERR_STATE, device->IDiskIO::FormatDevice());
  for (int i = 0; i < 8192; i++) ASSERT_EQ(0x5A, page[i]) << "head page byte " << i;
  EXPECT_FALSE(zktest::Exists(Path("logconfig.config")));

  // The file-backed device opens (creates) the head file first.
  ASSERT_EQ(0, device->FormatDevice());
  EXPECT_TRUE(device->IsHeadFileOpen());
  EXPECT_EQ(0, memcmp(page, "ZUZE", 4));
  // The head's fields take up the first 116 bytes. The rest of both pages, up to byte 16383, must
  // be zero, so the 0x5A filling may not survive.
  for (int i = 116; i < 8192 * 2; i++) ASSERT_EQ(0, page[i]) << "cleared head buffer byte " << i;
  // Now open, the common part alone rebuilds the head.
  memset(page, 0x5A, 8192);
  EXPECT_EQ(0, device->IDiskIO::FormatDevice());
  EXPECT_EQ(0, memcmp(page, "ZUZE", 4));
  // The sector count comes from the capacity given at binding, 40064 * 128, since the page held
  // nothing but 0x5A before.
  EXPECT_EQ(5128192u, device->HeadPage()->sectornum);
}

TEST_F(DeviceTest, SetAccessRewritesTheHead) {
  IDiskSTD* device = Formatted();
  // This pointer goes straight to the buffer, so the fields stay readable after CloseDevice, when
  // HeadPage returns null.
  DISKHEAD* head = (DISKHEAD*)device->m_headbuf->GetBuffer(0);
  ASSERT_EQ(7u, head->access);
  ASSERT_EQ(0u, head->group);
  // Access and group, bytes 8 to 15 of the head file (read once it is closed).
  const auto onDisk = [&] { return zktest::ReadAt(Path("logconfig.config"), 8, 8); };
  // Both fields are 32-bit little-endian, access first: 0x45 becomes 45 00 00 00 and group 9
  // becomes 09 00 00 00.
  const std::vector<uint8_t> written = {0x45, 0, 0, 0, 9, 0, 0, 0};

  // Open head file: the new values go to sector 0.
  EXPECT_EQ(0, device->SetAccess(0x45, 9));
  device->CloseDevice();
  EXPECT_EQ(written, onDisk());

  // Closed head file: the same values need no write; new ones stay in the
  // head page only.
  zktest::ResetFaults();
  EXPECT_EQ(0, device->SetAccess(0x45, 9));
  // The head page is updated before the write is refused, so after an error the memory holds group
  // 10 while the file still holds 9. A caller may not take the error to mean that nothing changed.
  EXPECT_EQ(ZK_ERR_STATE, device->SetAccess(0x45, 10));
  EXPECT_EQ(0x45u, head->access);
  EXPECT_EQ(10u, head->group);
  EXPECT_EQ(ZK_ERR_STATE, device->SetAccess(0x41, 10));
  EXPECT_EQ(0x41u, head->access);
  EXPECT_EQ(0u, ZKFaultCount(ZKOP_WRITE));
  EXPECT_EQ(written, onDisk());

  // No head buffer at all.
  device->Close();
  EXPECT_EQ(ZK_ERR_STATE, device->SetAccess(1, 1));
}

TEST_F(DeviceTest, SetBlockBit) {
  IDiskSTD* device = BindDevice(40064);
  zktest::PrintCapture print;
  EXPECT_EQ(0, device->SetBlockBit(7));
  EXPECT_EQ(7u, device->m_blockbits);
  EXPECT_TRUE(print.Calls().empty());
  // Zero is stored and answered with 0 like other values, and only the printed line sets it apart.
  // The text is compared literally, including the number inside it.
  EXPECT_EQ(0, device->SetBlockBit(0));
  EXPECT_EQ(0u, device->m_blockbits);
  EXPECT_EQ(std::vector<std::string>{"IDiskIO====>(Func = IDiskIO::SetBlockBit, line = 65)\n"},
            print.Calls());
}

// Every placeholder, called through the virtual table.
TEST_F(DeviceTest, PlaceholderResults) {
  // The pointer has the base type, so plain calls are dispatched to the derived class, while the
  // rows with a qualified name reach the base version itself.
  IDiskIO* device = BindDevice(40064);
  const struct {
    const char* name;
    // The wrapper returns 64 bits so that 32-bit results and the wide one fit into the same table.
    std::function<int64_t(IDiskIO*)> call;
    int64_t result;
  } rows[] = {
      {"Reserved1", [](IDiskIO* d) { return d->Reserved1(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved2", [](IDiskIO* d) { return d->Reserved2(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved3", [](IDiskIO* d) { return d->Reserved3(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved4", [](IDiskIO* d) { return d->Reserved4(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved5", [](IDiskIO* d) { return d->Reserved5(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved6", [](IDiskIO* d) { return d->Reserved6(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved7", [](IDiskIO* d) { return d->Reserved7(); }, 0},
      {"Reserved8", [](IDiskIO* d) { return d->Reserved8(); }, -1},
      {"Reserved9", [](IDiskIO* d) { return d->Reserved9(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved10", [](IDiskIO* d) { return d->Reserved10(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved11", [](IDiskIO* d) { return d->Reserved11(); }, ZK_ERR_UNSUPPORTED},
      {"Reserved12", [](IDiskIO* d) { return d->Reserved12(); }, ZK_ERR_UNSUPPORTED},
      {"OnDeviceOpened", [](IDiskIO* d) { return d->OnDeviceOpened(); }, 0},
      {"GetDiskType", [](IDiskIO* d) { return d->GetDiskType(); }, 1},
      {"IDiskIO::SectorRead", [](IDiskIO* d) {
         char b[8192];
         return d->IDiskIO::SectorRead(b, 0, 1);
       }, ZK_ERR_UNSUPPORTED},
      {"IDiskIO::SectorWrite", [](IDiskIO* d) {
         char b[8192] = {0};
         return d->IDiskIO::SectorWrite(b, 0, 1);
       }, ZK_ERR_UNSUPPORTED},
      {"IDiskIO::Flush", [](IDiskIO* d) { return d->IDiskIO::Flush(); }, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(row.result, row.call(device)) << row.name;
  int64_t wide = device->Reserved8();
  // A 32-bit unsigned result would widen to 4294967295 here instead of -1.
  EXPECT_EQ(-1, wide) << "Reserved8 is -1 as a 64-bit value";
}

// Head-file transfers: any sector, no range; a short transfer returns -4 or
// -5 and leaves the error latch alone.
TEST_F(DeviceTest, HeadFileTransfers) {
  IDiskSTD* device = Formatted();
  std::vector<uint8_t> out(2 * 8192), in(2 * 8192);
  for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 13 + 1);
  EXPECT_EQ(0, device->SectorWrite(out.data(), 5, 2));
  // Writing sectors 5 and 6 makes the file end after sector 6, so it is 7 sectors long; no
  // capacity check stands in the way.
  EXPECT_EQ(7u * 8192, zktest::FileSize(Path("logconfig.config")));
  EXPECT_EQ(0, device->SectorRead(in.data(), 5, 2));
  EXPECT_EQ(out, in);
  // Sector 6 is there but sector 7 is not, so only half of the request can be read.
  EXPECT_EQ(ZK_ERR_SHORTREAD, device->SectorRead(in.data(), 6, 2)) << "the file ends inside the range";
  EXPECT_EQ(ZK_ERR_ARG, device->SectorRead(nullptr, 0, 1));
  EXPECT_EQ(ZK_ERR_ARG, device->SectorWrite(nullptr, 0, 1));
  EXPECT_FALSE(m_disk->IsLatched());

  if (zktest::HaveFaultSeam()) {
    zktest::PrintCapture print;
    // The call succeeds but moves just 100 of the 8192 bytes. That differs from a failed call,
    // which the lifecycle tests use to set the latch.
    ZKFaultShort(ZKOP_READ, 0, 1, 100);
    EXPECT_EQ(ZK_ERR_SHORTREAD, device->SectorRead(in.data(), 0, 1));
    EXPECT_TRUE(print.Calls().empty()) << "a short read of the head file prints nothing";
    ZKFaultShort(ZKOP_WRITE, 0, 1, 100);
    EXPECT_EQ(ZK_ERR_SHORTWRITE, device->SectorWrite(out.data(), 0, 1));
    EXPECT_EQ(std::vector<std::string>{"DiskSTD====>(Func = IDiskSTD::SectorWrite, line = 148)\n"},
              print.Calls());
    EXPECT_FALSE(m_disk->IsLatched());
    EXPECT_EQ(0, m_disk->GetError());
    // The faults were armed for one call each, so the next read works again, which it could not do
    // under a latch.
    EXPECT_EQ(0, device->SectorRead(in.data(), 0, 1));

    print.Clear();
    ZKFaultFail(ZKOP_SEEK, 0, 1, ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(ZK_ERR_ARG, device->SectorRead(in.data(), 3, 1));
    ZKFaultFail(ZKOP_SEEK, 0, 1, ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(ZK_ERR_ARG, device->SectorWrite(out.data(), 4, 2));
    // Each failed seek prints two lines, the second with the start sector and the count of the
    // request: 3 and 1 for the read, 4 and 2 for the write.
    EXPECT_EQ((std::vector<std::string>{
                  "DiskSTD====>(Func = IDiskSTD::SectorRead, line = 99)\n",
                  "Seek Disk Pointer Error... pos = 0x3, sectornum = 0x00000001\n",
                  "DiskSTD====>(Func = IDiskSTD::SectorWrite, line = 136)\n",
                  "Seek Disk Pointer Error... pos = 0x4, sectornum = 0x00000002\n"}),
              print.Calls());
    EXPECT_FALSE(m_disk->IsLatched()) << "a failed seek does not latch";
    ZKFaultFail(ZKOP_FLUSH, 0, 1, ERROR_IO_DEVICE);
    EXPECT_EQ(ZK_ERR_OS, device->Flush());
    EXPECT_FALSE(m_disk->IsLatched()) << "a failed flush does not latch";
  }
  device->CloseDevice();
  EXPECT_EQ(ZK_ERR_STATE, device->SectorRead(in.data(), 0, 1));
  EXPECT_EQ(ZK_ERR_STATE, device->SectorWrite(out.data(), 0, 1));
  EXPECT_EQ(ZK_ERR_STATE, device->Flush());
}

// A head of version 0x30002 keeps its tables inside the head file: every
// index gives the same window.
TEST_F(DeviceTest, OpenTableOnOldHead) {
  IDiskSTD* device = Formatted();
  // Only the page in memory is changed, which is enough because OpenTable looks at the version
  // there.
  device->HeadPage()->version = 0x30002;
  // 40 and 0xFFFFFFFF would be out of range for a current head, which ends at 31; with the older
  // version the index is not checked.
  for (uint32_t index : {5u, 40u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    IDiskFile* table = nullptr;
    ASSERT_EQ(0, device->OpenTable(&table, index));
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(nullptr, dynamic_cast<IDiskFileSTD*>(table)) << "a window, not a file of its own";
    EXPECT_EQ(m_disk.get(), table->m_owner);
    EXPECT_EQ(8u, table->m_sectorbase);
    // The window begins at sector 8 and covers 24568 sectors, so it ends just before sector 24576
    // of the head file.
    EXPECT_EQ(24568u, table->m_sectornum);
    EXPECT_EQ(0, device->CloseFile(&table));
    EXPECT_EQ(nullptr, table);
  }
  EXPECT_EQ(std::vector<std::string>{"logconfig.config"}, zktest::ListDir(m_dir));
}

TEST_F(DeviceTest, OpenTableOnNewHead) {
  IDiskSTD* device = Formatted();
  // A marker that is only compared and never dereferenced. If it is still there after a refusal,
  // the call did not touch the output pointer.
  IDiskFile* const untouched = reinterpret_cast<IDiskFile*>(0x1234);
  IDiskFile* table = untouched;
  // Valid indexes are 0 to 31, so 32 is the first one refused.
  EXPECT_EQ(ZK_ERR_ARG, device->OpenTable(&table, 32));
  EXPECT_EQ(untouched, table);

  // A new table file is extended with zeros up to its last sector.
  table = nullptr;
  ASSERT_EQ(0, device->OpenTable(&table, 31));
  ASSERT_NE(nullptr, dynamic_cast<IDiskFileSTD*>(table));
  EXPECT_EQ(0u, table->m_sectorbase);
  EXPECT_EQ(24568u, table->m_sectornum);
  // The length is 40944 sectors of 8192 bytes, more than the 24568 sectors in m_sectornum, so the
  // two numbers have to be checked separately.
  EXPECT_EQ(335413248u, zktest::FileSize(Path("table31.idx")));
  delete table;

  // An existing one is used as it is.
  const std::vector<uint8_t> small = {'a', 'b', 'c'};
  zktest::WriteBytes(Path("table7.idx"), small);
  table = nullptr;
  ASSERT_EQ(0, device->OpenTable(&table, 7));
  delete table;
  // The three bytes stay three bytes: only a newly created file is extended.
  EXPECT_EQ(small, zktest::ReadBytes(Path("table7.idx")));

  device->CloseDevice();
  table = untouched;
  EXPECT_EQ(ZK_ERR_STATE, device->OpenTable(&table, 0));
  EXPECT_EQ(untouched, table);
}

TEST_F(DeviceTest, OpenLogData) {
  IDiskSTD* device = Formatted();
  IDiskFile* const untouched = reinterpret_cast<IDiskFile*>(0x1234);
  DISKHEAD* head = device->HeadPage();
  // This is a copy by value, from which the page is restored before each row, so that a row fails
  // for its own change alone.
  const DISKHEAD good = *head;
  const struct {
    const char* name;
    std::function<void(DISKHEAD*)> change;
  } refused[] = {
      {"version 0x30002", [](DISKHEAD* h) { h->version = 0x30002; }},
      {"disklognum 0", [](DISKHEAD* h) { h->disklognum = 0; }},
      {"disklogpos 0", [](DISKHEAD* h) { h->disklogpos = 0; }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    *head = good;
    row.change(head);
    IDiskFile* data = untouched;
    EXPECT_EQ(ZK_ERR_UNSUPPORTED, device->OpenLogData(&data));
    EXPECT_EQ(untouched, data);
  }
  // The head is checked before the file is opened, so a refused call must not leave a log file
  // behind.
  EXPECT_FALSE(zktest::Exists(Path("ruzovuzera.log")));

  *head = good;
  IDiskFile* data = nullptr;
  ASSERT_EQ(0, device->OpenLogData(&data));
  ASSERT_NE(nullptr, dynamic_cast<IDiskFileSTD*>(data));
  EXPECT_EQ(m_disk.get(), data->m_owner);
  EXPECT_EQ(0u, data->m_sectorbase);
  // 131072 sectors are 1 GiB. That is the range of the file object, while the file itself starts
  // with length 0.
  EXPECT_EQ(131072u, data->m_sectornum);
  EXPECT_TRUE(zktest::Exists(Path("ruzovuzera.log")));
  EXPECT_EQ(0u, zktest::FileSize(Path("ruzovuzera.log"))) << "created empty";

  // The data file is held exclusively (against writers).
  IDiskFile* second = untouched;
  EXPECT_EQ(ZK_ERR_INUSE, device->OpenLogData(&second));
  // Here the output pointer is set to null, unlike the refusals for the head or for a closed
  // device, which leave it untouched.
  EXPECT_EQ(nullptr, second);
  EXPECT_EQ(0, device->CloseFile(&data));
  EXPECT_EQ(nullptr, data);
  ASSERT_EQ(0, device->OpenLogData(&second)) << "free again once closed";
  delete second;

  device->CloseDevice();
  data = untouched;
  EXPECT_EQ(ZK_ERR_STATE, device->OpenLogData(&data));
  EXPECT_EQ(untouched, data);
}
