// SPDX-License-Identifier: Apache-2.0
// zklog: the command-line tool for a ZKLog log directory.
//
//   zklog <command> <log directory> [options]
//
// The commands come from CommandTable() (CommandTable.h); each
// has its own --help. Exit status: see ExitStatus in Commands.h.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

#include "CommandTable.h"
#include "Commands.h"
#include "Platform.h"
#include "ZKBase/ZKBase.h"
#include "ZKLog/ZKLogVersion.h"
#include "ZKLog/zklog_c.h"
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

using namespace zklog;

namespace {

// "demo, info, query ... and format".
std::string CommandNames() {
  const std::vector<Command>& table = CommandTable();
  std::string s;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i) s += i + 1 == table.size() ? " and " : ", ";
    s += table[i].name;
  }
  return s;
}

}  // namespace

namespace {

int Run(int argc, char** argv) {
  SetBinaryStdio();
  CLI::App app{"zklog: look after a ZKLog operation log (a directory holding logconfig.config and ruzovuzera.log)", "zklog"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Help on every command");
  app.footer(ExitStatusText());
  // The tool's own version, and the library's where another one is loaded.
  std::string version = std::string("zklog ") + ZKLOG_VERSION_STRING;
  if (strcmp(ZKLogVersion(), ZKLOG_VERSION_STRING) != 0) version += std::string(" (library ") + ZKLogVersion() + ")";
  app.set_version_flag("--version", version, "Print the version and exit");

  bool debug = false;
  std::string dir;
  std::vector<std::pair<CLI::App*, const Command*>> subs;
  for (const Command& c : CommandTable()) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    if (c.directory != DirectoryArg::kNone) {
      CLI::Option* d = sub->add_option("directory", dir, c.directoryHelp);
      if (c.directory == DirectoryArg::kRequired) d->required();
    }
    if (c.options) c.options(sub);
    sub->add_flag("--debug", debug, "Print the library's debug lines on stderr");
    subs.push_back({sub, &c});
  }

  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const auto& s : subs) known = known || s.first->check_name(argv[1]);
    if (!known) {
      fprintf(stderr, "zklog: unknown command \"%s\"; the commands are %s (zklog --help)\n", argv[1], CommandNames().c_str());
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::Success&) {
    return kExitOk;  // a command's work done while parsing (query --list-types)
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // ... which failed and said why
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (debug) ZKSetPrintHandler(ZKPrintToStderr, 0);
#if !defined(_WIN32)
  // A Windows path of the host's configuration (C:\REVEre) names the
  // directory the library maps it to.
  if (dir.size() >= 2 && dir[1] == ':' && isalpha((unsigned char)dir[0])) {
    char mapped[4096];
    if (ZKLogMapPath(dir.c_str(), mapped, sizeof(mapped))) dir = mapped;
  }
#endif
  const std::string directory = dir.empty() ? dir : AbsoluteDirectory(dir);
  for (const auto& s : subs)
    if (s.first->parsed()) return s.second->run(directory);
  return kExitUsage;
}

}  // namespace

#if defined(_WIN32)
// The command line as UTF-16, turned into the UTF-8 the tool works in; what
// goes to a console is shown through WriteConsoleW.
int wmain(int argc, wchar_t** wargv) {
  ConsoleOutput console;
  std::vector<std::string> args = Utf8Arguments(argc, wargv);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return Run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
