// SPDX-License-Identifier: Apache-2.0
// The command table of zklog (CommandTable.h): the rows in the order of the
// help. It is built with main.cpp; the rows come from the files of the
// commands (zklog_tool, forward/), which call nothing back here. Every row
// is built in every zklog; where a command is not built in (serve without
// the viewer, forward without GnuTLS), CMake adds the file whose run says
// so in its place.
#include "CommandTable.h"

#include <vector>

namespace zklog {

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> s_commands = {
      DemoCommand(), InfoCommand(), QueryCommand(), WriteCommand(), VerifyCommand(), ClearCommand(), FormatCommand(),
      ServeCommand(),
      ForwardCommand(),
  };
  return s_commands;
}

}  // namespace zklog
