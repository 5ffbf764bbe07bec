// What one request of the viewer asks for (a time range, types and text
// filters) and how records are put into words for it: the JSON the page
// reads, and the CSV and JSON Lines of an export, byte for byte what
// `zklog query --format csv|json` prints for the same records.
//
// Everything here is a pure function of its arguments; no lock.
#ifndef ZKVIEWER_VIEWERQUERY_H
#define ZKVIEWER_VIEWERQUERY_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "ZKViewer/ZKViewer.h"

namespace zkviewer {

// The type names the page and the types parameter know.
struct TypeName {
  int32_t type;
  std::string name, group;
};
// The zklog tool's record types (docs/CLI.md), in groups.
std::vector<TypeName> DefaultTypes();

// One value of a name field: the field's whole text, or (`~part`) a piece of
// it, ignoring case.
struct FieldMatch {
  std::string text;  // for a part: already folded (FoldCase)
  bool part = false;
};
// The values given for one name field: a record passes when its text meets
// any of `any` (or `any` is empty) and none of `none`.
struct FieldFilter {
  std::vector<FieldMatch> any, none;
  bool Passes(const std::string& text) const;
  bool Empty() const { return any.empty() && none.empty(); }
};

// A request's filter. The library does the time range and the type mask;
// the rest is tested here on each record it returns.
struct Filter {
  uint32_t since = 0, until = 0;  // packed times, inclusive; 0: no bound
  uint32_t mask = 0xFFFFFFFFu;
  std::vector<std::pair<int64_t, int64_t>> types;    // inclusive ranges; empty: every type
  std::vector<std::pair<int64_t, int64_t>> notTypes;  // inclusive ranges left out
  FieldFilter user, device, group, channel;
  std::string q;    // case-blind substring of any text or the event name
  std::string key;  // canonical text of the above, to tie a cursor to it

  bool Matches(const LogItem& item, const std::vector<TypeName>& names) const;
  // Only a time range (or nothing): the index alone can count it.
  bool TimeOnly() const;
};

// Case folding of the viewer's case-blind matches (`~part`, q): the one
// place that says what "ignoring case" means (ASCII letters for now).
std::string FoldCase(const std::string& text);
// Whether `text` holds `foldedPart` (already folded), ignoring case.
bool ContainsFolded(const std::string& text, const std::string& foldedPart);
// The text of a fixed-width name field of a record, up to its first zero.
std::string FieldText(const char* field, size_t width);

// The parameters of one request: the filter, and what else the route takes.
struct Params {
  Filter filter;
  uint32_t limit = 100;
  uint32_t top = 10;  // facets: values shown of each field
  std::string cursor;
  std::string format;  // export: "csv" or "jsonl"
};

// The filter's parameters, which every route of a search takes.
const std::vector<std::string>& FilterParamNames();

// Parses the query parameters of a route. `allowed` names what the route
// takes besides "token". Returns "" or an error, with the bad parameter's
// name in *param.
std::string ParseParams(const std::multimap<std::string, std::string>& in, const std::vector<std::string>& allowed,
                        const std::vector<TypeName>& names, Params* out, std::string* param);

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" ('T' may stand for
// the space). endOfSpan: a day or a minute runs to its last second.
bool ParseTime(const std::string& text, bool endOfSpan, uint32_t* out);
// "YYYY-MM-DD HH:MM:SS", or "0x%08X" for a packed value that is no date.
std::string TimeText(uint32_t time);
bool TimeValid(uint32_t time);

std::string EventName(int32_t type, const std::vector<TypeName>& names);
// One record for the page: every field, its event name and its 512 bytes in hex.
std::string RecordJson(const LogItem& item, const std::vector<TypeName>& names);
// Export lines, as `zklog query` prints them.
std::string CsvHeader();
std::string CsvLine(const LogItem& item, const std::vector<TypeName>& names);
std::string JsonLine(const LogItem& item, const std::vector<TypeName>& names);

// JSON text of a string (quoted, escaped).
std::string JsonString(const std::string& s);

}  // namespace zkviewer

#endif  // ZKVIEWER_VIEWERQUERY_H
