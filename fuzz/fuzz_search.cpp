// SPDX-License-Identifier: Apache-2.0
// Fuzz target: searches over an arbitrary index image and arbitrary data
// clusters, with arbitrary time ranges, masks and batch sizes.
//
// The head file is a valid one made at start-up; the input builds
// ruzovuzera.log:
//   0-3    search start (RXTIME; 0: none)     4-7   search end (RXTIME; 0: none)
//   8-11   type mask                           12-13 batch size of the first search
//   14-15  batch size of the second search    16    flags: bit 0 keep the log
//          head as given (else its magic, formatted bit and geometry are
//          made to agree with the head, so that the search is reached);
//          bit 1 write records between the searches; bit 2 the second
//          search swaps start and end; bit 3 a second reader searches too
//   17-18  length L of the index image (little-endian), then L bytes: the
//          start of sectors 0-7 (the rest of the image is zero)
//   then   chunks: cluster (2 bytes, taken modulo 2046), sector in the
//          cluster (1 byte, modulo 64), length (2 bytes), bytes; each is
//          written where that sector of that cluster lies
// No crash, leak or undefined behaviour is acceptable, and every search
// ends (-3) or stops with a code within a bounded number of reads. Where the
// index tells the truth about the records it counts (as every index the
// writer leaves does), the first search answers call by call exactly as the
// same search without cluster skipping; a difference aborts.
#include "FuzzCommon.h"
#include "IDiskLog.h"
#include "IDiskLogFileTesting.h"
#include "ZKLog/IDisk.h"

