// SPDX-License-Identifier: Apache-2.0
// What one request of the viewer asks for (a filter of the record library,
// RecordFilter.h, and what else a route takes) and how records are put into
// words for it: the JSON the page reads, and the CSV and JSON Lines of an
// export, byte for byte what `zklog query --format csv|json` prints for the
// same records (both come from RecordFormat.h).
//
// Everything here is a pure function of its arguments; no lock.
#ifndef ZKVIEWER_VIEWERQUERY_H
#define ZKVIEWER_VIEWERQUERY_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Catalog.h"
#include "RecordFilter.h"
#include "RecordTime.h"
#include "ZKLog/ZKLog.h"

namespace zkviewer {

using zkrecord::Catalog;
using zkrecord::Filter;
using zkrecord::TimeText;
using zkrecord::TimeValid;

// The parameters of one request: the filter, and what else the route takes.
struct Params {
  Filter filter;
  uint32_t limit = 100;
  uint32_t top = 10;  // facets: values shown of each field
  std::string cursor;
  std::string format;  // export: "csv" or "jsonl"
  bool guard = true;   // export: the CSV formula guard (guard=0 turns it off)
  bool labels = false; // export: the catalog's labels beside the codes (labels=1)
};

// The filter's parameters: every criterion of the record library's table.
std::vector<std::string> FilterParams();

// Parses the query parameters of a route. `allowed` names what the route
// takes besides "token". Returns "" or an error, with the bad parameter's
// name in *param.
std::string ParseParams(const std::multimap<std::string, std::string>& in, const std::vector<std::string>& allowed,
                        const std::shared_ptr<const Catalog>& catalog, Params* out, std::string* param);

// One record for the page: every field, its event name, the catalog's
// labels ("labels": {"info": ...}, only those it has) and its 512 bytes in hex.
std::string RecordJson(const LogItem& item, const Catalog* catalog);
// Export lines, as `zklog query` prints them (with --csv-guard for `guard`,
// --labels for `labels`).
std::string CsvHeader(bool labels);
std::string CsvLine(const LogItem& item, const Catalog* catalog, bool guard, bool labels);
std::string JsonLine(const LogItem& item, const Catalog* catalog, bool labels);

// JSON text of a string (quoted, escaped).
std::string JsonString(const std::string& s);

}  // namespace zkviewer

#endif  // ZKVIEWER_VIEWERQUERY_H
