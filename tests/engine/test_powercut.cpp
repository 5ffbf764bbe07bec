// SPDX-License-Identifier: Apache-2.0
// Power cuts: the fault seam holds back every write since a file's last
// flush; at a cut a seeded subset of the held 8 KiB pieces, in any order and
// possibly torn at 4 KiB, reaches the files, and the log is opened again in
// the same process. After every cut:
//  - every record that a completed save put on disk (ZKLogFlush or a write
//    with the flush flag returning 0, or any save that finished before the
//    power went off) and that the writer has not since overwritten by
//    entering its cluster again is returned by a search, byte for byte;
//  - every record returned is one that was written, at most once, and none
//    comes from a pass through its cluster that a durable entry of the
//    cluster had ended;
//  - the log can be written again at once.
//
// How the test knows what is durable: the seam holds writes until a flush,
// so a library call that returns while the power is on, and that flushed,
// leaves on disk exactly what the engine had saved. The cut is armed at a
// random write or flush call of the next stretch of work, so it lands inside
// saves, cluster changes, the clean close's save, a reader's save or the
// format of a new log.
//
// Runs start from a fresh log or from an index image written straight into
// ruzovuzera.log near a cluster change, an index-sector boundary or the wrap,
// with earlier-pass records in the clusters the writer is about to enter.
// Each run is reproducible from the base seed and its number:
//   ZKLOG_POWERCUT_SEED=<seed> ZKLOG_POWERCUT_RUN=<first run> ZKLOG_POWERCUT_CUTS=<n>
// Linux only: the seam does not exist over kernel32.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DiskSTD.h"
#include "IDiskLog.h"
#include "ZKTestUtil.h"
#include "ZKWin32Fault.h"

namespace {

// The geometry of every log the library builds (ZKLogFormat.h).
constexpr uint64_t kSec = kSectorSize;
constexpr uint32_t kClusters = kLogClusters;
constexpr uint32_t kPerCluster = kRecordsPerCluster;
constexpr uint32_t kPerSector = kRecordsPerSector;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : fallback;
}

// ZKLOG_POWERCUT_TRACE=1 prints every step of the runs (for one failing run).
bool Tracing() {
  static const bool on = getenv("ZKLOG_POWERCUT_TRACE") != nullptr;
  return on;
}
#define TRACE(...) \
  do { \
    if (Tracing()) printf(__VA_ARGS__); \
  } while (0)

