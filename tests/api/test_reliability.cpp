// SPDX-License-Identifier: Apache-2.0
// Reliability of the log through the exported entry points:
//  - process crashes: a child process writes, some records with the flush
//    flag, and is killed with SIGKILL at a random moment; the parent opens
//    the directory again and checks what survived (Linux);
//  - two processes on one directory: the second one gets no usable disk and
//    changes nothing of the first one's files (Linux);
//  - full disks and I/O errors from the fault seam: the error is latched,
//    ZKLogFlush reports it, the log on disk stays consistent, and every way
//    of clearing the latch brings the log back;
//  - unusual directories and readers across a Clear or a format.
//
// The crash and two-process tests start this program again as a child
// (ZKLOG_RELIABILITY_ROLE in its environment), which plays its role before
// main and never runs a test. Every random choice comes from a printed seed
// (ZKLOG_RELIABILITY_SEED repeats a run; ZKLOG_CRASH_KILLS sets the number
// of kills).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "LibraryFixture.h"
#include "ZKTestUtil.h"
#include "ZKWin32Fault.h"

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

constexpr uint64_t kSec = 8192;
constexpr uint32_t kClusters = 2046;

LogItem Rec(uint32_t seq) { return zktest::MakeItem(seq, zktest::TimeAt(seq % 30000000u), (int32_t)(seq % 32)); }
bool Genuine(const LogItem& item) { return zktest::SameItem(item, Rec((uint32_t)item.detail)); }

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : fallback;
}

// A new seed for every run of a test (so that repeated runs differ), unless
// ZKLOG_RELIABILITY_SEED names one.
[[maybe_unused]] uint64_t TestSeed() {
  return EnvNumber("ZKLOG_RELIABILITY_SEED", std::random_device()() ^ ((uint64_t)std::random_device()() << 32));
}

using zktest::Search;
using zktest::SearchAll;
using zktest::SlotDisk;

// What the index image on disk counts: for each cluster with records, its
// records as they lie in ruzovuzera.log (offsets of the log head and the
// index entries: curclus at byte 44, entry c at 64 + 28c with its count at
// byte 12; cluster c's records from sector 8 + 64c).
std::vector<LogItem> CountedOnDisk(const std::string& dir) {
  const std::string data = zktest::Join(dir, "ruzovuzera.log");
  std::vector<uint8_t> image = zktest::ReadAt(data, 0, 8 * kSec);
  std::vector<LogItem> items;
  if (image.size() < 8 * kSec) return items;
  for (uint32_t c = 0; c < kClusters; c++) {
    uint32_t count = 0;
    memcpy(&count, image.data() + 64 + 28 * (size_t)c + 12, 4);
    if (count == 0) continue;
    std::vector<uint8_t> bytes = zktest::ReadAt(data, (8 + 64 * (uint64_t)c) * kSec, (size_t)count * 512);
    bytes.resize((size_t)count * 512, 0);  // a counted record beyond the end reads as zeros
    for (uint32_t k = 0; k < count; k++) {
      LogItem item;
      memcpy(&item, bytes.data() + (size_t)k * 512, 512);
      items.push_back(item);
    }
  }
  return items;
}

// Every record the index on disk counts is intact; returns their seqs.
std::set<uint32_t> CheckCountedIntact(const std::string& dir) {
  std::set<uint32_t> seqs;
  for (const LogItem& item : CountedOnDisk(dir)) {
    EXPECT_TRUE(Genuine(item)) << "the index on disk counts a record that is not intact (detail " << item.detail
                               << ", magic " << item.magic << ")";
    seqs.insert((uint32_t)item.detail);
  }
  return seqs;
}

// Everything below a directory: each file's bytes, each directory as "/".
std::map<std::string, std::vector<uint8_t>> FilesOf(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::vector<uint8_t>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir, ec).generic_string();
    if (it->is_directory(ec))
      files[rel] = {'/'};
    else
      files[rel] = zktest::ReadBytes(it->path().string());
  }
  return files;
}

