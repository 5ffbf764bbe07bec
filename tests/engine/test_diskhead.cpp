// SPDX-License-Identifier: Apache-2.0
// The disk head: the geometry that InitHead builds for a capacity, the head
// bytes on disk, what CheckDiskHead accepts and rejects (and prints), and the
// text of DumpDiskHead.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace {

const char kInitHeadLine[] = "IDiskIO====>(Func = IDiskIO::InitHead, line = 187)\n";
const char kCheckHeadLine[] = "IDiskIO====>(Func = IDiskIO::CheckDiskHead, line = 89)\n";

// The dump of a head, line by line as the device prints it.
std::string ExpectedDump(const DISKHEAD& h) {
  char line[256];
  std::string text = "<-----------------DISKHEAD--------------------------->\n";
  auto add = [&](int n) { text.append(line, (size_t)n); };
  add(snprintf(line, sizeof line, "\t\tmagic      = 0x%08x, version = 0x%08x\n", h.magic, h.version));
  add(snprintf(line, sizeof line, "\t\tgroup      = %d, access = 0x%08x\n", (int)h.group, h.access));
  add(snprintf(line, sizeof line, "\t\tbootnum    = %d, sectortable = %d, sectordata = %d\n",
               (int)h.bootnum, (int)h.sectortable, (int)h.sectordata));
  add(snprintf(line, sizeof line, "\t\tsectorbits = %d, clusterbits = %d, blockbits = %d\n",
               (int)h.sectorbits, (int)h.clusterbits, (int)h.blockbits));
  add(snprintf(line, sizeof line, "\t\tsectornum  = 0x%llx, clusternum = 0x%llx, blocknum = %d\n",
               (unsigned long long)h.sectornum, (unsigned long long)h.clusternum, (int)h.blocknum));
  add(snprintf(line, sizeof line, "\t\tfiletblpos = 0x%04x, filetblnum = %d\n", h.filetblpos,
               (int)h.filetblnum));
  add(snprintf(line, sizeof line, "\t\tdiskextpos = 0x%08x, diskextnum = %d\n", h.diskextpos,
               (int)h.diskextnum));
  add(snprintf(line, sizeof line, "\t\ttableuse   = %d, tablenum = %d,tablemask 0x%llx\n",
               (int)h.tableuse, (int)h.tablenum, (unsigned long long)h.tablemask));
  add(snprintf(line, sizeof line, "\t\tdisklogpos = 0x%08x, disklognum = %d\n", h.disklogpos,
               (int)h.disklognum));
  add(snprintf(line, sizeof line, "\t\tlogheadnum = %d, \tlogdatanum = %d\n", (int)h.logheadnum,
               (int)h.logdatanum));
  add(snprintf(line, sizeof line, "\t\tlogdatapos = 0x%08x, logclusnum = %d\n", h.logdatapos,
               (int)h.logclusnum));
  add(snprintf(line, sizeof line, "\t\tlogheadbit = %d, \tlogidxbit = %d\n", (int)h.logheadbit,
               (int)h.logidxbit));
  add(snprintf(line, sizeof line, "\t\tlogdatabit = %d, \tlogclusbit = %d\n", (int)h.logdatabit,
               (int)h.logclusbit));
  text += "<------------------------------------------------------>\n";
  return text;
}

// The fields that every new head carries whatever the capacity.
void ExpectFixedFields(const DISKHEAD& h, uint32_t access, uint32_t group) {
  EXPECT_EQ(0, memcmp(&h.magic, "ZUZE", 4));
  EXPECT_EQ(0x30003u, h.version);
  EXPECT_EQ(access, h.access);
  EXPECT_EQ(group, h.group);
  EXPECT_EQ(8u, h.sectortable);
  EXPECT_EQ(13u, h.sectorbits);
  EXPECT_EQ(13u, h.clusterbits);
  EXPECT_EQ(8u, h.blockbits);
  EXPECT_EQ(16384u, h.filetblpos);
  EXPECT_EQ(8192u, h.diskextpos);
  EXPECT_EQ(8192u, h.diskextnum);
  EXPECT_EQ(0u, h.tableuse);
  EXPECT_EQ(32u, h.tablenum);
  EXPECT_EQ(0u, h.tablemask);
  EXPECT_EQ(h.sectordata, h.disklogpos);
  EXPECT_EQ(131072u, h.disklognum);
  EXPECT_EQ(8u, h.logheadnum);
  EXPECT_EQ(130936u, h.logdatanum);
  EXPECT_EQ(8u, h.logdatapos);
  EXPECT_EQ(2046u, h.logclusnum);
  EXPECT_EQ(6u, h.logheadbit);
  EXPECT_EQ(5u, h.logidxbit);
  EXPECT_EQ(9u, h.logdatabit);
  EXPECT_EQ(6u, h.logclusbit);
}

