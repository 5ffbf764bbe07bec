// The commands of the zklog tool (see Commands.h): info, query, write,
// verify, clear and format. The demo is in Demo.cpp.
//
// The library keeps one log system per process with one disk (slot 0), which
// ZKLogInitialize opens on a directory and ZKLogInvalidate closes; a command
// opens at most one log, through LibraryLog, and closes it before it returns.
#include <errno.h>
#include <time.h>
#include <string.h>
#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "CommandsInternal.h"
#include "Encoding.h"
#include "Fields.h"
#include "Formats.h"
#include "Platform.h"
#include "RawLog.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

namespace {

constexpr uint64_t kGiB = 1ull << 30;

std::string Hex2(uint32_t v) {
  char b[16];
  snprintf(b, sizeof(b), "0x%02X", v);
  return b;
}

std::string Bytes(uint64_t n) {
  char b[32];
  if (n >= kGiB)
    snprintf(b, sizeof(b), "%.1f GiB", (double)n / kGiB);
  else
    snprintf(b, sizeof(b), "%.1f MiB", (double)n / (1 << 20));
  return b;
}

}  // namespace

bool ParseUnsigned(const std::string& text, uint64_t max, uint32_t* out) {
  if (text.empty()) return false;
  char* end = 0;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v > max || text[0] == '-') return false;
  *out = (uint32_t)v;
  return true;
}

// --- Messages ---------------------------------------------------------------

std::string ExitStatusText() {
  return "Exit status: 0 success, 1 usage error, 2 failure, 3 incomplete (records the index counts could not be read; "
         "see the warnings), 130 interrupted (Ctrl-C).";
}

int Fail(const char* cmd, const std::string& text) {
  fprintf(stderr, "zklog %s: %s\n", cmd, text.c_str());
  return kExitFailure;
}

int Usage(const char* cmd, const std::string& text) {
  fprintf(stderr, "zklog %s: %s\n", cmd, text.c_str());
  return kExitUsage;
}

int LibraryFail(const char* cmd, const std::string& dir, const std::string& op, int32_t code) {
  return Fail(cmd, dir + ": " + op + " failed: " + std::to_string(code) + " (" + ZKLogResultText(code) + ")");
}

std::string SpaceHint(const std::string& dir) {
  uint64_t free = FreeSpace(dir);
  if (free == UINT64_MAX || free > 4 * kGiB + 64 * (1ull << 20)) return "";
  return "; the library sizes a new log from the drive's free space and refuses to make one with 4 GiB or less free "
         "(-6: " + std::string(ZKLogResultText(-6)) + "), and the drive of " + dir + " has " + Bytes(free) + " free";
}

// --- Looking before the library opens ---------------------------------------

int CheckExistingLog(const char* cmd, const std::string& dir, RawLog* log) {
  LogState s = log->Load(dir);
  return ExplainLogState(cmd, dir, s, log->problem);
}

int ExplainLogState(const char* cmd, const std::string& dir, LogState state, const std::string& problem) {
  switch (state) {
    case LogState::kSound:
      return kExitOk;
    case LogState::kNoDirectory:
    case LogState::kNoLog:
      return Fail(cmd, problem + "; nothing was created");
    case LogState::kPartial:
      return Fail(cmd, problem + ": not a whole log, left as it is (the library would make a new log over it; "
                                 "'zklog format' does that on purpose)");
    case LogState::kInUse:
    case LogState::kUnreadable:
      return Fail(cmd, problem);
    case LogState::kHeadRejected:
    case LogState::kNoLogArea:
    case LogState::kLogHeadRejected:
      return Fail(cmd, problem + "; the library would not open this log ('zklog verify " + dir + "' tells more)");
  }
  return Fail(cmd, problem);
}

// --- LibraryLog -------------------------------------------------------------

LibraryLog::~LibraryLog() { Close(); }

int LibraryLog::Open(const char* cmd, const std::string& directory, bool needOpenLog) {
  dir = directory;
  m_hadHead = PathExists(JoinPath(dir, kHeadFile));
  m_hadData = PathExists(JoinPath(dir, kDataFile));
#if defined(_WIN32)
  int32_t r = ZKLogInitializeUtf8(dir.c_str());  // the tool's names are UTF-8
#else
  int32_t r = ZKLogInitialize(dir.c_str());
#endif
  if (r != 0) {
    Abandon();
    return LibraryFail(cmd, dir, "ZKLogInitialize", r);
  }
  m_open = true;
  IZKFSLogSystem* sys = 0;
  r = ZKGetLogSystem(&sys);
  if (r != 0 || !sys) {
    Abandon();
    return LibraryFail(cmd, dir, "ZKGetLogSystem", r);
  }
  system = sys;
  disk = sys->GetDisk(0, 0, false);
  if (!disk) {
    Abandon();
    return Fail(cmd, dir + ": the library made no disk for the log");
  }
  if (needOpenLog && !disk->TestStateBits(ZKDISK_LOGOPEN)) {
    // The checks before the open passed, so either another process took the
    // log in the meantime or the library could not make or read it. Our own
    // library holds the head file until it is closed: close it first, then
    // look.
    char state[16];
    snprintf(state, sizeof(state), "0x%03X", disk->GetState());
    Abandon();
    std::string why;
    ReadOnlyFile f;
    if (f.Open(JoinPath(dir, kHeadFile), &why) == ReadOnlyFile::kInUse)
      return Fail(cmd, "the log in " + dir + " is in use by another process");
    return Fail(cmd, dir + ": the library did not open the log (disk state " + std::string(state) + ")" + SpaceHint(dir));
  }
  return kExitOk;
}

