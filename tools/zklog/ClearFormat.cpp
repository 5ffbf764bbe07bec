// SPDX-License-Identifier: Apache-2.0
// zklog clear and zklog format: both destroy what a log holds (a new head
// and an empty index), so both look at the log first, say what would be
// lost, and go on only with --yes; format also makes a new log where there
// is none and sets the head's access bits and group.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "CommandTable.h"
#include "Commands.h"
#include "CommandsInternal.h"
#include "Formats.h"
#include "Platform.h"
#include "raw/RawLog.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

namespace {

// What a log holds, for the warning before it is destroyed.
std::string Contents(RawLog& log) {
  if (log.state != LogState::kSound) return "";
  IndexSummary s = Summarize(log);
  if (s.records == 0) return "it holds no record";
  return "its " + std::to_string(s.records) + " record(s) from " + RxTimeText(s.oldest) + " to " + RxTimeText(s.newest) +
         " will be lost";
}

// The look at `dir` before clearing (formats false) or formatting it: 0 and
// in *what the warning of what would be lost, *exists false where format
// makes a new log; else why the command stops, said.
int LookBeforeDestroying(const char* cmd, const std::string& dir, bool formats, std::string* what, bool* exists) {
  const std::string verb = formats ? "formatting " : "clearing ";
  RawLog log;
  *exists = true;
  switch (log.Load(dir)) {
    case LogState::kNoDirectory:
    case LogState::kNoLog:
      if (!formats) return Fail(cmd, log.problem + "; nothing to clear ('zklog format' makes a new log)");
      *exists = false;
      *what = "formatting makes a new log in " + dir;
      return kExitOk;
    case LogState::kInUse:
      return Fail(cmd, log.problem);
    case LogState::kPartial:
      if (!formats) return Fail(cmd, log.problem + ": not a whole log ('zklog format' makes a new one)");
      break;
    case LogState::kUnreadable:
      if (!formats) return Fail(cmd, log.problem);
      break;
    case LogState::kSound:
      *what = verb + dir + " writes a new head and an empty index: " + Contents(log);
      return kExitOk;
    default:
      break;
  }
  // A log whose head or index the library would not take.
  *what = verb + dir + " writes a new head and an empty index" +
          (formats ? " over a damaged log (" + log.problem + ")" : ": its head is damaged (" + log.problem + ")") +
          "; whatever it holds will be lost";
  return kExitOk;
}

}  // namespace

int RunClear(const std::string& dir, bool yes) {
  const char* cmd = "clear";
  std::string what;
  bool exists = true;
  if (int r = LookBeforeDestroying(cmd, dir, false, &what, &exists)) return r;
  if (!yes) return Usage(cmd, what + ". Nothing was changed; run again with --yes to clear it");
  if (int r = CheckWritable(cmd, dir)) return r;
  if (int r = CheckSpaceForNewLog(cmd, dir)) return r;
  LibraryLog lib;
  if (int r = lib.Open(cmd, dir, false)) return r;
  int32_t r = ZKLogClear(lib.Disk());
  if (r != 0) return Fail(cmd, dir + ": ZKLogClear failed: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")" + SpaceHint(dir));
  if (!lib.Disk()->TestStateBits(ZKDISK_LOGOPEN)) return Fail(cmd, dir + ": the log is not open after ZKLogClear" + SpaceHint(dir));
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
  if (int r = LookBeforeDestroying(cmd, dir, true, &what, &exists)) return r;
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
  int32_t r = lib.System()->FormatDisk(0, access, group);
  if (r != 0 || !lib.Disk()->TestStateBits(ZKDISK_LOGOPEN)) {
    if (!exists) lib.Abandon();  // leaves no 0-byte head behind
    return Fail(cmd, dir + ": FormatDisk failed: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")" + SpaceHint(dir));
  }
  uint32_t a = 0, g = 0;
  lib.Disk()->GetAccess(&a, &g);  // always 0
  lib.Close();
  printf("formatted %s: access %s, group %u\n", dir.c_str(), AccessText(a).c_str(), g);
  return kExitOk;
}

// --- The rows of the command table ------------------------------------------

// --- The row of the command table ------------------------------------------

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
