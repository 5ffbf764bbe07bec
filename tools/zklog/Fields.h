// The fields of a record as the zklog tool shows, reads and writes them: one
// ordered table that the table, CSV and JSON writers, the CSV and JSON
// readers, the options of `write` and `--fields` all loop over. A new record
// field is one row here.
//
// The order of the table is the order of CSV columns and JSON keys (the order
// of the library's own record prints); `tableColumn` gives a field's place in
// the table for people, 0 for a field the table does not show.
//
// Values cross between the record and text through two calls only: FieldText
// (record to text) and SetFieldValue (text or a JSON number to the record),
// which the CSV reader, the JSON reader and the options of `write` share.
#ifndef ZKLOG_TOOLS_FIELDS_H
#define ZKLOG_TOOLS_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ZKLog/ZKLog.h"

namespace zklog {

enum class FieldKind {
  kTime,   // packed time, "YYYY-MM-DD HH:MM:SS" or "0x%08X"
  kType,   // signed 32-bit; a number or a type name on input
  kEvent,  // the name of the record's type; shown, never stored
  kInt,    // signed 32-bit number
  kText,   // bytes up to the first zero, at most `width`
  kHex,    // reserved bytes as hex digits, empty while zero
};

struct Field {
  const char* name;
  FieldKind kind;
  size_t offset, width;  // in LogItem (kEvent: those of type)
  const char* help;      // one line, for --help of write and --fields
  int tableColumn;       // 1-based place in the table; 0: not in the table
  bool exported;         // a CSV column and a JSON key
};

// Every field, in CSV and JSON order.
const std::vector<Field>& Fields();
const Field* FindField(const std::string& name);
// "time, type, info, ..." of the exported fields, for messages.
std::string ExportedFieldNames();
// The fields the table shows, in table order.
std::vector<const Field*> TableFields();

// The value of `f` in `item` as text: the time as text, numbers in decimal,
// text fields as their bytes, reserved bytes as hex.
std::string FieldText(const Field& f, const LogItem& item);
int32_t FieldInt(const Field& f, const LogItem& item);  // kType, kInt

// A value given for a field: text (a CSV cell, an option, a JSON string), a
// JSON number, or another JSON value (true, null, a list...).
struct FieldValue {
  enum Kind { kText, kNumber, kOther } kind = kText;
  std::string text;
  int64_t number = 0;  // kNumber; a JSON number that is no integer is kOther
  bool json = false;   // from JSON, where numbers travel as numbers
  static FieldValue Text(const std::string& t, bool fromJson = false) {
    FieldValue v;
    v.text = t;
    v.json = fromJson;
    return v;
  }
};

// Stores `v` in field `f` of `item`; false with `error` ("<label> ...") when
// the value does not fit the field. An empty text leaves a number 0 (CSV's
// empty cell). kEvent takes nothing and is ignored.
bool SetFieldValue(const Field& f, const FieldValue& v, const std::string& label, LogItem* item, std::string* error);

// Bytes of a text field up to the first zero.
std::string FieldText(const char* field, size_t width);
// Sets a text field; false (with `error`) when the text is longer than the field.
bool SetField(char* field, size_t width, const std::string& text, const std::string& label, std::string* error);
LogItem NewItem();  // zero record with the record magic

}  // namespace zklog

#endif  // ZKLOG_TOOLS_FIELDS_H
