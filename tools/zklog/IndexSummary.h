// SPDX-License-Identifier: Apache-2.0
// IndexSummary: the totals of a log's index, as `info`, `clear` and `write`
// state them (from the library's read-only open, or from the raw look at
// the files before a writing command lets the library open them).
#ifndef ZKLOG_TOOLS_INDEXSUMMARY_H
#define ZKLOG_TOOLS_INDEXSUMMARY_H

#include <stdint.h>

namespace zklog {

struct IndexSummary {
  uint32_t clustersUsed = 0;
  uint64_t records = 0;
  uint32_t oldest = 0, newest = 0;  // packed times; 0 when no record
  uint32_t currentCount = 0;
  // Records with the record magic that follow the last counted record in
  // its data sector: a save that wrote the data sector and not the index.
  uint32_t uncounted = 0;
};

}  // namespace zklog

#endif  // ZKLOG_TOOLS_INDEXSUMMARY_H
