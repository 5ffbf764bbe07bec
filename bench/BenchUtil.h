// SPDX-License-Identifier: Apache-2.0
// Shared helpers of the ZKLog benchmarks: the records every peer stores, a
// clock, the round statistics, directories and the raw log format that the
// I/O floors work on.
//
// The records are 512-byte LogItems with times one second apart (increasing)
// and types cycling through 0-31; their text fields are short, as a host
// writes them. Every peer gets exactly the same records.
#ifndef ZKLOG_BENCH_BENCHUTIL_H
#define ZKLOG_BENCH_BENCHUTIL_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"

namespace zkbench {

// The on-disk layout of a log area as every head of this library builds it,
// under the short names the floors use (ZKLogFormat.h defines them).
constexpr uint32_t kSector = kSectorSize;
constexpr uint32_t kRecord = kRecordSize;
constexpr uint32_t kIndexSectors = kLogHeadSectors;  // logheadnum
constexpr uint32_t kDataPos = kLogDataPos;           // logdatapos
constexpr uint32_t kClusters = kLogClusters;         // logclusnum
constexpr uint32_t kClusterBits = kLogClusBits;      // logclusbit: 64 sectors a cluster
constexpr uint32_t kPerSector = kRecordsPerSector;
constexpr uint32_t kPerCluster = kRecordsPerCluster;
constexpr uint32_t kHeadBytes = 1u << kLogHeadBits;
constexpr uint32_t kEntryBytes = sizeof(LOGIDX);
constexpr uint64_t kFullWrites = (uint64_t)kClusters * kPerCluster;  // 2,095,104: one wrap

using RawHead = LOGHEAD;
using RawEntry = LOGIDX;
constexpr uint32_t kEntryMagic = ZKLOGIDX_MAGIC;
constexpr uint32_t kWrapped = ZKLOGHEAD_WRAPPED;
constexpr uint32_t kFilling = ZKLOGIDX_FILLING;

inline RawEntry* EntryOf(uint8_t* image, uint32_t c) {
  return reinterpret_cast<RawEntry*>(image + kHeadBytes + (size_t)kEntryBytes * c);
}

inline double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// The time of record i: 2024-01-01 00:00:00 UTC plus i seconds.
inline RXTIME TimeOf(uint64_t i) {
  time_t t = (time_t)1704067200 + (time_t)i;
  struct tm tm;
  gmtime_r(&t, &tm);
  return CZKTime::Make(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Record number i of the benchmark sequence.
inline void MakeRecord(uint64_t i, LogItem* item) {
  memset(item, 0, sizeof(*item));
  item->magic = ZKLOG_ITEM_MAGIC;
  item->time = TimeOf(i);
  item->type = (int32_t)(i % 32);
  item->info = (int32_t)(i % 1000);
  snprintf(item->user, sizeof(item->user), "operator%02u", (unsigned)(i % 17));
  item->devicetype = (int32_t)(i % 5);
  snprintf(item->devicename, sizeof(item->devicename), "IPC-%05u", (unsigned)(i % 4096));
  snprintf(item->groupname, sizeof(item->groupname), "Building %u", (unsigned)(i % 12));
  item->chntype = (int32_t)(i % 3);
  snprintf(item->chnname, sizeof(item->chnname), "Channel %u", (unsigned)(i % 64));
  item->detail = (int32_t)(i * 7 % 10007);
}

// Records first .. first + n - 1 of the sequence, made once and shared.
inline std::vector<LogItem> MakeRecords(uint64_t first, uint64_t n) {
  std::vector<LogItem> items(n);
  for (uint64_t i = 0; i < n; i++) MakeRecord(first + i, &items[i]);
  return items;
}

// An order-sensitive digest of a result (time and type of each record),
// so that peers can be checked to return the same records in the same order.
struct Digest {
  uint64_t count = 0;
  uint64_t hash = 1469598103934665603ull;
  void Add(const LogItem* item) {
    count++;
    hash = (hash ^ ((uint64_t)item->time << 32 | (uint32_t)item->type)) * 1099511628211ull;
    hash ^= (uint64_t)(uint32_t)item->detail;
  }
  bool operator==(const Digest& o) const { return count == o.count && hash == o.hash; }
  bool operator!=(const Digest& o) const { return !(*this == o); }
};

// Times of the rounds of one peer.
struct Series {
  std::string name;
  std::vector<double> seconds;
  double Median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    size_t n = s.size();
    if (n == 0) return 0;
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double Min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double Max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

// Prints one benchmark: per peer the median, min, max and spread
// ((max - min) / median) of its rounds, the rate for `units` per round, and
// the speed ratio of the first peer (ZKLog) to each other peer
// (median time of the peer / median time of ZKLog: above 1 means ZKLog is
// faster), from the medians and round by round.
inline void Report(const char* title, const std::vector<Series>& peers, double units, const char* unit) {
  printf("\n== %s (%zu rounds, alternating)\n", title, peers.empty() ? (size_t)0 : peers[0].seconds.size());
  printf("  %-34s %12s %12s %12s %8s %14s\n", "peer", "median ms", "min ms", "max ms", "spread", unit);
  for (const Series& p : peers) {
    double m = p.Median();
    printf("  %-34s %12.3f %12.3f %12.3f %7.1f%% %14.0f\n", p.name.c_str(), m * 1e3, p.Min() * 1e3,
           p.Max() * 1e3, m > 0 ? 100.0 * (p.Max() - p.Min()) / m : 0.0, m > 0 ? units / m : 0.0);
  }
  for (size_t i = 1; i < peers.size(); i++) {
    double z = peers[0].Median(), o = peers[i].Median();
    // Also the ratio within each round (the peers ran side by side), and
    // its median and range over the rounds.
    Series perRound;
    for (size_t r = 0; r < peers[0].seconds.size() && r < peers[i].seconds.size(); r++)
      if (peers[0].seconds[r] > 0) perRound.seconds.push_back(peers[i].seconds[r] / peers[0].seconds[r]);
    printf("  ratio %s vs %s: %.2fx (per round: median %.2fx, %.2f-%.2f)\n", peers[0].name.c_str(),
           peers[i].name.c_str(), z > 0 ? o / z : 0.0, perRound.Median(), perRound.Min(), perRound.Max());
  }
  fflush(stdout);
}

std::string JoinPath(const std::string& dir, const char* name);
void RemoveTree(const std::string& path);
void MakeDirs(const std::string& path);
// fsync of a file (and of its directory), so that nothing of it is pending.
void SyncFile(const std::string& path);
void SyncDir(const std::string& path);

}  // namespace zkbench

#endif  // ZKLOG_BENCH_BENCHUTIL_H
