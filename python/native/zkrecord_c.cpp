// SPDX-License-Identifier: Apache-2.0
// The C interface of zkrecord_c.h over the record library. Nothing here
// decides what a catalog, a filter or a time text means: each call turns C
// values into the record library's and its answer back, so that the Python
// module and the tool cannot differ.
//
// Ownership: handles are heap objects the caller frees with their free call;
// strings out are malloc'd copies for zkr_free. No state is shared between
// calls but the record library's own (none that these calls set).
#include "zkrecord_c.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Catalog.h"
#include "RecordFilter.h"
#include "RecordText.h"
#include "RecordTime.h"

// Boxes the record library's catalogs and filters in heap structs that a C caller holds by
// pointer. The calls that parse, load or open a catalog end in Keep, which makes the handle. A
// filter starts as JSON pairs: zkr_filter_new passes each through AddValue to the library's
// filter, and Finish has to succeed before the handle is given out. The calls that test records
// then only read it. Failures with words to report leave through Fail, which pairs them with a
// code.
struct ZKRCatalog {
  std::shared_ptr<const zkrecord::Catalog> catalog;
};

// An empty list adds no criterion to `filter`, which alone would then not limit the types; so
// `none` stands beside it, and each query below tests it first.
struct ZKRFilter {
  zkrecord::Filter filter;
  bool none = false;  // an empty list of types: no record passes
};

namespace {

using Json = nlohmann::json;

// Allocates with malloc because zkr_free calls free. The extra byte takes the terminating NUL; the
// result is null when memory runs out.
char* Copy(const std::string& s) {
  char* out = static_cast<char*>(malloc(s.size() + 1));
  if (out) memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Returns the code so that a caller can fail in one statement. A null `error` drops the words.
int Fail(int code, const std::string& words, char** error) {
  if (error) *error = Copy(words);
  return code;
}

std::string Text(const char* s) { return s ? s : ""; }

// JSON keys are text, so label values become strings, and a field without labels is left out: a
// label for value 1 of the first field gives {"info": {"1": "text"}}.
Json LabelsJson(const zkrecord::Labels (&labels)[zkrecord::kLabelFields]) {
  Json out = Json::object();
  for (int f = 0; f < zkrecord::kLabelFields; ++f) {
    if (labels[f].empty()) continue;
    Json values = Json::object();
    for (const auto& kv : labels[f]) values[std::to_string(kv.first)] = kv.second;
    out[zkrecord::LabelFieldName(static_cast<zkrecord::LabelField>(f))] = values;
  }
  return out;
}

// Takes over the reference, so the handle owns one share of the catalog. `*out` is written only on
// this path, after success.
int Keep(std::shared_ptr<const zkrecord::Catalog> catalog, ZKRCatalog** out) {
  *out = new ZKRCatalog{std::move(catalog)};
  return ZKR_OK;
}

// The record library's name of a criterion the caller spelt its own way
// ("exclude_types", "text").
std::string CriterionName(std::string name) {
  for (char& c : name)
    if (c == '_') c = '-';
  return name == "text" ? "q" : name;
}

// Adds one criterion's value (text, number or a list of them) to `f`.
int AddValue(ZKRFilter* f, const std::string& given, const Json& value, const zkrecord::FilterContext& context,
             char** error) {
  // Looked up before the value is examined, so an unknown name fails even with a null or an empty
  // list.
  const std::string name = CriterionName(given);
  if (!zkrecord::FindCriterion(name)) return Fail(ZKR_ETYPE, given + ": no such criterion", error);
  if (value.is_null()) return ZKR_OK;
  // Each element goes through AddValue again: [1, "login"] adds "1", then "login". A list inside a
  // list is refused, so this recurses one level at most.
  if (value.is_array()) {
    if (value.empty() && name == "types") f->none = true;
    for (const Json& one : value) {
      if (one.is_array()) return Fail(ZKR_ETYPE, given + ": texts or numbers, not a list of lists", error);
      const int r = AddValue(f, given, one, context, error);
      if (r != ZKR_OK) return r;
    }
    return ZKR_OK;
  }
  // Whole numbers travel as their decimal text (5 as "5"), so the library parses one form;
  // fractions and booleans are refused.
  std::string text;
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_number_integer())
    text = value.dump();
  else
    return Fail(ZKR_ETYPE, given + ": a text or a number, not " + value.type_name(), error);
  std::string why;
  if (!f->filter.Add(name, text, context, &why)) return Fail(ZKR_EVALUE, given + ": " + why, error);
  return ZKR_OK;
}

}  // namespace

