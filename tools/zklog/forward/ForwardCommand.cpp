// SPDX-License-Identifier: Apache-2.0
// The row of zklog forward (Forward.cpp runs it; ForwardMissing.cpp where
// zklog is built without GnuTLS). The row is the same in both builds, so the
// help of every zklog names the command and its options.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "../CommandTable.h"
#include "../Commands.h"

namespace zklog {

// Builds one command row out of two callbacks that share a single ForwardOptions. The options
// callback binds each command-line option to a field, so parsing writes straight into that object;
// the run callback hands the same object to RunForward. Parsing must therefore come before run,
// which would otherwise see only the defaults.
Command ForwardCommand() {
  // Both lambdas hold a copy of this pointer. CLI11 keeps references to the fields, so they must
  // outlive this function and last through the parse.
  auto o = std::make_shared<ForwardOptions>();
  Command c;
  c.name = "forward";
  c.help = "Send the records, oldest first and each once, to a syslog server (RELP, TCP or TLS)";
  c.options = [o](CLI::App* app) {
    // CLI11 checks only that a value is given; ParseTarget judges its scheme, host and port.
    app->add_option("--to", o->to, "relp://HOST:PORT, relp+tls://HOST:PORT, tcp://HOST:PORT or tls://HOST:PORT")->required();
    app->add_option("--cursor-file", o->cursorFile, "Start after the cursor in this file (if it exists) and keep the cursor "
                                                    "of the last record the server confirmed in it");
    app->add_flag("-f,--follow", o->follow, "Keep forwarding as the host writes (Linux; SIGINT or SIGTERM ends)");
    app->add_flag("--once", o->once, "Forward what is there and stop at the first server fault (for cron)");
    app->add_flag("--sync", o->sync, "tcp/tls: a record counts as delivered only once the server's TCP acknowledged it "
                                     "(and, at the end, the server closed the stream after reading it)");
    // capture_default_str copies the field's present value into the help, so the default is stated
    // once, in ForwardOptions.
    app->add_option("--facility", o->facility, "Syslog facility: a name (local0, auth, ...) or 0-23")->capture_default_str();
    app->add_option("--severity", o->severity, "Syslog severity of every record: a name (info, notice, ...) or 0-7 "
                                               "(default: each type's in the catalog, info where it gives none)");
    app->add_option("--catalog", o->catalog, "The event catalog (MSGIDs, severities); default: $ZKLOG_CATALOG, "
                                             "zklog-catalog.json beside the log, then the system-wide one");
    app->add_option("--hostname", o->hostname, "HOSTNAME of the messages (default: this machine's name)");
    app->add_option("--zone", o->zone, "Zone of the records' wall-clock times: local (this machine's zone), Z, or +HH:MM")
        ->capture_default_str();
    app->add_option("--ca-file", o->caFile, "TLS: CA certificates (PEM) the server's certificate must chain to "
                                            "(default: the system's)");
    // If left empty, the host of the target is checked instead. For an IP address no server name
    // is sent in the handshake, but the certificate is still verified against it.
    app->add_option("--server-name", o->serverName, "TLS: the name the server's certificate must carry (default: the host of --to)");
    app->add_option("--cert", o->certFile, "TLS: client certificate (PEM), for servers that ask for one");
    // Without this the file of --cert is read for the key too, so one PEM file may hold both.
    app->add_option("--key", o->keyFile, "TLS: the client certificate's private key (PEM)");
    // Takes precedence in StreamTransport: the CA, name and certificate options are then not read,
    // and TLS 1.3 is left out of the offer.
    app->add_flag("--tls-anonymous", o->tlsAnonymous,
                  "TLS without certificates on either side (rsyslog's imrelp with tls=\"on\" and no certificate): "
                  "encrypted, but the server is NOT verified");
    // Answers free room in order from the oldest message. With a window of 3 and messages 1 to 3
    // unanswered, an answer to 2 alone still holds message 4 back until 1 is answered. Values
    // below 1 act as 1.
    app->add_option("--window", o->window, "RELP: messages in flight at most (a kill of zklog may duplicate up to this plus --checkpoint)")
        ->capture_default_str();
    // Bounds each wait, not the whole run: the connect wait starts afresh for every resolved
    // address, so three silent addresses at 10 seconds take about 30.
    app->add_option("--timeout", o->timeout, "Seconds to connect, and to wait for the server to take or answer anything")
        ->capture_default_str();
    app->add_option("--checkpoint", o->checkpoint, "Write the cursor file after this many confirmed records (and whenever "
                                                   "the log has nothing new)")
        ->capture_default_str();
    app->add_option("--interval", o->interval, "Seconds between looks at the log while following")->capture_default_str();
    app->add_option("--retry-max", o->retryMax, "Longest pause in seconds between attempts to reach the server")
        ->capture_default_str();
    app->add_option("--retry-for", o->retryFor, "Without --follow: give up (exit status 4) after this many seconds "
                                                "without the server")
        ->capture_default_str();
    app->footer("Exit status: 0 every record forwarded and confirmed (with --follow: stopped by SIGINT/SIGTERM), "
                "1 usage error, 2 failure (the log or the cursor file), 3 forwarded, but records were lost to the wrap "
                "or could not be read (reported on stderr and to the server), 4 the server could not be reached or kept "
                "failing (what it confirmed is in the cursor file), 130 interrupted. See docs/FORWARD.md.");
  };
  c.run = [o](const std::string& dir) { return RunForward(dir, *o); };
  return c;
}

}  // namespace zklog
