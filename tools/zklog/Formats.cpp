// SPDX-License-Identifier: Apache-2.0
// Record formats of the zklog tool (see Formats.h).
#include "Formats.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Encoding.h"
#include "Fields.h"
#include "raw/RawLog.h"
#include "RecordFormat.h"
#include "RecordText.h"

namespace zklog {

using zkrecord::AppendJsonString;

namespace {

using Json = nlohmann::ordered_json;

// Where a record lay in the log it was read from: printed, ignored on input.
const char kCursorColumn[] = "cursor";

// Lead bytes C2 and C3 cover U+0080 to U+00FF. The low two bits of the lead and the low six of the
// next byte make the Latin-1 byte: C3 A9 gives (3 << 6) | 0x29, which is 0xE9. Other leads return
// false, with the part converted so far left in *out. The input comes from the JSON parser, which
// refuses malformed UTF-8, so the byte after a lead is a continuation byte.
bool Utf8ToLatin1(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      *out += (char)c;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
      *out += (char)(((c & 0x03) << 6) | ((unsigned char)s[++i] & 0x3F));
    } else {
      return false;
    }
  }
  return true;
}

// --- Table ------------------------------------------------------------------

// Bytes that would break a table line are shown as \xHH.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass through, which keeps UTF-8 text whole. A tab becomes \x09, and an
    // ESC inside a record cannot reach the terminal as a control sequence.
    if (c < 0x20 || c == 0x7F) {
      char b[8];
      snprintf(b, sizeof(b), "\\x%02X", c);
      out += b;
    } else {
      out += (char)c;
    }
  }
  return out;
}