class ReliabilityTest : public LibraryTest {
protected:
  ReliabilityTest() : LibraryTest("reliability") {}
};

#ifndef _WIN32
// --- Child processes ----------------------------------------------------------
// A child reports on descriptor 3, one fixed-size message per event.
struct Report {
  uint32_t seq;
  int32_t result;
  uint32_t what;  // kWritten, kFlushed (write with flush flag or ZKLogFlush), kReady
};
enum : uint32_t { kReady = 1, kWritten = 2, kFlushed = 4 };

void Send(const Report& r) {
  ssize_t n;
  do n = write(3, &r, sizeof(r));
  while (n < 0 && errno == EINTR);
}

// Writes records from ZKLOG_RELIABILITY_FIRST on until it is killed.
[[noreturn]] void WriterRole(const char* dir) {
  const uint32_t first = (uint32_t)EnvNumber("ZKLOG_RELIABILITY_FIRST", 1);
  std::mt19937_64 rng(EnvNumber("ZKLOG_RELIABILITY_SEED", 1));
  int32_t r = ZKLogInitialize(dir);
  Send(Report{0, r, kReady});
  for (uint32_t seq = first; seq < first + 400000; seq++) {
    const uint32_t pick = (uint32_t)(rng() % 32);
    if (pick == 0) {
      r = ZKLogFlush(nullptr);
      Send(Report{seq - 1, r, kFlushed});
    }
    const uint32_t flush = pick < 4 ? 1 : 0;
    LogItem item = Rec(seq);
    r = ZKLogWrite(nullptr, &item, flush);
    Send(Report{seq, r, flush ? kWritten | kFlushed : (uint32_t)kWritten});
  }
  _exit(3);
}

// The second process on a directory another process holds: reports what
// each entry point answers, then ends cleanly.
[[noreturn]] void SecondRole(const char* dir) {
  Send(Report{1, ZKLogInitialize(dir), kReady});
  IDisk* disk = SlotDisk();
  Send(Report{2, disk ? (int32_t)disk->GetState() : -1000, 0});
  LogItem item = Rec(999999);
  Send(Report{3, ZKLogWrite(nullptr, &item, 1), 0});
  Send(Report{4, ZKLogFlush(nullptr), 0});
  ZKLOGHANDLE h = nullptr;
  int32_t r = ZKLogOpen(&h, nullptr);
  if (r == 0) ZKLogClose(h);
  Send(Report{5, r, 0});
  Send(Report{6, ZKLogClear(nullptr), 0});
  Send(Report{7, ZKLogFormatDisk(), 0});
  Send(Report{8, ZKLogWrite(nullptr, &item, 1), 0});
  Send(Report{9, ZKLogInvalidate(), 0});
  _exit(0);
}

// Runs before main: a child plays its role and never returns.
int PlayRoleIfChild() {
  const char* role = getenv("ZKLOG_RELIABILITY_ROLE");
  const char* dir = getenv("ZKLOG_RELIABILITY_DIR");
  if (role == nullptr || dir == nullptr) return 0;
  zktest::ResetFaults();
  if (strcmp(role, "writer") == 0) WriterRole(dir);
  if (strcmp(role, "second") == 0) SecondRole(dir);
  _exit(2);
}
const int s_role = PlayRoleIfChild();

