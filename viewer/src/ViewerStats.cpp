// SPDX-License-Identifier: Apache-2.0
// The overview of a search: histogram and facets (see ViewerStats.h).
#include "ViewerStats.h"

#include "RecordFields.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "ViewerQuery.h"
#include "ZKLog/zklog_c.h"

namespace zkviewer {

namespace {

constexpr uint32_t kBatch = 1024;  // records one ZKLogRead examines
constexpr int64_t kDay = 86400;
// Days from 1970-01-01 to 2000-01-01.
constexpr int64_t kEpoch2000 = 10957;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = (int)(doy - (153 * mp + 2) / 5 + 1);
  *m = (int)(mp < 10 ? mp + 3 : mp - 9);
  *y = (int)(yoe + era * 400 + (*m <= 2));
}

// The bar widths, shortest first: minutes to a year.
const int64_t kIntervals[] = {60,        120,       300,        600,        900,        1800,
                              3600,      7200,      10800,      21600,      43200,      kDay,
                              2 * kDay,  7 * kDay,  14 * kDay,  30 * kDay,  91 * kDay,  365 * kDay};

}  // namespace

int64_t SecondsOf(uint32_t t) {
  if (!TimeValid(t)) return -1;
  const int64_t days = DaysFromCivil(2000 + (t >> 26), (t >> 22) & 0xF, (t >> 17) & 0x1F) - kEpoch2000;
  return days * kDay + ((t >> 12) & 0x1F) * 3600 + ((t >> 6) & 0x3F) * 60 + (t & 0x3F);
}

uint32_t PackedAt(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int y, m, d;
  CivilFromDays(seconds / kDay + kEpoch2000, &y, &m, &d);
  if (y > 2063) return (63u << 26) | (12u << 22) | (31u << 17) | (23u << 12) | (59u << 6) | 59u;
  const int64_t s = seconds % kDay;
  return ((uint32_t)(y - 2000) << 26) | ((uint32_t)m << 22) | ((uint32_t)d << 17) | ((uint32_t)(s / 3600) << 12) |
         ((uint32_t)(s / 60 % 60) << 6) | (uint32_t)(s % 60);
}

std::string IntervalText(int64_t s) {
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < kDay) return std::to_string(s / 3600) + " h";
  return std::to_string(s / kDay) + (s == kDay ? " day" : " days");
}

int Histogram::Bar(uint32_t time) const {
  if (starts.empty() || time < from || time > to) return -1;
  // The last start not after the time.
  auto it = std::upper_bound(starts.begin(), starts.end(), time);
  return (int)(it - starts.begin()) - 1;
}

void Histogram::Add(uint32_t time, uint64_t n) {
  const int bar = Bar(time);
  if (bar < 0) return;
  counts[(size_t)bar] += n;
  total += n;
}

std::string Histogram::Json() const {
  std::string j = "{\"from\":" + (from ? JsonString(TimeText(from)) : std::string("null"));
  j += ",\"to\":" + (to ? JsonString(TimeText(to)) : std::string("null"));
  j += ",\"interval\":" + std::to_string(interval);
  j += ",\"intervalText\":" + JsonString(interval ? IntervalText(interval) : "");
  j += ",\"total\":" + std::to_string(total) + ",\"source\":" + JsonString(source) + ",\"bars\":[";
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i) j += ",";
    j += "[" + JsonString(TimeText(starts[i])) + "," + std::to_string(counts[i]) + "]";
  }
  return j + "]}";
}

Histogram MakeAxis(uint32_t from, uint32_t to) {
  Histogram h;
  const int64_t a = SecondsOf(from), b = SecondsOf(to);
  if (a < 0 || b < 0 || a > b) return h;  // no range: no bars
  h.from = from;
  h.to = to;
  for (int64_t step : kIntervals) {
    h.interval = step;
    if (b / step - a / step + 1 <= (int64_t)kMaxBars) break;
  }
  const int64_t first = a / h.interval, last = b / h.interval;
  h.starts.push_back(from);
  for (int64_t i = first + 1; i <= last; ++i) h.starts.push_back(PackedAt(i * h.interval));
  h.counts.assign(h.starts.size(), 0);
  // Invariant: starts rise, so Bar's search holds.
  assert(std::is_sorted(h.starts.begin(), h.starts.end()));
  return h;
}

