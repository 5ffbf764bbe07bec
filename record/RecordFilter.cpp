// SPDX-License-Identifier: Apache-2.0
// The filter model (see RecordFilter.h).
#include "RecordFilter.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>

#include "RecordText.h"
#include "RecordTime.h"

namespace zkrecord {

namespace {

// Limits the entries collected in one list, which repeated --types values share.
constexpr size_t kMaxTypeItems = 64;

// The table, built on first use (other files' static objects may ask for it).
const std::vector<FilterCriterion>& Criteria() {
// clang-format off
static const std::vector<FilterCriterion> kCriteria = {
    {"since",         "Earliest time, inclusive: \"YYYY-MM-DD[ HH:MM[:SS]]\", ISO 8601 with a zone, now, today, yesterday, "
                      "\"yesterday 10:00\", \"10:00\", -30m, -2h, -7d, \"1 hour ago\"", false},
    {"until",         "Latest time, inclusive (a day or minute runs to its last second); the same forms", false},
    {"types",         "Record types: numbers, ranges, names and groups of the catalog, e.g. 1,3,8-11 or login,Sessions", true},
    {"exclude-types", "Record types to leave out, as for --types", true},
    {"mask",          "Type mask as the library takes it, e.g. 0x0C00 (bit type & 31)", false},
    {"user",          "User: the whole name, or ~text for a part of it in any case", true},
    {"device",        "Device name: whole, or ~text", true},
    {"group",         "Group name: whole, or ~text", true},
    {"channel",       "Channel name: whole, or ~text", true},
    {"exclude-user",    "Users to leave out: whole names or ~text", true},
    {"exclude-device",  "Device names to leave out: whole or ~text", true},
    {"exclude-group",   "Group names to leave out: whole or ~text", true},
    {"exclude-channel", "Channel names to leave out: whole or ~text", true},
    {"q",             "Text found in any text field, the event name or a label, in any case", true},
    {"info",          "Information code", true},
    {"detail",        "Detail code", true},
};
// clang-format on
return kCriteria;
}

// "exclude-user" and the like: a record that meets one of its values is left out.
bool IsExclusion(const std::string& criterion) {
  // exclude-types is not counted here: it keeps its own list of ranges, while the other exclusions
  // are text tests with a flag.
  return criterion.rfind("exclude-", 0) == 0 && criterion != "exclude-types";
}

// The record field each text and number criterion tests.
const char* FieldOf(const std::string& criterion) {
  // Each text or number criterion in the table needs a row here, since Add hands the result
  // straight to FindField, which cannot take null.
  static const struct {
    const char* criterion;
    const char* field;
  } map[] = {{"user", "user"}, {"device", "devicename"}, {"group", "groupname"}, {"channel", "chnname"},
             {"info", "info"}, {"detail", "detail"}};
  // Drops the 8 characters of "exclude-", so exclude-user tests the same field as user.
  const std::string name = IsExclusion(criterion) ? criterion.substr(8) : criterion;
  for (const auto& m : map)
    if (name == m.criterion) return m.field;
  return 0;
}

// Base 0 lets strtoll read the prefix: 0x0C00 is hex and 010 is octal 8. Base 10 reads 010 as ten.
// A leading space or plus sign, which strtoll would take, is refused.
bool ParseNumber(const std::string& text, int base, int64_t lo, int64_t hi, int64_t* out) {
  if (text.empty() || text.size() > 12 || text[0] == ' ' || text[0] == '+') return false;
  char* end = 0;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, base);
  if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

const std::vector<FilterCriterion>& FilterCriteria() { return Criteria(); }

const FilterCriterion* FindCriterion(const std::string& name) {
  // "grep" is another name for q; Add goes on with the name from the table, so both count as one
  // criterion.
  const std::string n = name == "grep" ? "q" : name;
  for (const FilterCriterion& c : Criteria())
    if (n == c.name) return &c;
  return 0;
}

// Reads a comma list, trying each item as a name or number, then as a group, then as a range. With
// 1,3,8-11 the list gets {1,1}, {3,3} and {8,11}. On false, items before the bad one have already
// been added.
bool Filter::AddTypes(const std::string& text, std::vector<TypeRange>* out, std::string* why) const {
  const Catalog* catalog = m_catalog.get();
  auto one = [&](const std::string& s, int64_t* t) {
    if (catalog)
      if (const CatalogType* c = catalog->FindName(s)) {
        *t = c->type;
        return true;
      }
    // Negative numbers are refused, as Matches never accepts a negative type.
    return ParseNumber(s, 10, 0, INT32_MAX, t);
  };
  size_t start = 0;
  // `<=` lets a trailing comma yield one last empty item; text.size() + 1 is what ends the loop.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (out->size() >= kMaxTypeItems) {
      *why = "more than " + std::to_string(kMaxTypeItems) + " items";
      return false;
    }
    int64_t a, b;
    if (one(item, &a)) {
      out->push_back({a, a});
      continue;
    }
    const std::vector<int32_t> group = catalog ? catalog->TypesOfGroup(item) : std::vector<int32_t>();
    if (!group.empty()) {
      for (int32_t t : group) out->push_back({t, t});
      continue;
    }
    bool range = false;
    // Names may contain '-', so each dash is tried as the divider until both sides resolve: a-b-c
    // is tried as a and b-c, then as a-b and c. The search starts at 1 so the left side is never
    // empty. Names can be the ends too, and 11-8 fails on a <= b.
    for (size_t dash = item.find('-', 1); dash != std::string::npos && !range; dash = item.find('-', dash + 1))
      range = one(item.substr(0, dash), &a) && one(item.substr(dash + 1), &b) && a <= b;
    if (!range) {
      *why = "\"" + item + "\" is not a type number, a range like 8-11, or a type or group name" +
             (catalog ? " of the catalog (" + catalog->path + ")" : " (no catalog is loaded: numbers only)");
      return false;
    }
    out->push_back({a, b});
  }
  return true;
}