namespace {

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
uint16_t U16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// The head file of a freshly formatted log, and the first 36 bytes of its
// index image (magic, flag and the geometry copies).
std::vector<uint8_t> s_head;
std::vector<uint8_t> s_loghead;

void MakeHead() {
  if (!s_head.empty()) return;
  zkfuzz::PutFile(zkfuzz::HeadPath(), nullptr, 0, true);
  zkfuzz::PutFile(zkfuzz::DataPath(), nullptr, 0, true);
  if (ZKLogInitialize(zkfuzz::WorkDir().c_str()) != 0) abort();
  ZKLogInvalidate();
  s_head = zkfuzz::ReadFile(zkfuzz::HeadPath());
  std::vector<uint8_t> data = zkfuzz::ReadFile(zkfuzz::DataPath());
  if (s_head.size() < kSectorSize || data.size() < 36) abort();
  s_loghead.assign(data.begin(), data.begin() + 36);
}

// Every counted record that can pass a filter at all (type not negative,
// the record magic) is covered by its entry: its type bit in typemask, its
// time at most endtime and, unless it is the empty time 0, at least
// starttime. Reads only the index and the counted records, and gives up
// (false: not compared) beyond a few MiB of them, to keep the run fast.
bool IndexTruthful(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> image(8 * zkfuzz::kSec);
  bool truthful = pread(fd, image.data(), image.size(), 0) == (ssize_t)image.size();
  std::vector<uint8_t> records;
  uint64_t budget = 4u << 20;
  for (uint32_t c = 0; truthful && c < 2046; c++) {
    LOGIDX e;
    memcpy(&e, image.data() + 64 + 28 * (size_t)c, sizeof(e));
    const uint32_t k = e.count > 1024 ? 1024 : e.count;
    if (k == 0) continue;
    if ((uint64_t)k * 512 > budget) {
      truthful = false;
      break;
    }
    budget -= (uint64_t)k * 512;
    records.resize((size_t)k * 512);
    const ssize_t got = pread(fd, records.data(), records.size(), (off_t)((8 + (uint64_t)c * 64) * zkfuzz::kSec));
    for (size_t at = 0; got > 0 && at + 512 <= (size_t)got; at += 512) {
      LogItem item;
      memcpy(&item, records.data() + at, sizeof(item));
      if (item.type < 0 || item.magic != ZKLOG_ITEM_MAGIC) continue;
      if (!(e.typemask & (1u << ((uint32_t)item.type & 31))) || item.time > e.endtime ||
          (item.time != 0 && item.time < e.starttime)) {
        truthful = false;
        break;
      }
    }
  }
  close(fd);
  return truthful;
}

// Codes and records (detail, time, type) of each call of one search.
std::vector<uint64_t> SearchCalls(RXTIME start, RXTIME end, uint32_t mask, uint32_t num, bool skip) {
  IDiskLogFileTesting::SkipClusters(skip);
  std::vector<uint64_t> calls;
  ZKLOGHANDLE h = nullptr;
  int32_t r = ZKLogOpen(&h, nullptr);
  calls.push_back((uint32_t)r);
  if (r == 0) {
    CZKTime from(&start, 0), to(&end, 0);
    calls.push_back((uint32_t)ZKLogSetup(h, start ? &from : nullptr, end ? &to : nullptr, mask));
    for (int i = 0; i < 64 && r == 0; i++) {
      IZKFSLogList list;
      r = ZKLogRead(h, &list, num);
      calls.push_back((uint32_t)r);
      for (const ZKLISTNODE* n = list.GetHead(); n; n = n->next) {
        const LogItem* item = static_cast<const LogItem*>(n->data);
        calls.push_back(((uint64_t)(uint32_t)item->detail << 32) ^ ((uint64_t)item->time << 5) ^ (uint32_t)item->type);
      }
    }
    ZKLogClose(h);
  }
  IDiskLogFileTesting::SkipClusters(true);
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkfuzz::Setup();
  MakeHead();
  if (size < 19) return 0;
  const RXTIME start = U32(data), end = U32(data + 4);
  const uint32_t mask = U32(data + 8);
  const uint32_t num1 = U16(data + 12), num2 = U16(data + 14);
  const uint8_t flags = data[16];
  size_t imageLen = U16(data + 17);
  data += 19;
  size -= 19;
  if (imageLen > size) imageLen = size;

  std::vector<uint8_t> image(kLogHeadSectors * zkfuzz::kSec, 0);
  memcpy(image.data(), data, imageLen);
  if (!(flags & 1)) {
    memcpy(image.data(), s_loghead.data(), 4);  // magic
    image[offsetof(LOGHEAD, flag)] |= ZKLOGHEAD_FORMATTED;  // the other flag bits as given
    // The geometry copies; curclus as given.
    const size_t from = offsetof(LOGHEAD, disklogpos), to = offsetof(LOGHEAD, reserved0);
    memcpy(image.data() + from, s_loghead.data() + from, to - from);
  }
  zkfuzz::PutFile(zkfuzz::HeadPath(), s_head.data(), s_head.size());
  zkfuzz::PutFile(zkfuzz::DataPath(), image.data(), image.size());
  data += imageLen;
  size -= imageLen;
  while (size >= 5) {
    const uint32_t cluster = U16(data) % kLogClusters, sector = data[2] % (1u << kLogClusBits);
    size_t len = U16(data + 3);
    data += 5;
    size -= 5;
    if (len > size) len = size;
    zkfuzz::WriteAt(zkfuzz::DataPath(), (kLogDataPos + ((uint64_t)cluster << kLogClusBits) + sector) * zkfuzz::kSec, data, len);
    data += len;
    size -= len;
  }

  if (ZKLogInitialize(zkfuzz::WorkDir().c_str()) != 0) return 0;
  if (IndexTruthful(zkfuzz::DataPath()) &&
      SearchCalls(start, end, mask, num1, false) != SearchCalls(start, end, mask, num1, true))
    abort();
  ZKLOGHANDLE h = nullptr, other = nullptr;
  if (ZKLogOpen(&h, nullptr) == 0) {
    CZKTime from(&start, 0), to(&end, 0);
    ZKLogSetup(h, start ? &from : nullptr, end ? &to : nullptr, mask);
    zkfuzz::Drain(h, num1, 64);
    if (flags & 8 && ZKLogOpen(&other, nullptr) == 0) zkfuzz::Drain(other, 0, 8);
    if (flags & 2) {
      for (uint32_t i = 0; i < 40; i++) {
        LogItem item = zkfuzz::Record(i, start + i);
        ZKLogWrite(nullptr, &item, i % 17 == 0);
      }
    }
    const bool swap = (flags & 4) != 0;
    ZKLogSetup(h, (swap ? end : start) ? (swap ? &to : &from) : nullptr,
               (swap ? start : end) ? (swap ? &from : &to) : nullptr, ~mask);
    zkfuzz::Drain(h, num2, 64);
    ZKLogClose(h);
  }
  ZKLogInvalidate();
  if (other) ZKLogClose(other);
  return 0;
}