// Holds back up to 1000 rows to learn the column widths, then prints the header, the held rows and
// from there on each row as it comes. Finish must be called: a shorter table is not printed before
// that, and the destructor does not do it.
class TableWriter : public RecordWriter {
public:
  TableWriter(FILE* out, const WriterOptions& o) : m_out(out), m_options(o) {
    if (m_options.labels) m_fields = zkrecord::WithLabels(m_fields);
  }
  void Add(const LogItem& item, const Cursor* cursor) override {
    std::vector<std::string> row;
    for (const Field* f : m_fields) {
      const bool text = f->kind == FieldKind::kText || f->kind == FieldKind::kLabel || f->kind == FieldKind::kEvent;
      row.push_back(text ? Printable(FieldText(*f, item)) : FieldText(*f, item));
    }
    // A missing cursor still takes a cell, since cells and m_widths are matched by index.
    if (m_options.showCursor) row.push_back(cursor ? cursor->Text() : "");
    m_count++;
    const char* colour = Colour(item);
    if (m_printedHeader) {
      PrintRow(row, colour);
      return;
    }
    // Colours are string literals or null, so keeping the pointers is enough; the list runs
    // parallel to m_rows.
    m_colours.push_back(colour);
    m_rows.push_back(std::move(row));
    // Column widths come from the first rows; later rows are printed at once.
    if (m_rows.size() >= 1000) PrintHeld();
  }
  void Finish() override {
    // Prints the header and the rule even when no record was added, and does nothing if the rows
    // are already out.
    PrintHeld();
    fprintf(m_out, "(%llu record%s)\n", (unsigned long long)m_count, m_count == 1 ? "" : "s");
    fflush(m_out);
  }

private:
  void PrintHeld() {
    if (m_printedHeader) return;
    std::vector<std::string> header;
    for (const Field* f : m_fields) header.push_back(f->name);
    if (m_options.showCursor) header.push_back("cursor");
    m_widths.assign(header.size(), 0);
    for (size_t i = 0; i < header.size(); ++i) m_widths[i] = DisplayWidth(header[i]);
    for (const auto& row : m_rows)
      for (size_t i = 0; i < row.size(); ++i) m_widths[i] = std::max(m_widths[i], DisplayWidth(row[i]));
    // Has to come between measuring and the first PrintRow, which pads and cuts by the final
    // widths.
    FitColumns();
    PrintRow(header, 0);
    std::vector<std::string> rule;
    for (size_t w : m_widths) rule.push_back(std::string(w, '-'));
    PrintRow(rule, 0);
    m_printedHeader = true;
    for (size_t i = 0; i < m_rows.size(); ++i) PrintRow(m_rows[i], m_colours[i]);
    m_rows.clear();
    m_colours.clear();
  }
  // With a bound on the line, the widest text columns give way one column
  // at a time, down to 8 (or their heading); times and numbers keep their
  // width. A line still too wide is cut at the bound.
  void FitColumns() {
    if (m_options.maxWidth == 0 || m_widths.empty()) return;
    auto total = [&]() {
      // Counts the two spaces that PrintRow puts between neighbouring columns.
      size_t t = 2 * (m_widths.size() - 1);
      for (size_t w : m_widths) t += w;
      return t;
    };
    std::vector<size_t> floor(m_widths.size());
    for (size_t i = 0; i < m_widths.size(); ++i) {
      // The cursor column lies past the end of m_fields, so f is null there and the column keeps
      // its width.
      const Field* f = i < m_fields.size() ? m_fields[i] : 0;
      const bool text = f && (f->kind == FieldKind::kText || f->kind == FieldKind::kEvent || f->kind == FieldKind::kLabel ||
                              f->kind == FieldKind::kHex);
      // The floor is never above the current width, so the unsigned subtractions below cannot
      // wrap. A text column of width 30 named "user" may shrink to 8; one of width 5 stays at 5.
      floor[i] = text ? std::min(m_widths[i], std::max<size_t>(8, DisplayWidth(f->name))) : m_widths[i];
    }
    // Takes one column at a time from whichever has the most room above its floor, the leftmost on
    // a tie. Widths 20, 12 and 10 with floors 8, 8 and 10 make 46 with the gaps; for a bound of 40
    // the first loses 6, giving 14, 12 and 10.
    while (total() > m_options.maxWidth) {
      size_t widest = 0;
      for (size_t i = 1; i < m_widths.size(); ++i)
        if (m_widths[i] - floor[i] > m_widths[widest] - floor[widest]) widest = i;
      if (m_widths[widest] <= floor[widest]) break;  // as narrow as they go
      m_widths[widest]--;
    }
    // Set even when nothing had to shrink, because rows after the held ones were not measured and
    // may be wider.
    m_cut = true;
  }
  void PrintRow(const std::vector<std::string>& row, const char* colour) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      const std::string cell = m_cut ? FitWidth(row[i], m_widths[i]) : row[i];
      line += cell;
      // Padding goes by terminal columns and not by bytes, or rows with accented or wide
      // characters would not line up. Without a bound on the line, a late row may be wider than
      // its column; the comparison below keeps the subtraction from wrapping.
      const size_t w = DisplayWidth(cell);
      if (i + 1 < row.size() && w < m_widths[i]) line.append(m_widths[i] - w, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Cut before the colour is added, so the escape codes neither count towards the width nor lose
    // the closing reset.
    if (m_cut) line = FitWidth(line, m_options.maxWidth);
    if (colour) line = colour + line + "\x1b[0m";
    line += '\n';
    fwrite(line.data(), 1, line.size(), m_out);
  }
  // Failures and alarms stand out: err and worse in red, warning in yellow,
  // notice in bold (the type's syslog severity in the catalog).
  const char* Colour(const LogItem& item) const {
    // Null means the row is printed without escape codes.
    if (!m_options.color || !ToolCatalog()) return 0;
    const int s = ToolCatalog()->Severity(item.type, 6);
    return s <= 3 ? "\x1b[31m" : s == 4 ? "\x1b[33m" : s == 5 ? "\x1b[1m" : 0;
  }

  FILE* m_out;
  WriterOptions m_options;
  // Initialised from m_options, which must therefore stay declared above it; the constructor body
  // may then add the labels.
  std::vector<const Field*> m_fields = m_options.fields.empty() ? TableFields() : m_options.fields;
  bool m_printedHeader = false;
  uint64_t m_count = 0;
  std::vector<std::vector<std::string>> m_rows;
  std::vector<const char*> m_colours;  // of m_rows
  std::vector<size_t> m_widths;
  bool m_cut = false;  // cells cut to m_widths
};

// --- CSV --------------------------------------------------------------------

