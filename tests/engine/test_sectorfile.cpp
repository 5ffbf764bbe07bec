// SPDX-License-Identifier: Apache-2.0
// Sector files: windows on the device and files of their own. Bounds, empty
// and short transfers with their trace lines, opening (exclusive, extension
// of new table files), and the disk's error latch that a failed read or write
// sets for every sector transfer of the disk.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "ZKWin32Fault.h"

namespace {

const uint32_t kSector = 8192;

class SectorFileTest : public EngineTest {
protected:
  IDiskSTD* Formatted(const char* dir = nullptr) { return FormattedDevice(dir); }
  // A sector file of the fixture's disk, opened on `path`.
  std::unique_ptr<IDiskFileSTD> Open(const std::string& path, uint64_t start, uint64_t count,
                                     int32_t expected = 0) {
    std::unique_ptr<IDiskFileSTD> file(new IDiskFileSTD);
    file->m_owner = m_disk.get();
    EXPECT_EQ(expected, file->Open(path.c_str(), start, count)) << path;
    return file;
  }
  std::string Path(const char* name) const { return zktest::Join(m_dir, name); }
};

std::vector<uint8_t> Pattern(size_t sectors, uint8_t seed) {
  std::vector<uint8_t> bytes(sectors * kSector);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(seed + i * 31 + i / kSector);
  return bytes;
}

}  // namespace

// A window of 10 sectors at device sector 100 of the head file.
TEST_F(SectorFileTest, WindowArithmetic) {
  std::vector<uint8_t> file(110 * kSector);
  for (size_t i = 0; i < file.size(); i++) file[i] = (uint8_t)(i / kSector);
  zktest::WriteBytes(Path("logconfig.config"), file);
  IDiskSTD* device = BindDevice(0);
  ASSERT_EQ(0, device->OpenDevice());

  IDiskFile* window = nullptr;
  ASSERT_EQ(0, device->OpenFile(&window, "ignored", 100, 10));
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(m_disk.get(), window->m_owner);
  EXPECT_EQ(100u, window->m_sectorbase);
  EXPECT_EQ(10u, window->m_sectornum);

  std::vector<uint8_t> buffer(2 * kSector, 0xEE);
  ASSERT_EQ(0, window->SectorRead(buffer.data(), 8, 2));
  EXPECT_EQ(108, buffer[0]);
  EXPECT_EQ(108, buffer[kSector - 1]);
  EXPECT_EQ(109, buffer[kSector]);
  EXPECT_EQ(109, buffer[2 * kSector - 1]);
  EXPECT_EQ(ZK_ERR_ARG, window->SectorRead(buffer.data(), 9, 2));
  EXPECT_EQ(ZK_ERR_ARG, window->SectorRead(buffer.data(), 10, 1));
  EXPECT_EQ(ZK_ERR_ARG, window->SectorRead(buffer.data(), 0, 0));
  EXPECT_EQ(ZK_ERR_ARG, window->SectorRead(nullptr, 0, 1));
  EXPECT_EQ(ZK_ERR_ARG, window->SectorRead(buffer.data(), ~0ull, 2)) << "sector + count wraps";

  const std::vector<uint8_t> out(kSector, 0xC3);
  ASSERT_EQ(0, window->SectorWrite(out.data(), 0, 1));
  {
    zktest::PrintCapture print;
    EXPECT_EQ(ZK_ERR_ARG, window->SectorWrite(out.data(), 9, 2));
    EXPECT_EQ(ZK_ERR_ARG, window->SectorWrite(out.data(), 3, 0));
    const std::vector<std::string> calls = print.Calls();
    ASSERT_EQ(2u, calls.size());
    const std::string tail = " sectorpos 9 sectornum 2 m_sectornum 10\n";
    EXPECT_EQ(0u, calls[0].find("buffer "));
    ASSERT_GE(calls[0].size(), tail.size());
    EXPECT_EQ(tail, calls[0].substr(calls[0].size() - tail.size()));
    EXPECT_NE(std::string::npos, calls[1].find(" sectorpos 3 sectornum 0 m_sectornum 10\n"));
  }
  // A window has nothing to flush.
  zktest::ResetFaults();
  EXPECT_EQ(0, window->Flush());
  EXPECT_EQ(0u, ZKFaultCount(ZKOP_FLUSH));
  // The device's results come through: a closed head file.
  device->CloseDevice();
  EXPECT_EQ(ZK_ERR_STATE, window->SectorRead(buffer.data(), 0, 1));
  // Window sector 0 is device sector 100.
  EXPECT_EQ(out, zktest::ReadAt(Path("logconfig.config"), 100ull * kSector, kSector));
  EXPECT_EQ(std::vector<uint8_t>(kSector, 99), zktest::ReadAt(Path("logconfig.config"), 99ull * kSector, kSector));
  EXPECT_EQ(0, device->CloseFile(&window));
  EXPECT_EQ(nullptr, window);

  // Without an owner, or with an owner that has no device.
  IDiskFile lone;
  ASSERT_EQ(0, lone.Open(nullptr, 100, 10));
  IDisk bare(nullptr, 0, 0);
  for (IDisk* owner : {(IDisk*)nullptr, &bare}) {
    lone.m_owner = owner;
    zktest::PrintCapture print;
    EXPECT_EQ(ZK_ERR_STATE, lone.SectorRead(buffer.data(), 0, 1));
    EXPECT_EQ(ZK_ERR_STATE, lone.SectorWrite(out.data(), 0, 1));
    EXPECT_EQ(std::vector<std::string>{owner ? "IDiskIO====>(Func = IDiskFile::SectorWrite, line = 249)\n"
                                             : "IDiskIO====>(Func = IDiskFile::SectorWrite, line = 243)\n"},
              print.Calls());
  }
  EXPECT_EQ(0, lone.Close());
  EXPECT_EQ(0u, lone.m_sectorbase);
  EXPECT_EQ(0u, lone.m_sectornum);
}