extern "C" {

void zkr_free(char* text) { free(text); }

int zkr_catalog_parse(const char* text, size_t size, const char* file, ZKRCatalog** out, char** error) {
  auto catalog = std::make_shared<zkrecord::Catalog>();
  std::string why;
  if (!zkrecord::ParseCatalog(std::string(text ? text : "", text ? size : 0), Text(file), catalog.get(), &why))
    return Fail(ZKR_EVALUE, why, error);
  return Keep(std::move(catalog), out);
}

int zkr_catalog_load(const char* path, ZKRCatalog** out, char** error) {
  auto catalog = std::make_shared<zkrecord::Catalog>();
  std::string why;
  if (!zkrecord::LoadCatalogFile(Text(path), catalog.get(), &why)) return Fail(ZKR_EVALUE, why, error);
  return Keep(std::move(catalog), out);
}

int zkr_catalog_open(const char* option, const char* logdir, ZKRCatalog** out, char** warning) {
  std::string why;
  std::shared_ptr<const zkrecord::Catalog> catalog = zkrecord::OpenCatalog(Text(option), Text(logdir), &why);
  // OpenCatalog returns null both for no catalog and for one that cannot be loaded; only the
  // second leaves words in `why`.
  if (!catalog) return why.empty() ? ZKR_ENONE : Fail(ZKR_EVALUE, why, warning);
  return Keep(std::move(catalog), out);
}

int zkr_catalog_find(const char* option, const char* logdir, char** path, char** how) {
  std::string by;
  const std::string found = zkrecord::FindCatalog(Text(option), Text(logdir), &by);
  *path = found.empty() ? 0 : Copy(found);
  *how = found.empty() ? 0 : Copy(by);
  return found.empty() ? ZKR_ENONE : ZKR_OK;
}

char* zkr_catalog_system_path(void) { return Copy(zkrecord::SystemCatalogPath()); }

char* zkr_catalog_model(const ZKRCatalog* c) {
  const zkrecord::Catalog& catalog = *c->catalog;
  Json types = Json::array();
  for (const zkrecord::CatalogType& t : catalog.types)
    types.push_back({{"type", t.type}, {"name", t.name}, {"group", t.group}, {"description", t.description},
                     {"severity", t.severity}, {"labels", LabelsJson(t.labels)}});
  const Json model = {{"path", catalog.path}, {"title", catalog.title}, {"types", types},
                      {"labels", LabelsJson(catalog.labels)}};
  return Copy(model.dump());
}

void zkr_catalog_free(ZKRCatalog* catalog) { delete catalog; }

int zkr_parse_severity(const char* text) {
  int severity;
  return zkrecord::ParseSeverity(Text(text), &severity) ? severity : -1;
}

const char* zkr_severity_names(void) { return zkrecord::kSeverityNames; }

int zkr_filter_new(const ZKRCatalog* catalog, const char* criteria, int64_t now, ZKRFilter** out, char** error) {
  // With exceptions off, text that is not JSON yields a discarded value, which is no array either,
  // so one check covers both.
  const Json pairs = Json::parse(Text(criteria), nullptr, false);
  if (!pairs.is_array()) return Fail(ZKR_ETYPE, "criteria: a JSON list of [name, value] pairs", error);
  zkrecord::FilterContext context;
  if (catalog) context.catalog = catalog->catalog;
  context.now = now;
  // Frees the half-built filter on each early return; release() gives it up only after Finish has
  // succeeded.
  std::unique_ptr<ZKRFilter> f(new ZKRFilter);
  for (const Json& pair : pairs) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
      return Fail(ZKR_ETYPE, "criteria: a JSON list of [name, value] pairs", error);
    const int r = AddValue(f.get(), pair[0].get<std::string>(), pair[1], context, error);
    if (r != ZKR_OK) return r;
  }
  std::string name, why;
  if (!f->filter.Finish(&name, &why)) return Fail(ZKR_EVALUE, name + ": " + why, error);
  *out = f.release();
  return ZKR_OK;
}

char* zkr_filter_criteria(void) {
  Json out = Json::array();
  for (const zkrecord::FilterCriterion& c : zkrecord::FilterCriteria())
    out.push_back({{"name", c.name}, {"help", c.help}, {"repeatable", c.repeatable}});
  return Copy(out.dump());
}

uint32_t zkr_filter_mask(const ZKRFilter* f) { return f->none ? 0 : f->filter.Mask(); }

// Must be 0 for an empty type list: a caller told that there is nothing to test would let records
// through.
int zkr_filter_time_only(const ZKRFilter* f) { return !f->none && f->filter.TimeOnly(); }

int zkr_filter_match(const ZKRFilter* f, const LogItem* item) { return !f->none && f->filter.Matches(*item); }

// `matched` needs room for `count` bytes. Each entry is 0 or 1, so their sum counts the matches:
// 1, 0, 1 gives 2.
uint32_t zkr_filter_match_batch(const ZKRFilter* f, const LogItem* items, uint32_t count, uint8_t* matched) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    matched[i] = (uint8_t)zkr_filter_match(f, &items[i]);
    n += matched[i];
  }
  return n;
}

void zkr_filter_free(ZKRFilter* filter) { delete filter; }

char* zkr_fold(const char* text, size_t size) {
  return Copy(zkrecord::FoldCase(std::string(text ? text : "", text ? size : 0)));
}

int zkr_parse_when(const char* text, int64_t now, uint32_t* time, int* precision) {
  zkrecord::TimePrecision p;
  if (!zkrecord::ParseWhen(Text(text), now, time, &p)) return ZKR_EVALUE;
  *precision = static_cast<int>(p);
  return ZKR_OK;
}

uint32_t zkr_end_of_span(uint32_t time, int precision) {
  // A number outside the enumeration is not cast; the time comes back unchanged.
  if (precision < 0 || precision > static_cast<int>(zkrecord::TimePrecision::kRaw)) return time;
  return zkrecord::EndOfSpan(time, static_cast<zkrecord::TimePrecision>(precision));
}

char* zkr_time_text(uint32_t time) { return Copy(zkrecord::TimeText(time)); }

// Points at the library's constant, not at a copy, so it must not go to zkr_free.
const char* zkr_time_forms(void) { return zkrecord::kTimeForms; }

}  // extern "C"