class CsvWriter : public RecordWriter {
public:
  CsvWriter(FILE* out, const WriterOptions& o) : m_out(out), m_options(o) {
    if (m_options.fields.empty()) m_options.fields = zkrecord::ExportedFields();
    if (m_options.labels) m_options.fields = zkrecord::WithLabels(m_options.fields);
    // The header goes out on construction, so an export without records still has one. The field
    // list must be final by now, since Add builds its rows from the same list.
    std::string line = zkrecord::CsvHeader(m_options.fields);
    if (m_options.showCursor) line += ",cursor";
    line += "\r\n";
    fwrite(line.data(), 1, line.size(), m_out);
  }
  void Add(const LogItem& item, const Cursor* cursor) override {
    std::string line = zkrecord::CsvRow(item, m_options.fields, ToolCatalog(), m_options.csvGuard);
    // Writes an empty last field when there is no cursor, so that rows match the header; NextCsv
    // refuses a row with a different count.
    if (m_options.showCursor) line += "," + (cursor ? cursor->Text() : std::string());
    line += "\r\n";
    fwrite(line.data(), 1, line.size(), m_out);
  }
  void Finish() override { fflush(m_out); }

private:
  FILE* m_out;
  WriterOptions m_options;
};

// --- JSON Lines -------------------------------------------------------------

// JSON Lines, one object per record (RecordFormat.h): a JSON export runs at
// the speed of the CSV one.
class JsonWriter : public RecordWriter {
public:
  JsonWriter(FILE* out, const WriterOptions& o) : m_out(out), m_options(o) {
    // Must be worked out before the next line fills in the field list: an empty list means the
    // caller named no fields, and the cursor is then included by default.
    m_cursor = m_options.fields.empty() || m_options.showCursor;
    if (m_options.fields.empty()) m_options.fields = zkrecord::ExportedFields();
    if (m_options.labels) m_options.fields = zkrecord::WithLabels(m_options.fields);
  }
  void Add(const LogItem& item, const Cursor* cursor) override {
    // m_extra and m_line are members so that their memory is reused from record to record.
    m_extra.clear();
    // Without a cursor the key is left out, where the CSV writer leaves an empty field.
    if (cursor && m_cursor) {
      std::string c;
      AppendJsonString(&c, cursor->Text());
      m_extra.push_back({"cursor", c});
    }
    m_line.clear();
    zkrecord::AppendJsonRecord(&m_line, item, m_options.fields, ToolCatalog(), m_extra);
    m_line += '\n';
    fwrite(m_line.data(), 1, m_line.size(), m_out);
  }
  void Finish() override { fflush(m_out); }

private:
  FILE* m_out;
  WriterOptions m_options;
  bool m_cursor;
  std::vector<std::pair<std::string, std::string>> m_extra;
  std::string m_line;
};

}  // namespace

// --- Shared helpers ---------------------------------------------------------

std::unique_ptr<RecordWriter> MakeRecordWriter(OutputFormat format, FILE* out, const WriterOptions& options) {
  switch (format) {
    case OutputFormat::kCsv: return std::unique_ptr<RecordWriter>(new CsvWriter(out, options));
    case OutputFormat::kJson: return std::unique_ptr<RecordWriter>(new JsonWriter(out, options));
    // Leaves the switch for the table writer below, which also serves as the fallback for a value
    // outside the enum. The writers flush the stream but do not close it; that stays with the
    // caller.
    case OutputFormat::kTable: break;
  }
  return std::unique_ptr<RecordWriter>(new TableWriter(out, options));
}

bool ParseFieldList(const std::string& text, WriterOptions* options, std::string* why) {
  options->fields.clear();
  size_t start = 0;
  // The bound is inclusive so that "type," yields an empty last name, which is looked up like the
  // others and not dropped. Without a further comma, start moves past the end and the loop stops.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    // The cursor is no Field, so it becomes a flag; its place in the list is lost and the writers
    // put it last.
    if (name == kCursorColumn) {
      options->showCursor = true;
      continue;
    }
    const Field* f = FindField(name);
    if (!f) {
      *why = "\"" + name + "\" is no field (fields: " + ExportedFieldNames() + ", cursor)";
      return false;
    }
    options->fields.push_back(f);
  }
  // "cursor" alone is refused too: the writers take an empty list to mean their default fields.
  if (options->fields.empty()) {
    *why = "name at least one field";
    return false;
  }
  return true;
}

// --- Readers ----------------------------------------------------------------

