// SPDX-License-Identifier: Apache-2.0
// Platform helpers of the zklog tool (see Platform.h).
#include "Platform.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <filesystem>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <errno.h>
#  include <fcntl.h>
#  include <limits.h>
#  include <string.h>
#  include <sys/file.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zklog {

#if defined(_WIN32)

namespace {

// UTF-8 to UTF-16 and back; a byte that is no UTF-8 becomes U+FFFD.
std::wstring Wide(const char* utf8, size_t size) {
  if (size == 0) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, (int)size, nullptr, 0);
  std::wstring w(n > 0 ? (size_t)n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8, (int)size, &w[0], n);
  return w;
}
std::wstring Wide(const std::string& utf8) { return Wide(utf8.data(), utf8.size()); }

std::string Narrow(const wchar_t* wide, size_t size) {
  if (size == 0) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, (int)size, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? (size_t)n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide, (int)size, &s[0], n, nullptr, nullptr);
  return s;
}

std::string SystemMessage(DWORD code) {
  wchar_t text[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, 0, code, 0, text,
                           sizeof(text) / sizeof(text[0]), 0);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.')) --n;
  std::string s = Narrow(text, n);
  if (s.empty()) s = "system error " + std::to_string(code);
  return s;
}

// Set while ConsoleOutput pumps a stream: it was a console before.
bool s_console[2] = {false, false};

}  // namespace

fs::path Utf8Path(const std::string& utf8) { return fs::path(Wide(utf8)); }

std::string PathUtf8(const fs::path& path) {
  const std::wstring& w = path.native();
  return Narrow(w.data(), w.size());
}

FILE* OpenFile(const std::string& utf8, const char* mode) {
  return _wfopen(Wide(utf8).c_str(), Wide(std::string(mode)).c_str());
}

int RemoveFile(const std::string& utf8) { return _wremove(Wide(utf8).c_str()); }

int RenameFile(const std::string& from, const std::string& to) {
  return _wrename(Wide(from).c_str(), Wide(to).c_str());
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(argv[i], wcslen(argv[i])));
  return args;
}

// One pumped stream: its descriptor now writes into a pipe, whose reader
// thread shows the UTF-8 on the console the descriptor had.
struct ConsoleOutput::Pump {
  int fd = -1;
  int saved = -1;  // a descriptor of the console, from before
  HANDLE read = INVALID_HANDLE_VALUE;
  std::thread thread;

  void Run() {
    HANDLE console = (HANDLE)_get_osfhandle(saved);
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      pending.append(buffer, got);
      Show(console, &pending, false);
    }
    Show(console, &pending, true);
  }

  // Writes the complete UTF-8 sequences of *text (all of it at the end) and
  // keeps a sequence cut by the pipe for the next read.
  static void Show(HANDLE console, std::string* text, bool end) {
    size_t whole = text->size();
    if (!end) {
      // Back over at most 3 continuation bytes to the lead byte of the last sequence.
      size_t i = whole, back = 0;
      while (i > 0 && back < 3 && ((unsigned char)(*text)[i - 1] & 0xC0) == 0x80) --i, ++back;
      if (i > 0) {
        const unsigned char lead = (unsigned char)(*text)[i - 1];
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > back + 1) whole = i - 1;
      }
    }
    const std::wstring w = Wide(text->data(), whole);
    size_t at = 0;
    while (at < w.size()) {
      DWORD wrote = 0;
      const DWORD chunk = (DWORD)std::min<size_t>(w.size() - at, 8192);
      if (!WriteConsoleW(console, w.data() + at, chunk, &wrote, nullptr) || wrote == 0) break;
      at += wrote;
    }
    text->erase(0, whole);
  }
};

ConsoleOutput::ConsoleOutput() {
  for (int i = 0; i < 2; ++i) {
    const int fd = i + 1;
    FILE* stream = fd == 1 ? stdout : stderr;
    DWORD mode = 0;
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) continue;  // a file or a pipe
    HANDLE r = INVALID_HANDLE_VALUE, w = INVALID_HANDLE_VALUE;
    if (!CreatePipe(&r, &w, nullptr, 0)) continue;
    const int wfd = _open_osfhandle((intptr_t)w, _O_BINARY);
    const int saved = wfd >= 0 ? _dup(fd) : -1;
    if (saved < 0) {
      if (wfd >= 0) _close(wfd); else CloseHandle(w);
      CloseHandle(r);
      continue;
    }
    fflush(stream);
    _dup2(wfd, fd);
    _close(wfd);
    Pump* p = new Pump;
    p->fd = fd;
    p->saved = saved;
    p->read = r;
    p->thread = std::thread([p] { p->Run(); });
    s_console[i] = true;
    m_pumps[i] = p;
  }
}

