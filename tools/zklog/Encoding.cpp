// Text encodings and display width (see Encoding.h).
#include "Encoding.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#if defined(_WIN32)
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#else
#  include <iconv.h>
#endif

namespace zklog {

namespace {

// Converts record text between one stored encoding and UTF-8, and counts the terminal columns a
// UTF-8 string takes. SetTextEncoding checks a name with the system and keeps it in process-wide
// state that has no lock, so it belongs before the first conversion. DecodeText and EncodeText
// hand text through unchanged while no name is set; otherwise both go through Convert, decoding
// with replacement and encoding strictly. DisplayWidth does not depend on that state: it walks the
// code points and adds up their widths.
std::string s_name;  // "" while none is set

#if defined(_WIN32)
// Goes with s_name and has a meaning just while that is set, which is why clearing the name leaves
// it alone.
unsigned s_codePage = 0;

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

unsigned CodePageOf(const std::string& name) {
  static const struct {
    const char* name;
    unsigned page;
  } names[] = {{"GBK", 936},          {"GB2312", 936},      {"CP936", 936},  {"BIG5", 950},        {"CP950", 950},
               {"SHIFT_JIS", 932},    {"SJIS", 932},        {"CP932", 932},  {"EUC-KR", 949},      {"CP949", 949},
               {"WINDOWS-1252", 1252}, {"ISO-8859-1", 28591}, {"LATIN1", 28591}, {"UTF-8", 65001},   {"GB18030", 54936}};
  const std::string n = Upper(name);
  for (const auto& e : names)
    if (n == e.name) return e.page;
  // Names outside the table are read by prefix: cp1251 becomes CP1251 and gives 1251. No digits
  // after the prefix gives 0, which SetTextEncoding refuses like an unknown name.
  if (n.compare(0, 2, "CP") == 0 && n.size() > 2) return (unsigned)strtoul(n.c_str() + 2, 0, 10);
  if (n.compare(0, 8, "WINDOWS-") == 0) return (unsigned)strtoul(n.c_str() + 8, 0, 10);
  return 0;
}
#endif

// One conversion; false when the input holds something the target cannot
// take (`lossy`: replace it with U+FFFD and go on instead).
bool Convert(const std::string& in, bool toUtf8, bool lossy, std::string* out) {
  out->clear();
  // MultiByteToWideChar reports failure for a length of zero, so empty text is answered here.
  if (in.empty()) return true;
#if defined(_WIN32)
  const UINT from = toUtf8 ? s_codePage : CP_UTF8, to = toUtf8 ? CP_UTF8 : s_codePage;
  const DWORD strict = lossy ? 0 : MB_ERR_INVALID_CHARS;
  // Windows converts by way of UTF-16, and each half runs twice: the first call asks for the size,
  // the second fills a buffer of that size.
  int n = MultiByteToWideChar(from, strict, in.data(), (int)in.size(), 0, 0);
  if (n <= 0) return false;
  std::vector<wchar_t> wide(n);
  MultiByteToWideChar(from, strict, in.data(), (int)in.size(), wide.data(), n);
  BOOL usedDefault = FALSE;
  // The API refuses a used-default pointer when the target is UTF-8 or UTF-7 (65000).
  const bool askDefault = !toUtf8 && to != CP_UTF8 && to != 65000;
  int m = WideCharToMultiByte(to, 0, wide.data(), n, 0, 0, 0, askDefault ? &usedDefault : 0);
  if (m <= 0) return false;
  out->resize(m);
  WideCharToMultiByte(to, 0, wide.data(), n, &(*out)[0], m, 0, askDefault ? &usedDefault : 0);
  return lossy || !usedDefault;
#else
  iconv_t cd = toUtf8 ? iconv_open("UTF-8", s_name.c_str()) : iconv_open(s_name.c_str(), "UTF-8");
  if (cd == (iconv_t)-1) return false;
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char buffer[1024];
  bool ok = true;
  while (left > 0) {
    char* dst = buffer;
    size_t room = sizeof(buffer);
    size_t r = iconv(cd, &src, &left, &dst, &room);
    // iconv stops at a bad sequence with the text before it already written, so the buffer is kept
    // before the result is looked at.
    out->append(buffer, dst - buffer);
    if (r != (size_t)-1) continue;
    // The buffer is full: src and left already stand at the rest, and the next round starts with
    // an empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: a byte sequence the encoding does not have.
    if (!lossy) {
      ok = false;
      break;
    }
    *out += toUtf8 ? "\xEF\xBF\xBD" : "?";
    // Drops one byte and tries again at the next, so a stray byte costs one mark and not the rest
    // of the text.
    ++src;
    --left;
  }
  iconv_close(cd);
  return ok;
#endif
}

// The code point of the UTF-8 sequence at s[i] and its length; length 0
// when there is none there.
uint32_t NextCodePoint(const std::string& s, size_t i, size_t* len) {
  const unsigned char c = (unsigned char)s[i];
  // The top bits of the lead byte give the length. For C3 A9, 0xC3 >> 5 is 6, so n is 2; 0xC3 &
  // 0x1F leaves 3, and (3 << 6) | 0x29 is U+00E9.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  *len = 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t j = 1; j < n; ++j) {
    const unsigned char d = (unsigned char)s[i + j];
    if ((d >> 6) != 2) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 for U+0000, and values past U+10FFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  *len = n;
  return cp;
}

// U+0301 gives 0, U+4E2D gives 2, and what is in neither table gives 1, control characters
// included.
int CodePointWidth(uint32_t cp) {
  static const uint32_t zero[][2] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                     {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
                                     {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                     {0xFE20, 0xFE2F}};
  static const uint32_t wide[][2] = {{0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                                     {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                                     {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                                     {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
  for (const auto& r : zero)
    if (cp >= r[0] && cp <= r[1]) return 0;
  for (const auto& r : wide)
    if (cp >= r[0] && cp <= r[1]) return 2;
  return 1;
}

}  // namespace

bool SetTextEncoding(const std::string& name, std::string* why) {
  if (name.empty() || name == "none") {
    s_name.clear();
    return true;
  }
#if defined(_WIN32)
  unsigned page = CodePageOf(name);
  CPINFO info;
  if (page == 0 || !GetCPInfo(page, &info)) {
    *why = "the system knows no code page \"" + name + "\" (e.g. CP1252, GBK, CP932, UTF-8)";
    return false;
  }
  s_codePage = page;
#else
  // Opened just to learn whether iconv knows the name; Convert opens its own descriptor for each
  // text.
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == (iconv_t)-1) {
    *why = "iconv knows no encoding \"" + name + "\" (e.g. CP1252, GBK, SHIFT_JIS, UTF-8; 'iconv -l' lists them)";
    return false;
  }
  iconv_close(cd);
#endif
  // Set last, so a refused name leaves the encoding in use as it was.
  s_name = name;
  return true;
}

bool TextEncodingSet() { return !s_name.empty(); }
const std::string& TextEncodingName() { return s_name; }

std::string DecodeText(const std::string& stored) {
  if (s_name.empty()) return stored;
  std::string out;
  Convert(stored, true, true, &out);
  return out;
}

bool EncodeText(const std::string& utf8, std::string* stored) {
  if (s_name.empty()) {
    *stored = utf8;
    return true;
  }
  // Strict: false tells the caller that the text did not go through, and *stored may then hold a
  // partial result.
  return Convert(utf8, false, false, stored);
}

size_t DisplayWidth(const std::string& text) {
  size_t w = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    uint32_t cp = NextCodePoint(text, i, &len);
    if (len == 0) {
      // A byte that starts no sequence counts as one column, and the walk goes on at the next
      // byte.
      ++w;
      ++i;
      continue;
    }
    w += CodePointWidth(cp);
    i += len;
  }
  return w;
}

}  // namespace zklog