void ValueCounts::Add(const std::string& value) {
  auto it = counts.find(value);
  if (it != counts.end()) {
    ++it->second;
  } else if (counts.size() < kMaxValues) {
    counts.emplace(value, 1);
  } else {
    ++others;
  }
}

std::vector<std::pair<std::string, uint64_t>> ValueCounts::Top(size_t top) const {
  std::vector<std::pair<std::string, uint64_t>> all(counts.begin(), counts.end());
  auto order = [](const std::pair<std::string, uint64_t>& x, const std::pair<std::string, uint64_t>& y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
  };
  const size_t n = std::min(top, all.size());
  std::partial_sort(all.begin(), all.begin() + (ptrdiff_t)n, all.end(), order);
  all.resize(n);
  return all;
}

void Facets::Add(const LogItem& item) {
  // A name as the filter matches it (decoded as the record library shows
  // it), so that a click on a value finds its records.
  static const zkrecord::Field* const kUser = zkrecord::FindField("user");
  static const zkrecord::Field* const kDevice = zkrecord::FindField("devicename");
  static const zkrecord::Field* const kGroup = zkrecord::FindField("groupname");
  static const zkrecord::Field* const kChannel = zkrecord::FindField("chnname");
  ++total;
  user.Add(zkrecord::FieldText(*kUser, item, 0));
  device.Add(zkrecord::FieldText(*kDevice, item, 0));
  group.Add(zkrecord::FieldText(*kGroup, item, 0));
  channel.Add(zkrecord::FieldText(*kChannel, item, 0));
  ++types[item.type];
}

int32_t CountPass(ZKLOGHANDLE reader, const RecordPredicate& keep, Histogram* histogram, Facets* facets,
                  std::vector<uint32_t>* times, uint64_t* total) {
  uint64_t kept = 0;
  int32_t r = 0;
  while (r == 0) {
    IZKFSLogList list;
    r = ZKLogRead(reader, &list, kBatch);
    for (ZKLISTNODE* n = list.GetHead(); n; n = n->next) {
      const LogItem& item = *static_cast<const LogItem*>(n->data);
      if (keep && !keep(item)) continue;
      ++kept;
      if (histogram) histogram->Add(item.time);
      if (facets) facets->Add(item);
      if (times) times->push_back(item.time);
    }
  }
  if (total) *total = kept;
  return r == ZK_ERR_EOF ? 0 : r;
}

// --- The index -------------------------------------------------------------

int32_t ReadIndexImage(ZKLOGHANDLE reader, IndexImage* out) {
  int32_t r = ZKLogReadLayout(reader, &out->layout);
  if (r != 0) return r;
  out->entries.assign(out->layout.clusters, ZKLogEntry());
  r = ZKLogReadEntries(reader, 0, out->layout.clusters, out->entries.data());
  if (r != 0) return r;
  // As the reader takes them: no cluster holds more records than it has room for.
  for (ZKLogEntry& e : out->entries) e.count = std::min(e.count, out->layout.percluster);
  return 0;
}

bool IndexSpan(const IndexImage& index, uint32_t* oldest, uint32_t* newest) {
  uint32_t lo = 0, hi = 0;
  for (const ZKLogEntry& e : index.entries) {
    if (e.count == 0) continue;
    if (TimeValid(e.starttime) && (!lo || e.starttime < lo)) lo = e.starttime;
    if (TimeValid(e.endtime) && e.endtime > hi) hi = e.endtime;
  }
  if (!lo || !hi) return false;
  *oldest = lo;
  *newest = hi;
  return true;
}

namespace {

struct Span {
  uint32_t a, b;  // packed, inclusive
};

// Sorted, with every two that overlap joined: one reader pass each counts
// every record of their times exactly once.
std::vector<Span> Merge(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.a < y.a; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.a <= out.back().b) out.back().b = std::max(out.back().b, s.b);
    else out.push_back(s);
  }
  return out;
}

bool Touches(const std::vector<Span>& merged, const Span& s) {
  // The first merged span that ends at or after s begins.
  auto it = std::lower_bound(merged.begin(), merged.end(), s.a, [](const Span& m, uint32_t a) { return m.b < a; });
  return it != merged.end() && it->a <= s.b;
}

}  // namespace

