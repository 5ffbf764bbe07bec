// Text encodings of the record's text fields, and the width of text on a
// terminal.
//
// Hosts write names in their ANSI code page (GBK, CP1252, ...). With an
// encoding chosen (--encoding), every text field is decoded from it to UTF-8
// where the tool shows or filters it, and encoded into it where `write`
// stores it; without one, the bytes are shown as they are (today's
// behaviour). Linux converts through iconv, Windows through the code-page
// calls (MultiByteToWideChar / WideCharToMultiByte).
//
// State: the chosen encoding is process-wide, set once by a command before
// it reads or writes records.
#ifndef ZKLOG_TOOLS_ENCODING_H
#define ZKLOG_TOOLS_ENCODING_H

#include <stddef.h>

#include <string>

namespace zklog {

// Chooses the encoding of text fields ("" or "none": bytes as they are).
// False with `why` when the system knows no such encoding.
bool SetTextEncoding(const std::string& name, std::string* why);
bool TextEncodingSet();
const std::string& TextEncodingName();

// Stored bytes to UTF-8; a byte sequence that is not valid in the encoding
// becomes U+FFFD. Unchanged while no encoding is set.
std::string DecodeText(const std::string& stored);
// UTF-8 to stored bytes; false when a character has no form in the encoding
// (or the text is no UTF-8). Unchanged while no encoding is set.
bool EncodeText(const std::string& utf8, std::string* stored);

// Columns that `text` takes on a terminal: UTF-8 sequences by their
// character (0 for combining marks, 2 for wide East Asian characters),
// every byte that is no UTF-8 as one column.
size_t DisplayWidth(const std::string& text);

}  // namespace zklog

#endif  // ZKLOG_TOOLS_ENCODING_H