void LibraryLog::Close() {
  if (system) system->Release();
  system = 0;
  disk = 0;
  if (m_open) ZKLogInvalidate();
  m_open = false;
}

void LibraryLog::Abandon() {
  Close();
  // Files the failed open made (a 0-byte head, an empty data file) would make
  // the directory "not a whole log" for every later command.
  std::error_code ec;
  if (!m_hadHead) std::filesystem::remove(Utf8Path(JoinPath(dir, kHeadFile)), ec);
  if (!m_hadData) std::filesystem::remove(Utf8Path(JoinPath(dir, kDataFile)), ec);
}

int CheckSpaceForNewLog(const char* cmd, const std::string& dir) {
  const uint64_t free = FreeSpace(dir);
  if (free == UINT64_MAX || free > 4 * kGiB) return kExitOk;
  return Fail(cmd, "the drive of " + dir + " has " + Bytes(free) + " free; the library sizes a new log from the drive's free "
                   "space and makes one only with more than 4 GiB free (-6: " + ZKLogResultText(-6) + "); nothing was changed");
}

// What a log file's name holds when it is not a regular file ("a symlink",
// "a FIFO", ...), else empty. Log files are never opened through a symlink
// nor written when they are anything but a file.
std::string NotRegularFile(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found || st.type() == std::filesystem::file_type::regular) return "";
  switch (st.type()) {
    case std::filesystem::file_type::symlink: return "a symlink, which is not followed";
    case std::filesystem::file_type::directory: return "a directory";
    case std::filesystem::file_type::fifo: return "a FIFO";
    case std::filesystem::file_type::socket: return "a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character: return "a device";
    default: return "not a regular file";
  }
}

int CheckWritable(const char* cmd, const std::string& dir) {
  for (const char* name : {kHeadFile, kDataFile}) {
    const std::string path = JoinPath(dir, name);
    const std::string odd = NotRegularFile(path);
    if (!odd.empty())
      return Fail(cmd, path + " is " + odd + ", not a log file; remove it or put the log's file there; nothing was changed");
    FILE* f = OpenFile(path, "r+b");
    if (f) {
      fclose(f);
      continue;
    }
    return Fail(cmd, path + " cannot be opened for writing (" + strerror(errno) + "); read-only commands (info, query, "
                     "verify) still read it; nothing was changed");
  }
  return kExitOk;
}

// --- info -------------------------------------------------------------------

// The quick check behind "index and data agree": the data file reaches the
// last record of every counted cluster, and each counted cluster's first and
// last record carry the record magic.
std::vector<std::string> CheckCountedRecords(RawLog& log, uint64_t* unreadable) {
  std::vector<std::string> places;
  *unreadable = 0;
  const uint32_t perCluster = log.RecordsPerCluster();
  for (uint32_t c = 0; c < log.logHead.logclusnum; ++c) {
    const IndexEntry e = log.Entry(c);
    const uint32_t count = std::min(e.count, perCluster);
    if (count == 0) continue;
    const std::string where = "cluster " + std::to_string(c);
    const uint64_t first = log.RecordOffset(c, 0);
    if (log.dataSize < first + (uint64_t)count * kRecordBytes) {
      const uint32_t present = log.dataSize <= first ? 0 : (uint32_t)std::min<uint64_t>((log.dataSize - first) / kRecordBytes, count);
      *unreadable += count - present;
      places.push_back(where + ", records " + std::to_string(present) + "-" + std::to_string(count - 1) + " of " + kDataFile +
                       " that the index counts lie beyond the end of the file (" + std::to_string(log.dataSize) + " bytes)");
      continue;
    }
    for (uint32_t k : {0u, count - 1}) {
      uint8_t b[4] = {0, 0, 0, 0};
      std::string why;
      if (log.data.ReadAt(log.RecordOffset(c, k), b, 4, &why) != 4 || Le32(b) != kRecordMagic) {
        *unreadable += 1;
        places.push_back(where + ", record " + std::to_string(k) + " of " + kDataFile + " that the index counts has record magic " +
                         std::to_string(Le32(b)) + ", not 264");
      }
      if (count == 1) break;
    }
  }
  return places;
}

void PrintSummary(RawLog& log, FILE* out) {
  uint64_t unreadable = 0;
  std::vector<std::string> places = CheckCountedRecords(log, &unreadable);
  PrintSummary(log, out, places);
}

