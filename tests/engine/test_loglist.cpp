// SPDX-License-Identifier: Apache-2.0
// IZKFSLogList: its text form (exact), Dump, copies that own their records,
// and a list filled by a reader.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "EngineFixture.h"

namespace {

const char kBanner0[] = "<==============IZKFSLogList(count = 0)===============>\n";

// A heap copy of a record, as ZKLogRead appends it.
void Add(IZKFSLogList& list, const LogItem& item) {
  void* block = malloc(sizeof(LogItem));
  memcpy(block, &item, sizeof(LogItem));
  ASSERT_TRUE(list.AddTail(block));
}

std::string Banner(int count) {
  return "<==============IZKFSLogList(count = " + std::to_string(count) + ")===============>\n";
}

// A record whose text fields fill their whole width, with no zero byte.
LogItem FullWidthItem() {
  LogItem item = zktest::MakeItem(9, 0, 40);
  memset(item.user, 'u', sizeof(item.user));
  memset(item.devicename, 'd', sizeof(item.devicename));
  memset(item.groupname, 'g', sizeof(item.groupname));
  memset(item.chnname, 'c', sizeof(item.chnname));
  return item;
}

// The two lines of the list below, written out by hand.
std::string Lines() {
  return "2026-01-01 00:00:05 type = 3, info = 36, user = user5, devicetype = 0, devicename = device-5, "
         " groupname = group-5, chntype = 2, chnname = channel-5, detail = 5\n"
         "0000-00-00 00:00:00 type = 40, info = 64, user = " +
         std::string(32, 'u') + ", devicetype = 4, devicename = " + std::string(64, 'd') + ", " +
         " groupname = " + std::string(64, 'g') + ", chntype = 0, chnname = " + std::string(64, 'c') +
         ", detail = 9\n";
}

void FillTwo(IZKFSLogList& list) {
  Add(list, zktest::MakeItem(5, zktest::TimeAt(5), 3));
  Add(list, FullWidthItem());
}

class DerivedList : public IZKFSLogList {
public:
  void ToString(CZKString& text) override { text.Append("derived text"); }
};

}  // namespace

TEST(LogListTest, ToStringText) {
  IZKFSLogList list;
  CZKString text;
  list.ToString(text);
  EXPECT_STREQ(kBanner0, text.GetText());

  FillTwo(list);
  CZKString more("before|");
  list.ToString(more);
  EXPECT_EQ("before|" + Banner(2) + Lines(), more.GetText());
  // Appends to what the string holds: twice gives the text twice.
  list.ToString(more);
  EXPECT_EQ("before|" + Banner(2) + Lines() + Banner(2) + Lines(), more.GetText());
}

TEST(LogListTest, DumpPrintsTheTextForm) {
  zktest::PrintCapture capture;
  IZKFSLogList empty;
  empty.Dump();
  IZKFSLogList list;
  FillTwo(list);
  list.Dump();
  DerivedList derived;
  derived.Dump();  // through the class's own text form
  EXPECT_EQ((std::vector<std::string>{kBanner0 + std::string("\n"), Banner(2) + Lines() + "\n", "derived text\n"}),
            capture.Calls());
}

TEST(LogListTest, CopiesOwnTheirRecords) {
  IZKFSLogList list;
  for (uint32_t i = 0; i < 3; i++) Add(list, zktest::MakeItem(i, zktest::TimeAt(i), 1));
  const std::vector<LogItem> items = zktest::Items(list);

  IZKFSLogList copy(list);
  IZKFSLogList assigned;
  Add(assigned, zktest::MakeItem(50, zktest::TimeAt(50), 1));  // released by the assignment
  assigned = list;
  IZKFSLogList& self = list;
  list = self;  // self-assignment keeps the records

  for (const IZKFSLogList* l : {&list, &copy, &assigned}) {
    std::vector<LogItem> got = zktest::Items(*l);
    ASSERT_EQ(3u, got.size());
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(zktest::SameItem(items[i], got[i])) << i;
  }
  // Each list has blocks of its own.
  for (const ZKLISTNODE *a = list.GetHead(), *b = copy.GetHead(), *c = assigned.GetHead(); a;
       a = a->next, b = b->next, c = c->next) {
    EXPECT_NE(a->data, b->data);
    EXPECT_NE(a->data, c->data);
    EXPECT_NE(b->data, c->data);
  }
  static_cast<LogItem*>(list.GetHead()->data)->detail = 999;
  EXPECT_EQ(0, zktest::Items(copy)[0].detail);
  EXPECT_EQ(0, zktest::Items(assigned)[0].detail);
  // The three lists release their blocks once each when they go.
}

class LogListReadTest : public EngineTest {};

TEST_F(LogListReadTest, ListFilledByAReaderIsNewestFirst) {
  OpenDisk();
  WriteRecords(0, 3);
  ZKLOGHANDLE reader = nullptr;
  ASSERT_EQ(0, ZKLogOpen(&reader, m_disk.get()));
  IZKFSLogList list;
  EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(reader, &list, 0));
  EXPECT_EQ(0, ZKLogClose(reader));

  CZKString text;
  list.ToString(text);
  std::string expected = Banner(3);
  for (int seq = 2; seq >= 0; seq--) {
    const LogItem item = zktest::MakeItem((uint32_t)seq, zktest::TimeAt((uint32_t)seq), seq);
    char line[512];
    snprintf(line, sizeof(line),
             "2026-01-01 00:00:%02d type = %d, info = %d, user = %s, devicetype = %d, devicename = %s, "
             " groupname = %s, chntype = %d, chnname = %s, detail = %d\n",
             seq, item.type, item.info, item.user, item.devicetype, item.devicename, item.groupname, item.chntype,
             item.chnname, item.detail);
    expected += line;
  }
  EXPECT_EQ(expected, text.GetText());
}
