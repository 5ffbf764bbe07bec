// SPDX-License-Identifier: Apache-2.0
// What the commands share (CommandsInternal.h, and TypeTable of
// CommandTable.h): their messages, the look at a log before the library
// opens it, the library session (LibraryLog), and the loops that write
// records and read them through the library.
//
// The library keeps one log system per process with one disk (slot 0), which
// ZKLogInitialize opens on a directory and ZKLogInvalidate closes; a command
// opens at most one log, through LibraryLog, and closes it before it returns.
#include "CommandsInternal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "Catalog.h"
#include "CommandTable.h"
#include "Commands.h"
#include "Platform.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

namespace {

constexpr uint64_t kGiB = 1ull << 30;

}  // namespace

std::string Bytes(uint64_t n) {
  char b[32];
  if (n >= kGiB)
    snprintf(b, sizeof(b), "%.1f GiB", (double)n / kGiB);
  else
    snprintf(b, sizeof(b), "%.1f MiB", (double)n / (1 << 20));
  return b;
}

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

// A section of its own in the man pages (packaging/man/zklog-man.cmake): a
// heading ending in ':' over indented lines, none of them starting with '-'
// (which would read as an option).
std::string TypeTable() {
  return std::string("Event catalog:\n"
                     "  Record types take their names, groups, severities and labels from\n"
                     "  the host's event catalog, a JSON file (docs/CATALOG.md), the first\n"
                     "  of these that applies:\n"
                     "    1. the file given with --catalog FILE\n"
                     "    2. the file named by $") + zkrecord::kCatalogEnv + "\n"
         "    3. " + zkrecord::kCatalogFileName + " in the log directory\n"
         "    4. " + zkrecord::SystemCatalogPath() + "\n"
         "  Without one, record types are numbers. 'zklog demo' writes its\n"
         "  catalog beside its log; 'zklog query --list-types' prints the names\n"
         "  of the catalog it finds.\n";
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
  m_dir = directory;
  m_hadHead = PathExists(JoinPath(m_dir, kHeadFile));
  m_hadData = PathExists(JoinPath(m_dir, kDataFile));
#if defined(_WIN32)
  int32_t r = ZKLogInitializeUtf8(m_dir.c_str());  // the tool's names are UTF-8
#else
  int32_t r = ZKLogInitialize(m_dir.c_str());
#endif
  if (r != 0) {
    Abandon();
    return LibraryFail(cmd, m_dir, "ZKLogInitialize", r);
  }
  m_open = true;
  IZKFSLogSystem* sys = 0;
  r = ZKGetLogSystem(&sys);
  if (r != 0 || !sys) {
    Abandon();
    return LibraryFail(cmd, m_dir, "ZKGetLogSystem", r);
  }
  m_system = sys;
  m_disk = sys->GetDisk(0, 0, false);
  if (!m_disk) {
    Abandon();
    return Fail(cmd, m_dir + ": the library made no disk for the log");
  }
  if (needOpenLog && !m_disk->TestStateBits(ZKDISK_LOGOPEN)) {
    // The checks before the open passed, so either another process took the
    // log in the meantime or the library could not make or read it. Our own
    // library holds the head file until it is closed: close it first, then
    // look.
    char state[16];
    snprintf(state, sizeof(state), "0x%03X", m_disk->GetState());
    Abandon();
    std::string why;
    ReadOnlyFile f;
    if (f.Open(JoinPath(m_dir, kHeadFile), &why) == ReadOnlyFile::kInUse)
      return Fail(cmd, "the log in " + m_dir + " is in use by another process");
    return Fail(cmd, m_dir + ": the library did not open the log (disk state " + std::string(state) + ")" + SpaceHint(m_dir));
  }
  return kExitOk;
}

void LibraryLog::Close() {
  if (m_system) m_system->Release();
  m_system = 0;
  m_disk = 0;
  if (m_open) ZKLogInvalidate();
  m_open = false;
}

void LibraryLog::Abandon() {
  Close();
  // Files the failed open made (a 0-byte head, an empty data file) would make
  // the directory "not a whole log" for every later command.
  std::error_code ec;
  if (!m_hadHead) std::filesystem::remove(Utf8Path(JoinPath(m_dir, kHeadFile)), ec);
  if (!m_hadData) std::filesystem::remove(Utf8Path(JoinPath(m_dir, kDataFile)), ec);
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
// --- Reading through the library (the demo) --------------------------------

int ReadRecords(const char* cmd, LibraryLog& lib, const QuerySpec& query, FILE* out, uint64_t* written) {
  const std::string& dir = lib.Dir();
  uint32_t access = 0;
  lib.Disk()->GetDiskAccess(&access);  // 0 for a pointer given
  if (access & kAccessNoReader)
    return Fail(cmd, "the log in " + dir + " refuses readers (access bit 0x08 is set in its head)");
  ZKLOGHANDLE h = 0;
  int32_t r = ZKLogOpen(&h, lib.Disk());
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

}  // namespace zklog
