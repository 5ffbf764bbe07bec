// SPDX-License-Identifier: Apache-2.0
// Platform helpers of the zklog tool: read-only file access that notices a
// log held by another process, terminal tests, the program's own path, and a
// progress line on stderr.
//
// Text inside the tool is UTF-8, file names included. On Windows the command
// line arrives as UTF-16 (wmain) and is turned into UTF-8 (Utf8Arguments);
// names reach the system through the wide calls (Utf8Path, OpenFile, the
// helpers below); output to a console goes through WriteConsoleW
// (ConsoleOutput), and to files and pipes as the bytes the tool writes.
//
// The library opens its files exclusively (share mode 0 on Windows, an
// exclusive flock on Linux). ReadOnlyFile opens for reading only and shares
// with other readers: on Windows the open itself fails while the library
// holds the file; on Linux a shared flock is taken without waiting and fails
// the same way. Either way the caller gets kInUse and can say so plainly.
#ifndef ZKLOG_TOOLS_PLATFORM_H
#define ZKLOG_TOOLS_PLATFORM_H

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zklog {

// A UTF-8 name as a path of the system's (wide on Windows).
std::filesystem::path Utf8Path(const std::string& utf8);
// A path's name in UTF-8.
std::string PathUtf8(const std::filesystem::path& path);
// fopen of a UTF-8 name (_wfopen on Windows).
FILE* OpenFile(const std::string& utf8, const char* mode);
// remove and rename of UTF-8 names: 0 on success, as the C calls.
int RemoveFile(const std::string& utf8);
int RenameFile(const std::string& from, const std::string& to);

#if defined(_WIN32)
// The UTF-16 command line of wmain in UTF-8.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);
#endif

// While one lives, what the tool writes to stdout and stderr in UTF-8 goes
// to a console through WriteConsoleW (Windows, where the stream is a
// console; elsewhere, and for files and pipes, nothing changes). Its end
// flushes and waits until all of it is shown.
class ConsoleOutput {
public:
  ConsoleOutput();
  ~ConsoleOutput();

private:
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;
  struct Pump;
#if defined(_WIN32)
  Pump* m_pumps[2] = {nullptr, nullptr};  // stdout's and stderr's, where each is a console
#endif
};

class ReadOnlyFile {
public:
  enum Status { kOk, kMissing, kInUse, kNoAccess, kNotFile, kFailed };

  ReadOnlyFile() {}
  ~ReadOnlyFile() { Close(); }

  // Opens `path` for reading; `why` gets the system's reason on failure.
  // live: where the library holds the file and the system lets it be opened
  // anyway (Linux: the lock is advisory), open it without any lock instead of
  // answering kInUse; Live() then says so. On Windows the host's exclusive
  // open forbids any other open, and the answer stays kInUse.
  Status Open(const std::string& path, std::string* why, bool live = false);
  bool Live() const { return m_live; }
  void Close();
  bool IsOpen() const;
  uint64_t Size() const { return m_size; }
  // Reads up to `size` bytes at `offset`; returns the bytes read, or -1
  // when the system fails (`why` says why).
  int64_t ReadAt(uint64_t offset, void* buffer, size_t size, std::string* why);

private:
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
#if defined(_WIN32)
  void* m_handle = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
#else
  int m_fd = -1;
#endif
  uint64_t m_size = 0;
  bool m_live = false;
};

enum class PathProbe { kExists, kMissing, kNoAccess };
// Whether `path` exists; kNoAccess (with `why`) when the system will not say.
PathProbe ProbePath(const std::string& path, std::string* why);
bool IsDirectory(const std::string& path);
bool PathExists(const std::string& path);
// True when the directory has no entries (a missing directory is not empty).
bool IsEmptyDirectory(const std::string& path);
// An absolute, normalised form of a directory name without a final separator.
std::string AbsoluteDirectory(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);
// Bytes the current user may still write on the file system of `path`, or
// UINT64_MAX when it cannot be told. The environment variable
// ZKLOG_FREE_SPACE (bytes) stands in for the answer, to try the small-drive
// paths on a big drive.
uint64_t FreeSpace(const std::string& path);

bool StderrIsTerminal();
bool StdoutIsTerminal();
// Standard input and output carry bytes unchanged (CSV writes its own CRLF).
void SetBinaryStdio();
// The directory holding this program.
std::string ProgramDirectory();

// Ctrl-C (SIGINT, and SIGTERM where there is one): after CatchInterrupt the
// signal only sets a flag, which long loops test with Interrupted() so that
// they can stop at a safe point and say how far they got. On POSIX a
// blocked call returns EINTR, and a command that has not stopped 3 seconds
// after the signal (or gets a second one) exits with 128 + the signal.
void CatchInterrupt();
bool Interrupted();
void SleepMilliseconds(unsigned ms);

// One overwritten line of progress on stderr, only when stderr is a terminal
// (and `wanted`), at most a few times a second.
class Progress {
public:
  explicit Progress(const char* what, bool wanted = true);
  ~Progress() { Done(); }
  void Update(uint64_t done, uint64_t total);  // total 0: not known
  void Done();

private:
  const char* m_what;
  bool m_enabled;
  bool m_shown = false;
  uint64_t m_last = 0;  // microseconds
};

}  // namespace zklog

#endif  // ZKLOG_TOOLS_PLATFORM_H
