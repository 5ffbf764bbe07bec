// The commands of the zklog tool. Each returns the program's exit status:
// 0 success, 1 usage error, 2 failure; each prints its own messages, which
// name the directory, the operation and, for a library failure, its code in
// words.
//
// Read-only commands (info, query, verify) never create, format or change
// anything: they look at the raw files first (RawLog) and let the library
// open only a log whose heads it will accept, since the library formats a
// directory whose head file is missing or unreadable.
#ifndef ZKLOG_TOOLS_COMMANDS_H
#define ZKLOG_TOOLS_COMMANDS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zklog {

enum ExitStatus { kExitOk = 0, kExitUsage = 1, kExitFailure = 2 };

struct QueryOptions {
  std::string since, until;  // "YYYY-MM-DD[ HH:MM[:SS]]", inclusive
  std::string types;         // "1,3,8-11" or names; empty: every type
  std::string mask;          // "0x..."; exclusive with types
  uint64_t limit = 0;        // 0: no limit
  std::string format = "table";
};

struct WriteOptions {
  std::string input;  // file name, "-" for standard input; empty: one record from the options
  std::string inputFormat = "auto";
  bool flush = false;   // each record with the flush flag
  bool create = false;  // make a new log when the directory has none
  bool haveType = false;
  std::string type, time;
  int32_t info = 0, devicetype = 0, chntype = 0, detail = 0;
  std::string user, devicename, groupname, chnname;
  bool fieldOptionGiven = false;  // any record field besides type
};

struct FormatOptions {
  std::string access;  // empty: keep
  std::string group;   // empty: keep
  bool yes = false;
};

int RunDemo(const std::string& dir, uint32_t seed);
int RunInfo(const std::string& dir);
int RunQuery(const std::string& dir, const QueryOptions& options);
int RunWrite(const std::string& dir, const WriteOptions& options);
int RunVerify(const std::string& dir);
int RunClear(const std::string& dir, bool yes);
int RunFormat(const std::string& dir, const FormatOptions& options);

// zklog serve (Serve.cpp): the browser viewer over a log no host holds.
struct ServeOptions {
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> hosts;
};
CLI::App* AddServeCommand(CLI::App& app, ServeOptions* options, std::string* dir);
int RunServe(const std::string& dir, const ServeOptions& options);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_COMMANDS_H
