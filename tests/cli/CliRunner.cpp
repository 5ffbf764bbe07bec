// SPDX-License-Identifier: Apache-2.0
// Runs the zklog binary for the end-to-end tests (see CliRunner.h).
#include "CliRunner.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#else
#  include <errno.h>
#  include <fcntl.h>
#  include <signal.h>
#  include <string.h>
#  include <sys/resource.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zkcli {

namespace {

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

#if defined(_WIN32)

// One argument quoted so that the C runtime of the child splits it back.
std::string Quote(const std::string& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line and shift the
  // ones after it.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote, so their count is held until the next character
    // is known. Before a quote each is doubled and one more escapes the quote: one backslash and a
    // quote become three backslashes and a quote. Before other characters they go out as they
    // were.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// The tool's arguments are UTF-8; a Windows program gets them as UTF-16, as
// from a shell.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), 0, 0);
  // The length was passed without a terminator, so n counts none; SpawnOnce adds the final zero
  // itself.
  std::wstring w(n > 0 ? (size_t)n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), (int)utf8.size(), &w[0], n);
  return w;
}

HANDLE OpenInherited(const std::string& path, bool write) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard stream.
  SECURITY_ATTRIBUTES sa = {sizeof(sa), 0, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
}

// Starts the tool and waits for it; -1 (with the system's reason in *why)
// when it could not be started at all.
int SpawnOnce(const std::string& tool, const std::vector<std::string>& args, const std::string& in,
              const std::string& out, const std::string& err, std::string* why) {
  std::string line = Quote(tool);
  for (const std::string& a : args) line += " " + Quote(a);
  HANDLE hin = OpenInherited(in, false), hout = OpenInherited(out, true), herr = OpenInherited(err, true);
  int status = -1;
  if (hin == INVALID_HANDLE_VALUE || hout == INVALID_HANDLE_VALUE || herr == INVALID_HANDLE_VALUE) {
    *why = "cannot open the tool's standard streams (error " + std::to_string(GetLastError()) + ")";
  } else {
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hin;
    si.hStdOutput = hout;
    si.hStdError = herr;
    PROCESS_INFORMATION pi = {};
    std::wstring wline = Wide(line);
    // CreateProcessW may write into its command line, so it gets a mutable, zero-terminated copy.
    std::vector<wchar_t> cmd(wline.begin(), wline.end());
    cmd.push_back(0);
    if (CreateProcessW(Wide(tool).c_str(), cmd.data(), 0, 0, TRUE, 0, 0, 0, &si, &pi)) {
      WaitForSingleObject(pi.hProcess, INFINITE);
      DWORD code = 0;
      if (GetExitCodeProcess(pi.hProcess, &code)) status = (int)code;
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else {
      *why = "cannot start " + tool + " (error " + std::to_string(GetLastError()) + ")";
    }
  }
  for (HANDLE h : {hin, hout, herr})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return status;
}

// A start that failed (not the tool: it never ran) is tried again, a few
// times; the last reason goes to the caller.
int Spawn(const std::string& tool, const std::vector<std::string>& args, const std::string& in, const std::string& out,
          const std::string& err, std::string* why) {
  // Up to four starts with 100 ms between them. The test is on *why and not on the status, so a
  // tool that ran is never run twice, whatever it returned. Clearing *why each time keeps an old
  // reason from spoiling a later success.
  for (int attempt = 0;; ++attempt) {
    why->clear();
    const int status = SpawnOnce(tool, args, in, out, err, why);
    if (why->empty() || attempt == 3) return status;
    Sleep(100);
  }
}

#else

// Forks and returns the child's pid without waiting, or -1 when the fork failed. Later failures
// happen in the child and show only as its exit status: 127 for a stream that cannot be opened or
// a failed exec, 126 for a refused change of user.
pid_t SpawnNoWait(const std::string& tool, const std::vector<std::string>& args, const std::string& in,
                 const std::string& out, const std::string& err, int uid = -1) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Opened before the change of user below, so the files need to be accessible to this process
    // and not to `uid`.
    int fin = open(in.c_str(), O_RDONLY), fout = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
        ferr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit, not exit: the child must not run the test program's exit handlers or flush its copied
    // buffers.
    if (fin < 0 || fout < 0 || ferr < 0) _exit(127);
    dup2(fin, 0);
    dup2(fout, 1);
    dup2(ferr, 2);
    // The group goes first, since after setuid the process may no longer have the right to change
    // it.
    if (uid >= 0 && (setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0)) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(0);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Peak memory of the child reaped last, overwritten by each WaitFor; RunToolFromFile copies it
// right after its own run.
long t_lastMaxRss = -1;

// Uses wait4 because it gives the resource usage of this one child. A child ended by a signal
// gives -1 here, unlike in WaitTool.
int WaitFor(pid_t pid) {
  int wstatus = 0;
  struct rusage usage;
  while (wait4(pid, &wstatus, 0, &usage) < 0) {
  }
  t_lastMaxRss = usage.ru_maxrss;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Only a failed fork fills *why; a tool that cannot be executed comes back as status 127 with *why
// empty.
int Spawn(const std::string& tool, const std::vector<std::string>& args, const std::string& in, const std::string& out,
          const std::string& err, std::string* why) {
  pid_t pid = SpawnNoWait(tool, args, in, out, err);
  if (pid < 0) *why = std::string("cannot start ") + tool + ": " + strerror(errno);
  return pid < 0 ? -1 : WaitFor(pid);
}

#endif

}  // namespace

std::string RunResult::Describe() const {
  return "exit status " + std::to_string(status) + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
}

std::string ToolPath() {
#if defined(_WIN32)
  char path[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(0, path, MAX_PATH);
  return (fs::path(std::string(path, n)).parent_path() / "zklog.exe").string();
#else
  // Taken from the running program's own path, so a test may change the current directory and
  // still find the tool.
  return (fs::read_symlink("/proc/self/exe").parent_path() / "zklog").string();
#endif
}

RunResult RunTool(const std::vector<std::string>& args, const std::string& input, const std::string& scratch) {
  fs::create_directories(scratch);
  const std::string in = (fs::path(scratch) / "stdin.txt").string();
  WriteFile(in, input);
  return RunToolFromFile(args, in, scratch);
}

// Each run truncates the stream files in `scratch`, so the output is read into the result before
// another run can replace it.
RunResult RunToolFromFile(const std::vector<std::string>& args, const std::string& in, const std::string& scratch) {
  fs::create_directories(scratch);
  const std::string out = (fs::path(scratch) / "stdout.txt").string();
  const std::string err = (fs::path(scratch) / "stderr.txt").string();
  RunResult r;
  std::string why;
  r.status = Spawn(ToolPath(), args, in, out, err, &why);
#if !defined(_WIN32)
  r.maxRssKb = t_lastMaxRss;
#endif
  r.out = ReadFile(out);
  // When the tool never started, the reason stands in for its standard error, so that Describe
  // shows it.
  r.err = why.empty() ? ReadFile(err) : "(the test) " + why + "\n";
  return r;
}

std::string ReadText(const std::string& path) { return ReadFile(path); }

#if defined(_WIN32)

bool StartTool(const std::vector<std::string>&, const std::string&, Background*) { return false; }
RunResult StopTool(Background*) { return RunResult(); }
RunResult WaitTool(Background*, double, bool* ended) {
  *ended = false;
  return RunResult();
}
RunResult RunToolAs(unsigned, const std::vector<std::string>&, const std::string&) { return RunResult(); }

#else

// True means that the fork worked, not that the tool runs: a failed exec shows up later as status
// 127. The bg- names keep these streams apart from those of a RunTool in the same directory.
bool StartTool(const std::vector<std::string>& args, const std::string& scratch, Background* bg) {
  fs::create_directories(scratch);
  const std::string in = (fs::path(scratch) / "bg-stdin.txt").string();
  bg->out = (fs::path(scratch) / "bg-stdout.txt").string();
  bg->err = (fs::path(scratch) / "bg-stderr.txt").string();
  WriteFile(in, "");
  bg->pid = SpawnNoWait(ToolPath(), args, in, bg->out, bg->err);
  return bg->pid > 0;
}

RunResult StopTool(Background* bg) {
  RunResult r;
  if (bg->pid <= 0) return r;
  kill(bg->pid, SIGINT);
  // Waits without a time limit, so the tool has to end on SIGINT. If it had already ended, this
  // collects the status it left.
  r.status = WaitFor(bg->pid);
  // Forgetting the pid makes a second call return at once instead of signalling a process that may
  // have reused the number.
  bg->pid = -1;
  r.out = ReadFile(bg->out);
  r.err = ReadFile(bg->err);
  return r;
}

RunResult WaitTool(Background* bg, double seconds, bool* ended) {
  RunResult r;
  *ended = false;
  if (bg->pid <= 0) return r;
  // Adds up the 20 ms sleeps instead of reading a clock, so 30 seconds is about 1500 polls and the
  // real wait is a little longer. The child is polled before the limit is tested, so one that has
  // ended is noticed even with a limit of 0.
  for (double waited = 0;; waited += 0.02) {
    int wstatus = 0;
    pid_t got = waitpid(bg->pid, &wstatus, WNOHANG);
    if (got == bg->pid) {
      *ended = true;
      // A child killed by SIGKILL (9) gives 137.
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
      break;
    }
    if (waited >= seconds) {
      kill(bg->pid, SIGKILL);
      // Reaps the killed child so that no zombie stays; its status is dropped and r.status remains
      // -1.
      WaitFor(bg->pid);
      break;
    }
    usleep(20000);
  }
  bg->pid = -1;
  r.out = ReadFile(bg->out);
  r.err = ReadFile(bg->err);
  return r;
}

RunResult RunToolAs(unsigned uid, const std::vector<std::string>& args, const std::string& scratch) {
  fs::create_directories(scratch);
  const std::string in = (fs::path(scratch) / "stdin.txt").string();
  const std::string out = (fs::path(scratch) / "stdout.txt").string();
  const std::string err = (fs::path(scratch) / "stderr.txt").string();
  WriteFile(in, "");
  RunResult r;
  pid_t pid = SpawnNoWait(ToolPath(), args, in, out, err, (int)uid);
  r.status = pid < 0 ? -1 : WaitFor(pid);
  // 126 is how SpawnNoWait's child reports that it could not change user, which callers see as -1.
  if (r.status == 126) r.status = -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

#endif

}  // namespace zkcli
