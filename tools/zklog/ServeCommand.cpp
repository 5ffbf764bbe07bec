// SPDX-License-Identifier: Apache-2.0
// The row of zklog serve (Serve.cpp runs it; ServeMissing.cpp where zklog is
// built without the viewer). The row is the same in both builds, so the help
// of every zklog names the command and its options.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "CommandTable.h"
#include "Commands.h"

namespace zklog {

Command ServeCommand() {
  auto options = std::make_shared<ServeOptions>();
  Command c;
  c.name = "serve";
  c.help = "Show a log that no host holds in a browser (read only)";
  c.options = [options](CLI::App* serve) {
    serve->add_option("--listen", options->listen,
                      "ADDR:PORT to listen on (port 0: any free one); the viewer needs a token, taken from "
                      "ZKLOG_VIEWER_TOKEN or made up and printed in the URL")
        ->capture_default_str();
    serve->add_option("--host", options->hosts, "A further name the browser may use for this server (repeatable)");
    serve->add_flag("--no-token", options->noToken,
                    "On loopback: no token (every local account may then read the log)");
    serve->add_option("--catalog", options->catalog, "The event catalog (names, groups, labels); default: $ZKLOG_CATALOG, "
                                                     "zklog-catalog.json beside the log, then the system-wide one");
    serve->footer(
        "The viewer prints its URL and runs until Ctrl-C. It asks for a token, on loopback too unless --no-token: "
        "open the printed URL once, the browser keeps it in a cookie.");
  };
  c.run = [options](const std::string& dir) { return RunServe(dir, *options); };
  return c;
}

}  // namespace zklog