// A child of this program in `role`, reporting through a pipe.
class Child {
public:
  Child(const char* role, const std::string& dir, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], 3);
      if (fds[0] != 3) close(fds[0]);
      if (fds[1] != 3) close(fds[1]);
      setenv("ZKLOG_RELIABILITY_ROLE", role, 1);
      setenv("ZKLOG_RELIABILITY_DIR", dir.c_str(), 1);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      char self[] = "/proc/self/exe";
      char* argv[] = {self, nullptr};
      execv(self, argv);
      _exit(127);
    }
    close(fds[1]);
    m_fd = fds[0];
    fcntl(m_fd, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Wait();
    }
    if (m_fd >= 0) close(m_fd);
  }
  bool Started() const { return m_pid > 0 && m_fd >= 0; }

  // Takes the reports that have arrived, waiting up to `ms` for the first.
  void Collect(int ms) {
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    Report buf[512];
    for (;;) {
      ssize_t n = read(m_fd, buf, sizeof(buf));
      if (n <= 0) {
        // Keep a partial report for the next read.
        return;
      }
      m_pending.insert(m_pending.end(), (uint8_t*)buf, (uint8_t*)buf + n);
      while (m_pending.size() >= sizeof(Report)) {
        Report r;
        memcpy(&r, m_pending.data(), sizeof(r));
        m_reports.push_back(r);
        m_pending.erase(m_pending.begin(), m_pending.begin() + sizeof(Report));
      }
    }
  }
  void Kill() {
    kill(m_pid, SIGKILL);
    Wait();
    // Everything the child sent before it died is in the pipe.
    fcntl(m_fd, F_SETFL, 0);
    for (;;) {
      pollfd p = {m_fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      size_t before = m_reports.size() * sizeof(Report) + m_pending.size();
      fcntl(m_fd, F_SETFL, O_NONBLOCK);
      Collect(0);
      if (m_reports.size() * sizeof(Report) + m_pending.size() == before) break;
    }
  }
  int Wait() {
    int status = 0;
    if (m_pid > 0) waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }
  const std::vector<Report>& Reports() const { return m_reports; }

private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::vector<uint8_t> m_pending;
  std::vector<Report> m_reports;
};

// --- Process crashes ------------------------------------------------------------
// Each kill ends a child in the middle of its work. Afterwards, for every
// child so far: its records that a flush acknowledged are all there, and
// what survived of its records is an unbroken run from its first one (a
// save is never half there); nothing is returned twice or was never written.
TEST_F(ReliabilityTest, KilledWriterKeepsEverySavedRecord) {
  const uint64_t seed = TestSeed();
  const uint32_t kills = (uint32_t)EnvNumber("ZKLOG_CRASH_KILLS", 40);
  printf("crashes: seed 0x%llx, %u kills\n", (unsigned long long)seed, kills);
  SCOPED_TRACE(testing::Message() << "ZKLOG_RELIABILITY_SEED=0x" << std::hex << seed);
  std::mt19937_64 rng(seed);
  struct Run {
    uint32_t first, acked, lastReported;
  };
  std::vector<Run> runs;
  uint64_t written = 0, survived = 0;
  for (uint32_t k = 0; k < kills; k++) {
    SCOPED_TRACE(testing::Message() << "kill " << k);
    const uint32_t first = 1 + k * 1000000u;
    Child child("writer", m_dir,
                {"ZKLOG_RELIABILITY_FIRST=" + std::to_string(first),
                 "ZKLOG_RELIABILITY_SEED=" + std::to_string(rng())});
    ASSERT_TRUE(child.Started());
    // Wait until the child has its log, then let it run for a while.
    for (int i = 0; i < 500 && child.Reports().empty(); i++) child.Collect(10);
    ASSERT_FALSE(child.Reports().empty()) << "the child never got its log";
    ASSERT_EQ(0, child.Reports()[0].result) << "ZKLogInitialize in the child";
    timespec pause = {0, (long)(rng() % 30000) * 1000};
    nanosleep(&pause, nullptr);
    child.Kill();

    Run run = {first, first - 1, first - 1};
    for (const Report& r : child.Reports()) {
      if (r.what & kReady) continue;
      ASSERT_EQ(0, r.result) << "seq " << r.seq << " in the child";
      run.lastReported = std::max(run.lastReported, r.seq);
      if (r.what & kFlushed) run.acked = std::max(run.acked, r.seq);
    }
    runs.push_back(run);
    written += run.lastReported + 1 - first;

    // The index on disk counts only whole records, and a search finds them all.
    const std::set<uint32_t> counted = CheckCountedIntact(m_dir);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    Search s = SearchAll();
    ASSERT_EQ(ZK_ERR_EOF, s.end);
    std::map<uint32_t, std::set<uint32_t>> byRun;
    std::set<uint32_t> seen;
    for (const LogItem& item : s.items) {
      const uint32_t seq = (uint32_t)item.detail;
      ASSERT_TRUE(Genuine(item)) << "record " << seq << " is not what was written";
      ASSERT_TRUE(seen.insert(seq).second) << "record " << seq << " returned twice";
      const uint32_t r = (seq - 1) / 1000000u;
      ASSERT_LT(r, runs.size()) << "record " << seq << " was never written";
      // At most the one write the child made but could not report.
      ASSERT_LE(seq, runs[r].lastReported + 1) << "record " << seq << " was never written";
      byRun[r].insert(seq);
    }
    for (uint32_t r = 0; r < runs.size(); r++) {
      const std::set<uint32_t>& got = byRun[r];
      const uint32_t kept = (uint32_t)got.size();
      ASSERT_TRUE(kept == 0 || (*got.begin() == runs[r].first && *got.rbegin() == runs[r].first + kept - 1))
          << "run " << r << ": the records that survived have a gap";
      ASSERT_GE(runs[r].first + kept - 1, runs[r].acked)
          << "run " << r << ": a record whose flush returned 0 was lost (" << kept << " kept)";
    }
    ASSERT_EQ(counted, seen);
    survived = s.items.size();
    ASSERT_EQ(0, ZKLogInvalidate());
    // Later children start where this one left off: what survived stays.
    for (Run& r : runs) {
      const uint32_t kept = (uint32_t)byRun[(uint32_t)(&r - runs.data())].size();
      r.acked = r.first + kept - 1;
      r.lastReported = r.first + kept - 1;
    }
  }
  printf("crashes: %u kills, %llu records written, %llu in the log at the end\n", kills,
         (unsigned long long)written, (unsigned long long)survived);
}

