// SPDX-License-Identifier: Apache-2.0
// CZKViewer's overview routes: /api/histogram and /api/facets (see
// docs/VIEWER.md). Both take the filter of /api/records; the counting is
// ViewerStats'. One count runs at a time (m_statslock, held for the whole
// count, so that the page's two requests for one filter share one pass);
// the last few results are kept until a new record comes.
#include <httplib.h>

#include "CZKViewer.h"
#include "ViewerStats.h"

namespace zkviewer {

namespace {

constexpr size_t kKeptStats = 8;
// One count and two waiting at most: the rest of the server's threads stay
// free for the pages while a long count runs.
constexpr int kMaxStatsQueued = 3;
constexpr int32_t kStatsBusy = 1;
constexpr size_t kKeptValues = 50;  // the most a facet request may ask for

std::vector<std::string> StatsParams(bool facets) {
  std::vector<std::string> p = FilterParams();
  if (facets) p.push_back("top");
  return p;
}

}  // namespace

// The most frequent values of one field, how many different ones were
// counted, and how many records have a value beyond those.
struct FieldTop {
  std::vector<std::pair<std::string, uint64_t>> values;
  size_t distinct = 0;
  uint64_t uncounted = 0;
  explicit FieldTop(const ValueCounts& c = ValueCounts())
      : values(c.Top(kKeptValues)), distinct(c.counts.size()), uncounted(c.others) {}
};

struct CZKViewer::Stats {
  Histogram histogram;
  bool haveFacets = false;
  uint64_t total = 0;
  FieldTop user, device, group, channel;
  std::vector<std::pair<int32_t, uint64_t>> types;  // by count
};

int32_t CZKViewer::GetStats(const Filter& f, bool facets, std::shared_ptr<const Stats>* out) {
  uint64_t stamp;
  {
    CZKGuard g(m_livelock);
    stamp = m_nextSeq ^ (m_resetSeq << 32);
  }
  const std::string key = std::to_string(stamp) + "#" + f.Key();
  struct Queued {
    std::atomic<int>& n;
    ~Queued() { --n; }
  } queued{m_statsQueued};
  if (++m_statsQueued > kMaxStatsQueued) return kStatsBusy;
  CZKGuard g(m_statslock);
  for (const auto& e : m_stats)
    if (e.first == key && (e.second->haveFacets || !facets)) {
      *out = e.second;
      return 0;
    }
  // The filter's own test, the one place the stats take it from.
  StatsQuery q;
  q.since = f.Since();
  q.until = f.Until();
  q.mask = f.Mask();
  q.keep = [&f](const LogItem& item) { return f.Matches(item); };
  q.timeOnly = f.TimeOnly();
  // A filtered count reads the records anyway: the facets come with it.
  q.facets = facets || !q.timeOnly;
  auto s = std::make_shared<Stats>();
  Facets counted;
  LogAccess log;
  log.open = [this](ZKLOGHANDLE* h) { return OpenLog(h); };
  int32_t r = ComputeStats(log, q, &s->histogram, &counted);
  if (r != 0) return r;
  s->haveFacets = q.facets;
  if (q.facets) {
    s->total = counted.total;
    s->user = FieldTop(counted.user);
    s->device = FieldTop(counted.device);
    s->group = FieldTop(counted.group);
    s->channel = FieldTop(counted.channel);
    s->types.assign(counted.types.begin(), counted.types.end());
    std::stable_sort(s->types.begin(), s->types.end(),
                     [](const std::pair<int32_t, uint64_t>& a, const std::pair<int32_t, uint64_t>& b) {
                       return a.second > b.second;
                     });
  }
  for (auto it = m_stats.begin(); it != m_stats.end(); ++it)
    if (it->first == key) {
      m_stats.erase(it);
      break;
    }
  m_stats.push_back({key, s});
  while (m_stats.size() > kKeptStats) m_stats.pop_front();
  *out = s;
  return 0;
}

void CZKViewer::OnHistogram(const httplib::Request& req, httplib::Response& res) {
  Params p;
  std::string param, err = ParseParams(req.params, StatsParams(false), m_catalog, &p, &param);
  if (!err.empty()) return SendError(res, 400, param + ": " + err, param);
  std::shared_ptr<const Stats> s;
  int32_t r = GetStats(p.filter, false, &s);
  if (r == kStatsBusy) return SendError(res, 503, "the server is counting other searches: ask again");
  if (r != 0) return SendError(res, 500, "the log cannot be read: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")");
  SendJson(res, 200, s->histogram.Json());
}

void CZKViewer::OnFacets(const httplib::Request& req, httplib::Response& res) {
  Params p;
  std::string param, err = ParseParams(req.params, StatsParams(true), m_catalog, &p, &param);
  if (!err.empty()) return SendError(res, 400, param + ": " + err, param);
  std::shared_ptr<const Stats> s;
  int32_t r = GetStats(p.filter, true, &s);
  if (r == kStatsBusy) return SendError(res, 503, "the server is counting other searches: ask again");
  if (r != 0) return SendError(res, 500, "the log cannot be read: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")");
  auto list = [&](const char* name, const FieldTop& f) {
    std::string j = JsonString(name) + ":{\"values\":[";
    for (size_t i = 0; i < f.values.size() && i < p.top; ++i) {
      if (i) j += ",";
      j += "{\"value\":" + JsonString(f.values[i].first) + ",\"count\":" + std::to_string(f.values[i].second) + "}";
    }
    return j + "],\"distinct\":" + std::to_string(f.distinct) + ",\"uncounted\":" + std::to_string(f.uncounted) + "}";
  };
  std::string j = "{\"total\":" + std::to_string(s->total) + ",\"facets\":{";
  j += list("user", s->user) + "," + list("device", s->device) + "," + list("group", s->group) + ",";
  j += list("channel", s->channel) + ",\"type\":{\"values\":[";
  for (size_t i = 0; i < s->types.size() && i < p.top; ++i) {
    if (i) j += ",";
    j += "{\"type\":" + std::to_string(s->types[i].first) + ",\"event\":" +
         JsonString(m_catalog ? m_catalog->Name(s->types[i].first) : std::string()) + ",\"count\":" + std::to_string(s->types[i].second) + "}";
  }
  j += "],\"distinct\":" + std::to_string(s->types.size()) + ",\"uncounted\":0}}}";
  SendJson(res, 200, j);
}

}  // namespace zkviewer