ConsoleOutput::~ConsoleOutput() {
  for (int i = 0; i < 2; ++i) {
    Pump* p = m_pumps[i];
    if (p == nullptr) continue;
    fflush(i == 0 ? stdout : stderr);
    _dup2(p->saved, p->fd);  // closes the pipe's last writer: the reader sees its end
    p->thread.join();
    _close(p->saved);
    CloseHandle(p->read);
    s_console[i] = false;
    delete p;
  }
}

ReadOnlyFile::Status ReadOnlyFile::Open(const std::string& path, std::string* why, bool) {
  Close();
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (why) *why = SystemMessage(e);
    switch (e) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return kMissing;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return kInUse;
      case ERROR_ACCESS_DENIED:
        return IsDirectory(path) ? kNotFile : kNoAccess;
      default:
        return kFailed;
    }
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    if (why) *why = SystemMessage(GetLastError());
    CloseHandle(h);
    return kFailed;
  }
  m_handle = h;
  m_size = (uint64_t)size.QuadPart;
  return kOk;
}

void ReadOnlyFile::Close() {
  if (IsOpen()) CloseHandle((HANDLE)m_handle);
  m_handle = INVALID_HANDLE_VALUE;
  m_size = 0;
}

bool ReadOnlyFile::IsOpen() const { return (HANDLE)m_handle != INVALID_HANDLE_VALUE; }

int64_t ReadOnlyFile::ReadAt(uint64_t offset, void* buffer, size_t size, std::string* why) {
  if (!IsOpen()) return -1;
  LARGE_INTEGER pos;
  pos.QuadPart = (LONGLONG)offset;
  if (!SetFilePointerEx((HANDLE)m_handle, pos, 0, FILE_BEGIN)) {
    if (why) *why = SystemMessage(GetLastError());
    return -1;
  }
  size_t total = 0;
  while (total < size) {
    DWORD chunk = (DWORD)std::min<size_t>(size - total, 1u << 30);
    DWORD got = 0;
    if (!ReadFile((HANDLE)m_handle, (char*)buffer + total, chunk, &got, 0)) {
      if (why) *why = SystemMessage(GetLastError());
      return -1;
    }
    if (got == 0) break;
    total += got;
  }
  return (int64_t)total;
}

bool StderrIsTerminal() { return s_console[1] || _isatty(_fileno(stderr)) != 0; }
bool StdoutIsTerminal() { return s_console[0] || _isatty(_fileno(stdout)) != 0; }

void SetBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::string ProgramDirectory() {
  std::vector<wchar_t> path(32768);
  DWORD n = GetModuleFileNameW(0, path.data(), (DWORD)path.size());
  if (n == 0 || n >= path.size()) return ".";
  return PathUtf8(fs::path(std::wstring(path.data(), n)).parent_path());
}

#else  // POSIX

namespace {

std::string SystemMessage(int err) { return strerror(err); }

}  // namespace

fs::path Utf8Path(const std::string& utf8) { return fs::path(utf8); }
std::string PathUtf8(const fs::path& path) { return path.string(); }
FILE* OpenFile(const std::string& utf8, const char* mode) { return fopen(utf8.c_str(), mode); }
int RemoveFile(const std::string& utf8) { return remove(utf8.c_str()); }
int RenameFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()); }

ConsoleOutput::ConsoleOutput() {}
ConsoleOutput::~ConsoleOutput() {}
struct ConsoleOutput::Pump {};

ReadOnlyFile::Status ReadOnlyFile::Open(const std::string& path, std::string* why, bool live) {
  Close();
  int fd;
  do {
    // Neither through a symlink nor waiting on a FIFO: only a regular file is read.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    if (why) *why = SystemMessage(e);
    if (e == ENOENT || e == ENOTDIR) return kMissing;
    if (e == ELOOP) {
      if (why) *why = "a symlink, which is not followed";
      return kNotFile;
    }
    if (e == EACCES || e == EPERM) return kNoAccess;
    return kFailed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    if (why) *why = SystemMessage(errno);
    ::close(fd);
    return kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    if (why) *why = "not a regular file";
    ::close(fd);
    return kNotFile;
  }
  // The library holds its files with an exclusive flock; a shared one is
  // refused while it does, and keeps it from opening them while we read.
  int r;
  do {
    r = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    if (e == EWOULDBLOCK && live) {
      // A running host holds the file: read it as it is, without a lock.
      m_fd = fd;
      m_size = (uint64_t)st.st_size;
      m_live = true;
      return kOk;
    }
    if (why) *why = SystemMessage(e);
    ::close(fd);
    return e == EWOULDBLOCK ? kInUse : kFailed;
  }
  m_fd = fd;
  m_size = (uint64_t)st.st_size;
  return kOk;
}

