// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets from logs that the library
// itself makes: zklog_fuzz_seeds <logfiles dir> <search dir>.
//
// logfiles seeds: no files; a new log; logs with 20 and 300 records; a head
// without data file; a log to be cleared. search seeds: one cluster of
// records; a wrapped log whose search runs from cluster 3 down to 0 and on
// from 2045; the same with a time range and a mask, with writes between the
// searches, with the range swapped and with a second reader.
#include <sys/stat.h>

#include "FuzzCommon.h"
#include "ZKLogTypes.h"

namespace {

std::vector<uint8_t> TrimZeros(std::vector<uint8_t> b) {
  while (!b.empty() && b.back() == 0) b.pop_back();
  return b;
}

void Emit(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  mkdir(dir.c_str(), 0755);
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (!f) abort();
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

RXTIME TimeOf(uint32_t i) { return CZKTime::Make(2026, 3, 1 + (int)(i / 86400) % 28, (int)(i / 3600 % 24), (int)(i / 60 % 60), (int)(i % 60)); }

// A log in the work directory with `n` records, flushed; its two files.
void MakeLog(uint32_t n, std::vector<uint8_t>* head, std::vector<uint8_t>* data) {
  zkfuzz::PutFile(zkfuzz::HeadPath(), nullptr, 0, true);
  zkfuzz::PutFile(zkfuzz::DataPath(), nullptr, 0, true);
  if (ZKLogInitialize(zkfuzz::WorkDir().c_str()) != 0) abort();
  for (uint32_t i = 0; i < n; i++) {
    LogItem item = zkfuzz::Record(i, TimeOf(i));
    ZKLogWrite(nullptr, &item, 0);
  }
  ZKLogFlush(nullptr);
  ZKLogInvalidate();
  *head = zkfuzz::ReadFile(zkfuzz::HeadPath());
  *data = zkfuzz::ReadFile(zkfuzz::DataPath());
}

std::vector<uint8_t> LogfilesInput(const std::vector<uint8_t>* head, const std::vector<uint8_t>* data, uint8_t flags) {
  std::vector<uint8_t> in(4);
  const uint32_t len = head ? (uint32_t)head->size() : 0xFFFFFFu;
  in[0] = (uint8_t)len;
  in[1] = (uint8_t)(len >> 8);
  in[2] = (uint8_t)(len >> 16);
  in[3] = flags;
  if (head) in.insert(in.end(), head->begin(), head->end());
  if (data) {
    std::vector<uint8_t> d = TrimZeros(*data);
    in.insert(in.end(), d.begin(), d.end());
  }
  return in;
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}

struct Chunk {
  uint32_t cluster, sector;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> SearchInput(RXTIME start, RXTIME end, uint32_t mask, uint32_t num1, uint32_t num2, uint8_t flags,
                                 const std::vector<uint8_t>& image, const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> in;
  Put32(in, start);
  Put32(in, end);
  Put32(in, mask);
  Put16(in, num1);
  Put16(in, num2);
  in.push_back(flags);
  std::vector<uint8_t> img = TrimZeros(image);
  if (img.size() > 0xFFFF) img.resize(0xFFFF);
  Put16(in, (uint32_t)img.size());
  in.insert(in.end(), img.begin(), img.end());
  for (const Chunk& c : chunks) {
    Put16(in, c.cluster);
    in.push_back((uint8_t)c.sector);
    Put16(in, (uint32_t)c.bytes.size());
    in.insert(in.end(), c.bytes.begin(), c.bytes.end());
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <logfiles corpus dir> <search corpus dir>\n", argv[0]);
    return 2;
  }
  zkfuzz::Setup();
  const std::string logfiles = argv[1], search = argv[2];

  std::vector<uint8_t> head0, data0, head20, data20, head300, data300;
  MakeLog(0, &head0, &data0);
  MakeLog(20, &head20, &data20);
  MakeLog(300, &head300, &data300);
  Emit(logfiles, "no-files", LogfilesInput(nullptr, nullptr, 0x01 | (5 << 1)));
  Emit(logfiles, "new-log", LogfilesInput(&head0, &data0, 3 << 1));
  Emit(logfiles, "records-20", LogfilesInput(&head20, &data20, 17 << 1));
  Emit(logfiles, "records-300", LogfilesInput(&head300, &data300, 1 << 1));
  Emit(logfiles, "head-only", LogfilesInput(&head20, nullptr, 0x01 | (2 << 1)));
  Emit(logfiles, "clear", LogfilesInput(&head20, &data20, 0x80 | (4 << 1)));

  // One cluster: the index image and the first two sectors of cluster 0.
  std::vector<uint8_t> image(data20.begin(), data20.begin() + kLogHeadSectors * zkfuzz::kSec);
  const auto sector = [&](uint32_t s) { return data20.begin() + (kLogDataPos + s) * zkfuzz::kSec; };
  std::vector<Chunk> one = {{0, 0, std::vector<uint8_t>(sector(0), sector(1))},
                            {0, 1, std::vector<uint8_t>(sector(1), sector(2))}};
  Emit(search, "one-cluster", SearchInput(0, 0, 0xFFFFFFFFu, 0, 7, 0, image, one));
  Emit(search, "one-cluster-range", SearchInput(TimeOf(3), TimeOf(12), 0x0F0Fu, 5, 0, 2 | 4, image, one));

  // Wrapped: curclus 3, clusters 0-3 and 2043-2045 hold 20 records each.
  std::vector<uint8_t> wrapped = image;
  LOGHEAD lh;
  memcpy(&lh, wrapped.data(), sizeof(lh));
  lh.curclus = 3;
  lh.flag |= ZKLOGHEAD_WRAPPED;
  memcpy(wrapped.data(), &lh, sizeof(lh));
  std::vector<Chunk> many;
  uint32_t seq = 1000;
  for (uint32_t c : {0u, 1u, 2u, 3u, kLogClusters - 3, kLogClusters - 2, kLogClusters - 1}) {
    LOGIDX e;
    memset(&e, 0, sizeof(e));
    e.magic = ZKLOGIDX_MAGIC;
    e.flag = c == 3 ? ZKLOGIDX_FILLING : 0;
    e.count = 20;
    std::vector<uint8_t> sectors(2 * zkfuzz::kSec, 0);
    for (uint32_t k = 0; k < 20; k++, seq++) {
      LogItem item = zkfuzz::Record(seq, TimeOf(seq));
      memcpy(sectors.data() + k * kRecordSize, &item, kRecordSize);
      e.typemask |= 1u << (seq % 32);
      if (!e.starttime) e.starttime = item.time;
      e.endtime = item.time;
    }
    memcpy(wrapped.data() + (1u << kLogHeadBits) + sizeof(LOGIDX) * c, &e, sizeof(e));
    many.push_back({c, 0, std::vector<uint8_t>(sectors.begin(), sectors.begin() + zkfuzz::kSec)});
    many.push_back({c, 1, TrimZeros(std::vector<uint8_t>(sectors.begin() + zkfuzz::kSec, sectors.end()))});
  }
  Emit(search, "wrapped", SearchInput(0, 0, 0xFFFFFFFFu, 0, 33, 0, wrapped, many));
  Emit(search, "wrapped-range", SearchInput(TimeOf(1010), TimeOf(1100), 0xAAAAAAAAu, 9, 1, 2, wrapped, many));
  Emit(search, "wrapped-swap", SearchInput(TimeOf(1100), TimeOf(1010), 0xFFFFu, 100, 3, 4 | 8, wrapped, many));
  Emit(search, "wrapped-raw", SearchInput(0, 0, 0xFFFFFFFFu, 1, 1, 1, wrapped, many));
  printf("seeds written to %s and %s\n", logfiles.c_str(), search.c_str());
  return 0;
}
