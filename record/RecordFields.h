// SPDX-License-Identifier: Apache-2.0
// The fields of a record as every front end shows, reads and writes them:
// one ordered table that the table, CSV and JSON writers, the CSV and JSON
// readers, the options of `zklog write`, `--fields`, the viewer's export and
// its page all loop over. A new record field is one row here.
//
// The order of the table is the order of CSV columns and JSON keys (the order
// of the library's own record prints); `tableColumn` gives a field's place in
// the table for people, 0 for a field the table does not show. Label fields
// (the catalog's words for info, detail, devicetype and chntype) are shown
// only when asked for (--labels, --fields) and are never stored.
//
// Values cross between the record and text through two calls only: FieldText
// (record to text) and SetFieldValue (text or a JSON number to the record),
// which the CSV reader, the JSON reader and the options of `write` share.
// Both take the catalog that gives types their names (null: numbers only).
#ifndef ZKRECORD_RECORDFIELDS_H
#define ZKRECORD_RECORDFIELDS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "Catalog.h"
#include "ZKLog/ZKLog.h"

namespace zkrecord {

enum class FieldKind {
  kTime,   // packed time, "YYYY-MM-DD HH:MM:SS" or "0x%08X"
  kType,   // signed 32-bit; a number or a type name on input
  kEvent,  // the name of the record's type; shown, never stored
  kInt,    // signed 32-bit number
  kText,   // bytes up to the first zero, at most `width`
  kHex,    // reserved bytes as hex digits, empty while zero
  kLabel,  // the catalog's label of the number field `labelOf`; shown, never stored
};

struct Field {
  const char* name;
  FieldKind kind;
  size_t offset, width;  // in LogItem (kEvent, kLabel: those of the number they name)
  const char* help;      // one line, for --help of write and --fields
  int tableColumn;       // 1-based place in the table; 0: not in the table
  bool exported;         // a CSV column and a JSON key by default
  LabelField labelOf;    // kInt fields with labels and kLabel: which one
  bool labelled;         // a kInt field the catalog labels (its kLabel follows it with --labels)
};

// Every field, in CSV and JSON order (label fields last).
const std::vector<Field>& Fields();
const Field* FindField(const std::string& name);
// "time, type, info, ..." of the exported fields, for messages.
std::string ExportedFieldNames();
// The fields the table shows, in table order.
std::vector<const Field*> TableFields();
// The exported fields, in CSV and JSON order.
std::vector<const Field*> ExportedFields();
// `fields` with each labelled number followed by its label field.
std::vector<const Field*> WithLabels(const std::vector<const Field*>& fields);
// The label field of a labelled number field, or null.
const Field* LabelFieldOf(const Field& f);

// The value of `f` in `item` as text: the time as text, numbers in decimal,
// text fields decoded (RecordText.h), reserved bytes as hex, the event name
// and labels from `catalog` ("" without one).
std::string FieldText(const Field& f, const LogItem& item, const Catalog* catalog);
int32_t FieldInt(const Field& f, const LogItem& item);  // kType, kInt

// A type from a name in `catalog` or a decimal number; false when it is neither.
bool ParseEventType(const std::string& text, const Catalog* catalog, int32_t* type);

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
// empty cell). kEvent and kLabel take nothing and are ignored.
bool SetFieldValue(const Field& f, const FieldValue& v, const std::string& label, const Catalog* catalog, LogItem* item,
                   std::string* error);

// Bytes of a text field up to the first zero.
std::string FieldText(const char* field, size_t width);
// Sets a text field; false (with `error`) when the text is longer than the field.
bool SetField(char* field, size_t width, const std::string& text, const std::string& label, std::string* error);
LogItem NewItem();  // zero record with the record magic

}  // namespace zkrecord

#endif  // ZKRECORD_RECORDFIELDS_H