void PrintSummary(RawLog& log, FILE* out, const std::vector<std::string>& places) {
  const DiskHead& h = log.head;
  const LogHead& l = log.logHead;
  IndexSummary s = Summarize(log);
  const uint32_t perCluster = log.RecordsPerCluster();
  fprintf(out, "Log in %s\n", log.dir.c_str());
  fprintf(out, "  version        0x%05X\n", h.version);
  fprintf(out, "  access         %s\n", AccessText(h.access).c_str());
  fprintf(out, "  group          %u\n", h.group);
  fprintf(out, "  capacity       %s (%llu sectors of 8 KiB, %u blocks), taken from the drive's free space when formatted\n",
          Bytes(h.sectornum * kSector).c_str(), (unsigned long long)h.sectornum, h.blocknum);
  fprintf(out, "  log area       %s in %s: %u clusters of %u records (%llu records at most)\n",
          Bytes((uint64_t)h.disklognum * kSector).c_str(), kDataFile, l.logclusnum, perCluster,
          (unsigned long long)l.logclusnum * perCluster);
  fprintf(out, "  clusters used  %u, current cluster %u, %s\n", s.clustersUsed, l.curclus,
          log.Wrapped() ? "wrapped (the oldest clusters have been reused)" : "not wrapped");
  fprintf(out, "  records        %llu\n", (unsigned long long)s.records);
  if (s.records) {
    fprintf(out, "  oldest         %s\n", RxTimeText(s.oldest).c_str());
    fprintf(out, "  newest         %s\n", RxTimeText(s.newest).c_str());
  }
  std::string save = "cluster " + std::to_string(l.curclus) + " holds " + std::to_string(s.currentCount) + " records; ";
  if (s.uncounted)
    save += std::to_string(s.uncounted) +
            " more record(s) in its last data sector are not in the index (a save was cut between data and index)";
  else if (!places.empty())
    save += "index and data DISAGREE in " + std::to_string(places.size()) + " place(s) (see the warnings)";
  else
    save += "index and data agree";
  fprintf(out, "  last save      %s\n", save.c_str());
  if (log.live)
    fprintf(out, "  live read      a running host holds the log; its files are read without a lock, as last saved\n");
}

namespace {

using Json = nlohmann::ordered_json;

Json SummaryJson(RawLog& log, const std::vector<std::string>& places, uint64_t unreadable) {
  const DiskHead& h = log.head;
  const LogHead& l = log.logHead;
  IndexSummary s = Summarize(log);
  Json j;
  j["directory"] = log.dir;
  j["version"] = h.version;
  j["access"] = h.access;
  j["group"] = h.group;
  j["capacity_bytes"] = h.sectornum * kSector;
  j["clusters"] = l.logclusnum;
  j["records_per_cluster"] = log.RecordsPerCluster();
  j["records_max"] = (uint64_t)l.logclusnum * log.RecordsPerCluster();
  j["clusters_used"] = s.clustersUsed;
  j["current_cluster"] = l.curclus;
  j["wrapped"] = log.Wrapped();
  j["records"] = s.records;
  j["oldest"] = s.records ? Json(RxTimeText(s.oldest)) : Json(nullptr);
  j["newest"] = s.records ? Json(RxTimeText(s.newest)) : Json(nullptr);
  j["current_count"] = s.currentCount;
  j["uncounted"] = s.uncounted;
  j["index_and_data_agree"] = places.empty() && s.uncounted == 0;
  j["unreadable_records"] = unreadable;
  j["problems"] = places;
  j["live"] = log.live;
  return j;
}

}  // namespace

// Opens `dir` read-only and searches every record, so that the open checks
// each cluster's records against its entry; *st: what it found.
int32_t ReadOnlyCheck(const std::string& dir, ZKLogReadStatus* st) {
  ZKLOGHANDLE h = 0;
  int32_t r = ZKLogOpenReadOnly(dir.c_str(), &h, st);
  if (r != 0) return r;
  r = ZKLogSetupRange(h, 0, 0, 0xFFFFFFFFu);
  LogItem items[64];
  uint32_t got = 0;
  while (r == 0) r = ZKLogReadItems(h, items, 64, &got);
  ZKLogGetReadStatus(h, st);
  ZKLogClose(h);
  return r == ZK_ERR_EOF ? 0 : r;
}

// The library's read-only open in words: what it found, or why it failed.
std::string ReadOnlyVerdict(int32_t r, const ZKLogReadStatus& st) {
  if (r != 0)
    return "read-only open failed: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")" +
           (st.problem[0] ? std::string(": ") + st.problem : std::string());
  const uint32_t damage = st.flags & ~(uint32_t)ZKLOG_RS_LIVE;
  std::string words = "read-only open: ";
  if (!damage) return words + "no problem found in " + std::to_string(st.counted) + " counted record(s)";
  char flags[16];
  snprintf(flags, sizeof flags, "0x%02X", damage);
  words += std::string("DAMAGE (flags ") + flags + "): " + st.problem;
  if (st.cut) words += "; " + std::to_string(st.cut) + " counted record(s) lie beyond the end of " + kDataFile;
  if (st.unreadable) words += "; " + std::to_string(st.unreadable) + " counted record(s) without the record magic";
  if (st.disagreeing) words += "; " + std::to_string(st.disagreeing) + " cluster(s) whose entry disagrees with its records";
  return words;
}

