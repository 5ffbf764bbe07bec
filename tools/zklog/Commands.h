// SPDX-License-Identifier: Apache-2.0
// The commands of the zklog tool (rows of the command table: CommandTable.h).
// Each returns the program's exit status:
// 0 success, 1 usage error, 2 failure; each prints its own messages, which
// name the directory, the operation and, for a library failure, its code in
// words.
//
// Read-only commands never create, format or change anything: info, query,
// serve and forward read through the library's read-only open (LiveRead.h),
// verify through the raw reader (RawLog.h), which shares no code with the
// library it checks. Commands that write look at the raw files first and let
// the library open only a log whose heads it will accept, since the library
// makes a new log in a directory whose head file is missing.
#ifndef ZKLOG_TOOLS_COMMANDS_H
#define ZKLOG_TOOLS_COMMANDS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace zklog {

enum ExitStatus {
  kExitOk = 0,
  kExitUsage = 1,
  kExitFailure = 2,
  kExitIncomplete = 3,  // a read-only command found counted records it could not read (and said where)
  kExitInterrupted = 130,
};
// The exit statuses in words, for the help.
std::string ExitStatusText();

struct QueryOptions {
  // The filter's criteria (RecordFilter.h) by name, each value as given:
  // since, until, types, exclude-types, mask, user, device, group, channel,
  // q (--grep), info, detail. Values of one criterion mean either.
  std::map<std::string, std::vector<std::string>> criteria;
  uint64_t limit = 0;        // 0: no limit
  bool limitGiven = false;
  std::string format = "table";
  bool reverse = false;      // oldest first
  bool strict = false;       // unreadable counted records are fatal
  bool follow = false;
  double interval = 0.5;     // seconds between looks while following
  bool showCursor = false;
  std::string afterCursor, cursorFile;
  std::string fields;    // "time,user,event"; empty: the format's own
  std::string encoding;  // of the text fields; empty: bytes as they are
  std::string catalog;   // --catalog; empty: looked up (Catalog.h)
  bool labels = false;   // the catalog's labels beside the codes
  bool csvGuard = false; // CSV: the formula guard
  // On a terminal: the pager, the terminal's width, colour.
  bool noPager = false, full = false;
  std::string color = "auto";  // auto, always, never
};

struct WriteOptions {
  std::string input;  // file name, "-" for standard input; empty: one record from the options
  std::string inputFormat = "auto";
  bool flush = false;   // each record with the flush flag
  bool create = false;  // make a new log when the directory has none
  // The record's fields given as options (--type, --user, ...), by field
  // name, in the order of the fields; empty texts for options not given.
  std::vector<std::string> values;  // one per entry of Fields()
  std::vector<bool> given;
  std::string encoding;  // text fields are stored in it; empty: as given
  uint64_t skip = 0;     // --input: leave out the first `skip` records (a resumed run)
  std::string catalog;   // --catalog; empty: looked up (Catalog.h)
};

struct FormatOptions {
  std::string access;  // empty: keep
  std::string group;   // empty: keep
  bool yes = false;
};

int RunDemo(const std::string& dir, uint32_t seed);
int RunInfo(const std::string& dir, const std::string& format);
int RunQuery(const std::string& dir, const QueryOptions& options);
int RunWrite(const std::string& dir, const WriteOptions& options);
int RunVerify(const std::string& dir, const std::string& format);
int RunClear(const std::string& dir, bool yes);
int RunFormat(const std::string& dir, const FormatOptions& options);

// zklog serve (Serve.cpp): the browser viewer over a log no host holds.
struct ServeOptions {
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> hosts;
  bool noToken = false;  // loopback only: no token
  std::string catalog;  // --catalog; empty: looked up (Catalog.h)
};
int RunServe(const std::string& dir, const ServeOptions& options);

// zklog forward (forward/Forward.cpp): the records, oldest first, to a
// syslog server.
struct ForwardOptions {
  std::string to, cursorFile;
  bool follow = false, once = false, sync = false, tlsAnonymous = false;
  std::string facility = "local0", severity, hostname, zone = "local";  // severity "": the catalog's, else info
  std::string catalog;  // --catalog; empty: looked up (Catalog.h)
  std::string caFile, serverName, certFile, keyFile;
  int window = 64, timeout = 30;
  uint64_t checkpoint = 256;
  double interval = 0.5;   // seconds between looks at the log while following
  double retryMax = 30;    // longest pause between two attempts to reach the server
  double retryFor = 300;   // without --follow: give up after this many seconds without the server
};
int RunForward(const std::string& dir, const ForwardOptions& options);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_COMMANDS_H