int32_t CountFromIndex(const LogAccess& log, const IndexImage& index, Histogram* h) {
  if (h->starts.empty()) return 0;
  h->source = "index";
  // A cluster is counted whole when every record it holds lies in one bar;
  // the rest (across a bar's edge, partly outside the range, or being
  // filled, whose saved entry may lag) is read. Then every whole cluster
  // whose span meets a span to be read is read as well, until none does: so
  // no record is counted both whole and by a reader.
  std::vector<std::pair<Span, uint32_t>> whole;  // span, count
  std::vector<Span> read;
  for (uint32_t c = 0; c < index.entries.size(); ++c) {
    const ZKLogEntry& e = index.entries[c];
    if (e.count == 0) continue;
    const uint32_t start = e.starttime ? e.starttime : e.endtime, end = e.endtime;
    const bool current = c == index.layout.curclus || (e.flag & ZKLOG_ENTRY_FILLING);
    if (!current && (end < h->from || start > h->to)) continue;
    const int bar = h->Bar(start);
    if (!current && bar >= 0 && bar == h->Bar(end)) {
      whole.push_back({{start, end}, e.count});
    } else {
      read.push_back({std::max(start, h->from), current ? h->to : std::min(end, h->to)});
    }
  }
  std::vector<Span> merged = Merge(read);
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < whole.size();) {
      if (!Touches(merged, whole[i].first)) {
        ++i;
        continue;
      }
      read.push_back(whole[i].first);
      whole[i] = whole.back();
      whole.pop_back();
      grew = true;
    }
    if (grew) merged = Merge(read);
  }
  for (const auto& w : whole) h->Add(w.first.a, w.second);
  if (merged.empty()) return 0;
  ZKLOGHANDLE reader = 0;
  int32_t r = log.open(&reader);
  if (r != 0) return r;
  for (const Span& s : merged) {
    if (s.a > s.b) continue;
    CZKTime since(&s.a, 0), until(&s.b, 0);
    r = ZKLogSetup(reader, &since, &until, 0xFFFFFFFFu);
    if (r == ZK_ERR_EOF) continue;
    if (r == 0) r = CountPass(reader, RecordPredicate(), h, 0, 0, 0);
    if (r != 0) break;
  }
  ZKLogClose(reader);
  return r;
}

int32_t ComputeStats(const LogAccess& log, const StatsQuery& q, Histogram* histogram, Facets* facets) {
  ZKLOGHANDLE reader = 0;
  int32_t r = log.open(&reader);
  if (r != 0) return r;
  CZKTime since(&q.since, 0), until(&q.until, 0);
  // The index as the handle gives it; where it cannot (a log the handle
  // no longer reads), the count reads the records (source "records").
  IndexImage index;
  const bool haveIndex = ReadIndexImage(reader, &index) == 0;
  uint32_t from = q.since, to = q.until;
  uint32_t oldest = 0, newest = 0;
  if ((!from || !to) && haveIndex && IndexSpan(index, &oldest, &newest)) {
    if (!from) from = oldest;
    if (!to) to = newest;
  }
  if (q.timeOnly && !q.facets && haveIndex && from && to) {
    ZKLogClose(reader);
    *histogram = MakeAxis(from, to);
    return CountFromIndex(log, index, histogram);
  }
  // One pass over what the reader reaches. Without both ends of the range,
  // the times are kept first (4 bytes a record) and the bars made after.
  const bool known = from && to;
  if (known) *histogram = MakeAxis(from, to);
  std::vector<uint32_t> times;
  r = ZKLogSetup(reader, q.since ? &since : 0, q.until ? &until : 0, q.mask);
  if (r == 0) r = CountPass(reader, q.keep, known ? histogram : 0, q.facets ? facets : 0, known ? 0 : &times, 0);
  else if (r == ZK_ERR_EOF) r = 0;
  ZKLogClose(reader);
  if (r != 0) return r;
  if (!known) {
    uint32_t lo = from, hi = to;
    for (uint32_t t : times) {
      if (!TimeValid(t)) continue;
      if (!from && (!lo || t < lo)) lo = t;
      if (!to && t > hi) hi = t;
    }
    *histogram = MakeAxis(lo, hi);
    for (uint32_t t : times) histogram->Add(t);
  }
  histogram->source = "records";
  return 0;
}

}  // namespace zkviewer
