// SPDX-License-Identifier: Apache-2.0
// The commands of zklog as one table: each row names a command, says what it
// does, adds its options to the command line parser and runs it. main.cpp
// builds the parser, the help and the list of commands from the rows of
// CommandTable(); a new command is one function that returns its row, and
// one line in CommandTable() (CommandTable.cpp), which the commands include
// for TypeTable() as main.cpp does for the table.
//
// A row's `options` binds the command's options to state that the row's
// `run` shares (both lambdas hold the same shared state), so parsing fills
// in what `run` reads.
#ifndef ZKLOG_TOOLS_COMMANDTABLE_H
#define ZKLOG_TOOLS_COMMANDTABLE_H

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zklog {

enum class DirectoryArg { kRequired, kOptional, kNone };

struct Command {
  const char* name;
  const char* help;  // one line for the list of commands
  DirectoryArg directory = DirectoryArg::kRequired;
  const char* directoryHelp = "Log directory";
  // Adds the command's options (not the directory, not --debug) to `app`.
  std::function<void(CLI::App* app)> options;
  // Runs the command on the absolute directory ("" when none was given);
  // returns the exit status.
  std::function<int(const std::string& directory)> run;
};

// The rows of the commands of this program, in the order of the help.
const std::vector<Command>& CommandTable();

// The rows of the commands, one file each.
Command DemoCommand();     // Demo.cpp
Command InfoCommand();     // Info.cpp
Command QueryCommand();    // Query.cpp
Command WriteCommand();    // Write.cpp
Command VerifyCommand();   // Verify.cpp
Command ClearCommand();    // ClearFormat.cpp
Command FormatCommand();   // ClearFormat.cpp
Command ServeCommand();    // ServeCommand.cpp
Command ForwardCommand();  // forward/ForwardCommand.cpp

// "Event catalog: ...", the footer of commands that take record types: where
// their names come from (Commands.cpp).
std::string TypeTable();

}  // namespace zklog

#endif  // ZKLOG_TOOLS_COMMANDTABLE_H