// --- Two processes on one directory ---------------------------------------------
// The second process's disk cannot open the head file (the first holds it
// exclusively); formatting it fails the same way. Nothing of the first
// process's files changes, and the first process goes on.
TEST_F(ReliabilityTest, SecondProcessGetsNoDiskAndChangesNothing) {
  ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
  Write(0, 50);
  ASSERT_EQ(0, ZKLogFlush(nullptr));
  const auto before = FilesOf(m_dir);
  ASSERT_EQ(2u, before.size());

  Child second("second", m_dir, {});
  ASSERT_TRUE(second.Started());
  const int status = second.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  second.Collect(1000);
  std::map<uint32_t, int32_t> got;
  for (const Report& r : second.Reports()) got[r.seq] = r.result;
  const std::map<uint32_t, int32_t> want = {
      {1, 0},                  // ZKLogInitialize: the system is made
      {2, ZKDISK_INIT | ZKDISK_OPENFAILED},  // the disk is initialised, its device never opened
      {3, ZK_ERR_INUSE},       // ZKLogWrite: the reason the open failed
      {4, ZK_ERR_INUSE},       // ZKLogFlush
      {5, ZK_ERR_STATE},       // ZKLogOpen
      {6, ZK_ERR_INUSE},       // ZKLogClear: the head file cannot be opened
      {7, ZK_ERR_FORMATTED},   // ZKLogFormatDisk: answers -10 whatever happened
      {8, ZK_ERR_STATE},       // ZKLogWrite after both: the failed format closed the disk
      {9, 0},                  // ZKLogInvalidate
  };
  EXPECT_EQ(want, got);
  EXPECT_EQ(before, FilesOf(m_dir)) << "the second process changed the first one's files";

  Write(50, 1, 1);
  Search s = SearchAll();
  EXPECT_EQ(ZK_ERR_EOF, s.end);
  EXPECT_EQ(51u, s.items.size());
  EXPECT_EQ(0, ZKLogInvalidate());
}
#endif  // !_WIN32