int RecordReader::Next(LogItem* item, std::string* error) {
  // The first call settles the format and reads the CSV header. Calls return 1 with a record, 0 at
  // the end of input and -1 with *error set.
  if (!m_started) {
    m_started = true;
    // Leading white space is skipped; a '{' starts JSON Lines.
    int c;
    // EF, BB and BF are the bytes of a UTF-8 byte order mark. Newlines skipped here are counted to
    // keep later line numbers right.
    while ((c = getc(m_in)) != EOF && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xEF || c == 0xBB || c == 0xBF))
      if (c == '\n') m_nextLine++;
    if (c == EOF) return 0;
    ungetc(c, m_in);
    if (m_format == InputFormat::kAuto) m_format = c == '{' ? InputFormat::kJson : InputFormat::kCsv;
    if (m_format == InputFormat::kCsv) {
      std::string err;
      if (!ReadCsvRecord(&m_columns, &err)) {
        *error = "line " + std::to_string(m_line) + ": " + (err.empty() ? "no header row" : err);
        return -1;
      }
      bool haveType = false;
      for (size_t i = 0; i < m_columns.size(); ++i) {
        const std::string& name = m_columns[i];
        const Field* f = FindField(name);
        if (name == kCursorColumn) f = 0;
        // Label columns are accepted although they are not exported fields, so a table written
        // with labels can be read back.
        if ((!f || !(f->exported || f->kind == FieldKind::kLabel)) && name != kCursorColumn) {
          *error = "line " + std::to_string(m_line) + ": unknown column \"" + name + "\" (columns: " + ExportedFieldNames() + ")";
          return -1;
        }
        // A repeated column would let its later cell overwrite the earlier one without notice.
        for (size_t j = 0; j < i; ++j)
          if (m_columns[j] == name) {
            *error = "line " + std::to_string(m_line) + ": column \"" + name + "\" appears twice";
            return -1;
          }
        haveType = haveType || name == "type";
      }
      if (!haveType) {
        *error = "line " + std::to_string(m_line) + ": the header row has no \"type\" column";
        return -1;
      }
    }
  }
  return m_format == InputFormat::kJson ? NextJson(item, error) : NextCsv(item, error);
}

// Reads one record character by character. It returns false with *error untouched at the end of
// input and with a message on bad quoting, so callers pass an empty string and test it. The line
// a,"b ""x"", c" gives two fields: a and b "x", c.
bool RecordReader::ReadCsvRecord(std::vector<std::string>* fields, std::string* error) {
  fields->clear();
  // Errors name the line a record starts on, while m_nextLine moves on through line breaks inside
  // quotes.
  m_line = m_nextLine;
  int c = getc(m_in);
  if (c == EOF) return false;
  std::string field;
  bool quoted = false, wasQuoted = false;
  for (;; c = getc(m_in)) {
    if (quoted) {
      if (c == EOF) {
        *error = "a quoted field is not closed";
        return false;
      }
      if (c == '"') {
        // Two quotes in a row stand for one; a single quote ends the quoted part, and the
        // character after it goes back. Pushing back EOF does nothing.
        int d = getc(m_in);
        if (d == '"') {
          field += '"';
          continue;
        }
        ungetc(d, m_in);
        quoted = false;
        continue;
      }
      if (c == '\n') m_nextLine++;
      field += (char)c;
      continue;
    }
    // A quote opens a quoted field just at its start; later in an unquoted field it is an ordinary
    // character.
    if (c == '"' && field.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
      continue;
    }
    if (c == ',' ) {
      fields->push_back(field);
      field.clear();
      wasQuoted = false;
      continue;
    }
    // CR LF and a lone CR both end a record outside quotes.
    if (c == '\r') {
      int d = getc(m_in);
      if (d != '\n') ungetc(d, m_in);
      c = '\n';
    }
    // End of input closes the last record too, so a file need not end in a newline. The field is
    // added even when empty: "a," has two fields.
    if (c == '\n' || c == EOF) {
      if (c == '\n') m_nextLine++;
      fields->push_back(field);
      return true;
    }
    if (wasQuoted) {
      *error = "text after the closing quote of a field";
      return false;
    }
    field += (char)c;
  }
}

