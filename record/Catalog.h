// SPDX-License-Identifier: Apache-2.0
// Catalog: what a host's record types and codes mean, read from one JSON
// file (docs/CATALOG.md): each type's name, group, syslog severity and a
// one-line description, and labels for values of info, detail, devicetype
// and chntype (for every type, or a type's own where they differ).
//
// The library gives a type no meaning beyond its bit in a type mask; every
// reader (zklog query, serve and forward, the viewer, Python) shows names
// and labels from the catalog it finds (FindCatalog's order), and numbers
// where it finds none. A catalog that cannot be read is an error naming the
// file, the line and the field, which the readers print as a warning before
// they go on with numbers: a catalog never stops a read.
//
// A Catalog is immutable once parsed and shared read-only between threads
// (std::shared_ptr<const Catalog>).
#ifndef ZKRECORD_CATALOG_H
#define ZKRECORD_CATALOG_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zkrecord {

// The record fields that take labels, in the order of the catalog's keys.
enum class LabelField { kInfo, kDetail, kDeviceType, kChnType };
constexpr int kLabelFields = 4;
const char* LabelFieldName(LabelField f);  // "info", "detail", "devicetype", "chntype"

using Labels = std::map<int32_t, std::string>;

struct CatalogType {
  int32_t type = 0;
  std::string name;         // "login": letters, digits, '-', '_', '.'
  std::string group;        // "Sessions"; "" for none
  std::string description;  // one line
  int severity = -1;        // syslog 0-7; -1: not given
  Labels labels[kLabelFields];
};

class Catalog {
public:
  std::string path;   // the file it was read from
  std::string title;  // "" when not given
  std::vector<CatalogType> types;  // in the file's order
  Labels labels[kLabelFields];     // for every type without its own

  const CatalogType* Find(int32_t type) const;
  const CatalogType* FindName(const std::string& name) const;
  // The name of a type, "" when it has none.
  std::string Name(int32_t type) const;
  // The label of `value` in `field` of a record of `type`: the type's own,
  // else the catalog's for every type, else "".
  std::string Label(LabelField field, int32_t type, int32_t value) const;
  // The type's severity, or `fallback` when the catalog gives none.
  int Severity(int32_t type, int fallback) const;
  // The groups, in the order they first appear; the types of one.
  std::vector<std::string> Groups() const;
  std::vector<int32_t> TypesOfGroup(const std::string& group) const;
};

// Parses catalog text. False with `error` ("FILE:LINE: FIELD: what is
// wrong") for text that is no JSON or no catalog; `file` names it there.
bool ParseCatalog(const std::string& text, const std::string& file, Catalog* out, std::string* error);
bool LoadCatalogFile(const std::string& path, Catalog* out, std::string* error);

// The file name a host gives its catalog beside its log.
extern const char kCatalogFileName[];  // "zklog-catalog.json"
// The environment variable naming a catalog.
extern const char kCatalogEnv[];  // "ZKLOG_CATALOG"
// The system-wide catalog: /etc/zklog/catalog.json, on Windows
// %ProgramData%\ZKLog\catalog.json.
std::string SystemCatalogPath();

// Where a reader of the log in `logDir` finds its catalog: `option` (from
// --catalog) when given, else $ZKLOG_CATALOG when set, else
// "<logDir>/zklog-catalog.json" when it exists, else the system-wide file
// when it exists, else "" (no catalog). `how` says which of them it was.
std::string FindCatalog(const std::string& option, const std::string& logDir, std::string* how);

// FindCatalog and LoadCatalogFile in one: the catalog, or null when there
// is none or it cannot be read (then `warning` says why, naming the file;
// "" when there is simply none).
std::shared_ptr<const Catalog> OpenCatalog(const std::string& option, const std::string& logDir, std::string* warning);

// Syslog severities by name ("err", "warning", ...) or number; false when
// the text is neither or out of 0-7.
bool ParseSeverity(const std::string& text, int* severity);
extern const char kSeverityNames[];  // "emerg, alert, crit, err, warning, notice, info, debug or 0-7"

}  // namespace zkrecord

#endif  // ZKRECORD_CATALOG_H