// --- Full disks and I/O errors ----------------------------------------------------
// A write or flush of ruzovuzera.log fails while records are written and
// saved. Then: the disk shows the latch (-16, bit 0x080), ZKLogFlush reports
// it, every record flushed before the failure is counted on disk and every
// counted record is intact. Once the cause is gone, each way of clearing the
// latch gives a log that saves again and that a reopen finds consistent.
TEST_F(ReliabilityTest, WriteFailuresLatchAndTheLogStaysConsistent) {
  if (!zktest::HaveFaultSeam()) GTEST_SKIP() << "needs the fault seam";
  struct Fault {
    const char* name;
    ZKFaultOp op;
    uint32_t skip, count;
    DWORD error;
    uint32_t records;  // written after arming, then ZKLogFlush
    int32_t flush;     // what that ZKLogFlush answers (or the flagged write, below)
    bool latched;
    DWORD shortBytes = 0;  // not a failure: the writes come back short, at most this many bytes
    bool flagged = false;  // the last record goes with the flush flag, which answers `flush`
  };
  const Fault faults[] = {
      {"disk full at the data sector", ZKOP_WRITE, 0, 1, ERROR_DISK_FULL, 5, ZK_ERR_LATCHED, true},
      {"I/O error at an index sector", ZKOP_WRITE, 1, 1, ERROR_IO_DEVICE, 5, ZK_ERR_LATCHED, true},
      {"disk full from a full sector on", ZKOP_WRITE, 0, ZKFAULT_FOREVER, ERROR_DISK_FULL, 40, ZK_ERR_LATCHED,
       true},
      {"disk full at a cluster change", ZKOP_WRITE, 126, ZKFAULT_FOREVER, ERROR_HANDLE_DISK_FULL, 1100,
       ZK_ERR_LATCHED, true},
      // A failed flush latches like a failed transfer: the system may never
      // write those pages again, so no later save may count them.
      {"flush fails", ZKOP_FLUSH, 0, 1, ERROR_IO_DEVICE, 5, ZK_ERR_OS, true},
      // A short data-sector write is not latched; its page is written again
      // before the next sector begins in it, so the flush finds everything.
      {"a data sector written short once", ZKOP_WRITE, 0, 1, 0, 28, 0, false, 4096},
      // Short again at that retry: the page is given up and the error
      // latched, so no index that counts it is written.
      {"data sectors written short from then on", ZKOP_WRITE, 0, ZKFAULT_FOREVER, 0, 28, ZK_ERR_LATCHED, true, 4096},
      // A caller asking for durability gets the save's failure.
      {"disk full under a write with the flush flag", ZKOP_WRITE, 0, ZKFAULT_FOREVER, ERROR_DISK_FULL, 5,
       ZK_ERR_LATCHED, true, 0, true},
      {"flush fails under a write with the flush flag", ZKOP_FLUSH, 0, 1, ERROR_IO_DEVICE, 5, ZK_ERR_OS, true, 0,
       true},
  };
  enum Way { kCloseOpen, kStart, kClear, kFormat, kReinit, kWays };
  const char* ways[kWays] = {"Close and Open", "Start", "ZKLogClear", "ZKLogFormatDisk",
                             "ZKLogInvalidate and ZKLogInitialize"};
  for (const Fault& f : faults) {
    for (int way = 0; way < kWays; way++) {
      SCOPED_TRACE(std::string(f.name) + ", cleared by " + ways[way]);
      zktest::RemoveTree(m_dir);
      m_dir = zktest::MakeTempDir("reliability");
      zktest::ResetFaults();
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      IDisk* disk = SlotDisk();
      ASSERT_NE(nullptr, disk);
      Write(1, 20, 0);
      ASSERT_EQ(0, ZKLogFlush(nullptr));  // records 1 to 20 are on disk

      ZKFaultPathFilter("ruzovuzera.log");
      if (f.shortBytes)
        ZKFaultShort(f.op, f.skip, f.count, f.shortBytes);
      else
        ZKFaultFail(f.op, f.skip, f.count, f.error);
      if (f.flagged) {
        Write(21, f.records - 1, 0);
        const LogItem last = Rec(20 + f.records);
        EXPECT_EQ(f.flush, ZKLogWrite(nullptr, &last, 1));
        EXPECT_EQ(f.latched ? ZK_ERR_LATCHED : 0, ZKLogFlush(nullptr));
      } else {
        // Each write is answered 0 until a save's failure is latched; from
        // then on it is refused (-16, nothing stored). The write whose save
        // failed was taken; one that had to give a page up is refused.
        for (uint32_t q = 21; q < 21 + f.records; q++) {
          const bool latched = disk->IsLatched();
          const LogItem item = Rec(q);
          const int32_t r = ZKLogWrite(nullptr, &item, 0);
          if (latched)
            EXPECT_EQ(ZK_ERR_LATCHED, r) << "record " << q;
          else
            EXPECT_TRUE(r == 0 || (r == ZK_ERR_LATCHED && disk->IsLatched())) << "record " << q << ": " << r;
        }
        EXPECT_EQ(f.flush, ZKLogFlush(nullptr));
      }
      EXPECT_EQ(f.latched, disk->IsLatched());
      EXPECT_EQ(f.latched ? ZK_ERR_LATCHED : 0, disk->GetError());
      std::set<uint32_t> counted = CheckCountedIntact(m_dir);
      for (uint32_t s = 1; s <= 20; s++) ASSERT_TRUE(counted.count(s)) << "flushed record " << s << " lost";
      // A flush that answered 0 left every record before it counted.
      if (f.flush == 0) {
        for (uint32_t s = 21; s <= 20 + f.records; s++) ASSERT_TRUE(counted.count(s)) << "flushed record " << s << " lost";
      }

      // The cause goes away; the latch stays until it is cleared.
      zktest::ResetFaults();
      bool keeps = true;
      switch (way) {
        case kCloseOpen:
          EXPECT_EQ(0, disk->Close());
          EXPECT_EQ(0, disk->Open());
          break;
        case kStart:
          disk->Stop();
          EXPECT_EQ(0, disk->Start());
          break;
        case kClear:
          EXPECT_EQ(0, ZKLogClear(nullptr));
          keeps = false;
          break;
        case kFormat:
          EXPECT_EQ(ZK_ERR_FORMATTED, ZKLogFormatDisk());
          keeps = false;
          break;
        case kReinit:
          EXPECT_EQ(0, ZKLogInvalidate());
          ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
          disk = SlotDisk();
          break;
      }
      EXPECT_FALSE(disk->IsLatched());
      Write(5000, 30, 0);
      EXPECT_EQ(0, ZKLogFlush(nullptr));
      EXPECT_EQ(0, ZKLogInvalidate());

      // A reopen finds what the index counts, all of it intact, nothing twice.
      counted = CheckCountedIntact(m_dir);
      ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
      Search s = SearchAll();
      EXPECT_EQ(ZK_ERR_EOF, s.end);
      std::set<uint32_t> found;
      for (const LogItem& item : s.items) {
        EXPECT_TRUE(Genuine(item)) << "record " << item.detail;
        EXPECT_TRUE(found.insert((uint32_t)item.detail).second) << "record " << item.detail << " twice";
      }
      EXPECT_EQ(counted, found);
      for (uint32_t q = 5000; q < 5030; q++) EXPECT_TRUE(found.count(q)) << "record " << q;
      for (uint32_t q = 1; q <= 20; q++) EXPECT_EQ(keeps, found.count(q) != 0) << "record " << q;
      EXPECT_EQ(0, ZKLogInvalidate());
    }
  }
}

