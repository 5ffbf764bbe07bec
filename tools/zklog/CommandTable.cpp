// The command table of zklog (CommandTable.h): the rows in the order of the
// help, and the words on record types that commands taking types show. Every
// row is built in every zklog; where a command is not built in (serve
// without the viewer, forward without GnuTLS), CMake adds the file whose
// run says so in its place.
#include "CommandTable.h"

#include <string>
#include <vector>

#include "Catalog.h"

namespace zklog {

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> s_commands = {
      DemoCommand(), InfoCommand(), QueryCommand(), WriteCommand(), VerifyCommand(), ClearCommand(), FormatCommand(),
      ServeCommand(),
      ForwardCommand(),
  };
  return s_commands;
}

std::string TypeTable() {
  return std::string("Record types have names, groups and labels from the event catalog (docs/CATALOG.md), found in this "
                     "order: --catalog FILE, $") + zkrecord::kCatalogEnv + ", " + zkrecord::kCatalogFileName +
         " beside the log, " + zkrecord::SystemCatalogPath() +
         "; without one, types are numbers. 'zklog demo' writes its catalog beside its log.\n";
}

}  // namespace zklog
