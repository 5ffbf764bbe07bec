// SPDX-License-Identifier: Apache-2.0
// Record formats of the zklog tool: the table for people, CSV (RFC 4180) and
// JSON Lines for programs, and the readers that take CSV and JSON Lines back
// in, so that the output of `zklog query` can be written with `zklog write`.
//
// Fields (Fields.h), by the names the library's own prints use: time, type,
// info, user, devicetype, devicename, groupname, chntype, chnname, detail. The time is
// text "YYYY-MM-DD HH:MM:SS" (or "0x%08X" for a packed value that is no
// valid date, such as the empty time 0). Text fields are bytes up to their
// first zero. The reserved bytes 4-7 and 256-511 travel as hex in reserved0
// and reserved1 (empty or absent while zero). The record magic is always 264
// and is not shown.
#ifndef ZKLOG_TOOLS_FORMATS_H
#define ZKLOG_TOOLS_FORMATS_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "read/Cursor.h"
#include "Fields.h"
#include "RecordTime.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

// Time text and its forms: the record library's (RecordTime.h).
using zkrecord::ParseTimeText;
using zkrecord::TimePrecision;

enum class OutputFormat { kTable, kCsv, kJson };

// What a writer prints besides the record's fields.
struct WriterOptions {
  bool showCursor = false;  // a "cursor" column in the table and CSV (JSON: always, when given)
  // The fields to print, in this order (--fields); empty: the format's own.
  // With fields chosen, the cursor is printed only when showCursor is set.
  std::vector<const Field*> fields;
  bool labels = false;     // each labelled number followed by its label (--labels)
  bool csvGuard = false;   // CSV: the formula guard (RecordFormat.h, --csv-guard)
  // The table on a terminal: the widest a line may be (0: no bound; longer
  // fields are cut with an ellipsis), and colour by the catalog's severity.
  size_t maxWidth = 0;
  bool color = false;
};
// "time,user,event" (and "cursor") to the fields of WriterOptions; false
// with `why` for a name that is no field.
bool ParseFieldList(const std::string& text, WriterOptions* options, std::string* why);

class RecordWriter {
public:
  virtual ~RecordWriter() {}
  // `cursor`: where the record lies (Cursor.h), or none.
  virtual void Add(const LogItem& item, const Cursor* cursor = 0) = 0;
  virtual void Finish() = 0;  // writes what is held; prints the table's close
};
std::unique_ptr<RecordWriter> MakeRecordWriter(OutputFormat format, FILE* out, const WriterOptions& options = WriterOptions());

enum class InputFormat { kAuto, kCsv, kJson };

// Reads records from CSV (with a header row naming the columns, in any
// order; "type" is required) or JSON Lines (one object per line).
class RecordReader {
public:
  RecordReader(FILE* in, InputFormat format) : m_in(in), m_format(format) {}
  // 1: a record was read; 0: end of input; -1: bad input (`error` names the
  // line).
  int Next(LogItem* item, std::string* error);
  uint64_t Line() const { return m_line; }
  // The line the next record starts on (after blank lines, if any).
  uint64_t NextLine() const { return m_nextLine; }
  // False when the last record read gave no time (the caller decides).
  bool TimeGiven() const { return m_timeGiven; }

private:
  int NextCsv(LogItem* item, std::string* error);
  int NextJson(LogItem* item, std::string* error);
  // One CSV record: false at the end of input; `error` set for bad quoting.
  bool ReadCsvRecord(std::vector<std::string>* fields, std::string* error);

  FILE* m_in;
  InputFormat m_format;
  uint64_t m_line = 0;  // line of the record being read (1-based)
  uint64_t m_nextLine = 1;
  bool m_started = false;
  bool m_timeGiven = false;
  std::vector<std::string> m_columns;
};

}  // namespace zklog

#endif  // ZKLOG_TOOLS_FORMATS_H