// A transfer may end exactly at m_sectorbase + m_sectornum, not beyond; the
// file offset is sector × 8192, without the base.
TEST_F(SectorFileTest, Bounds) {
  BindDevice(40064);
  const struct {
    uint64_t start, count;
    bool write;
    uint64_t sector;
    uint32_t n;
    int32_t result;
  } rows[] = {
      {0, 131072, false, 131071, 1, 0},
      {0, 131072, false, 131072, 0, 0},
      {0, 131072, false, 131072, 1, ZK_ERR_ARG},
      {0, 131072, false, 131070, 3, ZK_ERR_ARG},
      {0, 131072, false, ~0ull, 2, ZK_ERR_ARG},
      {0, 131072, true, 131072, 1, ZK_ERR_ARG},
      {0, 131072, true, 131071, 2, ZK_ERR_ARG},
      {10, 5, true, 14, 1, 0},
      {10, 5, true, 15, 1, ZK_ERR_ARG},
      {10, 5, false, 14, 1, 0},
      {10, 5, false, 13, 3, ZK_ERR_ARG},
  };
  std::vector<uint8_t> buffer = Pattern(3, 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.write ? "write " : "read ") + std::to_string(row.sector) + "+" +
                 std::to_string(row.n) + " of " + std::to_string(row.start) + "+" +
                 std::to_string(row.count));
    zktest::RemoveTree(Path("bounds.bin"));
    std::unique_ptr<IDiskFileSTD> file = Open(Path("bounds.bin"), row.start, row.count);
    zktest::ResetFaults();
    const int32_t r = row.write ? file->SectorWrite(buffer.data(), row.sector, row.n)
                                : file->SectorRead(buffer.data(), row.sector, row.n);
    EXPECT_EQ(row.result, r);
    if (row.result != 0) {
      EXPECT_EQ(0u, ZKFaultCount(ZKOP_SEEK)) << "a refused transfer touches no file";
    }
    file.reset();
    const uint64_t size = row.write && row.result == 0 ? (row.sector + row.n) * kSector : 0;
    EXPECT_EQ(size, zktest::FileSize(Path("bounds.bin")));
  }
  std::unique_ptr<IDiskFileSTD> file = Open(Path("bounds.bin"), 0, 4);
  EXPECT_EQ(ZK_ERR_ARG, file->SectorRead(nullptr, 0, 1));
  EXPECT_EQ(ZK_ERR_ARG, file->SectorWrite(nullptr, 0, 1));
}

