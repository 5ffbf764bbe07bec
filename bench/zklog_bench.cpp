// SPDX-License-Identifier: Apache-2.0
// zklog_bench: ZKLog against the I/O floor of its format and against SQLite,
// measured in one run with alternating rounds.
//
//   zklog_bench [--dir DIR] [--rounds N] [--records N] [--open-reps N]
//               [--only write|fs|read|open] [--rebuild]
//
// Benchmarks (see docs/PERFORMANCE.md for what each peer does):
//   write   durable write of --records records (200,000) into a fresh log and
//           into a log that has wrapped once: ZKLogWrite with its own saving,
//           the same file traffic with pwrite/fdatasync, SQLite WAL FULL.
//   read    three searches on a full log (2,095,104 records written, one
//           wrap), page cache warm: ZKLog reader, the floor (one pread per
//           cluster, the same filter, one heap block per returned record),
//           SQLite over its time index.
//   fs      the save pattern of the format on files that grow, that have
//           their blocks reserved (fallocate FALLOC_FL_KEEP_SIZE), whose
//           sectors exist, and with one flush per save instead of two.
//   open    ZKLogInitialize plus a first search, against sqlite3_open plus
//           query (c).
// Every benchmark runs each peer once untimed (warm-up and result check),
// then --rounds rounds; round r starts with peer r mod 3, so no peer always
// runs first or last. Each peer's results are checked to be the same
// records in the same order as ZKLog's.
//
// All files live under DIR (default ./bench-data), one file system for all
// peers. The full logs and the SQLite database are built once and reused by
// later runs (DIR/*.ok markers); --rebuild makes them again.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "ZKWin32Fault.h"

using namespace zkbench;