int RunInfo(const std::string& dir, const std::string& format) {
  const char* cmd = "info";
  if (format != "text" && format != "json") return Usage(cmd, "--format must be text or json");
  RawLog log;
  LogState state = log.Load(dir, true);
  if (int r = ExplainLogState(cmd, dir, state, log.problem)) return r;
  uint64_t unreadable = 0;
  const std::vector<std::string> places = CheckCountedRecords(log, &unreadable);
  for (const std::string& p : places) fprintf(stderr, "zklog %s: warning: %s: %s\n", cmd, dir.c_str(), p.c_str());
  // The library's view, through its read-only open: it never writes, mends
  // or locks anything, and says what it finds wrong.
  ZKLogReadStatus st;
  const int32_t check = ReadOnlyCheck(dir, &st);
  const bool damage = check != 0 || (st.flags & ~(uint32_t)ZKLOG_RS_LIVE) != 0;
  const int status = places.empty() ? kExitOk : kExitIncomplete;
  if (format == "json") {
    Json j = SummaryJson(log, places, unreadable);
    if (damage) j["library_problem"] = ReadOnlyVerdict(check, st);
    printf("%s\n", j.dump().c_str());
    fflush(stdout);
    return status;
  }
  PrintSummary(log, stdout, places);
  log.Close();
  printf("  library        %s\n", ReadOnlyVerdict(check, st).c_str());
  fflush(stdout);
  return status;
}

// --- Reading through the library (the demo) --------------------------------

int ReadRecords(const char* cmd, LibraryLog& lib, const QuerySpec& query, FILE* out, uint64_t* written) {
  const std::string& dir = lib.dir;
  uint32_t access = 0;
  lib.disk->GetDiskAccess(&access);  // 0 for a pointer given
  if (access & kAccessNoReader)
    return Fail(cmd, "the log in " + dir + " refuses readers (access bit 0x08 is set in its head)");
  ZKLOGHANDLE h = 0;
  int32_t r = ZKLogOpen(&h, lib.disk);
  if (r != 0) return LibraryFail(cmd, dir, "ZKLogOpen", r);
  const uint32_t from = query.filter.Since(), to = query.filter.Until();
  CZKTime since(&from, 0), until(&to, 0);
  r = ZKLogSetup(h, from ? &since : 0, to ? &until : 0, query.filter.Mask());
  std::unique_ptr<RecordWriter> writer = MakeRecordWriter(query.format, out);
  // An export to a file or a pipe shows its progress; records printed on the
  // terminal are their own.
  Progress progress("records", !StdoutIsTerminal());
  uint64_t n = 0;
  bool done = r == ZK_ERR_EOF;
  if (r != 0 && !done) {
    ZKLogClose(h);
    return LibraryFail(cmd, dir, "ZKLogSetup", r);
  }
  while (!done) {
    IZKFSLogList list;
    r = ZKLogRead(h, &list, 1024);
    for (ZKLISTNODE* node = list.GetHead(); node && !done; node = node->next) {
      const LogItem* item = static_cast<const LogItem*>(node->data);
      if (!query.filter.Matches(*item)) continue;
      writer->Add(*item);
      ++n;
      if (query.limit && n >= query.limit) done = true;
    }
    progress.Update(n, 0);
    if (r == ZK_ERR_EOF) break;
    if (r != 0) {
      progress.Done();
      writer->Finish();
      ZKLogClose(h);
      return LibraryFail(cmd, dir, "ZKLogRead after " + std::to_string(n) + " records", r);
    }
  }
  progress.Done();
  writer->Finish();
  ZKLogClose(h);
  if (written) *written = n;
  return kExitOk;
}

// --- write ------------------------------------------------------------------

namespace {

uint32_t Now() {
  CZKTime now;
  now.FillCurrentTime(false);
  return now.Get();
}

int ItemFromOptions(const char* cmd, const WriteOptions& o, LogItem* item) {
  *item = NewItem();
  item->time = Now();
  const std::vector<Field>& fields = Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!o.given[i]) continue;
    const Field& f = fields[i];
    std::string err;
    if (!SetFieldValue(f, FieldValue::Text(o.values[i]), std::string("--") + f.name, item, &err)) return Usage(cmd, err);
  }
  return kExitOk;
}

}  // namespace

int WriteRecords(const char* cmd, const std::string& dir, const std::vector<LogItem>& items, bool flushEach) {
  Progress progress("written");
  for (size_t i = 0; i < items.size(); ++i) {
    int32_t r = ZKLogWrite(0, &items[i], flushEach ? 1 : 0);
    if (r != 0) {
      progress.Done();
      return LibraryFail(cmd, dir, "ZKLogWrite of record " + std::to_string(i + 1) + " (" + std::to_string(i) +
                                       " written before it)", r);
    }
    progress.Update(i + 1, items.size());
  }
  progress.Done();
  int32_t r = ZKLogFlush(0);
  if (r != 0) return LibraryFail(cmd, dir, "ZKLogFlush after " + std::to_string(items.size()) + " records", r);
  return kExitOk;
}

