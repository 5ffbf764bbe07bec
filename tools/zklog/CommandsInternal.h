// SPDX-License-Identifier: Apache-2.0
// Pieces the commands share (defined in Commands.cpp, but for the summary of
// info in Info.cpp): messages, the look at a log before the library opens
// it, the library session, and the reading and writing loops. Includes what
// it names, so it compiles on its own.
#ifndef ZKLOG_TOOLS_COMMANDSINTERNAL_H
#define ZKLOG_TOOLS_COMMANDSINTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

#include "Commands.h"
#include "Formats.h"
#include "raw/RawLog.h"
#include "RecordFilter.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

class LiveLog;  // read/LiveRead.h

// "zklog <cmd>: <text>" on stderr; return kExitFailure / kExitUsage.
int Fail(const char* cmd, const std::string& text);
int Usage(const char* cmd, const std::string& text);
// "<dir>: <op> failed: <code> (<code in words>)".
int LibraryFail(const char* cmd, const std::string& dir, const std::string& op, int32_t code);
// A size in words: "1.5 GiB", "12.0 MiB".
std::string Bytes(uint64_t n);
// Words about the free-space rule when the drive of `dir` is short of it.
std::string SpaceHint(const std::string& dir);

// Loads `log` and returns 0 when it is a log the library opens as it is;
// otherwise prints why not and returns kExitFailure.
int CheckExistingLog(const char* cmd, const std::string& dir, RawLog* log);

// The log opened through the library for one command. The library holds the
// files exclusively from Open to Close; Close (or destruction) closes the
// log with ZKLogInvalidate, which saves what was written.
class LibraryLog {
public:
  LibraryLog() {}
  ~LibraryLog();
  // Opens `dir` with ZKLogInitialize. needOpenLog: fail (with words) unless
  // the disk's log is open afterwards. Returns 0 or an exit status.
  int Open(const char* cmd, const std::string& dir, bool needOpenLog);
  void Close();
  // Closes, and removes the log files that were not there before Open.
  void Abandon();

  const std::string& Dir() const { return m_dir; }
  // Both 0 before Open and after Close.
  IZKFSLogSystem* System() const { return m_system; }
  IDisk* Disk() const { return m_disk; }

private:
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;
  std::string m_dir;
  IZKFSLogSystem* m_system = 0;  // referenced until Close
  IDisk* m_disk = 0;
  bool m_open = false;
  bool m_hadHead = true, m_hadData = true;
};

// Fails (with the true reason) when the drive of `dir` has too little free
// space for the library to make a log (4 GiB or less).
int CheckSpaceForNewLog(const char* cmd, const std::string& dir);
// What a log file's name holds when it is not a regular file ("a symlink",
// "a FIFO", ...), else empty.
std::string NotRegularFile(const std::string& path);
// Fails when the log's files cannot be opened for writing by this user.
int CheckWritable(const char* cmd, const std::string& dir);

struct QuerySpec {
  zkrecord::Filter filter;  // the time range, the mask and every other criterion
  uint64_t limit = 0;
  OutputFormat format = OutputFormat::kTable;
  WriterOptions writer;
};

// Parses the options of query into `query`; 0 or an exit status.
int ParseQuery(const char* cmd, const QueryOptions& o, QuerySpec* query);
// True when `item` passes every filter of `query` (as the library's reader
// would, then the tool's own filters).
inline bool Matches(const QuerySpec& query, const LogItem& item) { return query.filter.Matches(item); }
bool ParseUnsigned(const std::string& text, uint64_t max, uint32_t* out);
// The message and exit status for a log that is not sound.
int ExplainLogState(const char* cmd, const std::string& dir, LogState state, const std::string& problem);

// The summary of `info`, from the heads and index as the read-only open reads them.
void PrintSummary(LiveLog& log, FILE* out);
// The same with the places where index and data disagree (CheckCountedRecords).
void PrintSummary(LiveLog& log, FILE* out, const std::vector<std::string>& places);
std::vector<std::string> CheckCountedRecords(LiveLog& log, uint64_t* unreadable);
// Reads newest first through a reader and prints with the query's format.
// The library's read-only open of `dir` with a search over every record (so
// that it checks each cluster against its entry): 0, or why it failed;
// *status says what it found. ReadOnlyVerdict puts that in words.
int32_t ReadOnlyCheck(const std::string& dir, ZKLogReadStatus* status);
std::string ReadOnlyVerdict(int32_t result, const ZKLogReadStatus& status);

int ReadRecords(const char* cmd, LibraryLog& lib, const QuerySpec& query, FILE* out, uint64_t* written);
// Writes the records, then flushes; flushEach sets the flush flag on each.
int WriteRecords(const char* cmd, const std::string& dir, const std::vector<LogItem>& items, bool flushEach);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_COMMANDSINTERNAL_H