class HeadTest : public EngineTest {
protected:
  // A device for `capacity` sectors, given to Open in MiB or, with `direct`,
  // set on the device; the disk's access 0x45 and group 9.
  IDiskSTD* Bind(uint64_t capacity, bool direct) {
    BindDevice(direct ? 0 : capacity / 128);
    if (direct) Device()->m_capacity = capacity;
    EXPECT_EQ(capacity, Device()->m_capacity);
    zktest::SetAccessOf(*m_disk, 0x45);
    zktest::SetGroupOf(*m_disk, 9);
    return Device();
  }
};

struct Geometry {
  uint64_t capacity;
  bool direct;  // the capacity is not a whole number of MiB, or too large for a drive
  uint32_t v;
  uint32_t bootnum, sectordata;
  uint64_t clusternum;
  uint32_t blocknum;
};

void ExpectGeometry(const Geometry& g, const DISKHEAD& h) {
  EXPECT_EQ(g.bootnum, h.bootnum);
  EXPECT_EQ(g.sectordata, h.sectordata);
  EXPECT_EQ(g.sectordata, h.disklogpos);
  EXPECT_EQ(g.capacity, h.sectornum);
  EXPECT_EQ(g.clusternum, h.clusternum);
  EXPECT_EQ(g.blocknum, h.blocknum);
  EXPECT_EQ(g.v * 8192u, h.filetblnum);
  ExpectFixedFields(h, 0x45, 9);
}

}  // namespace

TEST_F(HeadTest, WorkedExamples) {
  const Geometry rows[] = {
      {2097152, false, 1, 24576, 786432, 142, 0},          // 16 GiB
      {5128192, false, 1, 24576, 786432, 512, 2},          // 39.125 GiB
      {8388608, false, 1, 24576, 786432, 910, 3},          // 64 GiB
      {13107200, false, 1, 24576, 786432, 1486, 5},        // 100 GiB
      {65536000, false, 1, 24576, 786432, 7886, 30},       // 500 GiB
      {262144000, false, 1, 24576, 786432, 31886, 124},    // 2000 GiB
      {8592031744ull, true, 2, 32768, 1048576, 1048686, 4096},  // 4097 blocks
  };
  for (const Geometry& g : rows) {
    SCOPED_TRACE("capacity " + std::to_string(g.capacity));
    IDiskSTD* device = Bind(g.capacity, g.direct);
    zktest::PrintCapture print;
    DISKHEAD head;
    memset(&head, 0xEE, sizeof head);
    ASSERT_EQ(0, device->InitHead(&head));
    ExpectGeometry(g, head);
    EXPECT_EQ(std::vector<std::string>{kInitHeadLine}, print.Calls());
  }
}

// Below one block the boot area takes what the arithmetic gives, but no
// cluster or block is counted; at 4 GiB and below there is no room for a head.
TEST_F(HeadTest, BelowOneBlockAndTooSmall) {
  const Geometry fits[] = {
      {524289, true, 0, 16384, 524288, 0, 0},
      {1048576, false, 0, 16384, 524288, 0, 0},
      {2097151, true, 0, 16384, 524288, 0, 0},
  };
  for (const Geometry& g : fits) {
    SCOPED_TRACE("capacity " + std::to_string(g.capacity));
    DISKHEAD head;
    memset(&head, 0xEE, sizeof head);
    ASSERT_EQ(0, Bind(g.capacity, g.direct)->InitHead(&head));
    ExpectGeometry(g, head);
  }
  for (uint64_t capacity : {524288ull, 524287ull, 0ull}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    IDiskSTD* device = Bind(capacity, true);
    zktest::PrintCapture print;
    DISKHEAD head;
    memset(&head, 0xEE, sizeof head);
    EXPECT_EQ(ZK_ERR_TOOSMALL, device->InitHead(&head));
    // The fields up to the boot area are set, the rest is left as it was.
    EXPECT_EQ(0, memcmp(&head.magic, "ZUZE", 4));
    EXPECT_EQ(0x45u, head.access);
    EXPECT_EQ(16384u, head.bootnum);
    EXPECT_EQ(524288u, head.sectordata);
    EXPECT_EQ(524288u, head.disklogpos);
    EXPECT_EQ(131072u, head.disklognum);
    EXPECT_EQ(0xEEEEEEEEEEEEEEEEull, head.sectornum);
    EXPECT_EQ(0xEEEEEEEEu, head.sectorbits);
    EXPECT_EQ(0xEEEEEEEEu, head.blocknum);
    EXPECT_EQ(0xEEEEEEEEu, head.filetblpos);
    EXPECT_TRUE(print.Calls().empty());
  }
  EXPECT_EQ(ZK_ERR_ARG, Bind(2097152, false)->InitHead(nullptr));
}

