// SPDX-License-Identifier: Apache-2.0
// RecordFormat: a record as a CSV row (RFC 4180) and as a JSON object, the
// one form that `zklog query --format csv|json` prints and the viewer's
// export sends, so that the two are byte for byte the same.
//
// CSV: a cell holding ',', '"', CR or LF is quoted, '"' doubled. With the
// formula guard (CsvOptions::guard; the viewer's export has it by default,
// `zklog query --csv-guard`), a text cell (a text field, the event name, a
// label) that begins with '=', '+', '-', '@', tab or CR gets a leading "'",
// so that a spreadsheet shows it as text instead of running it as a
// formula. The guard changes what such a cell holds: an export made with it
// is for people, not for `zklog write`.
//
// JSON: keys in field order; text that is not UTF-8 is taken as Latin-1 and
// its field named in "latin1"; reserved bytes only while not zero. Escaped
// as nlohmann::json's dump() escapes, built by hand for speed.
//
// Pure functions of their arguments; no state.
#ifndef ZKRECORD_RECORDFORMAT_H
#define ZKRECORD_RECORDFORMAT_H

#include <string>
#include <utility>
#include <vector>

#include "Catalog.h"
#include "RecordFields.h"
#include "ZKLog/ZKLog.h"

namespace zkrecord {

// The cell of one value; `guard`: the formula guard above.
std::string CsvCell(const std::string& s, bool guard);
// True when a spreadsheet would take `s` for a formula.
bool LooksLikeFormula(const std::string& s);

// "time,type,..." of the fields, without the line's end.
std::string CsvHeader(const std::vector<const Field*>& fields);
// The cells of `item`, without the line's end.
std::string CsvRow(const LogItem& item, const std::vector<const Field*>& fields, const Catalog* catalog, bool guard);

// `s` as a JSON string, quoted and escaped, appended to `out`.
void AppendJsonString(std::string* out, const std::string& s);
// The record as one JSON object; `extra` are further keys with their JSON
// text, put after the record's own.
std::string JsonRecord(const LogItem& item, const std::vector<const Field*>& fields, const Catalog* catalog,
                       const std::vector<std::pair<std::string, std::string>>& extra = {});
// The same, appended to `out` (a writer reuses one buffer).
void AppendJsonRecord(std::string* out, const LogItem& item, const std::vector<const Field*>& fields, const Catalog* catalog,
                      const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace zkrecord

#endif  // ZKRECORD_RECORDFORMAT_H