namespace {

// The input of a bulk write, read twice: once to check every record, once
// to write them. Standard input is first copied to a temporary file.
class WriteInput {
public:
  ~WriteInput() {
    if (m_file) fclose(m_file);
    if (!m_spool.empty()) {
      std::error_code ec;
      std::filesystem::remove(Utf8Path(m_spool), ec);
    }
  }
  bool Open(const std::string& input, std::string* why) {
    name = input == "-" ? "standard input" : input;
    if (input != "-") {
      m_file = OpenFile(input, "rb");
      if (!m_file) *why = "cannot open " + input + ": " + strerror(errno);
      return m_file != 0;
    }
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
      *why = "no directory for a temporary copy of standard input: " + ec.message();
      return false;
    }
    for (int i = 0; i < 100 && !m_file; ++i) {
      m_spool = PathUtf8(dir / ("zklog-input-" + std::to_string(time(0)) + "-" + std::to_string(i) + ".tmp"));
      m_file = OpenFile(m_spool, "wx+b");  // never an existing file
    }
    if (!m_file) {
      *why = "cannot make a temporary copy of standard input in " + PathUtf8(dir) + ": " + strerror(errno);
      m_spool.clear();
      return false;
    }
    std::vector<char> buffer(1 << 16);
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), stdin)) > 0) {
      if (fwrite(buffer.data(), 1, n, m_file) != n) {
        *why = "cannot copy standard input to " + m_spool + ": " + strerror(errno);
        return false;
      }
    }
    return Rewind(why);
  }
  bool Rewind(std::string* why) {
    if (fflush(m_file) == 0 && fseek(m_file, 0, SEEK_SET) == 0) return true;
    *why = "cannot read " + name + " again: " + strerror(errno);
    return false;
  }
  FILE* File() const { return m_file; }
  std::string name;

private:
  FILE* m_file = 0;
  std::string m_spool;
};

bool ParseInputFormat(const std::string& text, InputFormat* format) {
  if (text == "auto") *format = InputFormat::kAuto;
  else if (text == "csv") *format = InputFormat::kCsv;
  else if (text == "json") *format = InputFormat::kJson;
  else return false;
  return true;
}

// Where the log's next record goes, counted over the whole log area
// (cluster * records per cluster + the current cluster's count), from the
// index as saved; false when the log cannot be read.
bool WriteHead(const std::string& dir, uint64_t* head, uint64_t* slots) {
  RawLog log;
  if (log.Load(dir) != LogState::kSound) return false;
  const IndexSummary s = Summarize(log);
  *slots = (uint64_t)log.logHead.logclusnum * log.RecordsPerCluster();
  *head = (uint64_t)log.logHead.curclus * log.RecordsPerCluster() + s.currentCount;
  return *slots != 0;
}

// A bulk write that failed after `written` records of this run were handed
// to the library: how many of them the log holds (its write head moved by
// that much since `headBefore`), where the input goes on after them, and the
// command that writes the rest once. The library is closed by then.
int ReportWriteFailure(const char* cmd, const std::string& dir, const WriteOptions& o, WriteInput& input,
                       InputFormat format, uint64_t headBefore, uint64_t written, const std::string& what,
                       int32_t code) {
  std::string text = dir + ": " + what + " failed: " + std::to_string(code) + " (" + ZKLogResultText(code) + ")";
  uint64_t head = 0, slots = 0;
  std::string why;
  if (!WriteHead(dir, &head, &slots) || written >= slots) {
    fprintf(stderr, "zklog %s: %s; %llu records were handed to the library, and how many of them the log holds "
                    "cannot be told (its index cannot be read); 'zklog query %s' shows the newest\n",
            cmd, text.c_str(), (unsigned long long)written, dir.c_str());
    return kExitFailure;
  }
  const uint64_t saved = std::min<uint64_t>((head + slots - headBefore) % slots, written);
  const uint64_t done = o.skip + saved;  // input records now in the log or left out
  // The line of the first record not saved: read the input again up to it.
  uint64_t line = 0;
  if (input.Rewind(&why)) {
    RecordReader reader(input.File(), format);
    LogItem item;
    std::string err;
    uint64_t n = 0;
    while (n < done && reader.Next(&item, &err) > 0) ++n;
    if (n == done) line = reader.NextLine();
  }
  text += "; " + std::to_string(saved) + " of the " + std::to_string(written) + " records of this run are saved in " +
          dir;
  if (saved) text += " (input records " + std::to_string(o.skip + 1) + "-" + std::to_string(done) + ")";
  text += ", the rest are not. The next to write is input record " + std::to_string(done + 1);
  if (line) text += ", line " + std::to_string(line) + " of " + input.name;
  if (o.input == "-")
    text += "; to write the rest once, give the same input again with --skip " + std::to_string(done);
  else
    text += "; to write the rest once: zklog write " + dir + " --input " + o.input + " --skip " + std::to_string(done);
  fprintf(stderr, "zklog %s: %s\n", cmd, text.c_str());
  return kExitFailure;
}

}  // namespace

