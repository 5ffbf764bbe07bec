// RecordText: how the text and bytes of a record are shown, shared by the
// zklog tool and the viewer so that both print a record the same way.
//
// A record's text fields are bytes in the host's code page. Shown as they
// are when they are UTF-8; otherwise taken as Latin-1 (every byte a
// character), so nothing is lost and the output stays valid UTF-8. Reserved
// bytes are shown in lower-case hex, as "" while they are all zero.
#ifndef ZKLOG_RECORDTEXT_H
#define ZKLOG_RECORDTEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zkrecordtext {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF.
inline bool ValidUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = (unsigned char)s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t j = 1; j < len; ++j) {
      unsigned char d = (unsigned char)s[i + j];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Every byte as the Latin-1 character of that number, in UTF-8.
inline std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += (char)c;
    } else {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// n bytes as 2n lower-case hex digits; "" for all zero when emptyWhenZero.
inline std::string HexBytes(const uint8_t* p, size_t n, bool emptyWhenZero) {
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

}  // namespace zkrecordtext

#endif  // ZKLOG_RECORDTEXT_H
