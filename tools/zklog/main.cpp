// zklog: the command-line tool for a ZKLog log directory.
//
//   zklog <command> <log directory> [options]
//
// Commands: demo, info, query, write, verify, clear, format, serve (see --help of
// each). Exit status: 0 success, 1 usage error, 2 failure.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

#include "Commands.h"
#include "EventTypes.h"
#include "Platform.h"
#include "ZKBase/ZKBase.h"

using namespace zklog;

namespace {

std::string TypeTable() {
  std::string s = "Record types known by name:\n";
  for (const EventTypeInfo& t : EventTypes()) {
    char line[256];
    snprintf(line, sizeof(line), "  %2d %-16s %s\n", t.type, t.name, t.meaning);
    s += line;
  }
  return s;
}

void AddDebug(CLI::App* app, bool* debug) {
  app->add_flag("--debug", *debug, "Print the library's debug lines on stderr");
}

}  // namespace

int main(int argc, char** argv) {
  SetBinaryStdio();
  CLI::App app{"zklog: look after a ZKLog operation log (a directory holding logconfig.config and ruzovuzera.log)", "zklog"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Help on every command");
  app.footer("Exit status: 0 success, 1 usage error, 2 failure.");

  bool debug = false;
  std::string dir;

  // demo
  CLI::App* demo = app.add_subcommand("demo", "Make a log with a week of a video-management host's records and show it");
  uint32_t seed = 20240601;
  demo->add_option("directory", dir, "New or empty directory (default: a fresh demo-log-<time> in the build tree)");
  demo->add_option("--seed", seed, "Seed of the made-up week")->capture_default_str();
  demo->footer(TypeTable());
  AddDebug(demo, &debug);

  // info
  CLI::App* info = app.add_subcommand("info", "Summary of a log: head, capacity, clusters, records, times, last save");
  info->add_option("directory", dir, "Log directory")->required();
  AddDebug(info, &debug);

  // query
  QueryOptions q;
  CLI::App* query = app.add_subcommand("query", "Print records, newest first");
  query->add_option("directory", dir, "Log directory")->required();
  query->add_option("--since", q.since, "Earliest time, inclusive: \"YYYY-MM-DD\", \"YYYY-MM-DD HH:MM\" or \"YYYY-MM-DD HH:MM:SS\"");
  query->add_option("--until", q.until, "Latest time, inclusive (a day or minute runs to its last second)");
  query->add_option("--types", q.types, "Record types: numbers, ranges and names, e.g. 1,3,8-11 or login,ptz");
  query->add_option("--mask", q.mask, "Type mask as the library takes it, e.g. 0x0C00 (bit type & 31)");
  query->add_option("--limit", q.limit, "Print at most N records");
  query->add_option("--format", q.format, "table, csv (RFC 4180) or json (JSON Lines)")->capture_default_str();
  query->footer(TypeTable());
  AddDebug(query, &debug);

  // write
  WriteOptions w;
  CLI::App* write = app.add_subcommand("write", "Write one record from options, or many from CSV or JSON Lines");
  write->add_option("directory", dir, "Log directory")->required();
  write->add_option("--input", w.input, "CSV or JSON Lines file, '-' for standard input (the fields 'query' prints)");
  write->add_option("--input-format", w.inputFormat, "auto, csv or json")->capture_default_str();
  write->add_flag("--flush", w.flush, "Save each record as it is written (the log is always saved at the end)");
  write->add_flag("--create", w.create, "Make a new log when the directory has none");
  CLI::Option* typeOpt = write->add_option("--type", w.type, "Record type: number or name");
  std::vector<CLI::Option*> fields = {
      write->add_option("--time", w.time, "\"YYYY-MM-DD HH:MM:SS\" (default: now)"),
      write->add_option("--info", w.info, "Information code"),
      write->add_option("--user", w.user, "User name (up to 32 bytes)"),
      write->add_option("--devicetype", w.devicetype, "Device type code"),
      write->add_option("--devicename", w.devicename, "Device name (up to 64 bytes)"),
      write->add_option("--groupname", w.groupname, "Group name (up to 64 bytes)"),
      write->add_option("--chntype", w.chntype, "Channel type code"),
      write->add_option("--chnname", w.chnname, "Channel name (up to 64 bytes)"),
      write->add_option("--detail", w.detail, "Detail code"),
  };
  write->footer(TypeTable());
  AddDebug(write, &debug);

  // verify
  CLI::App* verify = app.add_subcommand("verify", "Check the raw files against the format (read only)");
  verify->add_option("directory", dir, "Log directory")->required();
  AddDebug(verify, &debug);

  // clear
  bool clearYes = false;
  CLI::App* clear = app.add_subcommand("clear", "Empty the log (new head, empty index); needs --yes");
  clear->add_option("directory", dir, "Log directory")->required();
  clear->add_flag("--yes", clearYes, "Really clear it");
  AddDebug(clear, &debug);

  // format
  FormatOptions f;
  CLI::App* format = app.add_subcommand("format", "Make a new log, destroying what is there; needs --yes");
  format->add_option("directory", dir, "Log directory")->required();
  format->add_option("--access", f.access, "Access bits of the new head (0x01 base, 0x04, 0x08 no readers, 0x40); default: keep");
  format->add_option("--group", f.group, "Group 0-15; default: keep");
  format->add_flag("--yes", f.yes, "Really format");
  AddDebug(format, &debug);

  ServeOptions sv;
  CLI::App* serve = AddServeCommand(app, &sv, &dir);
  AddDebug(serve, &debug);

  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) known = known || sub->check_name(argv[1]);
    if (!known) {
      fprintf(stderr, "zklog: unknown command \"%s\"; the commands are demo, info, query, write, verify, clear, format and serve "
                      "(zklog --help)\n", argv[1]);
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (debug) ZKSetPrintHandler(ZKPrintToStderr, 0);
  const std::string directory = dir.empty() ? dir : AbsoluteDirectory(dir);

  if (demo->parsed()) return RunDemo(directory, seed);
  if (info->parsed()) return RunInfo(directory);
  if (query->parsed()) return RunQuery(directory, q);
  if (write->parsed()) {
    w.haveType = typeOpt->count() > 0;
    for (CLI::Option* o : fields) w.fieldOptionGiven = w.fieldOptionGiven || o->count() > 0;
    return RunWrite(directory, w);
  }
  if (verify->parsed()) return RunVerify(directory);
  if (clear->parsed()) return RunClear(directory, clearYes);
  if (format->parsed()) return RunFormat(directory, f);
  if (serve->parsed()) return RunServe(directory, sv);
  return kExitUsage;
}
