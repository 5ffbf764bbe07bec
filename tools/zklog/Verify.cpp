// SPDX-License-Identifier: Apache-2.0
// zklog verify: the raw files checked against the format by the raw reader
// (raw/RawLog.h), which shares no code with the library it checks.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "CommandTable.h"
#include "Commands.h"
#include "CommandsInternal.h"
#include "raw/RawLog.h"

namespace zklog {

// Runs the raw reader once over the directory and turns its result into a report and an exit
// status. The format word is checked before any file is read, and a log that cannot be checked
// ends in an error in either format, so no JSON object appears then. Faults alone decide soundness
// and the status; notes are only reported. The command row at the end shares one format string
// between option parsing and the run.
int RunVerify(const std::string& dir, const std::string& format) {
  if (format != "text" && format != "json") return Usage("verify", "--format must be text or json");
  VerifyResult v = VerifyLog(dir);
  if (!v.cannotCheck.empty()) return Fail("verify", v.cannotCheck + "; nothing was checked");
  // Findings that are not faults count as notes: 5 findings with 2 faults give 3 notes.
  const size_t faults = v.Faults(), notes = v.findings.size() - faults;
  if (format == "json") {
    // The ordered type keeps the keys in the order they are set here; the plain json type would
    // sort them.
    nlohmann::ordered_json j;
    j["directory"] = dir;
    j["sound"] = faults == 0;
    j["faults"] = faults;
    j["notes"] = notes;
    j["clusters_checked"] = v.clustersChecked;
    j["records_checked"] = v.recordsChecked;
    j["live"] = v.live;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Finding& f : v.findings) list.push_back({{"fault", f.fault}, {"where", f.where}, {"what", f.what}});
    j["findings"] = list;
    printf("%s\n", j.dump().c_str());
    fflush(stdout);
    return faults == 0 ? kExitOk : kExitFailure;
  }
  if (v.live)
    printf("live read: a running host holds the log in %s; it is read without a lock, as last saved, and what the host "
           "writes meanwhile may show as notes or faults\n", dir.c_str());
  for (const Finding& f : v.findings)
    printf("%s: %s: %s\n", f.fault ? "fault" : "note", f.where.c_str(), f.what.c_str());
  // The temporary string behind the notes' c_str() lives until the whole printf call ends, so the
  // pointer stays valid.
  if (faults == 0)
    printf("%s: sound: %u clusters and %llu records checked%s\n", dir.c_str(), v.clustersChecked,
           (unsigned long long)v.recordsChecked, notes ? (", " + std::to_string(notes) + " note(s)").c_str() : "");
  else
    printf("%s: NOT sound: %zu fault(s) (%u clusters and %llu records checked)\n", dir.c_str(), faults, v.clustersChecked,
           (unsigned long long)v.recordsChecked);
  fflush(stdout);
  return faults == 0 ? kExitOk : kExitFailure;
}

// --- clear and format -------------------------------------------------------

// --- The row of the command table ------------------------------------------

Command VerifyCommand() {
  // Both lambdas hold this pointer, because the option writes through a reference to the string
  // after this function has returned. "text" must be set before capture_default_str() copies it
  // into the help.
  auto format = std::make_shared<std::string>("text");
  Command c;
  c.name = "verify";
  c.help = "Check the raw files against the format (read only)";
  c.options = [format](CLI::App* app) {
    app->add_option("--format", *format, "text, or json (one object, for monitoring)")->capture_default_str();
  };
  c.run = [format](const std::string& dir) { return RunVerify(dir, *format); };
  return c;
}

}  // namespace zklog
