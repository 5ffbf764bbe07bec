// SPDX-License-Identifier: Apache-2.0
#include "ZKTestUtil.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "ZKWin32Fault.h"

namespace fs = std::filesystem;

namespace zktest {

// The random part keeps names from different processes apart, and the atomic counter keeps names
// apart within one process, even across threads.
std::string MakeTempDir(const std::string& tag) {
  static std::atomic<unsigned> counter(0);
  std::random_device rd;
  for (;;) {
    char name[96];
    snprintf(name, sizeof(name), "zk-%s-%08x-%u", tag.c_str(), rd(), counter.fetch_add(1));
    fs::path p = fs::temp_directory_path() / name;
    std::error_code ec;
    // create_directory returns false for a directory that already exists, so the loop tries
    // another name and the caller gets only a directory made by this call.
    if (fs::create_directory(p, ec)) return p.generic_string();
  }
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing tree or a failed removal passes silently.
  fs::remove_all(path, ec);
}

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  uint64_t n = fs::file_size(path, ec);
  // On failure file_size returns the largest value, not 0, hence the test of ec; a missing file
  // and an empty one both give 0.
  return ec ? 0 : n;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t size) {
  std::vector<uint8_t> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.seekg((std::streamoff)offset);
  in.read(reinterpret_cast<char*>(bytes.data()), (std::streamsize)size);
  // A short read shrinks the result: 4 bytes asked at offset 8 of a 10-byte file give 2, and a
  // missing file gives none.
  bytes.resize((size_t)in.gcount());
  return bytes;
}

void WriteAt(const std::string& path, uint64_t offset, const void* data, size_t size) {
  // Opening with in and out together neither truncates the file nor creates a missing one, so the
  // bytes around the written range survive.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp((std::streamoff)offset);
  f.write(static_cast<const char*>(data), (std::streamsize)size);
}

void FlipByte(const std::string& path, uint64_t offset) {
  std::vector<uint8_t> b = ReadAt(path, offset, 1);
  // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_EQ(b.size(), 1u) << path << " has no byte at " << offset;
  // Inverting all eight bits changes any value (0x5A becomes 0xA5), and a second flip restores it.
  b[0] ^= 0xFF;
  WriteAt(path, offset, b.data(), 1);
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------

namespace {
// Guards s_prints, the one store that every PrintCapture shares because the handler ignores its
// context.
std::mutex s_printmutex;
std::vector<std::string> s_prints;

void CaptureHandler(const char* text, void*) {
  std::lock_guard<std::mutex> lock(s_printmutex);
  s_prints.push_back(text);
}
}  // namespace

PrintCapture::PrintCapture() {
  Clear();
  ZKSetPrintHandler(CaptureHandler, 0);
}

// Removes the handler instead of restoring an earlier one, so captures must not nest.
PrintCapture::~PrintCapture() { ZKSetPrintHandler(0, 0); }

std::vector<std::string> PrintCapture::Calls() const {
  std::lock_guard<std::mutex> lock(s_printmutex);
  return s_prints;
}

std::string PrintCapture::Text() const {
  std::lock_guard<std::mutex> lock(s_printmutex);
  std::string all;
  for (const auto& s : s_prints) all += s;
  return all;
}

// Searches the joined text, so a match may span two calls: after "ab" and "cd", "bc" is contained
// but Count gives 0. Text takes the mutex, which must not be held here already.
bool PrintCapture::Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

size_t PrintCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(s_printmutex);
  size_t n = 0;
  for (const auto& s : s_prints) n += s.find(text) != std::string::npos;
  return n;
}

void PrintCapture::Clear() {
  std::lock_guard<std::mutex> lock(s_printmutex);
  s_prints.clear();
}

// ---------------------------------------------------------------------------