int RecordReader::NextCsv(LogItem* item, std::string* error) {
  std::vector<std::string> fields;
  for (;;) {
    std::string err;
    if (!ReadCsvRecord(&fields, &err)) {
      if (err.empty()) return 0;
      *error = "line " + std::to_string(m_line) + ": " + err;
      return -1;
    }
    if (!(fields.size() == 1 && fields[0].empty())) break;  // blank line
  }
  const std::string at = "line " + std::to_string(m_line) + ": ";
  // Must hold before the loop, which uses one index for cells and columns.
  if (fields.size() != m_columns.size()) {
    *error = at + std::to_string(fields.size()) + " fields, but the header names " + std::to_string(m_columns.size());
    return -1;
  }
  *item = NewItem();
  bool haveTime = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (m_columns[i] == kCursorColumn) continue;  // where the record lay in the log it came from
    // Next has checked the header names against FindField, so apart from the cursor, skipped
    // above, no lookup returns null here.
    const Field& f = *FindField(m_columns[i]);
    std::string err;
    if (!SetFieldValue(f, FieldValue::Text(fields[i]), f.name, item, &err)) {
      *error = at + err;
      return -1;
    }
    // An empty time cell counts as no time given.
    haveTime = haveTime || (f.kind == FieldKind::kTime && !fields[i].empty());
  }
  m_timeGiven = haveTime;
  return 1;
}

int RecordReader::NextJson(LogItem* item, std::string* error) {
  std::string line;
  for (;;) {
    line.clear();
    m_line = m_nextLine;
    int c;
    while ((c = getc(m_in)) != EOF && c != '\n') line += (char)c;
    // A last line without a newline still holds a record, so the end of input counts just when
    // nothing was read.
    if (c == EOF && line.empty()) return 0;
    m_nextLine++;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) break;
    if (c == EOF) return 0;
  }
  const std::string at = "line " + std::to_string(m_line) + ": ";
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = at + "not a JSON object";
    return -1;
  }
  *item = NewItem();
  std::vector<std::string> latin1;
  // Read ahead of the other keys, because the list may stand after the fields it applies to.
  if (j.contains("latin1")) {
    const Json& l = j["latin1"];
    if (!l.is_array()) {
      *error = at + "latin1 must be a list of field names";
      return -1;
    }
    for (const Json& n : l) {
      if (!n.is_string()) {
        *error = at + "latin1 must be a list of field names";
        return -1;
      }
      latin1.push_back(n.get<std::string>());
    }
  }
  bool haveType = false, haveTime = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    const Json& v = it.value();
    if (name == "latin1" || name == kCursorColumn) continue;
    const Field* f = FindField(name);
    if (!f || !(f->exported || f->kind == FieldKind::kLabel)) {
      *error = at + "unknown field \"" + name + "\"";
      return -1;
    }
    FieldValue value;
    value.json = true;
    if (v.is_string()) {
      value.text = v.get<std::string>();
      // Fields listed in latin1 go back to one byte per character. The source is fetched again
      // because Utf8ToLatin1 clears its output first, so value.text cannot serve as both.
      if (f->kind == FieldKind::kText && std::find(latin1.begin(), latin1.end(), name) != latin1.end() &&
          !Utf8ToLatin1(v.get<std::string>(), &value.text)) {
        *error = at + name + " is listed in latin1 but holds characters beyond U+00FF";
        return -1;
      }
    } else if (v.is_number_integer()) {
      value.kind = FieldValue::kNumber;
      // Numbers above INT64_MAX are held at that limit; converted directly, 18446744073709551615
      // would turn into -1.
      value.number = v.is_number_unsigned() && v.get<uint64_t>() > (uint64_t)INT64_MAX ? INT64_MAX : v.get<int64_t>();
    } else {
      // Fractions, booleans, null, arrays and objects get here; SetFieldValue decides what becomes
      // of them.
      value.kind = FieldValue::kOther;
    }
    std::string err;
    if (!SetFieldValue(*f, value, name, item, &err)) {
      *error = at + err;
      return -1;
    }
    haveType = haveType || f->kind == FieldKind::kType;
    haveTime = haveTime || (f->kind == FieldKind::kTime && !value.text.empty());
  }
  if (!haveType) {
    *error = at + "the record has no \"type\"";
    return -1;
  }
  // Reached just on success, so after an error the flag still describes an earlier record.
  m_timeGiven = haveTime;
  return 1;
}

}  // namespace zklog