// --- Unusual directories -----------------------------------------------------------
// A directory that cannot be used leaves a disk that answers -19 to writes,
// flushes and readers, creates nothing where it should not, and lets the
// library be ended and started again.
TEST_F(ReliabilityTest, UnusableDirectoriesGiveClearCodesAndCreateNothing) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& root)> make;  // prepares, returns the path to use
    bool linuxOnly;
    bool seam = false;  // needs the fault seam
  };
  const Case cases[] = {
      {"a missing parent", [](const std::string& root) { return zktest::Join(root, "missing/log"); }, false},
      {"a file where the directory should be",
       [](const std::string& root) {
         const std::string p = zktest::Join(root, "plain");
         zktest::WriteBytes(p, std::vector<uint8_t>(10, 7));
         return p;
       },
       false},
      {"a file where the parent should be",
       [](const std::string& root) {
         const std::string p = zktest::Join(root, "plain");
         zktest::WriteBytes(p, std::vector<uint8_t>(10, 7));
         return zktest::Join(p, "log");
       },
       false},
      {"a path longer than the system takes",
       [](const std::string& root) { return zktest::Join(root, std::string(5000, 'x')); }, true},
      {"a directory that fits, with files that do not",
       [](const std::string& root) {
         // Components of 200 characters up to just below the longest path.
         std::string p = root;
         while (p.size() + 201 < 4095 - 10) {
           p = zktest::Join(p, std::string(200, 'd'));
#ifndef _WIN32
           mkdir(p.c_str(), 0755);
#endif
         }
         return zktest::Join(p, std::string(4095 - 10 - p.size() - 1, 'e'));
       },
       true},
      {"a directory where the system refuses every new file",
       [](const std::string& root) {
         const std::string p = zktest::Join(root, "refused");
         CreateDirectoryA(p.c_str(), NULL);
         ZKFaultFail(ZKOP_CREATE, 0, ZKFAULT_FOREVER, ERROR_ACCESS_DENIED);
         return p;
       },
       false, true},
#ifndef _WIN32
      {"a read-only directory",
       [](const std::string& root) {
         const std::string p = zktest::Join(root, "readonly");
         mkdir(p.c_str(), 0555);
         return p;
       },
       true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.linuxOnly) continue;
#else
    // Root writes into a read-only directory all the same.
    if (std::string(c.name) == "a read-only directory" && geteuid() == 0) continue;
#endif
    if (c.seam && !zktest::HaveFaultSeam()) continue;
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("reliability");
    const std::string path = c.make(m_dir);
    const auto before = FilesOf(m_dir);
    ASSERT_EQ(0, ZKLogInitialize(path.c_str()));
    LogItem item = Rec(1);
    // -19, or the reason the open failed (-1: refused by the system).
    const int32_t write = ZKLogWrite(nullptr, &item, 1);
    EXPECT_TRUE(write == ZK_ERR_STATE || write == ZK_ERR_OS) << write;
    EXPECT_EQ(write, ZKLogFlush(nullptr));
    ZKLOGHANDLE h = nullptr;
    const int32_t open = ZKLogOpen(&h, nullptr);
    EXPECT_TRUE(open == ZK_ERR_STATE || open == ZK_ERR_UNSUPPORTED) << open;
    EXPECT_EQ(nullptr, h);
    const int32_t clear = ZKLogClear(nullptr);
    EXPECT_TRUE(clear == ZK_ERR_OS || clear == ZK_ERR_STATE) << clear;
    EXPECT_EQ(ZK_ERR_STATE, ZKLogWrite(nullptr, &item, 1)) << "after a Clear";
    EXPECT_EQ(0, ZKLogInvalidate());
    zktest::ResetFaults();
    auto after = FilesOf(m_dir);
    // The log directory itself may be made, empty, when it fits.
    std::error_code ec;
    const std::string own = std::filesystem::relative(path, m_dir, ec).generic_string();
    if (after.count(own) && after[own] == std::vector<uint8_t>{'/'} && !before.count(own)) after.erase(own);
    std::string changed;
    for (const auto& f : after)
      if (!before.count(f.first) || before.at(f.first) != f.second) changed += " " + f.first.substr(0, 60);
    for (const auto& f : before)
      if (!after.count(f.first)) changed += " -" + f.first.substr(0, 60);
    EXPECT_TRUE(changed.empty()) << "made or changed:" << changed;
    // The library starts again on a good directory.
    const std::string good = zktest::Join(m_dir, "good");
    ASSERT_EQ(0, ZKLogInitialize(good.c_str()));
    EXPECT_EQ(0, ZKLogWrite(nullptr, &item, 1));
    EXPECT_EQ(0, ZKLogInvalidate());
  }
}

