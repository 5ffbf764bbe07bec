// SPDX-License-Identifier: Apache-2.0
// RecordFilter: the one filter model of every front end. The tool's options
// (zklog query --user ...), the viewer's query parameters (?user=...) and
// the forwarder's options are all criteria by the same names, parsed here
// into a Filter that tests records (Matches) and clusters (MayHold).
//
// Criteria (FilterCriteria() is the table; a new criterion is a row there
// and its test in Matches, nothing else):
//   since, until      a time (RecordTime.h); until runs to the end of the
//                     day or minute it names
//   types             "1,3,8-11,login,Sessions": numbers, ranges, type
//                     names and group names of the catalog
//   exclude-types     the same list, of types to leave out
//   mask              the library's type mask (bit type & 31); not with types
//   user, device, group, channel
//                     the whole field, or "~part": a part of it in any case
//                     (Unicode case folding, RecordText.h)
//   q (or grep)       "part" of any text field, the event name or a label,
//                     in any case
//   info, detail      a number
// Values of one criterion given more than once mean either (--user a
// --user b: a's records and b's); different criteria must all hold. An
// empty value is no criterion (a form's empty field).
//
// The library's reader does the time range and the type mask (Mask()); the
// rest is tested on each record it returns. A Filter is a value: copy it,
// share it read-only between threads.
#ifndef ZKRECORD_RECORDFILTER_H
#define ZKRECORD_RECORDFILTER_H

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Catalog.h"
#include "RecordFields.h"
#include "ZKLog/ZKLog.h"

namespace zkrecord {

struct FilterCriterion {
  const char* name;   // query parameter; the tool's option is "--" + name
  const char* help;   // one line, for the tool's --help
  bool repeatable;    // values given more than once mean either
};
const std::vector<FilterCriterion>& FilterCriteria();
const FilterCriterion* FindCriterion(const std::string& name);  // "grep" finds "q"

// What parsing a criterion may use.
struct FilterContext {
  std::shared_ptr<const Catalog> catalog;  // type and group names; null: numbers only
  int64_t now = 0;                          // seconds since 1970, for "-2h", "today", ...
  bool relativeTimes = true;                // false: the absolute time forms only
};

class Filter {
public:
  // Adds one value of criterion `name`; false with `why` (what is wrong
  // with the value, without the criterion's name) when it is not one.
  bool Add(const std::string& name, const std::string& value, const FilterContext& context, std::string* why);
  // After the last Add: checks that go across criteria; false with `why`
  // and the criterion in `name`.
  bool Finish(std::string* name, std::string* why);

  uint32_t Since() const { return m_since; }
  uint32_t Until() const { return m_until; }
  // The type mask for the library's reader.
  uint32_t Mask() const { return m_mask; }
  // True when `item` passes every criterion (as the library's reader
  // would, then the rest).
  bool Matches(const LogItem& item) const;
  // False when no record of a cluster with this type mask and these oldest
  // and newest times can match (the time range and the mask); true else.
  bool MayHold(uint32_t typeMask, uint32_t oldest, uint32_t newest) const;
  // Only a time range (or nothing): what matches can be counted from the
  // index entries alone.
  bool TimeOnly() const;
  // Canonical text of every criterion, to tie a paging cursor to a filter.
  std::string Key() const;

private:
  struct TypeRange {
    int64_t first, last;
  };
  struct TextTest {
    const Field* field;  // null: any text field, the event name and labels (q)
    bool exclude;        // exclude-<field>: a record meeting a value is left out
    std::vector<std::pair<bool, std::string>> values;  // (part, text); a part folded
  };
  struct NumberTest {
    const Field* field;
    std::vector<int32_t> values;
  };
  bool AddTypes(const std::string& text, std::vector<TypeRange>* out, std::string* why) const;
  bool TextMatches(const TextTest& t, const LogItem& item) const;

  std::shared_ptr<const Catalog> m_catalog;
  uint32_t m_since = 0, m_until = 0;  // packed, inclusive; 0: no bound
  uint32_t m_mask = 0xFFFFFFFFu;
  bool m_haveMask = false;
  std::vector<TypeRange> m_types, m_excluded;  // m_types empty: every type
  std::vector<TextTest> m_texts;
  std::vector<NumberTest> m_numbers;
  std::vector<std::string> m_seen;  // criteria given
};

// Parses criteria from name/value pairs (query parameters) into `out`,
// checking each name against the table; false with `why` and the bad
// criterion in `name`.
bool ParseFilter(const std::vector<std::pair<std::string, std::string>>& in, const FilterContext& context, Filter* out,
                 std::string* name, std::string* why);

}  // namespace zkrecord

#endif  // ZKRECORD_RECORDFILTER_H
