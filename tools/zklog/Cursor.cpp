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
#  include <io.h>
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace zklog {

// The digest is padded to 16 hex digits because Parse accepts no other length; the other three
// fields are plain decimal. With 32-bit fields the longest text is 10+1+10+1+16+1+10 = 49
// characters, which fits the buffer.
std::string Cursor::Text() const {
  char b[80];
  snprintf(b, sizeof(b), "%u:%u:%016llx:%u", cluster, position, (unsigned long long)digest, pass);
  return b;
}

bool Cursor::Parse(const std::string& text, Cursor* out) {
  unsigned long long v[4];
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    // strtoull would skip leading blanks and take a sign, so " 5" or "-1" is refused here by its
    // first character; only the digest may begin with a hex letter.
    if (!(*p >= '0' && *p <= '9') && !(i == 2 && isxdigit((unsigned char)*p))) return false;
    char* end = 0;
    errno = 0;
    v[i] = strtoull(p, &end, i == 2 ? 16 : 10);
    if (errno != 0 || end == p) return false;
    if (i == 2 && end - p != 16) return false;
    if (i != 2 && v[i] > 0xFFFFFFFFull) return false;
    p = end;
    if (i < 3 && *p++ != ':') return false;
  }
  if (*p != 0) return false;
  // Filled in only after the whole text has passed, so a failed parse leaves *out as it was.
  out->valid = true;
  out->cluster = (uint32_t)v[0];
  out->position = (uint32_t)v[1];
  out->digest = v[2];
  out->pass = (uint32_t)v[3];
  return true;
}

// 64-bit FNV-1a over exactly 512 bytes, so the caller must pass a whole record. The xor comes
// before the multiply; swapping them gives other digests than those in cursors already saved.
uint64_t RecordDigest(const void* record512) {
  const unsigned char* p = static_cast<const unsigned char*>(record512);
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 512; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Returns 1 for a cursor read, 0 when the file does not exist (a first run, no error) and -1 with
// *why set. For 0 and -1, *out is a default Cursor.
int ReadCursorFile(const std::string& path, Cursor* out, std::string* why) {
  *out = Cursor();
  FILE* f = OpenFile(path, "rb");
  if (!f) {
    if (errno == ENOENT) return 0;
    *why = path + " cannot be read: " + strerror(errno);
    return -1;
  }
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

// Writes and syncs a temporary file beside the target, then renames it over the target, so a
// failed write leaves the previous cursor in place.
bool WriteCursorFile(const std::string& path, const Cursor& cursor, std::string* why) {
  const std::string tmp = path + ".tmp";
  FILE* f = OpenFile(tmp, "wb");
  if (!f) {
    *why = "cannot write " + tmp + ": " + strerror(errno);
    return false;
  }
  const std::string line = cursor.Text() + "\n";
  bool ok = fwrite(line.data(), 1, line.size(), f) == line.size() && fflush(f) == 0;
#if defined(_WIN32)
  ok = ok && _commit(_fileno(f)) == 0;
#else
  ok = ok && fsync(fileno(f)) == 0;
#endif
  // fclose stands first so that the file is closed even when an earlier step failed.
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
  if (RenameFile(tmp, path) != 0) {
    *why = "cannot replace " + path + ": " + strerror(errno);
    RemoveFile(tmp);
    return false;
  }
#endif
  return true;
}

}  // namespace zklog