namespace {

// Records per slice of the durable write (20 saves, a few milliseconds).
constexpr uint64_t kSlice = 320;

struct Options {
  std::string dir = "bench-data";
  int rounds = 5;
  uint64_t records = 200000;
  int openReps = 20;
  std::string only;
  bool rebuild = false;
  bool ioTimes = false;
  int peer = -1;  // --peer: only this peer of the read and open rounds (for profiling)
  uint64_t threadRecords = 4096;  // --thread-records: flag-1 records per round of benchmark 5 (flag 0: 8 times)
};

Options g_opt;

// Where the time of a save goes (--io-times): the writes, the flush after a
// data sector and the flush after index sectors, summed.
struct IoTimes {
  double write = 0, dataFlush = 0, indexFlush = 0;
  uint64_t dataFlushes = 0, indexFlushes = 0;
  bool lastWasData = false;
  void Wrote(double s, bool data) {
    write += s;
    lastWasData = data;
  }
  void Flushed(double s) {
    if (lastWasData) {
      dataFlush += s;
      dataFlushes++;
    } else {
      indexFlush += s;
      indexFlushes++;
    }
  }
  void Print(const char* who, uint64_t saves) const {
    printf("  %-10s per save: writes %.1f us; flush after the data sector %.1f us (x%llu), after index"
           " sectors %.1f us (x%llu)\n",
           who, write / saves * 1e6, dataFlushes ? dataFlush / dataFlushes * 1e6 : 0.0,
           (unsigned long long)dataFlushes, indexFlushes ? indexFlush / indexFlushes * 1e6 : 0.0,
           (unsigned long long)indexFlushes);
  }
};

// The same accounting for ZKLog, through the file layer's table.
IoTimes g_zkIo;
ZKWin32Syscalls g_below;
bool g_zkDataPos = false;
BOOL TimedSeek(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER out, DWORD how) {
  g_zkDataPos = to.QuadPart >= (int64_t)kIndexSectors * kSector;
  return g_below.SetFilePointerEx(h, to, out, how);
}
BOOL TimedWrite(HANDLE h, LPCVOID b, DWORD n, LPDWORD done, LPVOID o) {
  double t0 = Now();
  BOOL r = g_below.WriteFile(h, b, n, done, o);
  g_zkIo.Wrote(Now() - t0, g_zkDataPos);
  return r;
}
BOOL TimedFlush(HANDLE h) {
  double t0 = Now();
  BOOL r = g_below.FlushFileBuffers(h);
  g_zkIo.Flushed(Now() - t0);
  return r;
}
// The file traffic itself, for the check that the floor does exactly what
// ZKLog does: (offset, bytes) of every write, and a mark for each flush.
std::vector<uint64_t>* g_trace = 0;
uint64_t g_tracePos = 0;
constexpr uint64_t kFlushMark = ~0ull;
BOOL TracedSeek(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER out, DWORD how) {
  g_tracePos = (uint64_t)to.QuadPart;
  return g_below.SetFilePointerEx(h, to, out, how);
}
BOOL TracedWrite(HANDLE h, LPCVOID b, DWORD n, LPDWORD done, LPVOID o) {
  g_trace->push_back(g_tracePos);
  g_trace->push_back(n);
  g_tracePos += n;  // a write moves the file position
  return g_below.WriteFile(h, b, n, done, o);
}
BOOL TracedFlush(HANDLE h) {
  g_trace->push_back(kFlushMark);
  return g_below.FlushFileBuffers(h);
}

void TimeZkIo(bool on) {
  if (!on) {
    ZKWin32SetSyscalls(NULL);
    return;
  }
  g_below = ZKWin32GetSyscalls();
  ZKWin32Syscalls t = g_below;
  t.SetFilePointerEx = TimedSeek;
  t.WriteFile = TimedWrite;
  t.FlushFileBuffers = TimedFlush;
  ZKWin32SetSyscalls(&t);
}

[[noreturn]] void Die(const char* what, long code = 0) {
  fprintf(stderr, "zklog_bench: %s (%ld)\n", what, code);
  exit(1);
}

void Check(bool ok, const char* what, long code = 0) {
  if (!ok) Die(what, code);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  Check(f != 0, "cannot write marker");
  fputs("ok\n", f);
  fclose(f);
}

void SqlExec(sqlite3* db, const char* sql) {
  char* err = 0;
  if (sqlite3_exec(db, sql, 0, 0, &err) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    exit(1);
  }
}

// Runs `rounds` rounds of the peers, alternating the starting peer, and
// returns the time of each round per peer. Each peer is a (prepare, timed)
// pair: prepare runs untimed just before the timed part.
struct Peer {
  std::string name;
  std::function<void()> prepare;
  std::function<double()> run;  // returns the seconds of the timed part
  std::function<void()> finish;
};

// The peer that takes turn j of round r among n peers: the round's first
// peer rotates, and every other round runs the peers in reverse order, so
// that no peer always follows the same one (a peer can leave the heap or the
// caches in a state that helps or hurts the next).
size_t Turn(int r, size_t j, size_t n) {
  const size_t first = (size_t)r % n;
  return r % 2 == 0 ? (first + j) % n : (first + n - j % n) % n;
}

std::vector<Series> RunRounds(std::vector<Peer>& peers, int rounds) {
  std::vector<Series> out(peers.size());
  for (size_t i = 0; i < peers.size(); i++) out[i].name = peers[i].name;
  for (int r = 0; r < rounds; r++) {
    for (size_t j = 0; j < peers.size(); j++) {
      const size_t i = Turn(r, j, peers.size());
      if (g_opt.peer >= 0 && (int)i != g_opt.peer) continue;
      if (peers[i].prepare) peers[i].prepare();
      double s = peers[i].run();
      if (peers[i].finish) peers[i].finish();
      out[i].seconds.push_back(s);
      printf("  round %d %-34s %10.3f ms\n", r + 1, peers[i].name.c_str(), s * 1e3);
      fflush(stdout);
    }
  }
  return out;
}

// A peer whose work is cut into slices: all peers are prepared, then take
// turns slice by slice (the first turn of each slice rotating), so that a
// slow spell of the machine falls on every peer alike; a peer's round time
// is the sum of its slices.
struct SlicedPeer {
  std::string name;
  std::function<void()> prepare;                  // untimed, before the round
  std::function<void(uint64_t, uint64_t)> slice;  // timed: records [from, to)
  std::function<void()> finish;                   // untimed, after the round
};

std::vector<Series> RunSliced(std::vector<SlicedPeer>& peers, int rounds, uint64_t total, uint64_t step) {
  std::vector<Series> out(peers.size());
  for (size_t i = 0; i < peers.size(); i++) out[i].name = peers[i].name;
  for (int r = 0; r < rounds; r++) {
    for (size_t j = 0; j < peers.size(); j++) peers[Turn(r, j, peers.size())].prepare();
    std::vector<double> sum(peers.size(), 0.0);
    uint64_t turn = 0;
    for (uint64_t from = 0; from < total; from += step, turn++) {
      const uint64_t to = std::min(total, from + step);
      for (size_t j = 0; j < peers.size(); j++) {
        const size_t i = Turn((int)((uint64_t)r + turn), j, peers.size());
        double t0 = Now();
        peers[i].slice(from, to);
        sum[i] += Now() - t0;
      }
    }
    for (size_t i = 0; i < peers.size(); i++) {
      peers[i].finish();
      out[i].seconds.push_back(sum[i]);
      printf("  round %d %-34s %10.3f ms\n", r + 1, peers[i].name.c_str(), sum[i] * 1e3);
    }
    fflush(stdout);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Building a full log through the library itself.

BOOL NoFlush(HANDLE) { return TRUE; }

// Writes `n` records (sequence numbers 0 .. n - 1) into a fresh log in `dir`
// through ZKLogWrite, with the layer's flush replaced by a no-op (so the
// build takes seconds, not minutes); then makes both files durable.
void BuildLog(const std::string& dir, uint64_t n) {
  printf("building a log of %llu records in %s ...\n", (unsigned long long)n, dir.c_str());
  fflush(stdout);
  double t0 = Now();
  RemoveTree(dir);
  MakeDirs(dir);
  Check(ZKLogInitialize(dir.c_str()) == 0, "ZKLogInitialize");
  ZKWin32Syscalls table = ZKWin32GetSyscalls();
  table.FlushFileBuffers = NoFlush;
  ZKWin32SetSyscalls(&table);
  LogItem item;
  for (uint64_t i = 0; i < n; i++) {
    MakeRecord(i, &item);
    int32_t r = ZKLogWrite(NULL, &item, 0);
    if (r != 0) Die("ZKLogWrite while building", r);
  }
  ZKWin32SetSyscalls(NULL);
  Check(ZKLogFlush(NULL) == 0, "ZKLogFlush");
  ZKLogInvalidate();
  SyncFile(JoinPath(dir, ZKLOG_DATA_FILE));
  SyncFile(JoinPath(dir, ZKLOG_HEAD_FILE));
  printf("  built in %.1f s\n", Now() - t0);
}

// A fresh log (formatted by ZKLogInitialize, nothing written).
void FormatLog(const std::string& dir) {
  RemoveTree(dir);
  MakeDirs(dir);
  Check(ZKLogInitialize(dir.c_str()) == 0, "ZKLogInitialize");
  ZKLogInvalidate();
}

std::vector<uint8_t> ReadIndex(const std::string& dir) {
  std::vector<uint8_t> image(kIndexSectors * kSector);
  int fd = open(JoinPath(dir, ZKLOG_DATA_FILE).c_str(), O_RDONLY);
  Check(fd >= 0, "open log file", errno);
  Check(pread(fd, image.data(), image.size(), 0) == (ssize_t)image.size(), "read index");
  close(fd);
  return image;
}

void RestoreIndex(const std::string& dir, const std::vector<uint8_t>& image) {
  int fd = open(JoinPath(dir, ZKLOG_DATA_FILE).c_str(), O_RDWR);
  Check(fd >= 0, "open log file", errno);
  Check(pwrite(fd, image.data(), image.size(), 0) == (ssize_t)image.size(), "restore index");
  Check(fdatasync(fd) == 0, "fdatasync");
  close(fd);
}

// ---------------------------------------------------------------------------
// The write floor: the file traffic of the format, done directly.

// The save protocol: a save writes the data sector and the changed index
// sectors and flushes once; a cluster change saves its entries, then the
// log head with the zeros of the cluster it enters (where the file reaches
// it; beyond, the file grows with zeros a cluster at a time). `twoFlush`:
// the protocol before (data sector, flush, index sectors, flush; no zeros),
// for its bytes; `dry`: count the traffic, do no I/O.
class FloorWriter {
public:
  explicit FloorWriter(int fd, bool twoFlush = false, bool dry = false) : m_fd(fd), m_twoFlush(twoFlush), m_dry(dry) {
    Check(pread(fd, m_image, sizeof(m_image), 0) == (ssize_t)sizeof(m_image), "floor: read index");
    struct stat st;
    Check(fstat(fd, &st) == 0, "floor: fstat", errno);
    m_fileEnd = (uint64_t)st.st_size;
    // As the writer's open: the current cluster beyond its count is made
    // zeros when it is not (an earlier pass), the rest first, then the
    // first sector without a record. Untimed, not counted.
    const RawHead* head = reinterpret_cast<RawHead*>(m_image);
    const uint32_t c = head->curclus;
    const uint32_t count = EntryOf(m_image, c)->count;
    if (!m_twoFlush && count == 0) {
      const uint64_t first = kDataPos + ((uint64_t)c << kClusterBits);
      uint64_t stop = first + ((uint64_t)1 << kClusterBits);
      if (stop * kSector > m_fileEnd) stop = m_fileEnd / kSector;
      if (stop > first && !AllZeros(first, stop)) {
        Zero(first + 1, stop);
        Sync();
        Zero(first, first + 1);
        Sync();
      }
    }
    m_writes = m_flushes = m_bytes = 0;
    m_io = IoTimes();
  }
  uint64_t m_writes = 0, m_flushes = 0, m_bytes = 0;
  IoTimes m_io;  // kept with --io-times
  std::vector<uint64_t>* m_trace = 0;  // the traffic, when checked

  void Write(const LogItem* item) {
    RawHead* head = reinterpret_cast<RawHead*>(m_image);
    const uint32_t c = head->curclus;
    RawEntry* e = EntryOf(m_image, c);
    const uint32_t k = e->count;
    const uint32_t slot = k & (kPerSector - 1);
    if (slot == 0) memset(m_page, 0, sizeof(m_page));
    memcpy(m_page + slot * kRecord, item, kRecord);
    m_datadirty = true;
    e->magic = kEntryMagic;
    e->flag |= kFilling;
    e->typemask |= 1u << ((uint32_t)item->type & 31);
    e->count = k + 1;
    if (e->starttime == 0 || e->starttime > item->time) e->starttime = item->time;
    if (e->endtime == 0 || e->endtime < item->time) e->endtime = item->time;
    Mark(c);
    if ((k + 1) % kPerSector == 0) Save();
    if (k + 1 >= kPerCluster) {
      // The cluster change: the entries (this one closed, the next one
      // reset) in one save, then the log head that names the next cluster
      // in a second one.
      e->flag &= ~kFilling;
      Mark(c);
      const bool wraps = c + 1 >= kClusters;
      const uint32_t next = wraps ? 0 : c + 1;
      RawEntry* fresh = EntryOf(m_image, next);
      memset(fresh, 0, sizeof(*fresh));
      fresh->magic = kEntryMagic;
      Mark(next);
      Save();
      head->curclus = next;
      if (wraps) head->flag |= kWrapped;
      m_dirty[0] = true;
      if (!m_twoFlush) {
        const uint64_t first = kDataPos + ((uint64_t)next << kClusterBits);
        uint64_t stop = first + ((uint64_t)1 << kClusterBits);
        const uint64_t reach = (m_fileEnd + kSector - 1) / kSector;
        if (reach < stop) stop = reach;
        if (stop > first) Zero(first, stop);
      }
      Save();
    }
  }

private:
  bool AllZeros(uint64_t from, uint64_t to) {
    std::vector<uint8_t> b((size_t)(to - from) * kSector);
    Check(pread(m_fd, b.data(), b.size(), (off_t)(from * kSector)) == (ssize_t)b.size(), "floor: pread");
    for (uint8_t x : b)
      if (x) return false;
    return true;
  }
  // Zeros over sectors [from, to), from one zero block of a cluster.
  void Zero(uint64_t from, uint64_t to) {
    static const std::vector<uint8_t> zeros((size_t)kSector << kClusterBits, 0);
    const uint64_t step = (uint64_t)1 << kClusterBits;
    for (uint64_t s = from; s < to; s += step) Raw(zeros.data(), (size_t)(std::min(to - s, step) * kSector), s);
  }
  void Raw(const void* data, size_t bytes, uint64_t sector) {
    if (m_trace) {
      m_trace->push_back(sector * kSector);
      m_trace->push_back(bytes);
    }
    double t0 = g_opt.ioTimes ? Now() : 0;
    if (!m_dry)
      Check(pwrite(m_fd, data, bytes, (off_t)(sector * kSector)) == (ssize_t)bytes, "floor: pwrite", errno);
    if (sector * kSector + bytes > m_fileEnd) m_fileEnd = sector * kSector + bytes;
    if (g_opt.ioTimes) m_io.Wrote(Now() - t0, sector >= kIndexSectors);
    m_writes++;
    m_bytes += bytes;
  }
  void Mark(uint32_t c) {
    const uint32_t at = kHeadBytes + kEntryBytes * c;
    m_dirty[at / kSector] = true;
    m_dirty[(at + kEntryBytes - 1) / kSector] = true;
  }
  void Put(const void* data, size_t bytes, uint64_t sector) {
    // A data sector beyond the end of the file goes out with the zeros of
    // the rest of its cluster (the file grows a cluster at a time on the
    // first pass): the zeros before it, the sector, the zeros after it.
    const uint64_t end = sector * kSector + bytes;
    if (sector >= kDataPos && end > m_fileEnd) {
      const uint64_t sectors = (uint64_t)1 << kClusterBits;
      const uint64_t first = kDataPos + (sector - kDataPos) / sectors * sectors;
      uint64_t from = (m_fileEnd + kSector - 1) / kSector;
      if (from < first) from = first;
      if (from > sector) from = sector;
      const uint64_t stop = first + sectors;
      const uint64_t after = sector + bytes / kSector;
      if (from < sector) Zero(from, sector);
      Raw(data, bytes, sector);
      if (after < stop) Zero(after, stop);
      return;
    }
    Raw(data, bytes, sector);
  }
  void Sync() {
    if (m_trace) m_trace->push_back(kFlushMark);
    double t0 = g_opt.ioTimes ? Now() : 0;
    if (!m_dry) Check(fdatasync(m_fd) == 0, "floor: fdatasync", errno);
    if (g_opt.ioTimes) m_io.Flushed(Now() - t0);
    m_flushes++;
  }
  // The data sector of the current cluster's last record (flushed, in the
  // two-flush protocol); then the changed index sectors (runs joined),
  // flushed.
  void Save() {
    const RawHead* head = reinterpret_cast<RawHead*>(m_image);
    if (m_datadirty) {
      const uint32_t c = head->curclus;
      const RawEntry* e = EntryOf(m_image, c);
      if (e->count != 0) {
        m_datadirty = false;
        Put(m_page, kSector, kDataPos + ((uint64_t)c << kClusterBits) + (e->count - 1) / kPerSector);
        if (m_twoFlush) Sync();
      }
    }
    for (uint32_t i = 0; i < kIndexSectors;) {
      if (!m_dirty[i]) {
        i++;
        continue;
      }
      uint32_t run = 0;
      while (i + run < kIndexSectors && m_dirty[i + run]) m_dirty[i + run++] = false;
      Put(m_image + (size_t)i * kSector, (size_t)run * kSector, i);
      i += run + 1;
    }
    Sync();
  }

  int m_fd;
  bool m_twoFlush, m_dry;
  uint64_t m_fileEnd = 0;
  alignas(4096) uint8_t m_image[kIndexSectors * kSector];
  alignas(4096) uint8_t m_page[kSector];
  bool m_dirty[kIndexSectors] = {};
  bool m_datadirty = false;
};

// ---------------------------------------------------------------------------
// SQLite as a log: a table of the record's fields, an index on time.

const char* kSchema =
    "CREATE TABLE log(id INTEGER PRIMARY KEY, magic INTEGER, time INTEGER, type INTEGER, info INTEGER,"
    " user TEXT, devicetype INTEGER, devicename TEXT, groupname TEXT, chntype INTEGER, chnname TEXT,"
    " detail INTEGER);"
    "CREATE INDEX log_time ON log(time);";
// The index a user who asks for the newest records of one type would add.
const char* kTypeIndex = "CREATE INDEX log_type_time ON log(type, time)";
const char* kInsert =
    "INSERT INTO log(magic, time, type, info, user, devicetype, devicename, groupname, chntype, chnname,"
    " detail) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

inline void BindText(sqlite3_stmt* st, int col, const char* field, size_t width) {
  sqlite3_bind_text(st, col, field, (int)strnlen(field, width), SQLITE_STATIC);
}

void BindRecord(sqlite3_stmt* st, const LogItem* it) {
  sqlite3_bind_int64(st, 1, it->magic);
  sqlite3_bind_int64(st, 2, it->time);
  sqlite3_bind_int(st, 3, it->type);
  sqlite3_bind_int(st, 4, it->info);
  BindText(st, 5, it->user, sizeof(it->user));
  sqlite3_bind_int(st, 6, it->devicetype);
  BindText(st, 7, it->devicename, sizeof(it->devicename));
  BindText(st, 8, it->groupname, sizeof(it->groupname));
  sqlite3_bind_int(st, 9, it->chntype);
  BindText(st, 10, it->chnname, sizeof(it->chnname));
  sqlite3_bind_int(st, 11, it->detail);
}

sqlite3* OpenDb(const std::string& path) {
  sqlite3* db = 0;
  int r = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
  Check(r == SQLITE_OK, "sqlite3_open_v2", r);
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = 0;
  int r = sqlite3_prepare_v2(db, sql, -1, &st, 0);
  if (r != SQLITE_OK) {
    fprintf(stderr, "sqlite prepare: %s: %s\n", sql, sqlite3_errmsg(db));
    exit(1);
  }
  return st;
}

// Records [from, to) of items, one transaction per 16 records (a slice
// starts and ends on a transaction boundary).
void SqliteWrite(sqlite3_stmt* ins, sqlite3_stmt* begin, sqlite3_stmt* commit, const std::vector<LogItem>& items,
                 uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; i++) {
    if (i % kPerSector == 0 || i == from) {
      Check(sqlite3_step(begin) == SQLITE_DONE, "BEGIN");
      sqlite3_reset(begin);
    }
    BindRecord(ins, &items[i]);
    int r = sqlite3_step(ins);
    Check(r == SQLITE_DONE, "INSERT", r);
    sqlite3_reset(ins);
    if (i % kPerSector == kPerSector - 1 || i + 1 == to) {
      r = sqlite3_step(commit);
      Check(r == SQLITE_DONE, "COMMIT", r);
      sqlite3_reset(commit);
    }
  }
}

void SqliteWriteAll(sqlite3* db, const std::vector<LogItem>& items) {
  sqlite3_stmt* ins = Prepare(db, kInsert);
  sqlite3_stmt* begin = Prepare(db, "BEGIN");
  sqlite3_stmt* commit = Prepare(db, "COMMIT");
  SqliteWrite(ins, begin, commit, items, 0, items.size());
  sqlite3_finalize(ins);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
}

sqlite3* CreateWalDb(const std::string& path) {
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
  sqlite3* db = OpenDb(path);
  SqlExec(db, "PRAGMA journal_mode=WAL");
  SqlExec(db, "PRAGMA synchronous=FULL");
  SqlExec(db, kSchema);
  return db;
}

// ---------------------------------------------------------------------------
// 1. Durable write.

std::vector<uint8_t> ReadWhole(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  Check(f != 0, "cannot read a log file");
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

// Before the rounds: ZKLog and the floor write the same 20,480 records
// (twenty cluster changes) into fresh logs; their writes, flushes and the
// resulting files must be identical.
void CheckFloorTraffic(const std::vector<LogItem>& items, const std::string& formatted) {
  const uint64_t n = std::min<uint64_t>(items.size(), 20 * kPerCluster);
  const std::string a = JoinPath(g_opt.dir, "check-zklog"), b = JoinPath(g_opt.dir, "check-floor");
  std::vector<uint64_t> zk, fl;
  RemoveTree(a);
  MakeDirs(a);
  Check(ZKLogInitialize(a.c_str()) == 0, "ZKLogInitialize");
  g_below = ZKWin32GetSyscalls();
  ZKWin32Syscalls t = g_below;
  t.SetFilePointerEx = TracedSeek;
  t.WriteFile = TracedWrite;
  t.FlushFileBuffers = TracedFlush;
  g_trace = &zk;
  ZKWin32SetSyscalls(&t);
  for (uint64_t i = 0; i < n; i++) Check(ZKLogWrite(NULL, &items[i], 0) == 0, "ZKLogWrite");
  ZKWin32SetSyscalls(NULL);
  g_trace = 0;
  ZKLogInvalidate();
  RemoveTree(b);
  std::filesystem::copy(formatted, b);
  {
    int fd = open(JoinPath(b, ZKLOG_DATA_FILE).c_str(), O_RDWR);
    Check(fd >= 0, "floor: open", errno);
    FloorWriter floor(fd);
    floor.m_trace = &fl;
    for (uint64_t i = 0; i < n; i++) floor.Write(&items[i]);
    close(fd);
  }
  const std::vector<uint8_t> zkFile = ReadWhole(JoinPath(a, ZKLOG_DATA_FILE));
  const std::vector<uint8_t> flFile = ReadWhole(JoinPath(b, ZKLOG_DATA_FILE));
  const bool same = zk == fl && zkFile == flFile;
  if (!same) {
    size_t i = 0;
    while (i < zk.size() && i < fl.size() && zk[i] == fl[i]) i++;
    size_t j = 0;
    while (j < zkFile.size() && j < flFile.size() && zkFile[j] == flFile[j]) j++;
    fprintf(stderr, "traffic: %zu vs %zu entries, first difference at %zu; files: %zu vs %zu bytes, first"
            " difference at byte %zu\n", zk.size(), fl.size(), i, zkFile.size(), flFile.size(), j);
  }
  const size_t flushes = (size_t)std::count(zk.begin(), zk.end(), kFlushMark);
  printf("\ncheck: ZKLog and the floor, %llu records into fresh logs: %zu writes and %zu flushes,"
         " the same order, offsets and sizes, and the same file bytes: %s\n",
         (unsigned long long)n, (zk.size() - flushes) / 2, flushes, same ? "yes" : "NO");
  Check(same, "the floor does not do what ZKLog does");
  RemoveTree(a);
  RemoveTree(b);
}

void BenchWrite() {
  const std::vector<LogItem> items = MakeRecords(0, g_opt.records);
  const std::string fresh = JoinPath(g_opt.dir, "w-fresh");
  const std::string wrapped = JoinPath(g_opt.dir, "w-wrapped");
  const std::string dbFresh = JoinPath(g_opt.dir, "w-fresh.sqlite");
  const std::string dbWrapped = JoinPath(g_opt.dir, "w-wrapped.sqlite");
  const std::string wrappedOk = JoinPath(g_opt.dir, "w-wrapped.ok");
  MakeDirs(g_opt.dir);

  // The wrapped log: written once through the library (one full pass), its
  // index image kept; every round restores that image, so each round writes
  // into a log that has wrapped once and whose data sectors all exist.
  // The image is kept in a file of its own, since the rounds change the
  // log's copy.
  const std::string wrappedImage = JoinPath(g_opt.dir, "w-wrapped.index");
  if (g_opt.rebuild || !Exists(wrappedOk)) {
    unlink(wrappedOk.c_str());
    BuildLog(wrapped, kFullWrites);
    // The floor's copy of the same files.
    const std::string copy = JoinPath(g_opt.dir, "w-wrapped-floor");
    RemoveTree(copy);
    std::filesystem::copy(wrapped, copy);
    SyncFile(JoinPath(copy, ZKLOG_DATA_FILE));
    SyncFile(JoinPath(copy, ZKLOG_HEAD_FILE));
    std::vector<uint8_t> image = ReadIndex(wrapped);
    FILE* f = fopen(wrappedImage.c_str(), "wb");
    Check(f && fwrite(image.data(), 1, image.size(), f) == image.size() && fclose(f) == 0,
          "cannot keep the index image");
    Touch(wrappedOk);
  }
  const std::vector<uint8_t> wrappedIndex = [&] {
    std::vector<uint8_t> image(kIndexSectors * kSector);
    FILE* f = fopen(wrappedImage.c_str(), "rb");
    Check(f && fread(image.data(), 1, image.size(), f) == image.size(), "cannot read the index image");
    fclose(f);
    const RawHead* h = reinterpret_cast<const RawHead*>(image.data());
    Check(h->curclus == 0 && (h->flag & kWrapped), "the wrapped log is not at its wrap");
    for (uint32_t c = 0; c < kClusters; c++)
      if (c != 0) Check(EntryOf(image.data(), c)->count == kPerCluster, "the wrapped log is not full");
    return image;
  }();

  const uint64_t saves = g_opt.records / kPerSector;
  const std::string formatted = JoinPath(g_opt.dir, "w-formatted");
  FormatLog(formatted);
  CheckFloorTraffic(items, formatted);

  for (int mode = 0; mode < 2; mode++) {
    const bool wrap = mode == 1;
    const std::string logdir = wrap ? wrapped : fresh;
    const std::string dbpath = wrap ? dbWrapped : dbFresh;
    uint64_t zkWrites = 0, zkFlushes = 0, flWrites = 0, flFlushes = 0;
    sqlite3* db = 0;

    if (wrap) {
      // SQLite's counterpart of a log whose sectors exist: a database that
      // held a round's records, deleted, so that its pages are on the free
      // list and its WAL file exists at full size.
      db = CreateWalDb(dbpath);
      SqliteWriteAll(db, items);
      sqlite3_close(db);
      db = 0;
    }

    // The wrapped log's two copies change hands every round: the same
    // traffic on two copies of one file can differ steadily by 5-20 %
    // (where the file system put their blocks), which would otherwise fall
    // on one peer.
    const std::string wrappedFloor = JoinPath(g_opt.dir, "w-wrapped-floor");
    int zkRound = 0, floorRound = 0;
    std::string zkdir = logdir;
    std::vector<SlicedPeer> peers(3);
    peers[0].name = "ZKLogWrite";
    peers[0].prepare = [&] {
      if (wrap) {
        zkdir = zkRound++ % 2 == 0 ? wrapped : wrappedFloor;
        RestoreIndex(zkdir, wrappedIndex);
      } else {
        RemoveTree(logdir);
        MakeDirs(logdir);
      }
      Check(ZKLogInitialize(zkdir.c_str()) == 0, "ZKLogInitialize");
      if (g_opt.ioTimes) {
        g_zkIo = IoTimes();
        TimeZkIo(true);
      }
      zkWrites = ZKFaultCount(ZKOP_WRITE);
      zkFlushes = ZKFaultCount(ZKOP_FLUSH);
    };
    peers[0].slice = [&](uint64_t from, uint64_t to) {
      for (uint64_t i = from; i < to; i++) {
        int32_t r = ZKLogWrite(NULL, &items[i], 0);
        if (r != 0) Die("ZKLogWrite", r);
      }
    };
    peers[0].finish = [&] {
      if (g_opt.ioTimes) {
        TimeZkIo(false);
        g_zkIo.Print("ZKLog", saves);
      }
      zkWrites = ZKFaultCount(ZKOP_WRITE) - zkWrites;
      zkFlushes = ZKFaultCount(ZKOP_FLUSH) - zkFlushes;
      ZKLogInvalidate();
    };

    // The floor works on its own copy: a log formatted the same way (fresh),
    // or a copy of the wrapped log with the same index restored.
    std::string floordir = JoinPath(g_opt.dir, "w-fresh-floor");
    int floorFd = -1;
    FloorWriter* floor = 0;
    peers[1].name = "floor (pwrite + fdatasync)";
    peers[1].prepare = [&] {
      if (wrap) {
        floordir = floorRound++ % 2 == 0 ? wrappedFloor : wrapped;
        RestoreIndex(floordir, wrappedIndex);
      } else {
        // A copy of a freshly formatted log (ZKLog, a process-wide
        // singleton, has its own log open during the round).
        RemoveTree(floordir);
        std::filesystem::copy(formatted, floordir);
      }
      floorFd = open(JoinPath(floordir, ZKLOG_DATA_FILE).c_str(), O_RDWR);
      Check(floorFd >= 0, "floor: open", errno);
      floor = new FloorWriter(floorFd);
    };
    peers[1].slice = [&](uint64_t from, uint64_t to) {
      for (uint64_t i = from; i < to; i++) floor->Write(&items[i]);
    };
    peers[1].finish = [&] {
      if (g_opt.ioTimes) floor->m_io.Print("floor", saves);
      flWrites = floor->m_writes;
      flFlushes = floor->m_flushes;
      delete floor;
      floor = 0;
      close(floorFd);
    };

    sqlite3_stmt* ins = 0;
    sqlite3_stmt* begin = 0;
    sqlite3_stmt* commit = 0;
    peers[2].name = "SQLite WAL synchronous=FULL";
    peers[2].prepare = [&] {
      if (wrap) {
        db = OpenDb(dbpath);
        SqlExec(db, "PRAGMA synchronous=FULL");
        SqlExec(db, "DELETE FROM log");
        SqlExec(db, "PRAGMA wal_checkpoint(PASSIVE)");
      } else {
        db = CreateWalDb(dbpath);
      }
      ins = Prepare(db, kInsert);
      begin = Prepare(db, "BEGIN");
      commit = Prepare(db, "COMMIT");
    };
    peers[2].slice = [&](uint64_t from, uint64_t to) { SqliteWrite(ins, begin, commit, items, from, to); };
    peers[2].finish = [&] {
      sqlite3_finalize(ins);
      sqlite3_finalize(begin);
      sqlite3_finalize(commit);
      sqlite3_close(db);
      db = 0;
    };

    char title[160];
    snprintf(title, sizeof(title), "1. Durable write: %llu records into a %s log",
             (unsigned long long)g_opt.records, wrap ? "wrapped (sectors exist)" : "fresh");
    printf("\n%s\n", title);
    // Everything of earlier rounds and other files on disk before the round.
    for (SlicedPeer& p : peers) {
      auto prepare = p.prepare;
      p.prepare = [prepare] {
        prepare();
        sync();
      };
    }
    std::vector<Series> s = RunSliced(peers, g_opt.rounds, g_opt.records, kSlice);
    Report(title, s, (double)g_opt.records, "records/s");
    printf("  file traffic per round: ZKLog %llu writes, %llu flushes; floor %llu writes, %llu flushes"
           " (%llu saves)%s\n",
           (unsigned long long)zkWrites, (unsigned long long)zkFlushes, (unsigned long long)flWrites,
           (unsigned long long)flFlushes, (unsigned long long)saves,
           zkWrites == flWrites && zkFlushes == flFlushes ? "" : "  MISMATCH");
    printf("  median time per save: ZKLog %.1f us, floor %.1f us\n", s[0].Median() / saves * 1e6,
           s[1].Median() / saves * 1e6);
    Check(zkWrites == flWrites && zkFlushes == flFlushes, "the floor's traffic differs from ZKLog's");

    // Bytes written per record, counted without I/O from the same start:
    // this protocol (the floor's traffic, which is ZKLog's) and the
    // two-flush protocol before it, which zeroed nothing.
    const std::string start = wrap ? wrappedFloor : formatted;
    if (wrap) RestoreIndex(start, wrappedIndex);
    uint64_t bytes[2], flushes[2];
    for (int proto = 0; proto < 2; proto++) {
      int fd = open(JoinPath(start, ZKLOG_DATA_FILE).c_str(), wrap ? O_RDWR : O_RDONLY);
      Check(fd >= 0, "floor: open", errno);
      FloorWriter dry(fd, proto == 1, true);
      for (const LogItem& item : items) dry.Write(&item);
      bytes[proto] = dry.m_bytes;
      flushes[proto] = dry.m_flushes;
      close(fd);
    }
    printf("  bytes written per record: %.0f (%llu flushes), the two-flush protocol %.0f (%llu flushes): %.2fx\n",
           (double)bytes[0] / g_opt.records, (unsigned long long)flushes[0], (double)bytes[1] / g_opt.records,
           (unsigned long long)flushes[1], (double)bytes[0] / (double)bytes[1]);
  }
}

// ---------------------------------------------------------------------------
// 1b. What the file system allows: the save pattern of the format (an 8 KiB
// data sector, fdatasync, the index sector, fdatasync) on files in
// different states, and with one flush instead of two.

struct SaveFile {
  std::string name;
  int mode;  // 0 grows, 1 reserved up front, 2 reserved ahead, 3 sectors exist, 4 grows, one flush
  int fd = -1;
  uint64_t reserved = 0;  // bytes reserved so far (mode 2)
};

void BenchFileSystem() {
  const uint64_t saves = g_opt.records / kPerSector;
  const uint64_t bytes = (kDataPos + saves) * kSector;
  const std::string dir = JoinPath(g_opt.dir, "fs");
  std::vector<SaveFile> files = {
      {"grows (as a fresh log)", 0},
      {"grows, blocks reserved up front", 1},
      {"grows, blocks reserved 1 MiB ahead", 2},
      {"sectors exist (as a wrapped log)", 3},
      {"grows, ONE flush per save", 4},
      {"grows a cluster at a time (zeros ahead)", 5},
  };
  std::vector<uint8_t> extent((size_t)kSector << kClusterBits, 0);
  std::vector<uint8_t> page(kSector, 0x5A);
  std::vector<SlicedPeer> peers(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    SaveFile& f = files[i];
    peers[i].name = f.name;
    peers[i].prepare = [&f, &dir, bytes, &page, i] {
      const std::string path = JoinPath(dir, ("save" + std::to_string(i)).c_str());
      MakeDirs(dir);
      unlink(path.c_str());
      f.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
      Check(f.fd >= 0, "fs: open", errno);
      for (uint32_t s = 0; s < kIndexSectors; s++)
        Check(pwrite(f.fd, page.data(), kSector, (off_t)s * kSector) == (ssize_t)kSector, "fs: pwrite");
      if (f.mode == 1) Check(fallocate(f.fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)bytes) == 0, "fallocate", errno);
      if (f.mode == 3)
        for (uint64_t s = kIndexSectors; s * kSector < bytes; s++)
          Check(pwrite(f.fd, page.data(), kSector, (off_t)(s * kSector)) == (ssize_t)kSector, "fs: pwrite");
      f.reserved = kIndexSectors * kSector;
      Check(fsync(f.fd) == 0, "fsync", errno);
      SyncDir(dir);
      sync();
    };
    peers[i].slice = [&f, &page, &extent](uint64_t from, uint64_t to) {
      for (uint64_t r = from; r < to; r += kPerSector) {
        const off_t at = (off_t)((kDataPos + r / kPerSector) * kSector);
        bool wrote = false;
        if (f.mode == 5 && (uint64_t)at + kSector > f.reserved) {
          // The page, then the zeros of the rest of its 512 KiB, in one write.
          memcpy(extent.data(), page.data(), kSector);
          Check(pwrite(f.fd, extent.data(), extent.size(), at) == (ssize_t)extent.size(), "fs: pwrite");
          f.reserved = (uint64_t)at + extent.size();
          wrote = true;
        } else if (f.mode == 2 && (uint64_t)at + kSector > f.reserved) {
          Check(fallocate(f.fd, FALLOC_FL_KEEP_SIZE, (off_t)f.reserved, 1 << 20) == 0, "fallocate", errno);
          f.reserved += 1 << 20;
        }
        if (!wrote) Check(pwrite(f.fd, page.data(), kSector, at) == (ssize_t)kSector, "fs: pwrite");
        if (f.mode != 4) Check(fdatasync(f.fd) == 0, "fdatasync");
        Check(pwrite(f.fd, page.data(), kSector, 0) == (ssize_t)kSector, "fs: pwrite");
        Check(fdatasync(f.fd) == 0, "fdatasync");
      }
    };
    peers[i].finish = [&f] { close(f.fd); };
  }
  char title[160];
  snprintf(title, sizeof(title), "1b. The save pattern on the file system: %llu saves (data sector, flush, index"
           " sector, flush)", (unsigned long long)saves);
  printf("\n%s\n", title);
  std::vector<Series> s = RunSliced(peers, g_opt.rounds, g_opt.records, kSlice);
  Report(title, s, (double)saves, "saves/s");
  for (const Series& x : s) printf("  %-34s %.1f us per save\n", x.name.c_str(), x.Median() / saves * 1e6);
  RemoveTree(dir);
}

// ---------------------------------------------------------------------------
// 3. Read, and 4. open.

struct Query {
  const char* name;
  RXTIME begin, end;  // 0: open end
  uint32_t mask;
  uint64_t limit;     // 0: all matches
};

// Records 0 .. kFullWrites + kReadExtra - 1 were written: one wrap, then
// kReadExtra records in cluster 0, which is current and partly filled (so
// the first read of a search makes the writer save it, as in a log at work).
// The log holds records kPerCluster .. kFullWrites + kReadExtra - 1.
constexpr uint64_t kReadExtra = 500;
constexpr uint64_t kHeldFirst = kPerCluster;
constexpr uint64_t kHeldCount = kFullWrites - kPerCluster + kReadExtra;
constexpr uint64_t kHeldEnd = kHeldFirst + kHeldCount;

std::vector<Query> Queries() {
  const uint64_t span = kHeldCount - 1;
  return {
      {"(a) everything, newest first", 0, 0, 0xFFFFFFFFu, 0},
      {"(b) middle half of the time, 8 of 32 types", TimeOf(kHeldFirst + span / 4),
       TimeOf(kHeldFirst + span * 3 / 4), 0x11111111u, 0},
      {"(c) newest 1,000 of one type", 0, 0, 1u << 5, 1000},
  };
}

struct Result {
  uint64_t count = 0;
  Digest digest;  // of the first `limit` (or all) records, when asked
};

// ZKLog: open a reader, set it up, read in batches of 1024 until the search
// ends (or, with a limit, until that many matches are in the list), release
// the records, close the reader.
// readOnly: the reader of the library's read-only open of `readOnly`.
Result ZkSearch(const Query& q, bool digest, ZKLOGHANDLE handle = 0, const char* readOnly = 0) {
  Result res;
  bool own = handle == 0;
  if (own && readOnly) {
    int32_t r = ZKLogOpenReadOnly(readOnly, &handle, NULL);
    if (r != 0) Die("ZKLogOpenReadOnly", r);
  } else if (own) {
    int32_t r = ZKLogOpen(&handle, NULL);
    if (r != 0) Die("ZKLogOpen", r);
  }
  CZKTime begin(&q.begin, 0), end(&q.end, 0);
  int32_t r = ZKLogSetup(handle, q.begin ? &begin : 0, q.end ? &end : 0, q.mask);
  if (r != 0) Die("ZKLogSetup", r);
  IZKFSLogList list;
  for (;;) {
    r = ZKLogRead(handle, &list, 1024);
    if (r == ZK_ERR_EOF) break;
    if (r != 0) Die("ZKLogRead", r);
    if (q.limit && (uint64_t)list.GetCount() >= q.limit) break;
  }
  res.count = (uint64_t)list.GetCount();
  if (digest) {
    uint64_t n = 0;
    for (const ZKLISTNODE* node = list.GetHead(); node && (!q.limit || n < q.limit); node = node->next, n++)
      res.digest.Add(static_cast<const LogItem*>(node->data));
  }
  list.RemoveAll();
  if (own) ZKLogClose(handle);
  return res;
}

// The floor: the index image in memory (as the writer holds it), one pread
// per cluster of its counted sectors into a cluster buffer, the filter on
// the buffer, one heap block per returned record.
class FloorReader {
public:
  explicit FloorReader(const std::string& dir) {
    m_fd = open(JoinPath(dir, ZKLOG_DATA_FILE).c_str(), O_RDONLY);
    Check(m_fd >= 0, "floor: open", errno);
    Check(pread(m_fd, m_image, sizeof(m_image), 0) == (ssize_t)sizeof(m_image), "floor: read index");
  }
  ~FloorReader() { close(m_fd); }

  // With `listed`, the blocks go into an IZKFSLogList as ZKLogRead puts
  // them (one list node per record besides the block): the floor of the
  // same result in the API's list.
  // With `skip`, a cluster whose index entry rules the query out (no type
  // of the mask, or a time span outside the range) is not read.
  Result Search(const Query& q, bool digest, bool listed = false, bool skip = false) {
    uint8_t* buffer = (uint8_t*)malloc((size_t)kSector << kClusterBits);
    Check(buffer != 0, "floor: buffer");
    std::vector<void*> out;
    IZKFSLogList list;
    uint64_t found = 0;
    const RawHead* head = reinterpret_cast<const RawHead*>(m_image);
    const bool wrapped = (head->flag & kWrapped) != 0;
    uint32_t c = head->curclus;
    for (bool first = true;; first = false) {
      if (!first) {
        c = c == 0 ? kClusters - 1 : c - 1;
        if (c == head->curclus || (c > head->curclus && !wrapped)) break;
      }
      const RawEntry* e = EntryOf(m_image, c);
      uint32_t k = e->count > kPerCluster ? kPerCluster : e->count;
      if (k == 0) continue;
      if (skip && ((e->typemask & q.mask) == 0 || (q.begin && e->endtime < q.begin) || (q.end && e->starttime > q.end)))
        continue;
      const size_t bytes = (size_t)((k - 1) / kPerSector + 1) * kSector;
      const off_t at = (off_t)(kDataPos + ((uint64_t)c << kClusterBits)) * kSector;
      Check(pread(m_fd, buffer, bytes, at) == (ssize_t)bytes, "floor: pread", errno);
      for (int32_t i = (int32_t)k - 1; i >= 0; i--) {
        const LogItem* item = reinterpret_cast<const LogItem*>(buffer + (size_t)i * kRecord);
        if (item->type < 0 || !(q.mask & (1u << ((uint32_t)item->type & 31)))) continue;
        if (item->magic != ZKLOG_ITEM_MAGIC) continue;
        if (q.begin && q.begin > item->time) continue;
        if (q.end && q.end < item->time) continue;
        void* block = malloc(kRecord);
        Check(block != 0, "floor: malloc");
        memcpy(block, item, kRecord);
        if (listed)
          Check(list.AddTail(block), "floor: AddTail");
        else
          out.push_back(block);
        if (q.limit && ++found >= q.limit) goto done;
      }
    }
  done:
    free(buffer);
    Result res;
    if (listed) {
      res.count = (uint64_t)list.GetCount();
      for (const ZKLISTNODE* node = list.GetHead(); digest && node; node = node->next)
        res.digest.Add(static_cast<const LogItem*>(node->data));
      list.RemoveAll();
      return res;
    }
    res.count = out.size();
    for (void* p : out) {
      if (digest) res.digest.Add(static_cast<const LogItem*>(p));
      free(p);
    }
    return res;
  }

private:
  int m_fd;
  uint8_t m_image[kIndexSectors * kSector];
};

const char* kSelect =
    "SELECT magic, time, type, info, user, devicetype, devicename, groupname, chntype, chnname, detail"
    " FROM log INDEXED BY log_time WHERE time BETWEEN ?1 AND ?2 AND ((1 << (type & 31)) & ?3) != 0"
    " ORDER BY time DESC";
const char* kSelectLimit =
    "SELECT magic, time, type, info, user, devicetype, devicename, groupname, chntype, chnname, detail"
    " FROM log INDEXED BY log_time WHERE time BETWEEN ?1 AND ?2 AND ((1 << (type & 31)) & ?3) != 0"
    " ORDER BY time DESC LIMIT ?4";
// Query (c) as a user writes it for one type, over the (type, time) index.
const char* kSelectType =
    "SELECT magic, time, type, info, user, devicetype, devicename, groupname, chntype, chnname, detail"
    " FROM log WHERE type = ?1 ORDER BY time DESC LIMIT ?2";

inline void ColumnText(sqlite3_stmt* st, int col, char* field, size_t width) {
  const unsigned char* text = sqlite3_column_text(st, col);
  size_t n = (size_t)sqlite3_column_bytes(st, col);
  if (text) memcpy(field, text, n < width ? n : width);
}

// SQLite: prepare, bind, step; each row becomes a 512-byte record in its own
// zero-filled heap block.
// byType: the query of one type (the mask's lowest type) over the (type,
// time) index, for a query with no time range. rows: stop after that many
// rows (0: all).
Result SqlSearch(sqlite3* db, const Query& q, bool digest, bool byType = false, uint64_t rows = 0) {
  sqlite3_stmt* st;
  if (byType) {
    st = Prepare(db, kSelectType);
    sqlite3_bind_int(st, 1, __builtin_ctz(q.mask));
    sqlite3_bind_int64(st, 2, q.limit ? (sqlite3_int64)q.limit : -1);
  } else {
    st = Prepare(db, q.limit ? kSelectLimit : kSelect);
    sqlite3_bind_int64(st, 1, q.begin);
    sqlite3_bind_int64(st, 2, q.end ? q.end : 0xFFFFFFFFu);
    sqlite3_bind_int64(st, 3, q.mask);
    if (q.limit) sqlite3_bind_int64(st, 4, (sqlite3_int64)q.limit);
  }
  std::vector<void*> out;
  int r = SQLITE_DONE;
  while ((!rows || out.size() < rows) && (r = sqlite3_step(st)) == SQLITE_ROW) {
    LogItem* it = (LogItem*)calloc(1, kRecord);
    Check(it != 0, "sqlite: calloc");
    it->magic = (uint32_t)sqlite3_column_int64(st, 0);
    it->time = (RXTIME)sqlite3_column_int64(st, 1);
    it->type = sqlite3_column_int(st, 2);
    it->info = sqlite3_column_int(st, 3);
    ColumnText(st, 4, it->user, sizeof(it->user));
    it->devicetype = sqlite3_column_int(st, 5);
    ColumnText(st, 6, it->devicename, sizeof(it->devicename));
    ColumnText(st, 7, it->groupname, sizeof(it->groupname));
    it->chntype = sqlite3_column_int(st, 8);
    ColumnText(st, 9, it->chnname, sizeof(it->chnname));
    it->detail = sqlite3_column_int(st, 10);
    out.push_back(it);
  }
  Check(r == SQLITE_DONE || (rows && out.size() >= rows), "sqlite step", r);
  sqlite3_finalize(st);
  Result res;
  res.count = out.size();
  for (void* p : out) {
    if (digest) res.digest.Add(static_cast<const LogItem*>(p));
    free(p);
  }
  return res;
}

std::string FullLogDir() { return JoinPath(g_opt.dir, "r-full"); }
// The marker names the layout of the full log (one wrap and kReadExtra
// records), so that a log of an older layout is built again.
std::string FullOk() { return JoinPath(g_opt.dir, "r-full.partial.ok"); }
std::string FullDbPath() { return JoinPath(g_opt.dir, "r-full.sqlite"); }

// The full log and a database holding the same records.
void PrepareFull() {
  MakeDirs(g_opt.dir);
  const std::string ok = FullOk();
  if (!g_opt.rebuild && Exists(ok)) return;
  unlink(ok.c_str());
  BuildLog(FullLogDir(), kHeldEnd);
  printf("building the SQLite database of the same %llu records ...\n", (unsigned long long)kHeldCount);
  fflush(stdout);
  double t0 = Now();
  const std::string path = FullDbPath();
  unlink(path.c_str());
  unlink((path + "-wal").c_str());
  unlink((path + "-shm").c_str());
  sqlite3* db = OpenDb(path);
  SqlExec(db, "PRAGMA journal_mode=WAL");
  SqlExec(db, "PRAGMA synchronous=OFF");
  SqlExec(db, kSchema);
  sqlite3_stmt* ins = Prepare(db, kInsert);
  SqlExec(db, "BEGIN");
  LogItem item;
  for (uint64_t i = kHeldFirst; i < kHeldEnd; i++) {
    MakeRecord(i, &item);
    BindRecord(ins, &item);
    Check(sqlite3_step(ins) == SQLITE_DONE, "INSERT");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  SqlExec(db, "COMMIT");
  SqlExec(db, kTypeIndex);
  SqlExec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  SyncFile(path);
  printf("  built in %.1f s\n", Now() - t0);
  Touch(ok);
}

void CheckSame(const char* what, const Result& zk, const Result& other) {
  if (zk.digest != other.digest) {
    fprintf(stderr, "zklog_bench: %s returns other records than ZKLog (%llu vs %llu records)\n", what,
            (unsigned long long)other.digest.count, (unsigned long long)zk.digest.count);
    exit(1);
  }
}

// Drops the page cache of a file (its pages are clean: the files were
// synced when they were built), so that the next search reads the disk.
void DropCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

void BenchRead() {
  PrepareFull();
  Check(ZKLogInitialize(FullLogDir().c_str()) == 0, "ZKLogInitialize");
  FloorReader floor(FullLogDir());
  sqlite3* db = OpenDb(FullDbPath());
  {
    sqlite3_stmt* plan = Prepare(db, (std::string("EXPLAIN QUERY PLAN ") + kSelect).c_str());
    printf("\nSQLite plan of the search:");
    while (sqlite3_step(plan) == SQLITE_ROW) printf(" %s;", (const char*)sqlite3_column_text(plan, 3));
    printf("\n");
    sqlite3_finalize(plan);
    plan = Prepare(db, (std::string("EXPLAIN QUERY PLAN ") + kSelectType).c_str());
    printf("SQLite plan of the query of one type:");
    while (sqlite3_step(plan) == SQLITE_ROW) printf(" %s;", (const char*)sqlite3_column_text(plan, 3));
    printf("\n");
    sqlite3_finalize(plan);
  }
  const std::vector<Query> queries = Queries();
  for (size_t qi = 0; qi < queries.size() + 1; qi++) {
    // The last pass is query (b) again with the page cache dropped before
    // every search (cold).
    const bool cold = qi == queries.size();
    const Query& q = cold ? queries[1] : queries[qi];
    const bool oneType = q.limit != 0 && (q.mask & (q.mask - 1)) == 0 && !q.begin && !q.end;
    // Warm-up and check: every peer once, results compared with ZKLog's.
    Result zk = ZkSearch(q, true);
    Result fl = floor.Search(q, true);
    Result sq = SqlSearch(db, q, true);
    CheckSame("the floor", zk, fl);
    const std::string dir = FullLogDir();
    CheckSame("the read-only open", zk, ZkSearch(q, true, 0, dir.c_str()));
    CheckSame("the skipping floor", zk, floor.Search(q, true, false, true));
    CheckSame("SQLite", zk, sq);
    CheckSame("the listed floor", zk, floor.Search(q, true, true));
    if (oneType) CheckSame("SQLite over (type, time)", zk, SqlSearch(db, q, true, true));
    auto timed = [](const std::function<uint64_t()>& search, uint64_t count, const char* who) {
      double t0 = Now();
      uint64_t n = search();
      malloc_trim(0);
      double t = Now() - t0;
      Check(n == count, who);
      return t;
    };
    std::vector<Peer> peers(5);
    peers[0].name = "ZKLog reader";
    peers[0].run = [&] { return timed([&] { return ZkSearch(q, false).count; }, zk.count, "ZKLog: another count"); };
    peers[1].name = "floor (pread per cluster)";
    peers[1].run = [&] { return timed([&] { return floor.Search(q, false).count; }, fl.count, "floor: another count"); };
    peers[2].name = "floor skipping clusters";
    peers[2].run = [&] {
      return timed([&] { return floor.Search(q, false, false, true).count; }, fl.count, "floor: another count");
    };
    peers[3].name = "SQLite (time index)";
    peers[3].run = [&] { return timed([&] { return SqlSearch(db, q, false).count; }, sq.count, "SQLite: another count"); };
    // Not a target: the floor with the list node that the API's list adds
    // to every returned record, to show what that node costs.
    peers[4].name = "floor + IZKFSLogList node";
    peers[4].run = [&] {
      return timed([&] { return floor.Search(q, false, true).count; }, fl.count, "floor: another count");
    };
    // The library's read-only open of the same files, while the writer holds them.
    peers.push_back(Peer());
    peers.back().name = "ZKLog read-only open";
    peers.back().run = [&] {
      return timed([&] { return ZkSearch(q, false, 0, dir.c_str()).count; }, zk.count, "read-only: another count");
    };
    if (oneType) {
      peers.push_back(Peer());
      peers.back().name = "SQLite ((type, time) index)";
      peers.back().run = [&] {
        return timed([&] { return SqlSearch(db, q, false, true).count; }, sq.count, "SQLite: another count");
      };
    }
    if (cold)
      for (Peer& p : peers)
        p.prepare = [] {
          DropCache(JoinPath(FullLogDir(), "ruzovuzera.log"));
          DropCache(FullDbPath());
          DropCache(FullDbPath() + "-wal");
        };
    // A search is timed until the heap is back where it began: malloc_trim
    // ends each one, inside the time. Freed list nodes wait in malloc's
    // fast bins until something consolidates them, which can be a free
    // that happens to come later (ZKLogClose freeing the cluster buffer, or
    // another peer's next allocation); so each peer pays for its own
    // frees, and no peer finds the pages of another one's records still
    // mapped.
    char title[160];
    snprintf(title, sizeof(title), "3. Read %s%s", q.name, cold ? ", page cache dropped before each search" : "");
    printf("\n%s: %llu records returned by ZKLog, %llu by the floor, %llu by SQLite\n", title,
           (unsigned long long)zk.count, (unsigned long long)fl.count, (unsigned long long)sq.count);
    std::vector<Series> s = RunRounds(peers, g_opt.rounds);
    Report(title, s, (double)zk.count, "records/s");
  }
  sqlite3_close(db);
  ZKLogInvalidate();
}

void BenchOpen() {
  PrepareFull();
  const std::string dir = FullLogDir();
  const Query qc = Queries()[2];
  const int reps = g_opt.openReps;
  std::vector<Peer> peers(3);
  peers[0].name = "ZKLogInitialize + query (c)";
  peers[0].run = [&] {
    double total = 0;
    for (int i = 0; i < reps; i++) {
      double t0 = Now();
      Check(ZKLogInitialize(dir.c_str()) == 0, "ZKLogInitialize");
      Result r = ZkSearch(qc, false);
      total += Now() - t0;
      Check(r.count >= qc.limit, "query (c) after open");
      ZKLogInvalidate();
    }
    return total / reps;
  };
  peers[1].name = "sqlite3_open + query (c)";
  peers[1].run = [&] {
    double total = 0;
    for (int i = 0; i < reps; i++) {
      double t0 = Now();
      sqlite3* db = OpenDb(FullDbPath());
      Result r = SqlSearch(db, qc, false);
      total += Now() - t0;
      Check(r.count == qc.limit, "SQLite query (c) after open");
      sqlite3_close(db);
    }
    return total / reps;
  };
  peers.push_back(Peer());
  peers[3].name = "sqlite3_open + 1st 1,024 rows";
  peers[3].run = [&] {
    double total = 0;
    Query all = qc;
    all.limit = 0;
    for (int i = 0; i < reps; i++) {
      double t0 = Now();
      sqlite3* db = OpenDb(FullDbPath());
      Result r = SqlSearch(db, all, false, false, 1024);
      total += Now() - t0;
      Check(r.count == 1024, "SQLite's first 1,024 rows");
      sqlite3_close(db);
    }
    return total / reps;
  };
  peers[2].name = "ZKLogInitialize + 1st ZKLogRead";
  peers[2].run = [&] {
    double total = 0;
    for (int i = 0; i < reps; i++) {
      double t0 = Now();
      Check(ZKLogInitialize(dir.c_str()) == 0, "ZKLogInitialize");
      ZKLOGHANDLE h = 0;
      Check(ZKLogOpen(&h, NULL) == 0, "ZKLogOpen");
      Check(ZKLogSetup(h, 0, 0, qc.mask) == 0, "ZKLogSetup");
      IZKFSLogList list;
      int32_t r = ZKLogRead(h, &list, 1024);
      total += Now() - t0;
      Check(r == 0 && list.GetCount() > 0, "first ZKLogRead", r);
      list.RemoveAll();
      ZKLogClose(h);
      ZKLogInvalidate();
    }
    return total / reps;
  };
  // Warm-up.
  for (Peer& p : peers) p.run();
  char title[160];
  snprintf(title, sizeof(title), "4. Open a full log and search, query (c) (mean of %d opens per round)", reps);
  printf("\n%s\n", title);
  std::vector<Series> s = RunRounds(peers, g_opt.rounds);
  Report(title, {s[0], s[1]}, 1.0, "opens/s");
  snprintf(title, sizeof(title), "4. Open a full log: ZKLog's first batch (1,024 examined) against SQLite's first 1,024 rows");
  Report(title, {s[2], s[3]}, 1.0, "opens/s");
}

// ---------------------------------------------------------------------------
// 5. Writers on many threads: 1, 4 and 16 threads share one log (ZKLogWrite
// with flag 0, and with flag 1: every record acknowledged durable), against
// SQLite WAL synchronous=FULL with one connection per thread (flag 0: a
// transaction per 16 rows of a thread; flag 1: one per row; BEGIN IMMEDIATE
// and SQLite's busy timeout when another connection writes).

void RunThreads(int threads, uint64_t total, const std::function<void(int, uint64_t, uint64_t)>& work) {
  std::vector<std::thread> pool;
  const uint64_t per = total / (uint64_t)threads;
  for (int t = 0; t < threads; t++) pool.emplace_back([&, t] { work(t, (uint64_t)t * per, (uint64_t)(t + 1) * per); });
  for (std::thread& th : pool) th.join();
}

void BenchThreads() {
  const std::string dir = JoinPath(g_opt.dir, "t-log");
  const std::string dbpath = JoinPath(g_opt.dir, "t-log.sqlite");
  for (uint32_t flag = 0; flag < 2; flag++) {
    const uint64_t total = flag ? g_opt.threadRecords : g_opt.threadRecords * 8;
    const std::vector<LogItem> items = MakeRecords(0, total);
    std::vector<Series> zkSeries;
    for (int threads : {1, 4, 16}) {
      std::vector<Peer> peers(2);
      peers[0].name = "ZKLogWrite";
      peers[0].prepare = [&] {
        RemoveTree(dir);
        MakeDirs(dir);
        Check(ZKLogInitialize(dir.c_str()) == 0, "ZKLogInitialize");
        sync();
      };
      peers[0].run = [&] {
        double t0 = Now();
        RunThreads(threads, total, [&](int, uint64_t from, uint64_t to) {
          for (uint64_t i = from; i < to; i++) {
            int32_t r = ZKLogWrite(NULL, &items[i], flag);
            if (r != 0) Die("ZKLogWrite", r);
          }
        });
        return Now() - t0;
      };
      peers[0].finish = [] { ZKLogInvalidate(); };
      std::vector<sqlite3*> dbs;
      peers[1].name = "SQLite WAL FULL, a connection per thread";
      peers[1].prepare = [&] {
        sqlite3_close(CreateWalDb(dbpath));
        for (int t = 0; t < threads; t++) {
          sqlite3* db = OpenDb(dbpath);
          sqlite3_busy_timeout(db, 10000);
          SqlExec(db, "PRAGMA synchronous=FULL");
          dbs.push_back(db);
        }
        sync();
      };
      peers[1].run = [&] {
        double t0 = Now();
        RunThreads(threads, total, [&](int t, uint64_t from, uint64_t to) {
          sqlite3* db = dbs[(size_t)t];
          sqlite3_stmt* ins = Prepare(db, kInsert);
          sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
          sqlite3_stmt* commit = Prepare(db, "COMMIT");
          const uint64_t batch = flag ? 1 : kPerSector;
          for (uint64_t i = from; i < to; i += batch) {
            Check(sqlite3_step(begin) == SQLITE_DONE, "BEGIN IMMEDIATE", sqlite3_errcode(db));
            sqlite3_reset(begin);
            for (uint64_t j = i; j < i + batch && j < to; j++) {
              BindRecord(ins, &items[j]);
              Check(sqlite3_step(ins) == SQLITE_DONE, "INSERT", sqlite3_errcode(db));
              sqlite3_reset(ins);
            }
            Check(sqlite3_step(commit) == SQLITE_DONE, "COMMIT", sqlite3_errcode(db));
            sqlite3_reset(commit);
          }
          sqlite3_finalize(ins);
          sqlite3_finalize(begin);
          sqlite3_finalize(commit);
        });
        return Now() - t0;
      };
      peers[1].finish = [&] {
        for (sqlite3* db : dbs) sqlite3_close(db);
        dbs.clear();
      };
      char title[160];
      snprintf(title, sizeof(title), "5. Durable write on %d thread%s, flag %u: %llu records", threads,
               threads == 1 ? "" : "s", flag, (unsigned long long)total);
      printf("\n%s\n", title);
      std::vector<Series> s = RunRounds(peers, g_opt.rounds);
      Report(title, s, (double)total, "records/s");
      zkSeries.push_back(s[0]);
    }
    printf("  ZKLog flag %u: 4 threads write %.2fx, 16 threads %.2fx the records per second of one thread\n", flag,
           zkSeries[1].Median() > 0 ? zkSeries[0].Median() / zkSeries[1].Median() : 0.0,
           zkSeries[2].Median() > 0 ? zkSeries[0].Median() / zkSeries[2].Median() : 0.0);
  }
  RemoveTree(dir);
}

void Usage() {
  fprintf(stderr,
          "usage: zklog_bench [--dir DIR] [--rounds N] [--records N] [--open-reps N]\n"
          "                   [--only write|fs|read|open|threads|smoke] [--rebuild] [--io-times] [--peer I]\n"
          "                   [--thread-records N]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--dir")
      g_opt.dir = value();
    else if (a == "--rounds")
      g_opt.rounds = atoi(value());
    else if (a == "--records")
      g_opt.records = strtoull(value(), 0, 10);
    else if (a == "--open-reps")
      g_opt.openReps = atoi(value());
    else if (a == "--only")
      g_opt.only = value();
    else if (a == "--rebuild")
      g_opt.rebuild = true;
    else if (a == "--io-times")
      g_opt.ioTimes = true;
    else if (a == "--peer")
      g_opt.peer = atoi(value());
    else if (a == "--thread-records")
      g_opt.threadRecords = strtoull(value(), 0, 10);
    else
      Usage();
  }
  if (g_opt.rounds < 1 || g_opt.records == 0 || g_opt.records % kPerSector != 0 || g_opt.openReps < 1) {
    fprintf(stderr, "rounds and open-reps must be positive; records a positive multiple of 16\n");
    return 2;
  }
  char real[4096];
  MakeDirs(g_opt.dir);
  if (realpath(g_opt.dir.c_str(), real)) g_opt.dir = real;
  printf("zklog_bench: dir %s, %d rounds, %llu records per write round, SQLite %s\n", g_opt.dir.c_str(),
         g_opt.rounds, (unsigned long long)g_opt.records, sqlite3_libversion());
  if (g_opt.only.empty() || g_opt.only == "write") BenchWrite();
  if (g_opt.only.empty() || g_opt.only == "fs") BenchFileSystem();
  if (g_opt.only.empty() || g_opt.only == "read") BenchRead();
  if (g_opt.only.empty() || g_opt.only == "open") BenchOpen();
  if (g_opt.only.empty() || g_opt.only == "threads" || g_opt.only == "smoke") BenchThreads();
  if (g_opt.only == "smoke") BenchFileSystem();
  return 0;
}
