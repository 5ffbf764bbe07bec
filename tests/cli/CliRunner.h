// SPDX-License-Identifier: Apache-2.0
// Runs the zklog binary that sits beside the test program, with its
// standard input from a text and its output and exit status captured.
// The child's standard streams go through files in the scratch directory,
// so that neither side can block on a full pipe; on Windows (and under
// Wine) the child is started with CreateProcessA.
#ifndef ZKLOG_TESTS_CLI_CLIRUNNER_H
#define ZKLOG_TESTS_CLI_CLIRUNNER_H

#include <string>
#include <vector>

namespace zkcli {

struct RunResult {
  int status = -1;  // exit status, -1 when the program could not be run
  std::string out, err;
  long maxRssKb = -1;  // the child's peak resident memory (Linux), -1 when not known
  std::string Describe() const;  // status and both streams, for failure messages
};

// The path of zklog (zklog.exe on Windows) beside this program.
std::string ToolPath();
// Runs `zklog args...` in the current directory; `scratch` is a directory
// for the captured streams.
RunResult RunTool(const std::vector<std::string>& args, const std::string& input, const std::string& scratch);
// The same with standard input from the file `inputPath`.
RunResult RunToolFromFile(const std::vector<std::string>& args, const std::string& inputPath, const std::string& scratch);

// A zklog started in the background (Linux only): its standard output and
// error go to files that the test reads while it runs.
struct Background {
  int pid = -1;
  std::string out, err;  // paths
};
// False where background runs are not supported (Windows).
bool StartTool(const std::vector<std::string>& args, const std::string& scratch, Background* bg);
std::string ReadText(const std::string& path);
// Sends SIGINT, waits for the end and returns what it printed.
RunResult StopTool(Background* bg);

// Waits up to `seconds` for the end (Linux); *ended false when it had not
// ended by then, and it was killed. A status of 128 + N: ended by signal N.
RunResult WaitTool(Background* bg, double seconds, bool* ended);

// Runs zklog as user `uid` (Linux, when this process may change user);
// status -1 when it cannot.
RunResult RunToolAs(unsigned uid, const std::vector<std::string>& args, const std::string& scratch);

}  // namespace zkcli

#endif  // ZKLOG_TESTS_CLI_CLIRUNNER_H