TEST_F(SectorFileTest, TransfersAndTraces) {
  BindDevice(40064);
  std::unique_ptr<IDiskFileSTD> file = Open(Path("data.bin"), 0, 8);
  const std::vector<uint8_t> out = Pattern(2, 7);
  {
    zktest::PrintCapture print;
    ASSERT_EQ(0, file->SectorWrite(out.data(), 2, 2));
    EXPECT_EQ(std::vector<std::string>{"WriteFile[0x4000] , size = 16384\n"}, print.Calls());
  }
  EXPECT_EQ(4u * kSector, zktest::FileSize(Path("data.bin"))) << "the gap before sector 2 is filled";
  std::vector<uint8_t> in(2 * kSector, 0xEE);
  ASSERT_EQ(0, file->SectorRead(in.data(), 2, 2));
  EXPECT_EQ(out, in);

  // The file ends inside the range: what was read, and the rest unchanged.
  {
    std::fill(in.begin(), in.end(), 0xEE);
    zktest::PrintCapture print;
    ASSERT_EQ(0, file->SectorRead(in.data(), 3, 2));
    EXPECT_EQ((std::vector<std::string>{"DiskSTD====>(Func = IDiskFileSTD::SectorRead, line = 487)\n",
                                        "SectorRead... pos = 0x3, sectornum = 0x00000002,size 8192\n"}),
              print.Calls());
    EXPECT_EQ(0, memcmp(in.data(), out.data() + kSector, kSector));
    EXPECT_EQ(std::vector<uint8_t>(kSector, 0xEE), std::vector<uint8_t>(in.begin() + kSector, in.end()));
  }
  // Count 0: nothing moves; a write still reports its WriteFile.
  {
    std::fill(in.begin(), in.end(), 0xEE);
    zktest::PrintCapture print;
    EXPECT_EQ(0, file->SectorRead(in.data(), 6, 0));
    EXPECT_TRUE(print.Calls().empty());
    EXPECT_EQ(std::vector<uint8_t>(2 * kSector, 0xEE), in);
    EXPECT_EQ(0, file->SectorWrite(out.data(), 6, 0));
    EXPECT_EQ(std::vector<std::string>{"WriteFile[0xc000] , size = 0\n"}, print.Calls());
    EXPECT_EQ(4u * kSector, zktest::FileSize(Path("data.bin")));
  }
  // Each transfer clears state bit 0x020; a refused one does not get that far.
  m_disk->SetStateBits(ZKDISK_RES20);
  EXPECT_EQ(ZK_ERR_ARG, file->SectorRead(in.data(), 8, 1));
  EXPECT_TRUE(m_disk->TestStateBits(ZKDISK_RES20));
  EXPECT_EQ(0, file->SectorRead(in.data(), 0, 1));
  EXPECT_FALSE(m_disk->TestStateBits(ZKDISK_RES20));
  m_disk->SetStateBits(ZKDISK_RES20);
  EXPECT_EQ(0, file->SectorWrite(out.data(), 0, 1));
  EXPECT_FALSE(m_disk->TestStateBits(ZKDISK_RES20));
  EXPECT_EQ(0, file->Flush());
}

// Reading a new, still empty data file: 0, a trace with size 0, and the
// buffer as it was.
TEST_F(SectorFileTest, NewDataFileReadsShort) {
  IDiskSTD* device = Formatted();
  IDiskFile* data = nullptr;
  ASSERT_EQ(0, device->OpenLogData(&data));
  std::unique_ptr<IDiskFile> owned(data);
  std::vector<uint8_t> buffer(kSector, 0xAB);
  zktest::PrintCapture print;
  EXPECT_EQ(0, data->SectorRead(buffer.data(), 0, 1));
  EXPECT_EQ((std::vector<std::string>{"DiskSTD====>(Func = IDiskFileSTD::SectorRead, line = 487)\n",
                                      "SectorRead... pos = 0x0, sectornum = 0x00000001,size 0\n"}),
            print.Calls());
  EXPECT_EQ(std::vector<uint8_t>(kSector, 0xAB), buffer);
  EXPECT_EQ(0u, zktest::FileSize(DataFile()));
}