// Checks one criterion and adds it to the filter. Catalog names are turned into numbers here, so
// the context must already carry the catalog when types are added.
bool Filter::Add(const std::string& name, const std::string& value, const FilterContext& context, std::string* why) {
  const FilterCriterion* c = FindCriterion(name);
  if (!c) {
    *why = "no such criterion";
    return false;
  }
  const std::string n = c->name;
  if (!c->repeatable && std::find(m_seen.begin(), m_seen.end(), n) != m_seen.end()) {
    *why = "given more than once";
    return false;
  }
  // Noted before the value is looked at, so even an empty `since` counts as given and a second one
  // is refused.
  m_seen.push_back(n);
  // The filter keeps a share of the catalog, since Matches needs it later for event names and
  // labels.
  if (context.catalog) m_catalog = context.catalog;
  if (value.find('\0') != std::string::npos) {
    *why = "holds a zero byte";
    return false;
  }
  if (value.empty()) return true;  // an empty field of a form: no criterion
  if (n == "since" || n == "until") {
    uint32_t t;
    TimePrecision p;
    const bool ok = context.relativeTimes ? ParseWhen(value, context.now, &t, &p) : ParseTimeText(value, &t, &p);
    if (!ok || (!context.relativeTimes && p == TimePrecision::kRaw)) {
      *why = context.relativeTimes ? std::string(kTimeForms)
                                   : "not a time: give YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (2000-2063)";
      // `since` keeps the first second of what was given and `until` takes the last, so the same
      // day in both covers that whole day.
      return false;
    }
    (n == "since" ? m_since : m_until) = n == "until" ? EndOfSpan(t, p) : t;
    return true;
  }
  if (n == "types" || n == "exclude-types") {
    if (!AddTypes(value, n == "types" ? &m_types : &m_excluded, why)) return false;
    if (n == "types") {
      // Rebuilt from the full list each time, as types may be given repeatedly. Types 1,3,8-11
      // give 0x00000F0A.
      m_mask = 0;
      for (const TypeRange& r : m_types) {
        // 32 types in a row touch every bit, so the mask is full; stopping here also spares a loop
        // over a range such as 0-2147483647.
        if (r.last - r.first >= 31) {
          m_mask = 0xFFFFFFFFu;
          break;
        }
        for (int64_t t = r.first; t <= r.last; ++t) m_mask |= 1u << (t & 31);
      }
    }
    return true;
  }
  if (n == "mask") {
    int64_t m;
    if (!ParseNumber(value, 0, 0, 0xFFFFFFFFll, &m)) {
      *why = "\"" + value + "\" is not a 32-bit number";
      return false;
    }
    m_mask = (uint32_t)m;
    m_haveMask = true;
    return true;
  }
  if (n == "info" || n == "detail") {
    int64_t v;
    if (!ParseNumber(value, 0, INT32_MIN, INT32_MAX, &v)) {
      *why = "\"" + value + "\" is not a 32-bit number";
      return false;
    }
    const Field* f = FindField(FieldOf(n));
    // Values for one field are gathered in one test, where a single hit is enough; tests on
    // different fields must all hold.
    for (NumberTest& t : m_numbers)
      if (t.field == f) {
        t.values.push_back((int32_t)v);
        return true;
      }
    m_numbers.push_back({f, {(int32_t)v}});
    return true;
  }
  // Text: a field's whole text or ~part; q: a part of any.
  const Field* f = n == "q" ? 0 : FindField(FieldOf(n));
  // q looks for a part in every case and keeps a leading '~' as text to find; for a field the '~'
  // is only the marker and is cut off.
  const bool part = !f || (!value.empty() && value[0] == '~');
  const std::string text = f && part ? value.substr(1) : value;
  // Decoded text (RecordText.h) may take up to 4 bytes for a stored one.
  const size_t width = f ? f->width : sizeof(LogItem::devicename);
  // With a text encoding set, a 32-byte user may decode to 128 bytes, so a longer wanted text is
  // still allowed up to that.
  const size_t room = TextEncodingSet() ? width * 4 : width;
  if (text.size() > room) {
    *why = std::string(f ? "longer than the record's field (" : "longer than any field (") + std::to_string(width) + " bytes)";
    return false;
  }
  if (part && text.empty()) {
    if (!f) return true;  // q= is no criterion
    *why = "\"~\": give the text to look for after ~";
    return false;
  }
  if (!f && text.empty()) return true;
  const bool exclude = IsExclusion(n);
  for (TextTest& t : m_texts)
    if (t.field == f && t.exclude == exclude) {
      // A part is folded once here, because TextMatches expects it folded; a whole name keeps its
      // case and is compared exactly.
      t.values.push_back({part, part ? FoldCase(text) : text});
      return true;
    }
  m_texts.push_back({f, exclude, {{part, part ? FoldCase(text) : text}}});
  return true;
}