LogItem MakeItem(uint32_t seq, RXTIME time, int32_t type) {
  LogItem item;
  // Clears padding and the tails of the text fields too, since SameItem compares raw bytes.
  memset(&item, 0, sizeof(item));
  item.magic = ZKLOG_ITEM_MAGIC;
  item.time = time;
  item.type = type;
  item.info = (int32_t)(seq * 7 + 1);
  snprintf(item.user, sizeof(item.user), "user%u", seq % 97);
  item.devicetype = (int32_t)(seq % 5);
  snprintf(item.devicename, sizeof(item.devicename), "device-%u", seq);
  snprintf(item.groupname, sizeof(item.groupname), "group-%u", seq % 13);
  item.chntype = (int32_t)(seq % 3);
  snprintf(item.chnname, sizeof(item.chnname), "channel-%u", seq);
  item.detail = (int32_t)seq;
  // Stores seq lowest byte first: 0x01020304 gives 04 03 02 01.
  for (int i = 0; i < 4; i++) item.reserved0[i] = (uint8_t)(seq >> (8 * i));
  for (int i = 0; i < 256; i++) item.reserved1[i] = (uint8_t)(seq * 31 + i);
  return item;
}

RXTIME TimeAt(uint32_t seconds) {
  // Days of 2026 from January 1; the months are walked so that any offset
  // within the year gives a valid packed time.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For 2682061 seconds, day is 31 and rest 3661; the walk takes off January's 31 days, giving
  // February 1, 01:01:01. Offsets must stay below 31536000, the seconds of 365 days.
  uint32_t day = seconds / 86400, rest = seconds % 86400;
  int month = 0;
  while (month < 11 && day >= (uint32_t)days[month]) day -= days[month++];
  return CZKTime::Make(2026, month + 1, (int)day + 1, (int)(rest / 3600), (int)(rest / 60 % 60),
                       (int)(rest % 60));
}

bool SameItem(const LogItem& a, const LogItem& b) { return memcmp(&a, &b, sizeof(LogItem)) == 0; }

std::vector<LogItem> Items(const CZKList& list) {
  std::vector<LogItem> items;
  // Copies each record, so the result outlives the list and its blocks.
  for (const ZKLISTNODE* n = list.GetHead(); n; n = n->next) items.push_back(*static_cast<const LogItem*>(n->data));
  return items;
}

IDisk* SlotDisk() {
  IZKFSLogSystem* system = nullptr;
  if (ZKGetLogSystem(&system) != 0 || system == nullptr) return nullptr;
  IDisk* disk = system->GetDisk(0, 0, false);
  system->Release();
  return disk;
}

std::vector<uint32_t> Search::Seqs() const {
  std::vector<uint32_t> seqs;
  for (const LogItem& item : items) seqs.push_back((uint32_t)item.detail);
  return seqs;
}

Search SearchAll() {
  Search s;
  ZKLOGHANDLE h = nullptr;
  s.end = ZKLogOpen(&h, nullptr);
  if (s.end != 0) return s;
  // Bounds a search that never reports an end; end is then still 0.
  for (int guard = 0; guard < 100000; guard++) {
    IZKFSLogList list;
    s.end = ZKLogRead(h, &list, 0);
    // Records are kept before the result is tested, so those delivered by the read that ends the
    // search are not lost.
    for (const LogItem& item : Items(list)) s.items.push_back(item);
    if (s.end != 0) break;
  }
  ZKLogClose(h);
  return s;
}

bool HaveFaultSeam() { return ZKFaultAvailable() != 0; }

void ResetFaults() {
  if (!ZKFaultAvailable()) return;
  // Resetting first leaves the free-space values below in force on return, for both Linux and
  // Windows roots.
  ZKFaultReset();
  ZKFaultSetFreeSpace("/", 100ull << 30);
  ZKFaultSetFreeSpace("C:\\", 100ull << 30);
}

namespace {
// Every test binary that links these helpers starts with the seam's defaults.
class FaultDefaults : public ::testing::Environment {
public:
  void SetUp() override { ResetFaults(); }
  void TearDown() override {
    if (ZKFaultAvailable()) ZKFaultReset();
  }
};
// Initializing this pointer registers the environment before main runs the tests; googletest owns
// the object and deletes it.
const ::testing::Environment* const s_faultdefaults = ::testing::AddGlobalTestEnvironment(new FaultDefaults);
}  // namespace

}  // namespace zktest
