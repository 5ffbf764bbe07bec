// SPDX-License-Identifier: Apache-2.0
// ViewerStats: the overview of a search, what /api/histogram and
// /api/facets answer. A histogram of the records over the search's time
// range, in bars of an interval that fits the range (a minute to a year),
// and the most frequent users, devices, groups, channels and types.
//
// Two ways to count:
//   - a pass over the records a reader set to the filter's range and mask
//     reaches (the library skips the clusters whose index entry rules them
//     out); the filter's remaining tests come as a predicate, so that the
//     filter model can change without this file;
//   - for a search by time alone, the index: a cluster whose records all lie
//     in one bar adds its count there; only the clusters that reach across a
//     bar's edge (and the one being filled) are read, so the result is the
//     same as a pass gives.
//
// Everything here works on values its caller owns; no lock. The readers it
// opens are its own and closed before it returns.
#ifndef ZKVIEWER_VIEWERSTATS_H
#define ZKVIEWER_VIEWERSTATS_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"

namespace zkviewer {

// The filter's tests beyond the reader's range and mask.
using RecordPredicate = std::function<bool(const LogItem&)>;

// Seconds since 2000-01-01 00:00:00 of a valid packed time; -1 otherwise.
int64_t SecondsOf(uint32_t packed);
// The packed time of seconds since 2000-01-01 (0 to the end of 2063).
uint32_t PackedAt(int64_t seconds);

// The bars of a histogram over [from, to] (packed, inclusive). Bar i holds
// the records with starts[i] <= time < starts[i + 1] (the last: <= to), in
// the order of packed times, which is the library's order too.
struct Histogram {
  uint32_t from = 0, to = 0;
  int64_t interval = 0;         // seconds a bar
  std::vector<uint32_t> starts;  // packed start of each bar; the first is from
  std::vector<uint64_t> counts;
  uint64_t total = 0;            // the sum of counts
  std::string source;            // "index" or "records"

  // The bar of a time, -1 outside [from, to].
  int Bar(uint32_t time) const;
  void Add(uint32_t time, uint64_t n = 1);
  // {"from","to","interval","intervalText","total","source","bars":[[start, count], ...]}
  std::string Json() const;
};
// Bars for [from, to]: the shortest interval of the list that gives at
// most kMaxBars, aligned to whole minutes, hours or days.
constexpr size_t kMaxBars = 60;
Histogram MakeAxis(uint32_t from, uint32_t to);
// "1 min", "30 min", "1 h", "1 day" ...
std::string IntervalText(int64_t seconds);

// Counts of the values of one field, at most kMaxValues different ones;
// records with a value that comes after that are counted in `others`.
struct ValueCounts {
  static constexpr size_t kMaxValues = 20000;
  std::unordered_map<std::string, uint64_t> counts;
  uint64_t others = 0;
  void Add(const std::string& value);
  // The `top` largest, by count and then by value.
  std::vector<std::pair<std::string, uint64_t>> Top(size_t top) const;
};

struct Facets {
  ValueCounts user, device, group, channel;
  std::map<int32_t, uint64_t> types;
  uint64_t total = 0;
  void Add(const LogItem& item);
};

// One pass: reads every record `reader` (already set up) gives, keeps those
// `keep` accepts, and adds each to *histogram (when given; a time outside it
// is not counted there), to *facets (when given) and its time to *times
// (when given). *total receives the number kept. 0, or the reader's code.
int32_t CountPass(ZKLOGHANDLE reader, const RecordPredicate& keep, Histogram* histogram, Facets* facets,
                  std::vector<uint32_t>* times, uint64_t* total);

// The index of a log as its reader's handle gives it (ZKLogReadLayout,
// ZKLogReadEntries): the layout and one entry per cluster, zero for a
// cluster not in use, no count above a cluster's room.
struct IndexImage {
  ZKLogLayout layout;
  std::vector<ZKLogEntry> entries;
};
// How the stats reach the log: a reader of it (the host's disk, or the
// library's read-only open of a directory).
struct LogAccess {
  std::function<int32_t(ZKLOGHANDLE*)> open;
};

// The index through `reader`: the writer's image in memory for a handle of
// the host's disk, the data file as it stands for a read-only handle. 0, or
// the library's code.
int32_t ReadIndexImage(ZKLOGHANDLE reader, IndexImage* out);
// The earliest and latest time the entries name; false when none counts a record.
bool IndexSpan(const IndexImage& index, uint32_t* oldest, uint32_t* newest);

// The histogram of every record in [h->from, h->to] (axis made), from the
// index where a cluster lies in one bar, and through a reader of the log for
// the rest. 0, or a reader's failure code.
int32_t CountFromIndex(const LogAccess& log, const IndexImage& index, Histogram* h);

// What one search asks for: its range (0: open) and mask for the reader,
// the rest of its filter as `keep`, and whether `keep` accepts every record
// (a search by time alone, which the index can count).
struct StatsQuery {
  uint32_t since = 0, until = 0, mask = 0xFFFFFFFFu;
  RecordPredicate keep;
  bool timeOnly = false;
  bool facets = false;  // count the facets too (always a pass)
};
// The histogram (and the facets when asked) of a search on the log. A range
// left open ends at the log's oldest or newest time. 0, or a reader's code.
int32_t ComputeStats(const LogAccess& log, const StatsQuery& q, Histogram* histogram, Facets* facets);

}  // namespace zkviewer

#endif  // ZKVIEWER_VIEWERSTATS_H