void ReadOnlyFile::Close() {
  if (m_fd >= 0) ::close(m_fd);  // releases the lock with the open
  m_fd = -1;
  m_size = 0;
  m_live = false;
}

bool ReadOnlyFile::IsOpen() const { return m_fd >= 0; }

int64_t ReadOnlyFile::ReadAt(uint64_t offset, void* buffer, size_t size, std::string* why) {
  if (m_fd < 0) return -1;
  size_t total = 0;
  while (total < size) {
    ssize_t got = ::pread(m_fd, (char*)buffer + total, size - total, (off_t)(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      if (why) *why = SystemMessage(errno);
      return -1;
    }
    if (got == 0) break;
    total += (size_t)got;
  }
  return (int64_t)total;
}

bool StderrIsTerminal() { return ::isatty(2) != 0; }
bool StdoutIsTerminal() { return ::isatty(1) != 0; }

void SetBinaryStdio() {}

std::string ProgramDirectory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return self.parent_path().string();
}

#endif

PathProbe ProbePath(const std::string& path, std::string* why) {
  std::error_code ec;
  fs::file_status st = fs::status(Utf8Path(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    *why = ec.message();
    return PathProbe::kNoAccess;
  }
  return fs::exists(st) ? PathProbe::kExists : PathProbe::kMissing;
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(Utf8Path(path), ec);
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(Utf8Path(path), ec);
}

bool IsEmptyDirectory(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(Utf8Path(path), ec)) return false;
  fs::directory_iterator it(Utf8Path(path), ec);
  return !ec && it == fs::directory_iterator();
}

std::string AbsoluteDirectory(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(Utf8Path(path), ec);
  if (ec) p = Utf8Path(path);
  std::string s = PathUtf8(p.lexically_normal());
  // "C:\" and "/" keep their separator; other names lose a final one.
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') && !(s.size() == 3 && s[1] == ':')) s.pop_back();
  return s;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
#if defined(_WIN32)
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

uint64_t FreeSpace(const std::string& path) {
  if (const char* e = getenv("ZKLOG_FREE_SPACE"))
    if (*e) return strtoull(e, 0, 10);
  std::error_code ec;
  fs::path p = Utf8Path(path);
  // The nearest existing directory on the way up.
  while (!p.empty() && !fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  fs::space_info info = fs::space(p.empty() ? fs::path(".") : p, ec);
  if (ec) return UINT64_MAX;
  return (uint64_t)info.available;
}

// --- Interrupts ----------------------------------------------------------------

namespace {

volatile sig_atomic_t s_interrupted = 0;

#if defined(_WIN32)
void OnInterrupt(int) { s_interrupted = 1; }
#else
// Seconds a command has, after SIGINT or SIGTERM, to reach a safe point and
// stop; a command blocked somewhere no loop tests the flag (a server that
// never answers, say) ends then, as does one that receives a second signal.
// What was confirmed or saved before is on disk either way: the log and the
// cursor file are only ever replaced whole.
constexpr unsigned kGraceSeconds = 3;
volatile sig_atomic_t s_signal = 0;

void OnGraceOver(int) { _exit(128 + s_signal); }

void OnInterrupt(int sig) {
  if (s_interrupted) _exit(128 + sig);
  s_interrupted = 1;
  s_signal = sig;
  alarm(kGraceSeconds);
}

void Catch(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR and its loop sees the flag
  sigaction(sig, &sa, nullptr);
}
#endif

}  // namespace

void CatchInterrupt() {
#if defined(_WIN32)
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
#else
  Catch(SIGALRM, OnGraceOver);
  Catch(SIGINT, OnInterrupt);
  Catch(SIGTERM, OnInterrupt);
#endif
}

bool Interrupted() { return s_interrupted != 0; }

void SleepMilliseconds(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- Progress ----------------------------------------------------------------

namespace {

uint64_t NowUs() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Progress::Progress(const char* what, bool wanted) : m_what(what), m_enabled(wanted && StderrIsTerminal()) {}

void Progress::Update(uint64_t done, uint64_t total) {
  if (!m_enabled) return;
  uint64_t now = NowUs();
  if (m_shown && now - m_last < 200000) return;
  m_last = now;
  m_shown = true;
  if (total != 0)
    fprintf(stderr, "\r%s: %llu of %llu (%u%%)   ", m_what, (unsigned long long)done,
            (unsigned long long)total, (unsigned)(done * 100 / total));
  else
    fprintf(stderr, "\r%s: %llu   ", m_what, (unsigned long long)done);
  fflush(stderr);
}

void Progress::Done() {
  if (!m_enabled || !m_shown) return;
  fprintf(stderr, "\r%*s\r", 60, "");
  fflush(stderr);
  m_shown = false;
}

}  // namespace zklog
