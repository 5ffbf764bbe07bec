// SPDX-License-Identifier: Apache-2.0
// RecordText: how the text and bytes of a record are shown, shared by every
// front end (the zklog tool, the viewer, the forwarder) so that all of them
// print, fold and measure a record's text the same way.
//
// A record's text fields are bytes in the host's code page. Shown as they
// are when they are UTF-8; otherwise taken as Latin-1 (every byte a
// character), so nothing is lost and the output stays valid UTF-8. Reserved
// bytes are shown in lower-case hex, as "" while they are all zero.
//
// With an encoding chosen (SetTextEncoding, the tool's --encoding), text
// fields are decoded from it to UTF-8 where they are shown or filtered, and
// encoded into it where `zklog write` stores them; without one the bytes are
// shown as they are. Linux converts through iconv, Windows through the
// code-page calls (MultiByteToWideChar / WideCharToMultiByte).
//
// Case folding and the width of text on a terminal come from utf8proc (the
// Unicode tables), never from an ASCII table.
//
// State: the chosen encoding is process-wide, set once by a command before
// it reads or writes records (the viewer never sets one). Everything else is
// a pure function.
#ifndef ZKRECORD_RECORDTEXT_H
#define ZKRECORD_RECORDTEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace zkrecord {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool ValidUtf8(const std::string& s);
// Every byte as the Latin-1 character of that number, in UTF-8.
std::string Latin1ToUtf8(const std::string& s);
// Valid UTF-8 as it is, anything else as Latin-1.
std::string AsUtf8(const std::string& bytes);
// n bytes as 2n lower-case hex digits; "" for all zero when emptyWhenZero.
std::string HexBytes(const uint8_t* p, size_t n, bool emptyWhenZero);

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

// The Unicode case fold of `text` (NFC, folded: "MÜLLER" and "müller" fold
// alike, "Straße" to "strasse"). Text that is no UTF-8 is folded as Latin-1.
std::string FoldCase(const std::string& text);
// True when the fold of `needle` lies in the fold of `haystack`; the needle
// is folded already (FoldCase), so that a filter folds it once.
bool ContainsFolded(const std::string& haystack, const std::string& foldedNeedle);

// Columns that `text` takes on a terminal: UTF-8 sequences by their
// character (0 for combining marks, 2 for wide East Asian characters),
// every byte that is no UTF-8 as one column.
size_t DisplayWidth(const std::string& text);
// `text` cut to at most `columns` columns, its last column an ellipsis
// ("…") when it was cut; whole characters only.
std::string FitWidth(const std::string& text, size_t columns);

}  // namespace zkrecord

#endif  // ZKRECORD_RECORDTEXT_H