// Heads with blocknum 0 and 1 are built for volumes below 626 clusters; they
// must open again.
TEST_F(HeadTest, SmallVolumeHeadsOpenAgain) {
  const struct {
    uint64_t capacity;
    uint32_t blocknum;
  } rows[] = {{2097152, 0}, {5128191, 1}, {5128192, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE("capacity " + std::to_string(row.capacity));
    IDiskSTD* device = BindDevice(0);
    device->m_capacity = row.capacity;
    ASSERT_EQ(0, device->FormatDevice());
    ASSERT_EQ(row.blocknum, device->HeadPage()->blocknum);
    ASSERT_EQ(0, device->SectorWrite(device->HeadPage(), 0, 1));
    ASSERT_EQ(0, device->Flush());

    // As the log system opens it: size 0, the head read from the file.
    device = BindDevice(0);
    ASSERT_EQ(0, device->OpenDevice());
    EXPECT_EQ(row.capacity, device->HeadPage()->sectornum);
    EXPECT_EQ(0, device->CheckDiskHead());
    // A device that knows its capacity accepts it too.
    device = BindDevice(0);
    device->m_capacity = row.capacity;
    ASSERT_EQ(0, device->OpenDevice());
    EXPECT_EQ(0, device->CheckDiskHead());
  }
}

// A formatted disk's head file: one sector, the head in its first 116 bytes.
TEST_F(HeadTest, NewHeadBytesOnDisk) {
  OpenDisk();
  m_disk.reset();
  ASSERT_EQ(8192u, zktest::FileSize(HeadFile()));
  const std::vector<uint8_t> bytes = zktest::ReadBytes(HeadFile());
  ASSERT_EQ(8192u, bytes.size());
  EXPECT_EQ((std::vector<uint8_t>{'Z', 'U', 'Z', 'E', 0x03, 0x00, 0x03, 0x00}),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x20, 0x00}),
            std::vector<uint8_t>(bytes.begin() + 76, bytes.begin() + 80));
  EXPECT_EQ((std::vector<uint8_t>{0x06, 0x05, 0x09, 0x06}),
            std::vector<uint8_t>(bytes.begin() + 112, bytes.begin() + 116));
  for (size_t i = 116; i < bytes.size(); i++) ASSERT_EQ(0, bytes[i]) << "byte " << i;
}

namespace {
// A device of the one kind that may start a disk whose access has bit 0x10.
class Type3Device : public IDiskSTD {
public:
  int32_t GetDiskType() override { return 3; }
};
}  // namespace

