// SPDX-License-Identifier: Apache-2.0
// The record's fields as the zklog tool uses them: the record library's one
// table (RecordFields.h) with the catalog the command found (UseCatalog).
//
// State: the catalog is process-wide, set once by a command before it reads
// or writes records.
#ifndef ZKLOG_TOOLS_FIELDS_H
#define ZKLOG_TOOLS_FIELDS_H

#include <memory>
#include <string>

#include "Catalog.h"
#include "RecordFields.h"

namespace zklog {

using zkrecord::Catalog;
using zkrecord::Field;
using zkrecord::FieldInt;
using zkrecord::FieldKind;
using zkrecord::FieldValue;
using zkrecord::Fields;
using zkrecord::FindField;
using zkrecord::ExportedFieldNames;
using zkrecord::TableFields;
using zkrecord::SetField;
using zkrecord::NewItem;
using zkrecord::FieldText;

// The catalog of this run: null until UseCatalog finds one.
const Catalog* ToolCatalog();
std::shared_ptr<const Catalog> ToolCatalogShared();
void SetToolCatalog(std::shared_ptr<const Catalog> catalog);
// Finds and reads the catalog of the log in `dir` (Catalog.h's order, with
// `option` from --catalog) and makes it this run's; a catalog that cannot be
// read is a warning on stderr, and the run goes on with numbers.
void UseCatalog(const char* cmd, const std::string& option, const std::string& dir);

// FieldText and SetFieldValue with this run's catalog.
inline std::string FieldText(const Field& f, const LogItem& item) { return zkrecord::FieldText(f, item, ToolCatalog()); }
inline bool SetFieldValue(const Field& f, const FieldValue& v, const std::string& label, LogItem* item, std::string* error) {
  return zkrecord::SetFieldValue(f, v, label, ToolCatalog(), item, error);
}
// The name of a type in this run's catalog, "" without one.
std::string EventTypeName(int32_t type);
// A type from a name of this run's catalog or a decimal number.
inline bool ParseEventType(const std::string& text, int32_t* type) {
  return zkrecord::ParseEventType(text, ToolCatalog(), type);
}

}  // namespace zklog

#endif  // ZKLOG_TOOLS_FIELDS_H