// Holds the checks that need all criteria together, so it runs after the last Add. Types and mask
// both write m_mask, and the later one would silently replace the earlier.
bool Filter::Finish(std::string* name, std::string* why) {
  if (m_haveMask && !m_types.empty()) {
    *name = "mask";
    *why = "give types or mask, not both";
    return false;
  }
  // Zero stands for no bound, here and in Matches. Equal times are allowed and select that one
  // second.
  if (m_since && m_until && m_since > m_until) {
    *name = "since";
    *why = "later than until";
    return false;
  }
  return true;
}

// Tells whether one of the test's values is found, whatever its exclude flag; Matches applies the
// flag.
bool Filter::TextMatches(const TextTest& t, const LogItem& item) const {
  const Catalog* catalog = m_catalog.get();
  if (t.field) {
    const std::string v = FieldText(*t.field, item, catalog);
    for (const auto& want : t.values)
      if (want.first ? ContainsFolded(v, want.second) : v == want.second) return true;
    return false;
  }
  // Each text is kept apart so that a hit cannot run across two fields. Event names and labels
  // join in only with a catalog, being empty without one.
  std::vector<std::string> texts;
  for (const Field& f : Fields())
    if (f.kind == FieldKind::kText || ((f.kind == FieldKind::kEvent || f.kind == FieldKind::kLabel) && catalog))
      texts.push_back(FoldCase(FieldText(f, item, catalog)));
  for (const auto& want : t.values)
    for (const std::string& s : texts)
      if (s.find(want.second) != std::string::npos) return true;
  return false;
}

