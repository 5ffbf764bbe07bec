// SPDX-License-Identifier: Apache-2.0
// Requests and record texts of the viewer (see ViewerQuery.h).
#include "ViewerQuery.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "RecordFormat.h"
#include "RecordText.h"

namespace zkviewer {

namespace {

// Longest value any parameter may have; the longest real one is a types list.
constexpr size_t kMaxParamBytes = 512;
constexpr uint32_t kMaxLimit = 1000;
constexpr uint32_t kMaxTop = 50;

// Takes the whole text or nothing: strtoll stops at the first character that is no digit, so "12x"
// leaves *end at 'x' and fails. Eleven characters cannot overflow a long long, and *out stays
// untouched on failure.
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  if (text.empty() || text.size() > 11) return false;
  char* end = 0;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The header, the CSV rows and the JSON lines all take their fields from here, so columns line up
// as long as the caller passes the same `labels` to each.
std::vector<const zkrecord::Field*> ExportFields(bool labels) {
  return labels ? zkrecord::WithLabels(zkrecord::ExportedFields()) : zkrecord::ExportedFields();
}

}  // namespace

std::vector<std::string> FilterParams() {
  std::vector<std::string> out;
  for (const zkrecord::FilterCriterion& c : zkrecord::FilterCriteria()) out.push_back(c.name);
  return out;
}

// *out is reset first and may be half filled when an error is returned, so callers use it only
// after "". The multimap yields names in sorted order: with several bad parameters, the first by
// name is reported, not the first in the request.
std::string ParseParams(const std::multimap<std::string, std::string>& in, const std::vector<std::string>& allowed,
                        const std::shared_ptr<const Catalog>& catalog, Params* out, std::string* param) {
  *out = Params();
  zkrecord::FilterContext context;
  context.catalog = catalog;
  context.now = (int64_t)time(0);
  context.relativeTimes = false;  // the page sends the absolute forms
  std::set<std::string> seen;
  for (const auto& kv : in) {
    const std::string& k = kv.first;
    const std::string& v = kv.second;
    *param = k;
    if (k == "token") continue;
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return "unknown parameter";
    if (v.size() > kMaxParamBytes) return "too long";
    // ParseInt reads through c_str() and would stop at an embedded zero, taking "10", a zero and
    // more text as 10.
    if (v.find('\0') != std::string::npos) return "holds a zero byte";
    const zkrecord::FilterCriterion* criterion = zkrecord::FindCriterion(k);
    if (criterion && k != "grep") {
      std::string why;
      // This path leaves before the `seen` check, so a repeated criterion reaches Add once for
      // each value.
      if (!out->filter.Add(k, v, context, &why)) return why;
      continue;
    }
    if (!seen.insert(k).second) return "given more than once";
    if (k == "limit") {
      int64_t n;
      if (!ParseInt(v, 1, kMaxLimit, &n)) return "not a number from 1 to " + std::to_string(kMaxLimit);
      out->limit = (uint32_t)n;
    } else if (k == "top") {
      int64_t n;
      if (!ParseInt(v, 1, kMaxTop, &n)) return "not a number from 1 to " + std::to_string(kMaxTop);
      out->top = (uint32_t)n;
    } else if (k == "cursor") {
      // Only the form is checked here: exactly 32 lowercase hex digits. An empty value or an
      // uppercase digit is refused.
      bool hex = v.size() == 32;
      for (char c : v) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      if (!hex) return "not a cursor this server gave";
      out->cursor = v;
    } else if (k == "format") {
      if (v != "csv" && v != "jsonl") return "not csv or jsonl";
      out->format = v;
    } else if (k == "guard" || k == "labels") {
      if (v != "0" && v != "1") return "give 0 or 1";
      (k == "guard" ? out->guard : out->labels) = v == "1";
    }
  }
  std::string why;
  // Finish runs once every parameter is in, and gets `param` to name the one at fault; after
  // success the name left by the loop is cleared.
  if (!out->filter.Finish(param, &why)) return why;
  param->clear();
  return "";
}

std::string RecordJson(const LogItem& item, const Catalog* catalog) {
  std::vector<std::pair<std::string, std::string>> extra;
  if (catalog) {
    std::string labels;
    for (const zkrecord::Field* f : zkrecord::ExportedFields()) {
      const zkrecord::Field* l = zkrecord::LabelFieldOf(*f);
      if (!l) continue;
      const std::string text = zkrecord::FieldText(*l, item, catalog);
      if (text.empty()) continue;
      // The key is the code field's name, not the label field's, so the page can match a label to
      // its code.
      labels += std::string(labels.empty() ? "" : ",") + "\"" + f->name + "\":";
      zkrecord::AppendJsonString(&labels, text);
    }
    if (!labels.empty()) extra.push_back({"labels", "{" + labels + "}"});
  }
  // Hex digits need no escaping, so the quotes are put on by hand; `extra` takes values that are
  // already JSON.
  extra.push_back({"raw", "\"" + zkrecord::HexBytes(reinterpret_cast<const uint8_t*>(&item), sizeof(item), false) + "\""});
  return zkrecord::JsonRecord(item, zkrecord::ExportedFields(), catalog, extra);
}

std::string JsonLine(const LogItem& item, const Catalog* catalog, bool labels) {
  return zkrecord::JsonRecord(item, ExportFields(labels), catalog) + "\n";
}

std::string CsvHeader(bool labels) { return zkrecord::CsvHeader(ExportFields(labels)) + "\r\n"; }

std::string CsvLine(const LogItem& item, const Catalog* catalog, bool guard, bool labels) {
  return zkrecord::CsvRow(item, ExportFields(labels), catalog, guard) + "\r\n";
}

std::string JsonString(const std::string& s) {
  std::string out;
  zkrecord::AppendJsonString(&out, zkrecord::AsUtf8(s));
  return out;
}

}  // namespace zkviewer