// One row per condition of the check, in its order; each shows what is
// printed: the dump alone, the dump and the line for access bit 0x10, or
// nothing when there is no head to look at.
TEST_F(HeadTest, CheckDiskHeadConditions) {
  enum Printed { kNothing, kDump, kDumpAndLine };
  struct Row {
    const char* name;
    std::function<void(IDiskSTD*, DISKHEAD*)> change;
    int32_t result;
    Printed printed;
    bool type3;
  };
  const Row rows[] = {
      {"as built", [](IDiskSTD*, DISKHEAD*) {}, 0, kDump, false},
      {"not bound", [](IDiskSTD* d, DISKHEAD*) { d->m_owner = nullptr; }, ZK_ERR_STATE, kNothing, false},
      {"head file closed", [](IDiskSTD* d, DISKHEAD*) { d->CloseDevice(); }, ZK_ERR_ARG, kNothing, false},
      {"magic", [](IDiskSTD*, DISKHEAD* h) { memcpy(&h->magic, "ZUZF", 4); }, ZK_ERR_BADHEAD, kDump, false},
      {"magic before access", [](IDiskSTD*, DISKHEAD* h) {
         h->magic = 0;
         h->access |= 0x10;
       }, ZK_ERR_BADHEAD, kDump, false},
      {"version 0x30001", [](IDiskSTD*, DISKHEAD* h) { h->version = 0x30001; }, ZK_ERR_BADHEAD, kDump, false},
      {"version 0x30004", [](IDiskSTD*, DISKHEAD* h) { h->version = 0x30004; }, ZK_ERR_BADHEAD, kDump, false},
      {"version 0x30002", [](IDiskSTD*, DISKHEAD* h) { h->version = 0x30002; }, 0, kDump, false},
      {"sectorbits", [](IDiskSTD*, DISKHEAD* h) { h->sectorbits = 12; }, ZK_ERR_BADHEAD, kDump, false},
      {"clusterbits", [](IDiskSTD*, DISKHEAD* h) { h->clusterbits = 14; }, ZK_ERR_BADHEAD, kDump, false},
      {"sectornum + 1", [](IDiskSTD*, DISKHEAD* h) { h->sectornum++; }, ZK_ERR_BADHEAD, kDump, false},
      {"sectornum - 1", [](IDiskSTD*, DISKHEAD* h) { h->sectornum--; }, ZK_ERR_BADHEAD, kDump, false},
      {"sectornum, capacity 0", [](IDiskSTD* d, DISKHEAD* h) {
         h->sectornum = 77;
         d->m_capacity = 0;
       }, 0, kDump, false},
      {"blocknum 0", [](IDiskSTD*, DISKHEAD* h) { h->blocknum = 0; }, 0, kDump, false},
      {"blocknum 1", [](IDiskSTD*, DISKHEAD* h) { h->blocknum = 1; }, 0, kDump, false},
      {"access 0x10", [](IDiskSTD*, DISKHEAD* h) { h->access = 0x17; }, ZK_ERR_BADHEAD, kDumpAndLine, false},
      {"access 0x10, type 3", [](IDiskSTD*, DISKHEAD* h) { h->access = 0x17; }, 0, kDump, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IDiskSTD* device = BindDevice(40064, nullptr, row.type3 ? new Type3Device : nullptr);
    ASSERT_EQ(0, device->FormatDevice());  // 5128192 sectors: blocknum 2
    DISKHEAD* head = device->HeadPage();
    ASSERT_NE(nullptr, head);
    row.change(device, head);
    const DISKHEAD before = *head;

    zktest::PrintCapture print;
    EXPECT_EQ(row.result, device->CheckDiskHead());
    std::vector<std::string> expected;
    if (row.printed != kNothing) expected.push_back(ExpectedDump(before));
    if (row.printed == kDumpAndLine) expected.push_back(kCheckHeadLine);
    EXPECT_EQ(expected, print.Calls());
    EXPECT_EQ(0, memcmp(&before, head, sizeof before)) << "the check changed the head";
    device->m_owner = m_disk.get();
  }
}

TEST_F(HeadTest, DumpText) {
  DISKHEAD h;
  memset(&h, 0, sizeof h);
  memcpy(&h.magic, "ZUZE", 4);
  h.version = 0x30003;
  h.access = 0x45;
  h.group = 9;
  h.bootnum = 24576;
  h.sectortable = 8;
  h.sectordata = 786432;
  h.sectorbits = 13;
  h.clusterbits = 12;
  h.blockbits = 8;
  h.sectornum = 0x123456789ull;
  h.clusternum = 0xABCDEF012ull;
  h.blocknum = 31;
  h.filetblpos = 0x4000;
  h.filetblnum = 8192;
  h.diskextpos = 0x2000;
  h.diskextnum = 8191;
  h.tableuse = 3;
  h.tablenum = 32;
  h.tablemask = 0x8000000000000001ull;
  h.disklogpos = 0xC0000;
  h.disklognum = 131072;
  h.logheadnum = 8;
  h.logdatanum = 130936;
  h.logdatapos = 9;
  h.logclusnum = 2046;
  h.logheadbit = 6;
  h.logidxbit = 5;
  h.logdatabit = 9;
  h.logclusbit = 7;

  zktest::PrintCapture print;
  DumpDiskHead(&h);
  DumpDiskHead(nullptr);
  const std::vector<std::string> calls = print.Calls();
  ASSERT_EQ(1u, calls.size()) << "one text for the head, nothing for null";
  EXPECT_EQ(ExpectedDump(h), calls[0]);
  // Group is printed before access; 64-bit fields in full.
  EXPECT_NE(std::string::npos, calls[0].find("\t\tgroup      = 9, access = 0x00000045\n"));
  EXPECT_NE(std::string::npos,
            calls[0].find("\t\tsectornum  = 0x123456789, clusternum = 0xabcdef012, blocknum = 31\n"));
  EXPECT_NE(std::string::npos, calls[0].find("tablemask 0x8000000000000001\n"));
  EXPECT_NE(std::string::npos, calls[0].find("\t\tfiletblpos = 0x4000, filetblnum = 8192\n"));
}