TEST_F(SectorFileTest, OpenAndClose) {
  BindDevice(40064);
  Open(Path("x.bin"), 0, 0, -21);
  Open(Path("nodir/x.bin"), 0, 4, -1);
  EXPECT_FALSE(zktest::Exists(Path("nodir")));
  {
    IDiskFileSTD file;
    EXPECT_EQ(ZK_ERR_ARG, file.Open(nullptr, 0, 4));
    EXPECT_EQ(ZK_ERR_STATE, file.Open(Path("x.bin").c_str(), 0, 4)) << "no owner";
    EXPECT_FALSE(zktest::Exists(Path("x.bin")));
    std::vector<uint8_t> buffer(kSector);
    EXPECT_EQ(ZK_ERR_STATE, file.SectorRead(buffer.data(), 0, 1));
    EXPECT_EQ(ZK_ERR_STATE, file.SectorWrite(buffer.data(), 0, 1));
    EXPECT_EQ(ZK_ERR_STATE, file.Flush());
  }

  std::unique_ptr<IDiskFileSTD> file = Open(Path("x.bin"), 3, 9);
  EXPECT_TRUE(zktest::Exists(Path("x.bin")));
  EXPECT_EQ(0u, zktest::FileSize(Path("x.bin"))) << "a new file without \"table\" stays empty";
  EXPECT_EQ(3u, file->m_sectorbase);
  EXPECT_EQ(9u, file->m_sectornum);
  EXPECT_EQ(ZK_ERR_STATE, file->Open(Path("y.bin").c_str(), 0, 4)) << "already open";
  EXPECT_FALSE(zktest::Exists(Path("y.bin")));

  // No sharing: a second open of the same file fails while the first holds it.
  Open(Path("x.bin"), 0, 4, ZK_ERR_INUSE);
  EXPECT_EQ(0, file->Close());
  EXPECT_EQ(3u, file->m_sectorbase) << "Close keeps the range";
  EXPECT_EQ(9u, file->m_sectornum);
  std::vector<uint8_t> buffer(kSector);
  EXPECT_EQ(ZK_ERR_STATE, file->SectorRead(buffer.data(), 0, 1));
  EXPECT_EQ(ZK_ERR_STATE, file->Flush());
  Open(Path("x.bin"), 0, 4);  // free again
  EXPECT_EQ(0, file->Open(Path("x.bin").c_str(), 1, 2)) << "the object opens again";
  EXPECT_EQ(1u, file->m_sectorbase);
  EXPECT_EQ(2u, file->m_sectornum);
}

// A new file whose path contains "table" anywhere is extended with zeros at
// (filetblpos - sectortable + start) sectors; an existing one is left alone.
TEST_F(SectorFileTest, TableInPathExtendsNewFile) {
  if (m_dir.find("table") != std::string::npos)
    GTEST_SKIP() << "the temporary directory " << m_dir << " already contains \"table\"";
  const std::string timetable = zktest::MakeTempDir("timetable");
  IDiskSTD* device = Formatted(timetable.c_str());
  // Paths in the slot directory as the device composes them.
  const auto slotPath = [&](const char* name) {
    char* path = device->MakePath(name);
    std::string text(path);
    free(path);
    return text;
  };
  const struct {
    std::string path;  // as opened
    std::string file;  // the same file, for the test's own file access
    uint64_t start, count, size;
  } rows[] = {
      {slotPath("data.bin"), zktest::Join(timetable, "data.bin"), 0, 4, (16376 + 4) * 8192ull},
      {slotPath("data2.bin"), zktest::Join(timetable, "data2.bin"), 2, 4, (16376 + 2 + 4) * 8192ull},
      {Path("data.bin"), Path("data.bin"), 0, 4, 0},
      {Path("mytable.bin"), Path("mytable.bin"), 1, 3, (16376 + 1 + 3) * 8192ull},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::unique_ptr<IDiskFileSTD> file = Open(row.path, row.start, row.count);
    file.reset();
    EXPECT_EQ(row.size, zktest::FileSize(row.file));
    if (row.size) {
      const std::vector<uint8_t> tail = zktest::ReadAt(row.file, row.size - row.count * kSector, row.count * kSector);
      EXPECT_EQ(std::vector<uint8_t>(row.count * kSector, 0), tail);
    }
  }
  const std::vector<uint8_t> old = {1, 2, 3, 4, 5};
  zktest::WriteBytes(zktest::Join(timetable, "old.bin"), old);
  Open(zktest::Join(timetable, "old.bin"), 0, 4);
  EXPECT_EQ(old, zktest::ReadBytes(zktest::Join(timetable, "old.bin")));

  // An owner without a device has no head to extend by: refused, file closed.
  IDisk bare(nullptr, 0, 0);
  IDiskFileSTD orphan;
  orphan.m_owner = &bare;
  EXPECT_EQ(ZK_ERR_STATE, orphan.Open(Path("table9.idx").c_str(), 0, 4));
  EXPECT_EQ(INVALID_HANDLE_VALUE, orphan.m_handle);
  m_disk.reset();
  zktest::RemoveTree(timetable);
}