// The log works in a directory named with either separator, with or without
// one at the end, and its files land in that directory.
TEST_F(ReliabilityTest, EitherSeparatorNamesTheSameDirectory) {
  std::string back = m_dir;
#ifndef _WIN32
  // Below the first component, with backslashes: "/tmp\x\log" is /tmp/x/log.
  for (size_t i = 1; i < back.size(); i++)
    if (back[i] == '/') back[i] = '\\';
#endif
  const std::string paths[] = {m_dir + "/log", back + "\\log", m_dir + "/log/", back + "\\log\\"};
  uint32_t seq = 1;
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    ASSERT_EQ(0, ZKLogInitialize(p.c_str()));
    LogItem item = Rec(seq++);
    EXPECT_EQ(0, ZKLogWrite(nullptr, &item, 1));
    EXPECT_EQ(0, ZKLogInvalidate());
    EXPECT_EQ((std::vector<std::string>{"log"}), zktest::ListDir(m_dir));
    EXPECT_EQ((std::vector<std::string>{"logconfig.config", "ruzovuzera.log"}),
              zktest::ListDir(zktest::Join(m_dir, "log")));
  }
  ASSERT_EQ(0, ZKLogInitialize((m_dir + "/log").c_str()));
  Search s = SearchAll();
  EXPECT_EQ((std::vector<uint32_t>{4, 3, 2, 1}), s.Seqs()) << "every path reached the same log";
  EXPECT_EQ(0, ZKLogInvalidate());
}