uint64_t Mix(uint64_t a, uint64_t b) {
  uint64_t z = a + 0x9E3779B97F4A7C15ull * (b + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Record seq: every field derived from it; the detail field carries it.
LogItem RecordFor(uint32_t seq) {
  return zktest::MakeItem(seq, zktest::TimeAt(seq % 30000000u), (int32_t)(seq % 32));
}

using zktest::Search;
using zktest::SearchAll;
using zktest::SlotDisk;

// --- What the test knows of the log ------------------------------------------
// Where each record was put, in which pass through its cluster, its bytes
// (as a hash), and which records must be there.
uint64_t HashOf(const LogItem& item) {
  uint64_t words[sizeof(LogItem) / 8];
  memcpy(words, &item, sizeof(words));
  uint64_t h = 0x243F6A8885A308D3ull;
  for (uint64_t w : words) h = Mix(h, w);
  return h;
}

class Oracle {
public:
  struct Rec {
    uint32_t cluster = 0, slot = 0, gen = 0;
    uint64_t hash = 0;
    bool written = false;
  };

  uint32_t NewSeq() {
    m_recs.emplace_back();
    return (uint32_t)m_recs.size() - 1;
  }
  bool Written(uint32_t seq) const { return seq < m_recs.size() && m_recs[seq].written; }
  bool Genuine(const LogItem& item) const {
    const uint32_t seq = (uint32_t)item.detail;
    return Written(seq) && m_recs[seq].hash == HashOf(item);
  }

  // The writer entered `cluster` again: what it held before is gone.
  // `durable`: the entry is on disk.
  void Enter(uint32_t cluster, bool durable) {
    uint32_t& gen = m_gen[cluster];
    gen++;
    TRACE("  enter cluster %u pass %u%s\n", cluster, gen, durable ? " (durable)" : "");
    if (durable) m_durableGen[cluster] = gen;
    for (uint32_t seq : m_liveBy[cluster]) m_live.erase(seq);
    m_liveBy[cluster].clear();
  }
  void Put(uint32_t seq, uint32_t cluster, uint32_t slot, const LogItem& item) {
    Rec& r = m_recs[seq];
    r.cluster = cluster;
    r.slot = slot;
    r.gen = m_gen[cluster];
    r.hash = HashOf(item);
    r.written = true;
    m_live.insert(seq);
    m_liveBy[cluster].push_back(seq);
  }
  // A save finished: every record up to `last` (default: all) is on disk.
  void Durable(uint32_t last = 0) {
    m_durableUpTo = last != 0 ? last : (uint32_t)m_recs.size() - 1;
    TRACE("  durable up to %u\n", m_durableUpTo);
  }
  // After a reopen, what a search found is what the log holds.
  void Found(const std::set<uint32_t>& found) {
    m_live = found;
    m_liveBy.clear();
    for (uint32_t seq : found) m_liveBy[m_recs[seq].cluster].push_back(seq);
    Durable();
  }

  // Checks one search; `complete`: every record the writer holds must be in
  // it (a search with the power on), else only what is durable.
  void Check(const Search& s, bool complete, std::set<uint32_t>* found) const {
    std::set<uint32_t> seen;
    for (const LogItem& item : s.items) {
      const uint32_t seq = (uint32_t)item.detail;
      ASSERT_TRUE(Written(seq)) << "a record that was never written: detail " << item.detail;
      ASSERT_TRUE(Genuine(item)) << "record " << seq << " is not what was written";
      ASSERT_TRUE(seen.insert(seq).second) << "record " << seq << " returned twice";
      const Rec& r = m_recs[seq];
      auto d = m_durableGen.find(r.cluster);
      ASSERT_FALSE(d != m_durableGen.end() && r.gen < d->second)
          << "record " << seq << " of cluster " << r.cluster << " comes from pass " << r.gen
          << ", which a durable entry of pass " << d->second << " had ended";
    }
    for (uint32_t seq : m_live)
      ASSERT_TRUE(seen.count(seq) || (!complete && seq > m_durableUpTo))
          << "record " << seq << " (cluster " << m_recs[seq].cluster << " slot " << m_recs[seq].slot
          << ") is missing; " << seen.size() << " found, " << MustCount() << " durable";
    if (found) *found = seen;
  }

  size_t MustCount() const {
    size_t n = 0;
    for (uint32_t seq : m_live) n += seq <= m_durableUpTo;
    return n;
  }

private:
  std::vector<Rec> m_recs = std::vector<Rec>(1);  // by seq; 0 is no record
  std::map<uint32_t, uint32_t> m_gen, m_durableGen;
  // Must be found: the live records up to m_durableUpTo (records are
  // numbered in the order of writing, and a save puts all earlier ones on
  // disk).
  std::set<uint32_t> m_live;
  uint32_t m_durableUpTo = 0;
  std::map<uint32_t, std::vector<uint32_t>> m_liveBy;
};

// --- One run: a log, then cycles of work, cut, reopen, check ------------------
struct Totals {
  uint64_t cuts = 0, records = 0, held = 0, whole = 0, torn = 0, torn512 = 0, dropped = 0, filesLost = 0;
  uint64_t cutInFormat = 0, cutInWork = 0, cutInClose = 0, headsRefused = 0;
  // Cuts in a stretch of work in which the data file grew by a cluster's
  // zeros (a fresh log, or a cluster the file did not reach yet).
  uint64_t cutAfterGrowth = 0;
};

class PowerCutRun {
public:
  PowerCutRun(uint64_t seed, Totals* totals) : m_rng(seed), m_totals(totals) {}
  ~PowerCutRun() {
    ZKPowerCutEnd();
    if (!m_dir.empty()) zktest::RemoveTree(m_dir);
  }

  void Run(uint32_t cycles) {
    m_dir = zktest::MakeTempDir("powercut");
    m_fresh = Pick(3) == 0;
    if (!m_fresh) {
      // A formatted log, then an index image near an interesting place.
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      ASSERT_EQ(0, ZKLogInvalidate());
      Craft();
      ZKPowerCutBegin();
    } else {
      // A new log, formatted while holding; the first cut may land in it.
      ZKPowerCutBegin();
      ArmWithin(8);
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      if (ZKPowerCutIsOff()) m_totals->cutInFormat++;
      ASSERT_NO_FATAL_FAILURE(Cut(false));
    }
    for (uint32_t c = 0; c < cycles; c++) {
      SCOPED_TRACE("cycle " + std::to_string(c));
      ASSERT_NO_FATAL_FAILURE(Cycle());
    }
  }

private:
  uint32_t Pick(uint32_t n) { return (uint32_t)(m_rng() % n); }

  void ArmWithin(uint32_t calls) { ZKPowerCutAfter(Pick(calls)); }

  // Writes an index image with curclus at a cluster change, an entry that
  // straddles two index sectors, or the wrap; the clusters the writer enters
  // next hold records of an earlier pass.
  void Craft() {
    // Every entry that straddles two index sectors (290, 582, 875, 1460,
    // 1753, 2045) or a 4 KiB half of one (436), the clusters either side of
    // 290, and the wrap.
    static const uint32_t kPlaces[] = {0, 289, 290, 291, 436, 581, 582, 875, 1460, 1753, 2044, 2045};
    const uint32_t cur = kPlaces[Pick(sizeof(kPlaces) / sizeof(kPlaces[0]))];
    const bool wrapped = cur == 0 || Pick(2) == 0;
    TRACE("craft at cluster %u%s\n", cur, wrapped ? " wrapped" : "");
    const std::string data = zktest::Join(m_dir, ZKLOG_DATA_FILE);
    std::vector<uint8_t> image = zktest::ReadAt(data, 0, kLogHeadSectors * kSec);
    ASSERT_EQ(kLogHeadSectors * kSec, image.size());
    LOGHEAD head;
    memcpy(&head, image.data(), sizeof(head));
    head.curclus = cur;
    if (wrapped) head.flag |= ZKLOGHEAD_WRAPPED;
    memcpy(image.data(), &head, sizeof(head));

    // (cluster, count): the current one nearly full or full, the one before
    // it full, and after a wrap the next two and cluster 0 full too.
    std::vector<std::pair<uint32_t, uint32_t>> fill;
    const uint32_t left = Pick(4) == 0 ? 0 : 1 + Pick(40);
    fill.push_back({cur, kPerCluster - left});
    if (cur > 0 || wrapped) fill.push_back({(cur + kClusters - 1) % kClusters, kPerCluster});
    if (wrapped)
      for (uint32_t c : {(cur + 1) % kClusters, (cur + 2) % kClusters, 0u}) {
        bool listed = false;
        for (const auto& f : fill) listed = listed || f.first == c;
        if (!listed) fill.push_back({c, kPerCluster});
      }
    for (const auto& f : fill) {
      const uint32_t c = f.first, count = f.second;
      std::vector<uint8_t> records((size_t)((count + kPerSector - 1) / kPerSector) * kSec, 0);
      LOGIDX e;
      memset(&e, 0, sizeof(e));
      e.magic = ZKLOGIDX_MAGIC;
      e.flag = c == cur ? ZKLOGIDX_FILLING : 0;
      e.count = count;
      m_oracle.Enter(c, true);  // pass 1 of every crafted cluster, on disk
      for (uint32_t k = 0; k < count; k++) {
        const uint32_t seq = m_oracle.NewSeq();
        LogItem item = RecordFor(seq);
        memcpy(records.data() + (size_t)k * kRecordSize, &item, kRecordSize);
        e.typemask |= 1u << ((uint32_t)item.type & 31);
        if (e.starttime == 0 || e.starttime > item.time) e.starttime = item.time;
        if (e.endtime < item.time) e.endtime = item.time;
        m_oracle.Put(seq, c, k, item);
      }
      memcpy(image.data() + (1u << kLogHeadBits) + sizeof(LOGIDX) * c, &e, sizeof(e));
      zktest::WriteAt(data, (kLogDataPos + ((uint64_t)c << kLogClusBits)) * kSec, records.data(), records.size());
    }
    zktest::WriteAt(data, 0, image.data(), image.size());
    m_oracle.Durable();
  }

  // Records that the index in memory (as just read from disk) counts over
  // the clusters a search visits.
  uint64_t Counted() {
    IDisk* disk = SlotDisk();
    if (disk == nullptr || disk->m_log == nullptr) return 0;
    IDiskLog* log = disk->m_log;
    CZKGuard guard(log->m_lock);
    if (!log->IsReady()) return 0;
    const LOGHEAD* h = log->Head();
    const uint32_t last = (h->flag & ZKLOGHEAD_WRAPPED) ? h->logclusnum - 1 : h->curclus;
    uint64_t n = 0;
    for (uint32_t c = 0; c <= last; c++) {
      const LOGIDX* e = log->Entry(c);
      if (e != nullptr) n += e->count < kPerCluster ? e->count : kPerCluster;
    }
    return n;
  }

  // Counted slots that are all zeros: blocks of a cut save that never came,
  // with a record of this pass after them, which the open keeps counted
  // (and no search returns). EntriesAgreeWithRecords sees each one at the
  // open after its cut; it stays while the cluster keeps that entry (its
  // start time) and goes when the cluster is entered again.
  struct Holes {
    RXTIME start = 0;
    uint32_t end = 0;  // slot after the last one
    uint32_t n = 0;
  };
  std::map<uint32_t, Holes> m_holes;
  uint64_t CountedZeroSlots() {
    IDisk* disk = SlotDisk();
    if (disk == nullptr || disk->m_log == nullptr) return 0;
    CZKGuard guard(disk->m_log->m_lock);
    uint64_t n = 0;
    for (const auto& h : m_holes) {
      const LOGIDX* e = disk->m_log->Entry(h.first);
      if (e != nullptr && e->starttime == h.second.start && e->count >= h.second.end) n += h.second.n;
    }
    return n;
  }

  // The size of the data file as the writer's sector file has seen it
  // (held writes included); 0 when the log is closed.
  uint64_t DataFileSeen() {
    IDisk* disk = SlotDisk();
    if (disk == nullptr || disk->m_log == nullptr) return 0;
    CZKGuard guard(disk->m_log->m_lock);
    const IDiskFileSTD* file = dynamic_cast<const IDiskFileSTD*>(disk->m_log->m_logfile);
    return file != nullptr ? file->m_filesize : 0;
  }

  // The entries the last saves could have torn (the current cluster's, the
  // previous one's, and the next one's while the current one is full) agree
  // with the records they count on disk, as the writer's rules give them,
  // once the log is open.
  void EntriesAgreeWithRecords() {
    IDisk* disk = SlotDisk();
    if (disk == nullptr || disk->m_log == nullptr) return;
    IDiskLog* log = disk->m_log;
    std::vector<std::pair<uint32_t, LOGIDX>> entries;
    {
      CZKGuard guard(log->m_lock);
      if (!log->IsReady()) return;
      const LOGHEAD* h = log->Head();
      const uint32_t c = h->curclus;
      entries.push_back({c, *log->Entry(c)});
      if (c > 0 || (h->flag & ZKLOGHEAD_WRAPPED)) {
        const uint32_t p = c > 0 ? c - 1 : kClusters - 1;
        entries.push_back({p, *log->Entry(p)});
      }
      if (log->Entry(c)->count >= kPerCluster) {
        const uint32_t n = (c + 1) % kClusters;
        entries.push_back({n, *log->Entry(n)});
      }
    }
    const std::string data = zktest::Join(m_dir, "ruzovuzera.log");
    for (const auto& ce : entries) {
      const uint32_t c = ce.first;
      const LOGIDX& e = ce.second;
      ASSERT_LE(e.count, kPerCluster) << "cluster " << c;
      std::vector<uint8_t> bytes = zktest::ReadAt(data, (8 + 64 * (uint64_t)c) * kSec, (size_t)e.count * 512);
      ASSERT_EQ((size_t)e.count * 512, bytes.size()) << "cluster " << c;
      uint32_t mask = 0;
      RXTIME first = 0, last = 0;
      Holes holes;
      for (uint32_t k = 0; k < e.count; k++) {
        LogItem item;
        memcpy(&item, bytes.data() + (size_t)k * 512, 512);
        if (std::all_of(bytes.data() + (size_t)k * 512, bytes.data() + (size_t)(k + 1) * 512,
                        [](uint8_t b) { return b == 0; })) {
          holes.n++;
          holes.end = k + 1;
          continue;  // the entry goes by the records a search returns
        }
        mask |= 1u << ((uint32_t)item.type & 31);
        if (first == 0 || first > item.time) first = item.time;
        if (last == 0 || last < item.time) last = item.time;
      }
      holes.start = e.starttime;
      if (holes.n > 0) m_holes[c] = holes;
      else m_holes.erase(c);
      EXPECT_EQ(mask, e.typemask) << "type mask of cluster " << c << " (" << e.count << " records)";
      EXPECT_EQ(first, e.starttime) << "start time of cluster " << c;
      EXPECT_EQ(last, e.endtime) << "end time of cluster " << c;
      if (e.count > 0) {
        EXPECT_EQ(ZKLOGIDX_MAGIC, e.magic) << "cluster " << c;
      }
      ASSERT_FALSE(::testing::Test::HasFailure());
    }
  }

  // The writer's position: (curclus, count of curclus). False when closed.
  bool Position(uint32_t* cluster, uint32_t* count) {
    IDisk* disk = SlotDisk();
    if (disk == nullptr || disk->m_log == nullptr) return false;
    IDiskLog* log = disk->m_log;
    CZKGuard guard(log->m_lock);
    if (!log->IsReady()) return false;
    *cluster = log->Head()->curclus;
    const LOGIDX* e = log->Entry(*cluster);
    if (e == nullptr) return false;
    *count = e->count;
    return true;
  }

  // Reopen and check, then a stretch of work with the cut armed in it.
  void Cycle() {
    ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    uint32_t c = 0, k = 0;
    if (!Position(&c, &k)) {
      ASSERT_NO_FATAL_FAILURE(HeadLostInFormat());
    }
    TRACE("reopen at %u/%u\n", c, k);
    Search s = SearchAll();
    ASSERT_EQ(ZK_ERR_EOF, s.end) << "the search after the cut ended with " << s.end;
    std::set<uint32_t> found;
    ASSERT_NO_FATAL_FAILURE(m_oracle.Check(s, false, &found));
    // Every record the index counts is a whole record of ours: none is
    // skipped as damaged or missing from the file, but for the zero blocks
    // of a cut save before a record of it.
    ASSERT_NO_FATAL_FAILURE(EntriesAgreeWithRecords());
    ASSERT_EQ(Counted(), s.items.size() + CountedZeroSlots()) << "the index counts records that are not on disk";
    m_oracle.Found(found);

    const uint64_t sizeBefore = DataFileSeen();
    // Somewhere in the I/O of this stretch (or not at all), the power goes off.
    const uint32_t n = Pick(8) == 0 ? 200 + Pick(1000) : 1 + Pick(200);
    const uint32_t budget = 8 + n / 3;
    ZKPowerCutAfter(Pick(budget + budget / 4));
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t op = Pick(256);
      if (op == 0) {
        ASSERT_NO_FATAL_FAILURE(MidSearch());
      } else if (op < 16) {
        ASSERT_NO_FATAL_FAILURE(Step([] { return ZKLogFlush(nullptr); }, true));
      } else {
        ASSERT_NO_FATAL_FAILURE(WriteOne(Pick(10) == 0));
      }
    }
    if (ZKPowerCutIsOff()) m_totals->cutInWork++;
    if (ZKPowerCutIsOff() && DataFileSeen() > sizeBefore) m_totals->cutAfterGrowth++;
    ASSERT_NO_FATAL_FAILURE(Cut(true));
  }

  // A cut in the format of a new log can leave the head sector torn: the
  // file has its 8 KiB, but the half with the head never landed. The disk
  // then refuses the head and stays unwritable (-19) until it is cleared,
  // as for any head it cannot accept; nothing had been saved yet.
  void HeadLostInFormat() {
    ASSERT_TRUE(m_fresh) << "the log is not writable after a cut";
    ASSERT_EQ(0u, m_oracle.MustCount());
    IDisk* disk = SlotDisk();
    ASSERT_NE(nullptr, disk);
    ASSERT_EQ((uint32_t)ZKDISK_DEVOPEN, disk->GetState() & (ZKDISK_DEVOPEN | ZKDISK_LOGOPEN))
        << "not writable, yet the head was not refused";
    const LogItem item = RecordFor(0);
    ASSERT_EQ(ZK_ERR_STATE, ZKLogWrite(nullptr, &item, 0));
    ASSERT_EQ(0, ZKLogClear(nullptr));
    uint32_t c = 0, k = 0;
    ASSERT_TRUE(Position(&c, &k)) << "Clear did not bring the log back";
    m_totals->headsRefused++;
  }

  // Runs a call; if it returned with the power on and flushed, what the
  // writer holds is on disk. `mustSucceed`: with the power on it returns 0.
  template <class Call>
  void Step(Call call, bool mustSucceed) {
    const bool wasOn = !ZKPowerCutIsOff();
    const uint64_t flushes = ZKFaultCount(ZKOP_FLUSH);
    const int32_t r = call();
    const bool on = !ZKPowerCutIsOff();
    TRACE("flush -> %d%s\n", r, wasOn && !on ? " POWER OFF" : "");
    if (wasOn && on && mustSucceed) {
      ASSERT_EQ(0, r) << "with the power on";
    }
    if (on && ZKFaultCount(ZKOP_FLUSH) != flushes) m_oracle.Durable();
  }

  void WriteOne(bool flush) {
    uint32_t c0 = 0, k0 = 0;
    const bool ready = Position(&c0, &k0);
    const uint32_t seq = m_oracle.NewSeq();
    const LogItem item = RecordFor(seq);
    const bool wasOn = !ZKPowerCutIsOff();
    const uint64_t flushes = ZKFaultCount(ZKOP_FLUSH);
    const int32_t r = ZKLogWrite(nullptr, &item, flush);
    const bool on = !ZKPowerCutIsOff();
    TRACE("write %u at %u/%u flush %d -> %d%s\n", seq, c0, k0, (int)flush, r, wasOn && !on ? " POWER OFF" : "");
    if (!ready) {
      ASSERT_FALSE(wasOn && on) << "the log is not writable with the power on";
      return;
    }
    if (wasOn && on) {
      ASSERT_EQ(0, r);
    }
    // A write with the flush flag answers its save's failure once the
    // power is off, yet the record is stored (the position moved on).
    uint32_t c1 = 0, k1 = 0;
    ASSERT_TRUE(Position(&c1, &k1));
    if (r != 0 && !(flush && !on && (c1 != c0 || k1 != k0))) return;
    m_totals->records++;
    const bool saved = on && ZKFaultCount(ZKOP_FLUSH) != flushes;
    if (k0 >= kPerCluster) {
      // A full cluster after a cut: the write finishes the cluster change
      // first, and its save comes before the record is stored; only the
      // flush flag saves the record itself.
      const uint32_t next = (c0 + 1) % kClusters;
      ASSERT_EQ(next, c1);
      m_oracle.Enter(next, on);
      if (saved) m_oracle.Durable(seq - 1);
      m_oracle.Put(seq, next, 0, item);
      if (saved && flush) m_oracle.Durable();
    } else {
      // Every save of this write comes after the record is stored.
      m_oracle.Put(seq, c0, k0, item);
      if (c1 != c0) {
        ASSERT_EQ((c0 + 1) % kClusters, c1);
        m_oracle.Enter(c1, on);
      }
      if (saved) m_oracle.Durable();
    }
  }

  // A search in the middle of the work: with the power on it finds every
  // record the writer holds (its save may be where the power goes off).
  void MidSearch() {
    const bool wasOn = !ZKPowerCutIsOff();
    const uint64_t flushes = ZKFaultCount(ZKOP_FLUSH);
    Search s = SearchAll();
    const bool on = !ZKPowerCutIsOff();
    TRACE("search -> %d, %zu records%s\n", s.end, s.items.size(), wasOn && !on ? " POWER OFF" : "");
    if (wasOn && on) {
      ASSERT_EQ(ZK_ERR_EOF, s.end);
      ASSERT_NO_FATAL_FAILURE(m_oracle.Check(s, true, nullptr));
      if (ZKFaultCount(ZKOP_FLUSH) != flushes) m_oracle.Durable();
    } else {
      // Records it did return must still be genuine.
      for (const LogItem& item : s.items) ASSERT_TRUE(m_oracle.Genuine(item)) << "record " << item.detail;
    }
  }

  // Closes the log (the cut may land in the clean close's save), builds the
  // state the cut leaves, and counts it.
  void Cut(bool close) {
    if (close) {
      const bool wasOn = !ZKPowerCutIsOff();
      if (wasOn) ArmWithin(4);
      ASSERT_EQ(0, ZKLogInvalidate());
      if (!ZKPowerCutIsOff()) {
        m_oracle.Durable();  // the clean close saved everything
      } else if (wasOn) {
        m_totals->cutInClose++;
      }
    } else {
      ASSERT_EQ(0, ZKLogInvalidate());
    }
    ZKPowerCutStats st;
    const uint64_t seed = m_rng();
    ASSERT_EQ(0, ZKPowerCutRestore(seed, &st));
    TRACE("cut: %u held, %u whole, %u torn, %u dropped, %u files lost\n", st.held, st.whole, st.torn, st.dropped,
          st.filesLost);
    m_totals->cuts++;
    m_totals->held += st.held;
    m_totals->whole += st.whole;
    m_totals->torn += st.torn;
    m_totals->torn512 += st.torn512;
    m_totals->dropped += st.dropped;
    m_totals->filesLost += st.filesLost;
  }

  std::mt19937_64 m_rng;
  Totals* m_totals;
  std::string m_dir;
  bool m_fresh = false;
  Oracle m_oracle;
};

// --- The log under power cuts -------------------------------------------------
TEST(PowerCut, LogSurvivesEveryCut) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "no fault seam over kernel32";
  const uint64_t seed = EnvNumber("ZKLOG_POWERCUT_SEED", std::random_device()() ^ ((uint64_t)std::random_device()() << 32));
  const uint64_t cuts = EnvNumber("ZKLOG_POWERCUT_CUTS", 3000);
  const uint64_t firstRun = EnvNumber("ZKLOG_POWERCUT_RUN", 0);
  const uint32_t cyclesPerRun = 8;
  printf("power cuts: seed 0x%llx, %llu cuts from run %llu\n", (unsigned long long)seed,
         (unsigned long long)cuts, (unsigned long long)firstRun);
  zktest::ResetFaults();
  Totals totals;
  const auto start = std::chrono::steady_clock::now();
  char seedText[32];
  snprintf(seedText, sizeof(seedText), "0x%llx", (unsigned long long)seed);
  for (uint64_t run = firstRun; totals.cuts < cuts; run++) {
    SCOPED_TRACE(std::string("ZKLOG_POWERCUT_SEED=") + seedText + " ZKLOG_POWERCUT_RUN=" + std::to_string(run));
    PowerCutRun r(Mix(seed, run), &totals);
    r.Run(cyclesPerRun);
    if (HasFatalFailure() || HasFailure()) {
      printf("power cuts: failed in ZKLOG_POWERCUT_SEED=%s ZKLOG_POWERCUT_RUN=%llu\n", seedText,
             (unsigned long long)run);
      ZKPowerCutEnd();
      while (ZKLogInvalidate() > 0) {
      }
      break;
    }
  }
  zktest::ResetFaults();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("power cuts: %llu cuts (%llu in a format, %llu in work, %llu in a clean close), %llu records written, "
         "%llu pieces held: %llu whole, %llu torn (%llu of them in 512-byte blocks), %llu dropped; %llu new "
         "files lost; %llu torn heads cleared; %llu cuts after the data file grew by a cluster's zeros; %.1f s\n",
         (unsigned long long)totals.cuts, (unsigned long long)totals.cutInFormat,
         (unsigned long long)totals.cutInWork, (unsigned long long)totals.cutInClose,
         (unsigned long long)totals.records, (unsigned long long)totals.held, (unsigned long long)totals.whole,
         (unsigned long long)totals.torn, (unsigned long long)totals.torn512, (unsigned long long)totals.dropped,
         (unsigned long long)totals.filesLost, (unsigned long long)totals.headsRefused,
         (unsigned long long)totals.cutAfterGrowth, secs);
  EXPECT_GE(totals.cuts, cuts);
  // Fresh logs grow in their first stretch: enough cuts must land there.
  if (cuts >= 200 && !HasFailure()) {
    EXPECT_GT(totals.cutAfterGrowth, 0u);
  }
}

}  // namespace