int RunWrite(const std::string& dir, const WriteOptions& o) {
  const char* cmd = "write";
  UseCatalog(cmd, o.catalog, dir);
  {
    std::string why;
    if (!SetTextEncoding(o.encoding, &why)) return Usage(cmd, "--encoding: " + why);
  }
  LogItem single;
  WriteInput input;
  InputFormat format = InputFormat::kAuto;
  uint64_t total = 1;
  if (!o.input.empty()) {
    for (bool g : o.given)
      if (g) return Usage(cmd, "give the record's fields as options or --input, not both");
    if (!ParseInputFormat(o.inputFormat, &format)) return Usage(cmd, "--input-format must be auto, csv or json");
    std::string why;
    if (!input.Open(o.input, &why)) return Fail(cmd, why);
    // Every record is read and checked before the first is written; only
    // one record is held at a time.
    CatchInterrupt();
    RecordReader reader(input.File(), format);
    Progress progress("checked");
    total = 0;
    for (;;) {
      LogItem item;
      std::string err;
      int r = reader.Next(&item, &err);
      if (r == 0) break;
      if (r < 0) return Fail(cmd, input.name + ": " + err + "; nothing was written");
      progress.Update(++total, 0);
      if (Interrupted()) {
        progress.Done();
        fprintf(stderr, "zklog %s: interrupted while checking %s (%llu records checked); nothing was written\n", cmd,
                input.name.c_str(), (unsigned long long)total);
        return kExitInterrupted;
      }
    }
    progress.Done();
    if (total == 0) return Fail(cmd, input.name + " holds no record; nothing was written");
    if (o.skip > total)
      return Usage(cmd, "--skip " + std::to_string(o.skip) + ": " + input.name + " holds only " + std::to_string(total) +
                            " records; nothing was written");
    if (o.skip == total) {
      printf("wrote 0 records to %s (--skip %llu leaves out every record of %s)\n", dir.c_str(),
             (unsigned long long)o.skip, input.name.c_str());
      return kExitOk;
    }
    if (!input.Rewind(&why)) return Fail(cmd, why + "; nothing was written");
  } else {
    if (o.skip) return Usage(cmd, "--skip goes with --input");
    const Field* type = FindField("type");
    if (!o.given[type - &Fields()[0]])
      return Usage(cmd, "give --type (and the other fields) for one record, or --input FILE|- for many");
    if (int r = ItemFromOptions(cmd, o, &single)) return r;
  }

  {
    RawLog log;
    LogState s = log.Load(dir);
    if (s == LogState::kNoDirectory || s == LogState::kNoLog) {
      if (!o.create)
        return Fail(cmd, log.problem + "; nothing was written (--create makes a new log there)");
      if (int r = CheckSpaceForNewLog(cmd, dir)) return r;
      std::error_code ec;
      std::filesystem::create_directories(Utf8Path(dir), ec);
      if (ec) return Fail(cmd, "cannot create " + dir + ": " + ec.message());
    } else if (int r = CheckExistingLog(cmd, dir, &log)) {
      return r;
    } else {
      log.Close();
      if (int r = CheckWritable(cmd, dir)) return r;
    }
  }
  // Where the log's next record goes before this run: a failure counts the
  // records it saved from there.
  uint64_t headBefore = 0, slots = 0;
  if (!o.input.empty() && !WriteHead(dir, &headBefore, &slots)) headBefore = 0;
  LibraryLog lib;
  if (int r = lib.Open(cmd, dir, true)) return r;
  if (o.input.empty()) {
    if (int r = WriteRecords(cmd, dir, {single}, o.flush)) return r;
  } else {
    RecordReader reader(input.File(), format);
    Progress progress("written");
    uint64_t written = 0, skipped = 0;
    bool interrupted = false;
    for (;;) {
      LogItem item;
      std::string err;
      int r = reader.Next(&item, &err);
      if (r == 0) break;
      if (r < 0) return Fail(cmd, input.name + " changed while it was written: " + err + " (" + std::to_string(written) +
                                      " records written before it)");
      if (skipped < o.skip) {
        ++skipped;
        continue;
      }
      if (!reader.TimeGiven()) item.time = Now();
      int32_t w = ZKLogWrite(0, &item, o.flush ? 1 : 0);
      if (w != 0) {
        progress.Done();
        ZKLogFlush(0);
        lib.Close();
        return ReportWriteFailure(cmd, dir, o, input, format, headBefore, written,
                                  "ZKLogWrite of input record " + std::to_string(o.skip + written + 1) + " (input line " +
                                      std::to_string(reader.Line()) + ")", w);
      }
      progress.Update(++written, total - o.skip);
      if (Interrupted()) {
        interrupted = true;
        break;
      }
    }
    progress.Done();
    int32_t r = ZKLogFlush(0);
    if (r != 0) {
      lib.Close();
      return ReportWriteFailure(cmd, dir, o, input, format, headBefore, written,
                                "ZKLogFlush after " + std::to_string(written) + " records", r);
    }
    if (interrupted) {
      lib.Close();
      fprintf(stderr, "zklog %s: interrupted: %llu of %llu records were written to %s and saved; the next to write is "
                      "record %llu, input line %llu of %s (--skip %llu writes the rest)\n", cmd,
              (unsigned long long)written, (unsigned long long)(total - o.skip), dir.c_str(),
              (unsigned long long)(o.skip + written + 1), (unsigned long long)reader.NextLine(), input.name.c_str(),
              (unsigned long long)(o.skip + written));
      return kExitInterrupted;
    }
    total = written;
  }
  lib.Close();
  printf("wrote %llu record%s to %s\n", (unsigned long long)total, total == 1 ? "" : "s", dir.c_str());
  return kExitOk;
}

// --- verify -----------------------------------------------------------------

