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

}  // namespace zklog
