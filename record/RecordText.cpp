// SPDX-License-Identifier: Apache-2.0
// Text of a record: UTF-8, encodings, case folding and width (see RecordText.h).
#include "RecordText.h"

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

#include <utf8proc.h>

namespace zkrecord {

namespace {

// Converts a record's text between its stored encoding and UTF-8, and folds, searches and measures
// it. SetTextEncoding checks a name and keeps it here; DecodeText and EncodeText read it on each
// call and go through Convert, leaving text unchanged while it is empty. No lock guards this
// state, so it must be set before other threads use it. The remaining functions do not depend on
// it: FoldCase repairs its input through AsUtf8 first, while DisplayWidth and FitWidth step
// through raw bytes with Next and so accept broken UTF-8.
std::string s_name;  // "" while none is set

#if defined(_WIN32)
// The code page that belongs to s_name. It may be stale or 0 while s_name is empty, which is
// harmless because Convert is reached only with a name set.
unsigned s_codePage = 0;

std::string Upper(std::string s) {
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
  // Names outside the table are read by number: "windows-1251" is upper-cased and gives 1251. No
  // digits give 0, which the caller takes as unknown.
  if (n.compare(0, 2, "CP") == 0 && n.size() > 2) return (unsigned)strtoul(n.c_str() + 2, 0, 10);
  if (n.compare(0, 8, "WINDOWS-") == 0) return (unsigned)strtoul(n.c_str() + 8, 0, 10);
  return 0;
}
#endif

// One conversion; false when the input holds something the target cannot
// take (`lossy`: replace it with U+FFFD and go on instead).
bool Convert(const std::string& in, bool toUtf8, bool lossy, std::string* out) {
  out->clear();
  if (in.empty()) return true;
#if defined(_WIN32)
  // Both directions go through UTF-16, and each half calls the system twice: once for the length,
  // once to fill the buffer.
  const UINT from = toUtf8 ? s_codePage : CP_UTF8, to = toUtf8 ? CP_UTF8 : s_codePage;
  const DWORD strict = lossy ? 0 : MB_ERR_INVALID_CHARS;
  int n = MultiByteToWideChar(from, strict, in.data(), (int)in.size(), 0, 0);
  if (n <= 0) return false;
  std::vector<wchar_t> wide(n);
  MultiByteToWideChar(from, strict, in.data(), (int)in.size(), wide.data(), n);
  BOOL usedDefault = FALSE;
  // The call fails if it is given a used-default pointer for these Unicode target pages, so it is
  // asked for only with the others.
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
    // Taken even when iconv reports an error, since it may have converted part of the input before
    // it stopped.
    out->append(buffer, dst - buffer);
    if (r != (size_t)-1) continue;
    // The buffer is full, not the input bad: it has just been emptied, so go on from where src
    // stands.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL: a byte sequence the encoding does not have.
    if (!lossy) {
      ok = false;
      break;
    }
    *out += toUtf8 ? "\xEF\xBF\xBD" : "?";
    // iconv leaves src at the offending sequence. Skipping a single byte lets the next valid
    // character be found, though one bad sequence may yield several replacements.
    ++src;
    --left;
  }
  iconv_close(cd);
  return ok;
#endif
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
  // Page 0 is tested first because Windows takes it as the system's default page and would accept
  // it. On failure the earlier encoding stays in force.
  if (page == 0 || !GetCPInfo(page, &info)) {
    *why = "the system knows no code page \"" + name + "\" (e.g. CP1252, GBK, CP932, UTF-8)";
    return false;
  }
  s_codePage = page;
#else
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == (iconv_t)-1) {
    *why = "iconv knows no encoding \"" + name + "\" (e.g. CP1252, GBK, SHIFT_JIS, UTF-8; 'iconv -l' lists them)";
    return false;
  }
  iconv_close(cd);
#endif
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
  // Strict, unlike DecodeText: what gets stored must not silently lose characters. On false,
  // stored may hold a partial or substituted result and must not be used.
  return Convert(utf8, false, false, stored);
}

bool ValidUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = (unsigned char)s[i];
    // The lead byte's high bits give the length; a continuation byte gives 0. For C3 BC the length
    // is 2, the lead leaves 3, and (3 << 6) | 0x3C is U+00FC.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t j = 1; j < len; ++j) {
      unsigned char d = (unsigned char)s[i + j];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest code point: C0 AF would decode to 0x2F, which fits in one byte,
    // so it is refused as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += (char)c;
    } else {
      // The top two bits go to the lead byte, the low six to the next: FC becomes C3 BC.
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decided for the whole text: one bad byte makes every byte count as Latin-1, even those that form
// valid sequences.
std::string AsUtf8(const std::string& bytes) { return ValidUtf8(bytes) ? bytes : Latin1ToUtf8(bytes); }

std::string HexBytes(const uint8_t* p, size_t n, bool emptyWhenZero) {
  bool zero = true;
  for (size_t i = 0; i < n && zero; ++i) zero = p[i] == 0;
  if (zero && emptyWhenZero) return "";
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string FoldCase(const std::string& text) {
  // ASCII alone needs no tables (and is the common case of a record's text).
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out = text;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return out;
  }
  const std::string utf8 = AsUtf8(text);
  utf8proc_uint8_t* folded = 0;
  // Composing makes a letter followed by a combining mark equal to its single-character form. The
  // result is allocated by utf8proc and must be released with free.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), (utf8proc_ssize_t)utf8.size(), &folded,
                   (utf8proc_option_t)(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) return utf8;  // cannot happen for valid UTF-8 but for memory
  std::string out(reinterpret_cast<const char*>(folded), (size_t)n);
  free(folded);
  return out;
}

bool ContainsFolded(const std::string& haystack, const std::string& foldedNeedle) {
  // A plain byte search suffices because both sides are folded UTF-8. An unfolded needle such as
  // "Bob" would never match; an empty one always does.
  return FoldCase(haystack).find(foldedNeedle) != std::string::npos;
}

namespace {

// The code point at s[i] and its length; length 1 and -1 for a byte that
// starts no UTF-8 sequence.
utf8proc_int32_t Next(const std::string& s, size_t i, size_t* len) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                                        (utf8proc_ssize_t)(s.size() - i), &cp);
  if (n <= 0) {
    *len = 1;
    return -1;
  }
  *len = (size_t)n;
  return cp;
}

size_t CharWidth(utf8proc_int32_t cp) {
  if (cp < 0) return 1;
  const int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : (size_t)w;
}

}  // namespace

size_t DisplayWidth(const std::string& text) {
  size_t w = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    w += CharWidth(Next(text, i, &len));
    i += len;
  }
  return w;
}

std::string FitWidth(const std::string& text, size_t columns) {
  if (DisplayWidth(text) <= columns) return text;
  // Must come before the loop, where columns - 1 would wrap around for 0.
  if (columns == 0) return "";
  size_t w = 0, i = 0;
  while (i < text.size()) {
    size_t len;
    const size_t cw = CharWidth(Next(text, i, &len));
    // One column is kept for the ellipsis: "abcdef" in 4 gives "abc" and the ellipsis. A
    // two-column character that would cross the limit is dropped whole, so the result can be a
    // column short. Zero-width marks never trip this test and stay with their character.
    if (w + cw > columns - 1) break;
    w += cw;
    i += len;
  }
  // Marks that belong to the last character kept stay with it.
  while (i < text.size()) {
    size_t len;
    utf8proc_int32_t cp = Next(text, i, &len);
    if (cp < 0 || CharWidth(cp) != 0) break;
    i += len;
  }
  return text.substr(0, i) + "\xE2\x80\xA6";
}

}  // namespace zkrecord