int RunVerify(const std::string& dir, const std::string& format) {
  if (format != "text" && format != "json") return Usage("verify", "--format must be text or json");
  VerifyResult v = VerifyLog(dir);
  if (!v.cannotCheck.empty()) return Fail("verify", v.cannotCheck + "; nothing was checked");
  const size_t faults = v.Faults(), notes = v.findings.size() - faults;
  if (format == "json") {
    nlohmann::ordered_json j;
    j["directory"] = dir;
    j["sound"] = faults == 0;
    j["faults"] = faults;
    j["notes"] = notes;
    j["clusters_checked"] = v.clustersChecked;
    j["records_checked"] = v.recordsChecked;
    j["live"] = v.live;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Finding& f : v.findings) list.push_back({{"fault", f.fault}, {"where", f.where}, {"what", f.what}});
    j["findings"] = list;
    printf("%s\n", j.dump().c_str());
    fflush(stdout);
    return faults == 0 ? kExitOk : kExitFailure;
  }
  if (v.live)
    printf("live read: a running host holds the log in %s; it is read without a lock, as last saved, and what the host "
           "writes meanwhile may show as notes or faults\n", dir.c_str());
  for (const Finding& f : v.findings)
    printf("%s: %s: %s\n", f.fault ? "fault" : "note", f.where.c_str(), f.what.c_str());
  if (faults == 0)
    printf("%s: sound: %u clusters and %llu records checked%s\n", dir.c_str(), v.clustersChecked,
           (unsigned long long)v.recordsChecked, notes ? (", " + std::to_string(notes) + " note(s)").c_str() : "");
  else
    printf("%s: NOT sound: %zu fault(s) (%u clusters and %llu records checked)\n", dir.c_str(), faults, v.clustersChecked,
           (unsigned long long)v.recordsChecked);
  fflush(stdout);
  return faults == 0 ? kExitOk : kExitFailure;
}

// --- clear and format -------------------------------------------------------

namespace {

// What a log holds, for the warning before it is destroyed.
std::string Contents(RawLog& log) {
  if (log.state != LogState::kSound) return "";
  IndexSummary s = Summarize(log);
  if (s.records == 0) return "it holds no record";
  return "its " + std::to_string(s.records) + " record(s) from " + RxTimeText(s.oldest) + " to " + RxTimeText(s.newest) +
         " will be lost";
}

}  // namespace

int RunClear(const std::string& dir, bool yes) {
  const char* cmd = "clear";
  std::string contents;
  {
    RawLog log;
    LogState s = log.Load(dir);
    switch (s) {
      case LogState::kNoDirectory:
      case LogState::kNoLog:
        return Fail(cmd, log.problem + "; nothing to clear ('zklog format' makes a new log)");
      case LogState::kPartial:
        return Fail(cmd, log.problem + ": not a whole log ('zklog format' makes a new one)");
      case LogState::kInUse:
      case LogState::kUnreadable:
        return Fail(cmd, log.problem);
      case LogState::kSound:
        contents = Contents(log);
        break;
      default:
        contents = "its head is damaged (" + log.problem + "); whatever it holds will be lost";
        break;
    }
  }
  const std::string what = "clearing " + dir + " writes a new head and an empty index: " + contents;
  if (!yes) return Usage(cmd, what + ". Nothing was changed; run again with --yes to clear it");
  if (int r = CheckWritable(cmd, dir)) return r;
  if (int r = CheckSpaceForNewLog(cmd, dir)) return r;
  LibraryLog lib;
  if (int r = lib.Open(cmd, dir, false)) return r;
  int32_t r = ZKLogClear(lib.disk);
  if (r != 0) return Fail(cmd, dir + ": ZKLogClear failed: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")" + SpaceHint(dir));
  if (!lib.disk->TestStateBits(ZKDISK_LOGOPEN)) return Fail(cmd, dir + ": the log is not open after ZKLogClear" + SpaceHint(dir));
  lib.Close();
  printf("cleared %s\n", dir.c_str());
  return kExitOk;
}