bool Filter::Matches(const LogItem& item) const {
  // As the library's reader: type mask (no negative type), magic, time range.
  if (item.type < 0 || !(m_mask & (1u << (item.type & 31)))) return false;
  if (item.magic != ZKLOG_ITEM_MAGIC) return false;
  if (m_since && m_since > item.time) return false;
  if (m_until && m_until < item.time) return false;
  auto in = [&](const std::vector<TypeRange>& ranges) {
    for (const TypeRange& r : ranges)
      if (item.type >= r.first && item.type <= r.last) return true;
    return false;
  };
  // The mask has only 32 bits, so type 33 passes as type 1 does; the exact ranges settle it.
  if (!m_types.empty() && !in(m_types)) return false;
  // Comes after the wanted types, so a type in both lists is left out.
  if (in(m_excluded)) return false;
  for (const NumberTest& t : m_numbers)
    if (std::find(t.values.begin(), t.values.end(), FieldInt(*t.field, item)) == t.values.end()) return false;
  // A wanted text that is missing and an excluded text that is found both make the two sides
  // equal, and the record fails.
  for (const TextTest& t : m_texts)
    if (TextMatches(t, item) == t.exclude) return false;
  return true;
}

// m_mask need not be looked at: Add changes it only for types or mask, and both leave their own
// trace here.
bool Filter::TimeOnly() const {
  return !m_haveMask && m_types.empty() && m_excluded.empty() && m_numbers.empty() && m_texts.empty();
}

// Judges a set of records by its combined type mask and its time span. False means none can match;
// true only means some might, and each still has to go through Matches. A zero `oldest` or
// `newest` switches off the test that uses it.
bool Filter::MayHold(uint32_t typeMask, uint32_t oldest, uint32_t newest) const {
  if (!(typeMask & m_mask)) return false;
  if (m_since && newest && newest < m_since) return false;
  if (m_until && oldest && oldest > m_until) return false;
  return true;
}

// Ranges are written beside the mask because types 1 and 33 give the same mask. The order of
// values counts, so the same criteria given in another order make another key.
std::string Filter::Key() const {
  std::string key = std::to_string(m_since) + "|" + std::to_string(m_until) + "|" + std::to_string(m_mask) + "|";
  for (const TypeRange& r : m_types) key += std::to_string(r.first) + "-" + std::to_string(r.last) + ",";
  key += "|";
  for (const TypeRange& r : m_excluded) key += std::to_string(r.first) + "-" + std::to_string(r.last) + ",";
  for (const NumberTest& t : m_numbers) {
    key += std::string("|") + t.field->name + "=";
    for (int32_t v : t.values) key += std::to_string(v) + ",";
  }
  for (const TextTest& t : m_texts) {
    key += std::string("|") + (t.exclude ? "-" : "") + (t.field ? t.field->name : "q") + "=";
    // The length before each value keeps separators inside a text from being read as structure:
    // user bob gives "|user==3:bob", and ~Bob gives "|user=~3:bob".
    for (const auto& v : t.values) key += (v.first ? "~" : "=") + std::to_string(v.second.size()) + ":" + v.second;
  }
  return key;
}

// Starts from an empty filter and stops at the first error, leaving `out` partly filled. `name` is
// set before each Add so that a failure points to its criterion; Finish puts its own name there
// when it fails.
bool ParseFilter(const std::vector<std::pair<std::string, std::string>>& in, const FilterContext& context, Filter* out,
                 std::string* name, std::string* why) {
  *out = Filter();
  for (const auto& kv : in) {
    *name = kv.first;
    if (!out->Add(kv.first, kv.second, context, why)) return false;
  }
  return out->Finish(name, why);
}

}  // namespace zkrecord