// A reader kept across a Clear or a format of its disk goes on without a
// crash; a search started afterwards finds only the records written since.
TEST_F(ReliabilityTest, ReaderAcrossClearAndFormat) {
  const std::function<int32_t()> wipes[] = {[] { return ZKLogClear(nullptr); },
                                            [] { return ZKLogFormatDisk() == ZK_ERR_FORMATTED ? 0 : -1; }};
  for (const auto& wipe : wipes) {
    ASSERT_EQ(0, ZKLogInitialize(m_dir.c_str()));
    Write(1, 40);
    ZKLOGHANDLE h = nullptr;
    ASSERT_EQ(0, ZKLogOpen(&h, nullptr));
    IZKFSLogList list;
    ASSERT_EQ(0, ZKLogRead(h, &list, 10));
    ASSERT_EQ(0, wipe());
    Write(100, 3);
    // The search began in the log before: it ends when it next reaches the
    // writer, and what it returned stays.
    EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(h, &list, 10));
    EXPECT_EQ(10, list.GetCount());
    for (int i = 0; i < 10; i++) {
      const int32_t r = ZKLogRead(h, &list, 10);
      ASSERT_TRUE(r == 0 || r == ZK_ERR_EOF || r == ZK_ERR_ARG) << r;
      if (r != 0) break;
    }
    for (const LogItem& item : zktest::Items(list)) EXPECT_TRUE(Genuine(item));
    IZKFSLogList after;
    ASSERT_EQ(0, ZKLogSetup(h, nullptr, nullptr, 0xFFFFFFFFu));
    EXPECT_EQ(ZK_ERR_EOF, ZKLogRead(h, &after, 0));
    Search restarted;
    restarted.items = zktest::Items(after);
    EXPECT_EQ((std::vector<uint32_t>{102, 101, 100}), restarted.Seqs());
    EXPECT_EQ(0, ZKLogClose(h));
    EXPECT_EQ(0, ZKLogInvalidate());
    zktest::RemoveTree(m_dir);
    m_dir = zktest::MakeTempDir("reliability");
  }
}

}  // namespace