int RunFormat(const std::string& dir, const FormatOptions& o) {
  const char* cmd = "format";
  uint32_t access = 0, group = 0xFFFFFFFFu;
  if (!o.access.empty()) {
    if (!ParseUnsigned(o.access, 0xFFFFFFFFull, &access) || (access & ~0x4Fu))
      return Usage(cmd, "--access \"" + o.access + "\": give bits of 0x4F (0x01 base, 0x02, 0x04 default, 0x08 no readers, 0x40); "
                        "0 keeps the current bits");
  }
  if (!o.group.empty()) {
    if (!ParseUnsigned(o.group, 15, &group)) return Usage(cmd, "--group \"" + o.group + "\": give a group from 0 to 15");
  }
  std::string what;
  bool exists = true;
  {
    RawLog log;
    LogState s = log.Load(dir);
    switch (s) {
      case LogState::kNoDirectory:
      case LogState::kNoLog:
        exists = false;
        what = "formatting makes a new log in " + dir;
        break;
      case LogState::kInUse:
        return Fail(cmd, log.problem);
      case LogState::kSound:
        what = "formatting " + dir + " writes a new head and an empty index: " + Contents(log);
        break;
      default:
        what = "formatting " + dir + " writes a new head and an empty index over a damaged log (" + log.problem +
               "); whatever it holds will be lost";
        break;
    }
  }
  if (!o.yes) return Usage(cmd, what + ". Nothing was changed; run again with --yes to format");
  for (const char* name : {kHeadFile, kDataFile}) {
    const std::string odd = NotRegularFile(JoinPath(dir, name));
    if (!odd.empty())
      return Fail(cmd, JoinPath(dir, name) + " is " + odd + ", not a log file; remove it or put the log's file there; nothing was changed");
  }
  if (exists)
    if (int r = CheckWritable(cmd, dir)) return r;
  if (int r = CheckSpaceForNewLog(cmd, dir)) return r;
  if (!exists) {
    std::error_code ec;
    std::filesystem::create_directories(Utf8Path(dir), ec);
    if (ec) return Fail(cmd, "cannot create " + dir + ": " + ec.message());
  }
  LibraryLog lib;
  if (int r = lib.Open(cmd, dir, false)) return r;
  // With access 0 the disk keeps its bits and with a group above 15 its group.
  int32_t r = lib.system->FormatDisk(0, access, group);
  if (r != 0 || !lib.disk->TestStateBits(ZKDISK_LOGOPEN)) {
    if (!exists) lib.Abandon();  // leaves no 0-byte head behind
    return Fail(cmd, dir + ": FormatDisk failed: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")" + SpaceHint(dir));
  }
  uint32_t a = 0, g = 0;
  lib.disk->GetAccess(&a, &g);  // always 0
  lib.Close();
  printf("formatted %s: access %s, group %u\n", dir.c_str(), AccessText(a).c_str(), g);
  return kExitOk;
}

// --- The rows of the command table ------------------------------------------

Command InfoCommand() {
  auto format = std::make_shared<std::string>("text");
  Command c;
  c.name = "info";
  c.help = "Summary of a log: head, capacity, clusters, records, times, last save";
  c.options = [format](CLI::App* app) {
    app->add_option("--format", *format, "text, or json (one object, for monitoring)")->capture_default_str();
  };
  c.run = [format](const std::string& dir) { return RunInfo(dir, *format); };
  return c;
}

Command WriteCommand() {
  auto w = std::make_shared<WriteOptions>();
  auto given = std::make_shared<std::vector<CLI::Option*>>();
  Command c;
  c.name = "write";
  c.help = "Write one record from options, or many from CSV or JSON Lines";
  c.options = [w, given](CLI::App* app) {
    app->add_option("--input", w->input, "CSV or JSON Lines file, '-' for standard input (the fields 'query' prints)");
    app->add_option("--input-format", w->inputFormat, "auto, csv or json")->capture_default_str();
    app->add_flag("--flush", w->flush, "Save each record as it is written (the log is always saved at the end)");
    app->add_flag("--create", w->create, "Make a new log when the directory has none");
    app->add_option("--encoding", w->encoding, "Store text fields in this encoding, e.g. CP1252 or GBK (the input is UTF-8); "
                                               "default: the bytes as given");
    app->add_option("--skip", w->skip, "With --input: leave out its first N records (a failed or interrupted run "
                                       "names the N that resumes it)");
    const std::vector<Field>& fields = Fields();
    w->values.assign(fields.size(), "");
    given->assign(fields.size(), nullptr);
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      if (f.kind == FieldKind::kEvent || f.kind == FieldKind::kHex || f.kind == FieldKind::kLabel) continue;
      (*given)[i] = app->add_option(std::string("--") + f.name, w->values[i], f.help);
    }
    app->add_option("--catalog", w->catalog, "The event catalog whose type names --type and the input may use");
    app->footer(TypeTable());
  };
  c.run = [w, given](const std::string& dir) {
    w->given.assign(given->size(), false);
    for (size_t i = 0; i < given->size(); ++i) w->given[i] = (*given)[i] && (*given)[i]->count() > 0;
    return RunWrite(dir, *w);
  };
  return c;
}

Command VerifyCommand() {
  auto format = std::make_shared<std::string>("text");
  Command c;
  c.name = "verify";
  c.help = "Check the raw files against the format (read only)";
  c.options = [format](CLI::App* app) {
    app->add_option("--format", *format, "text, or json (one object, for monitoring)")->capture_default_str();
  };
  c.run = [format](const std::string& dir) { return RunVerify(dir, *format); };
  return c;
}

Command ClearCommand() {
  auto yes = std::make_shared<bool>(false);
  Command c;
  c.name = "clear";
  c.help = "Empty the log (new head, empty index); needs --yes";
  c.options = [yes](CLI::App* app) { app->add_flag("--yes", *yes, "Really clear it"); };
  c.run = [yes](const std::string& dir) { return RunClear(dir, *yes); };
  return c;
}

Command FormatCommand() {
  auto f = std::make_shared<FormatOptions>();
  Command c;
  c.name = "format";
  c.help = "Make a new log, destroying what is there; needs --yes";
  c.options = [f](CLI::App* app) {
    app->add_option("--access", f->access, "Access bits of the new head (0x01 base, 0x04, 0x08 no readers, 0x40); default: keep");
    app->add_option("--group", f->group, "Group 0-15; default: keep");
    app->add_flag("--yes", f->yes, "Really format");
  };
  c.run = [f](const std::string& dir) { return RunFormat(dir, *f); };
  return c;
}

}  // namespace zklog
