// SPDX-License-Identifier: Apache-2.0
// Cursors (see Cursor.h).
#include "Cursor.h"
#include "Platform.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <fcntl.h>
#  include <io.h>
#  include <sys/stat.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace zklog {

// Converts a cursor to and from its text form, hashes the record it names, and keeps that text in
// a file between runs. Text prints four fields that Parse reads back under strict checks.
// ReadCursorFile opens the file through a helper that reports trouble in errno, then hands the
// trimmed text to Parse. WriteCursorFile writes to a temporary file in the same directory and
// moves it over the real name only once the data is flushed and closed.
std::string Cursor::Text() const {
  char b[80];
  snprintf(b, sizeof(b), "%u:%u:%016llx:%u", cluster, position, (unsigned long long)digest, pass);
  return b;
}

// `out` is written only after all four fields pass, so a rejected text leaves the caller's cursor
// as it was.
bool Cursor::Parse(const std::string& text, Cursor* out) {
  unsigned long long v[4];
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge value;
    // demanding a digit first rules both out.
    if (!(*p >= '0' && *p <= '9') && !(i == 2 && isxdigit((unsigned char)*p))) return false;
    char* end = 0;
    // strtoull reports overflow through errno but does not clear it on success, so a stale value
    // would fail a good field.
    errno = 0;
    v[i] = strtoull(p, &end, i == 2 ? 16 : 10);
    if (errno != 0 || end == p) return false;
    if (i == 2 && end - p != 16) return false;
    // Without this bound the casts below would cut the value: 4294967296 would become cluster 0.
    if (i != 2 && v[i] > 0xFFFFFFFFull) return false;
    p = end;
    if (i < 3 && *p++ != ':') return false;
  }
  if (*p != 0) return false;
  out->valid = true;
  out->cluster = (uint32_t)v[0];
  out->position = (uint32_t)v[1];
  out->digest = v[2];
  out->pass = (uint32_t)v[3];
  return true;
}

// Each byte is XORed in before the multiplication, which wraps modulo 2^64. Stored cursors hold
// this value, so any change to the steps or constants makes them stop matching their records.
uint64_t RecordDigest(const void* record512) {
  const unsigned char* p = static_cast<const unsigned char*>(record512);
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 512; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

// The cursor file, opened only if it is a regular file (on POSIX: not through
// a symlink at its name, and without waiting on a FIFO); null with errno and
// *why set otherwise (errno ENOENT: there is none).
FILE* OpenCursorForReading(const std::string& path, std::string* why) {
#if defined(_WIN32)
  FILE* f = OpenFile(path, "rb");
  if (!f && errno != ENOENT) *why = path + " cannot be read: " + strerror(errno);
  return f;
#else
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  // Checking the open descriptor, not the path, ensures the file tested is the one read.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    *why = path + " cannot be read: not a regular file";
    // ReadCursorFile takes ENOENT to mean "no cursor yet", so errno is set to something else after
    // close.
    errno = EINVAL;
    return 0;
  }
  if (fd < 0) {
    if (errno != ENOENT)
      *why = path + " cannot be read: " + (errno == ELOOP ? std::string("a symlink, which is not followed") : strerror(errno));
    return 0;
  }
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    *why = path + " cannot be read: " + strerror(errno);
    close(fd);
    errno = EINVAL;
  }
  return f;
#endif
}

// A new temporary file beside `path`, made exclusively (never an existing
// name, never through a symlink); its name in *tmp. Null with errno otherwise.
FILE* CreateTempBeside(const std::string& path, std::string* tmp) {
#if defined(_WIN32)
  *tmp = path + ".tmp";
  RemoveFile(*tmp);  // a leftover of a run that ended before its rename
  int fd = _wopen(Utf8Path(*tmp).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return 0;
  FILE* f = _fdopen(fd, "wb");
  if (!f) _close(fd);
  return f;
#else
  std::string name = path + ".tmp.XXXXXX";
  int fd = mkstemp(&name[0]);  // O_CREAT|O_EXCL, mode 0600
  if (fd < 0) {
    *tmp = path + ".tmp.XXXXXX";
    return 0;
  }
  *tmp = name;
  FILE* f = fdopen(fd, "wb");
  if (!f) {
    // close and unlink may overwrite errno, which the caller turns into its message.
    int err = errno;
    close(fd);
    unlink(name.c_str());
    errno = err;
  }
  return f;
#endif
}

}  // namespace

int ReadCursorFile(const std::string& path, Cursor* out, std::string* why) {
  *out = Cursor();
  FILE* f = OpenCursorForReading(path, why);
  if (!f) return errno == ENOENT ? 0 : -1;
  char line[256] = {0};
  size_t n = fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  std::string text(line, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!Cursor::Parse(text, out)) {
    *why = path + " holds no cursor (\"" + text.substr(0, 60) + "\"); a cursor reads CLUSTER:POSITION:DIGEST:PASS";
    return -1;
  }
  return 1;
}

bool WriteCursorFile(const std::string& path, const Cursor& cursor, std::string* why) {
  std::string tmp;
  FILE* f = CreateTempBeside(path, &tmp);
  if (!f) {
    *why = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  const std::string line = cursor.Text() + "\n";
  bool ok = fwrite(line.data(), 1, line.size(), f) == line.size() && fflush(f) == 0;
#if defined(_WIN32)
  ok = ok && _commit(_fileno(f)) == 0;
#else
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  ok = ok && fsync(fileno(f)) == 0;
#endif
  // fclose stands first so that the stream is closed even when an earlier step failed.
  ok = fclose(f) == 0 && ok;
  if (!ok) {
    *why = "cannot write " + tmp + ": " + strerror(errno);
    RemoveFile(tmp);
    return false;
  }
#if defined(_WIN32)
  if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *why = "cannot replace " + path + " (system error " + std::to_string(GetLastError()) + ")";
    RemoveFile(tmp);
    return false;
  }
#else
  // A failed rename leaves the previous cursor file in place, so the next run can still resume
  // from it.
  if (RenameFile(tmp, path) != 0) {
    *why = "cannot replace " + path + ": " + strerror(errno);
    RemoveFile(tmp);
    return false;
  }
#endif
  return true;
}

}  // namespace zklog