// A failed read or write latches the disk's error: from then on every
// transfer of the disk, on any sector file and on the head file, returns -16
// without touching a file, until the latch is cleared. Flushes still work.
TEST_F(SectorFileTest, FailedTransferLatchesDisk) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the file layer's fault seam";
  enum Target { kData, kHead };
  const struct {
    const char* name;
    Target target;
    ZKFaultOp op;
    std::vector<std::string> printed;
  } rows[] = {
      {"data file read", kData, ZKOP_READ,
       {"DiskSTD====>(Func = IDiskFileSTD::SectorRead, line = 481)\n",
        "Read Disk Error... pos = 0x5, sectornum = 0x00000001 error 0x0000045d\n"}},
      {"data file write", kData, ZKOP_WRITE,
       {"DiskSTD====>(Func = IDiskFileSTD::SectorWrite, line = 523)\n",
        "Write Disk Error... pos = 0x5, sectornum = 0x00000001\n"}},
      {"head file read", kHead, ZKOP_READ,
       {"DiskSTD====>(Func = IDiskSTD::SectorRead, line = 105)\n",
        "Read Disk Error... pos = 0x5, sectornum = 0x00000001\n"}},
      {"head file write", kHead, ZKOP_WRITE,
       {"DiskSTD====>(Func = IDiskSTD::SectorWrite, line = 142)\n",
        "Write Disk Error... pos = 0x5, sectornum = 0x00000001\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_disk.reset();
    zktest::RemoveTree(DataFile());
    zktest::RemoveTree(Path("other.bin"));
    IDiskSTD* device = Formatted();
    IDiskFile* raw = nullptr;
    ASSERT_EQ(0, device->OpenLogData(&raw));
    std::unique_ptr<IDiskFile> data(raw);
    std::unique_ptr<IDiskFileSTD> other = Open(Path("other.bin"), 0, 16);
    std::vector<uint8_t> buffer = Pattern(1, 3);
    ASSERT_EQ(0, data->SectorWrite(buffer.data(), 5, 1));
    ASSERT_EQ(0, other->SectorWrite(buffer.data(), 5, 1));
    ASSERT_EQ(0, device->SectorWrite(buffer.data(), 5, 1));

    ZKFaultFail(row.op, 0, 1, ERROR_IO_DEVICE);
    {
      zktest::PrintCapture print;
      int32_t r;
      if (row.target == kData)
        r = row.op == ZKOP_READ ? data->SectorRead(buffer.data(), 5, 1) : data->SectorWrite(buffer.data(), 5, 1);
      else
        r = row.op == ZKOP_READ ? device->SectorRead(buffer.data(), 5, 1) : device->SectorWrite(buffer.data(), 5, 1);
      EXPECT_EQ(ZK_ERR_LATCHED, r);
      EXPECT_EQ(row.printed, print.Calls());
    }
    EXPECT_TRUE(m_disk->IsLatched());
    EXPECT_EQ(ZK_ERR_LATCHED, m_disk->GetError());

    const uint64_t seeks = ZKFaultCount(ZKOP_SEEK), reads = ZKFaultCount(ZKOP_READ),
                   writes = ZKFaultCount(ZKOP_WRITE);
    m_disk->SetStateBits(ZKDISK_RES20);
    EXPECT_EQ(ZK_ERR_LATCHED, other->SectorRead(buffer.data(), 5, 1));
    EXPECT_EQ(ZK_ERR_LATCHED, other->SectorWrite(buffer.data(), 5, 1));
    EXPECT_EQ(ZK_ERR_LATCHED, data->SectorRead(buffer.data(), 5, 1));
    EXPECT_EQ(ZK_ERR_LATCHED, data->SectorWrite(buffer.data(), 5, 1));
    EXPECT_EQ(ZK_ERR_LATCHED, device->SectorRead(buffer.data(), 5, 1));
    EXPECT_EQ(ZK_ERR_LATCHED, device->SectorWrite(buffer.data(), 5, 1));
    EXPECT_EQ(ZK_ERR_LATCHED, other->SectorRead(nullptr, 99, 1)) << "the latch is tested before the arguments";
    EXPECT_EQ(seeks, ZKFaultCount(ZKOP_SEEK));
    EXPECT_EQ(reads, ZKFaultCount(ZKOP_READ));
    EXPECT_EQ(writes, ZKFaultCount(ZKOP_WRITE));
    EXPECT_TRUE(m_disk->TestStateBits(ZKDISK_RES20)) << "latched transfers do not get that far";
    EXPECT_EQ(0, device->Flush());
    EXPECT_EQ(0, data->Flush());
    EXPECT_EQ(0, other->Flush());

    m_disk->ClearError();
    EXPECT_EQ(0, other->SectorRead(buffer.data(), 5, 1));
    EXPECT_EQ(Pattern(1, 3), buffer);
    EXPECT_EQ(0, data->SectorWrite(buffer.data(), 6, 1));
    EXPECT_EQ(0, device->SectorRead(buffer.data(), 0, 1));
    EXPECT_FALSE(m_disk->IsLatched());
  }
}

// A short write is a failure of its own (-5) that leaves the latch alone.
TEST_F(SectorFileTest, ShortWriteDoesNotLatch) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the file layer's fault seam";
  BindDevice(40064);
  std::unique_ptr<IDiskFileSTD> file = Open(Path("data.bin"), 0, 8);
  const std::vector<uint8_t> out = Pattern(1, 9);
  ZKFaultShort(ZKOP_WRITE, 0, 1, 100);
  {
    zktest::PrintCapture print;
    EXPECT_EQ(ZK_ERR_SHORTWRITE, file->SectorWrite(out.data(), 2, 1));
    EXPECT_EQ((std::vector<std::string>{"WriteFile[0x4000] , size = 100\n",
                                        "DiskSTD====>(Func = IDiskFileSTD::SectorWrite, line = 530)\n"}),
              print.Calls());
  }
  EXPECT_FALSE(m_disk->IsLatched());
  EXPECT_EQ(0, m_disk->GetError());
  EXPECT_EQ(0, file->SectorWrite(out.data(), 2, 1));
  std::vector<uint8_t> in(kSector);
  EXPECT_EQ(0, file->SectorRead(in.data(), 2, 1));
  EXPECT_EQ(out, in);

  // A failed seek or flush does not latch either.
  ZKFaultFail(ZKOP_SEEK, 0, 1, ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(ZK_ERR_ARG, file->SectorRead(in.data(), 1, 1));
  ZKFaultFail(ZKOP_SEEK, 0, 1, ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(ZK_ERR_ARG, file->SectorWrite(out.data(), 1, 1));
  ZKFaultFail(ZKOP_FLUSH, 0, 1, ERROR_IO_DEVICE);
  EXPECT_EQ(ZK_ERR_OS, file->Flush());
  EXPECT_FALSE(m_disk->IsLatched());
}

// The zero write that extends a new table file: a failed write latches the
// disk (-16), a failed seek does not (-1); the creator leaves nothing behind.
TEST_F(SectorFileTest, FailedTableExtension) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the file layer's fault seam";
  IDiskSTD* device = Formatted();
  IDiskFile* const untouched = reinterpret_cast<IDiskFile*>(0x1234);
  IDiskFile* table = untouched;
  ZKFaultFail(ZKOP_WRITE, 0, 1, ERROR_DISK_FULL);
  {
    zktest::PrintCapture print;
    EXPECT_EQ(ZK_ERR_LATCHED, device->OpenTable(&table, 3));
    EXPECT_EQ((std::vector<std::string>{
                  "DiskSTD====>(Func = IDiskFileSTD::Open, line = 424)\n",
                  "Write Disk Error... pos = 0x0, sectornum = 0x00005ff8, error 0x00000070\n"}),
              print.Calls());
  }
  EXPECT_EQ(nullptr, table);
  EXPECT_TRUE(m_disk->IsLatched());
  m_disk->ClearError();

  // The object itself keeps its handle and no range after a failed extension.
  {
    IDiskFileSTD file;
    file.m_owner = m_disk.get();
    ZKFaultFail(ZKOP_WRITE, 0, 1, ERROR_DISK_FULL);
    EXPECT_EQ(ZK_ERR_LATCHED, file.Open(Path("table20.idx").c_str(), 2, 4));
    EXPECT_NE(INVALID_HANDLE_VALUE, file.m_handle);
    EXPECT_EQ(0u, file.m_sectorbase);
    EXPECT_EQ(0u, file.m_sectornum);
    EXPECT_EQ(ZK_ERR_STATE, file.Open(Path("table21.idx").c_str(), 0, 4));
    m_disk->ClearError();
  }
  Open(Path("table20.idx"), 0, 4);  // the destructor let it go

  table = untouched;
  ZKFaultFail(ZKOP_SEEK, 0, 1, ERROR_NEGATIVE_SEEK);
  EXPECT_EQ(ZK_ERR_OS, device->OpenTable(&table, 4));
  EXPECT_EQ(nullptr, table);
  EXPECT_FALSE(m_disk->IsLatched());
  Open(Path("table4.idx"), 0, 4);  // closed after the failed seek
}

namespace {
#if !defined(_WIN32)
// (offset, bytes) of each WriteFile, through the layer's table (which only
// exists over the layer of this library, not over kernel32).
struct GrowthTrace {
  static ZKWin32Syscalls s_below;
  static uint64_t s_at;
  static std::vector<uint64_t> s_writes;
  static BOOL Seek(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER out, DWORD how) {
    s_at = (uint64_t)to.QuadPart;
    return s_below.SetFilePointerEx(h, to, out, how);
  }
  static BOOL Write(HANDLE h, LPCVOID b, DWORD n, LPDWORD done, LPVOID o) {
    s_writes.push_back(s_at);
    s_writes.push_back(n);
    s_at += n;
    return s_below.WriteFile(h, b, n, done, o);
  }
  static void Install() {
    s_writes.clear();
    s_below = ZKWin32GetSyscalls();
    ZKWin32Syscalls t = s_below;
    t.SetFilePointerEx = Seek;
    t.WriteFile = Write;
    ZKWin32SetSyscalls(&t);
  }
  static void Remove() { ZKWin32SetSyscalls(&s_below); }
};
ZKWin32Syscalls GrowthTrace::s_below;
uint64_t GrowthTrace::s_at = 0;
std::vector<uint64_t> GrowthTrace::s_writes;
#else
struct GrowthTrace {
  static void Install() {}
  static void Remove() {}
  static std::vector<uint64_t> s_writes;
};
std::vector<uint64_t> GrowthTrace::s_writes;
#endif
}  // namespace

// Growth ahead: with extents of 4 sectors from sector 2, a write that ends
// beyond the file writes the zeros up to the end of its extent with it,
// starting where the file ends (never before it): zeros before the sectors,
// the sectors, zeros after them, one write each from one file position (the
// zeros from a small block, no buffer of an extent); a write the file
// reaches, or one below the first extent, is written as given. No byte the
// file held changes, and the sectors given land exactly.
TEST_F(SectorFileTest, GrowthAheadWritesZerosOnlyWhereTheFileDoesNotReach) {
  const uint64_t kNum = 14;  // sectors 0-1, then extents 2-5, 6-9, 10-13
  const struct {
    const char* name;
    uint64_t fileBytes;  // size before the write (contents: a pattern)
    uint64_t sector;
    uint32_t count;
    uint64_t sizeAfter;            // bytes
    std::vector<uint64_t> writes;  // (at, bytes) of each write, in order
  } rows[] = {
      {"an empty file: the extent, the gap before it left to the system", 0, 2, 1, 6 * kSector,
       {2 * kSector, kSector, 3 * kSector, 3 * kSector}},
      {"below the first extent: as given", 0, 1, 1, 2 * kSector, {kSector, kSector}},
      {"the file ends where the extent starts", 2 * kSector, 2, 1, 6 * kSector,
       {2 * kSector, kSector, 3 * kSector, 3 * kSector}},
      {"the file ends inside the extent, before the sector", 3 * kSector, 4, 1, 6 * kSector,
       {3 * kSector, kSector, 4 * kSector, kSector, 5 * kSector, kSector}},
      {"the file ends inside the sector written", 4 * kSector + 100, 4, 1, 6 * kSector,
       {4 * kSector, kSector, 5 * kSector, kSector}},
      {"the file reaches: as given", 6 * kSector, 5, 1, 6 * kSector, {5 * kSector, kSector}},
      {"the last sector of an extent", 6 * kSector, 9, 1, 10 * kSector,
       {6 * kSector, 3 * kSector, 9 * kSector, kSector}},
      {"a gap before the extent stays the system's", 2 * kSector, 7, 1, 10 * kSector,
       {6 * kSector, kSector, 7 * kSector, kSector, 8 * kSector, 2 * kSector}},
      {"two sectors across two extents: as given", 2 * kSector, 5, 2, 7 * kSector, {5 * kSector, 2 * kSector}},
  };
  BindDevice(40064);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = Path("grow.bin");
    zktest::RemoveTree(path);
    const std::vector<uint8_t> before = Pattern(kNum + 1, 7);
    zktest::WriteBytes(path, std::vector<uint8_t>(before.begin(), before.begin() + row.fileBytes));
    std::unique_ptr<IDiskFileSTD> file = Open(path, 0, kNum);
    file->SetGrowth(2, 4);
    EXPECT_EQ(row.fileBytes, file->m_filesize);
    const std::vector<uint8_t> data = Pattern(row.count, 0xA0);
    const bool seam = zktest::HaveFaultSeam();
    if (seam) GrowthTrace::Install();
    const int32_t r = file->SectorWrite(data.data(), row.sector, row.count);
    if (seam) {
      GrowthTrace::Remove();
      EXPECT_EQ(row.writes, GrowthTrace::s_writes);
    }
    ASSERT_EQ(0, r);
    EXPECT_EQ(row.sizeAfter, file->m_filesize);
    file.reset();
    const std::vector<uint8_t> after = zktest::ReadBytes(path);
    ASSERT_EQ(row.sizeAfter, after.size());
    for (uint64_t i = 0; i < after.size(); i++) {
      const uint64_t s = i / kSector;
      uint8_t want;
      if (s >= row.sector && s < row.sector + row.count)
        want = data[i - row.sector * kSector];
      else if (i < row.fileBytes)
        want = before[i];
      else
        want = 0;
      ASSERT_EQ(want, after[i]) << "byte " << i;
    }
  }
}

// A disk that has room for a sector but not for its extent: the sector is
// written as given and the file is not grown ahead any more.
TEST_F(SectorFileTest, GrowthAheadGivesWayToAFullDisk) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  BindDevice(40064);
  const std::string path = Path("full.bin");
  std::unique_ptr<IDiskFileSTD> file = Open(path, 0, 64);
  file->SetGrowth(0, 16);
  const std::vector<uint8_t> data = Pattern(1, 3);
  ZKFaultFail(ZKOP_WRITE, 0, 1, ERROR_DISK_FULL);
  ASSERT_EQ(0, file->SectorWrite(data.data(), 0, 1));
  EXPECT_EQ(kSector, file->m_filesize);
  EXPECT_EQ(0u, file->m_growstep);
  ASSERT_EQ(0, file->SectorWrite(data.data(), 1, 1));
  EXPECT_FALSE(m_disk->IsLatched());
  file.reset();
  EXPECT_EQ(2 * kSector, zktest::FileSize(path));
}
