// Record formats of the zklog tool (see Formats.h).
#include "Formats.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Encoding.h"
#include "EventTypes.h"
#include "Fields.h"
#include "RawLog.h"

namespace zklog {

namespace {

using Json = nlohmann::ordered_json;

// Where a record lay in the log it was read from: printed, ignored on input.
const char kCursorColumn[] = "cursor";

bool ValidUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = (unsigned char)s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t j = 1; j < len; ++j) {
      unsigned char d = (unsigned char)s[i + j];
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += (char)c;
    } else {
      out += (char)(0xC0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3F));
    }
  }
  return out;
}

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

class TableWriter : public RecordWriter {
public:
  TableWriter(FILE* out, const WriterOptions& o) : m_out(out), m_options(o) {}
  void Add(const LogItem& item, const Cursor* cursor) override {
    std::vector<std::string> row;
    for (const Field* f : m_fields) row.push_back(f->kind == FieldKind::kText ? Printable(FieldText(*f, item)) : FieldText(*f, item));
    if (m_options.showCursor) row.push_back(cursor ? cursor->Text() : "");
    m_count++;
    if (m_printedHeader) {
      PrintRow(row);
      return;
    }
    m_rows.push_back(std::move(row));
    // Column widths come from the first rows; later rows are printed at once.
    if (m_rows.size() >= 1000) PrintHeld();
  }
  void Finish() override {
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
    PrintRow(header);
    std::vector<std::string> rule;
    for (size_t w : m_widths) rule.push_back(std::string(w, '-'));
    PrintRow(rule);
    m_printedHeader = true;
    for (const auto& row : m_rows) PrintRow(row);
    m_rows.clear();
  }
  void PrintRow(const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      line += row[i];
      const size_t w = DisplayWidth(row[i]);
      if (i + 1 < row.size() && w < m_widths[i]) line.append(m_widths[i] - w, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    fwrite(line.data(), 1, line.size(), m_out);
  }

  FILE* m_out;
  WriterOptions m_options;
  const std::vector<const Field*> m_fields = m_options.fields.empty() ? TableFields() : m_options.fields;
  bool m_printedHeader = false;
  uint64_t m_count = 0;
  std::vector<std::vector<std::string>> m_rows;
  std::vector<size_t> m_widths;
};

// --- CSV --------------------------------------------------------------------

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

class CsvWriter : public RecordWriter {
public:
  CsvWriter(FILE* out, const WriterOptions& o) : m_out(out), m_options(o) {
    if (m_options.fields.empty())
      for (const Field& f : Fields())
        if (f.exported) m_options.fields.push_back(&f);
    std::string line;
    for (const Field* f : m_options.fields) line += std::string(line.empty() ? "" : ",") + f->name;
    if (m_options.showCursor) line += ",cursor";
    line += "\r\n";
    fwrite(line.data(), 1, line.size(), m_out);
  }
  void Add(const LogItem& item, const Cursor* cursor) override {
    std::string line;
    bool first = true;
    for (const Field* f : m_options.fields) {
      if (!first) line += ',';
      first = false;
      line += CsvField(FieldText(*f, item));
    }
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

// JSON text of a UTF-8 string, escaped as nlohmann::json's dump() does.
void AppendJsonString(std::string* out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  *out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          *out += hex[c >> 4];
          *out += hex[c & 15];
        } else {
          *out += (char)c;
        }
    }
  }
  *out += '"';
}

// JSON Lines, one object per record, built by hand: a JSON export runs at
// the speed of the CSV one.
class JsonWriter : public RecordWriter {
public:
  JsonWriter(FILE* out, const WriterOptions& o) : m_out(out), m_options(o) {
    m_cursor = m_options.fields.empty() || m_options.showCursor;
    if (m_options.fields.empty())
      for (const Field& f : Fields())
        if (f.exported) m_options.fields.push_back(&f);
  }
  void Add(const LogItem& item, const Cursor* cursor) override {
    std::string& line = m_line;
    line.clear();
    line += '{';
    std::string latin1;
    auto key = [&](const char* name) {
      if (line.size() > 1) line += ',';
      line += '"';
      line += name;
      line += "\":";
    };
    for (const Field* f : m_options.fields) {
      switch (f->kind) {
        case FieldKind::kType:
        case FieldKind::kInt:
          key(f->name);
          line += std::to_string(FieldInt(*f, item));
          break;
        case FieldKind::kText: {
          std::string s = FieldText(*f, item);
          key(f->name);
          if (ValidUtf8(s)) {
            AppendJsonString(&line, s);
          } else {
            AppendJsonString(&line, Latin1ToUtf8(s));
            latin1 += std::string(latin1.empty() ? "" : ",") + "\"" + f->name + "\"";
          }
          break;
        }
        case FieldKind::kHex: {
          // Only while not zero.
          std::string s = FieldText(*f, item);
          if (s.empty()) break;
          key(f->name);
          AppendJsonString(&line, s);
          break;
        }
        case FieldKind::kTime:
        case FieldKind::kEvent:
          key(f->name);
          AppendJsonString(&line, FieldText(*f, item));
          break;
      }
    }
    if (!latin1.empty()) {
      key("latin1");
      line += "[" + latin1 + "]";
    }
    if (cursor && m_cursor) {
      key("cursor");
      AppendJsonString(&line, cursor->Text());
    }
    line += "}\n";
    fwrite(line.data(), 1, line.size(), m_out);
  }
  void Finish() override { fflush(m_out); }

private:
  FILE* m_out;
  WriterOptions m_options;
  bool m_cursor;
  std::string m_line;
};

}  // namespace

// --- Shared helpers ---------------------------------------------------------

uint32_t MakeTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 2000 || year > 2063) return 0;
  uint32_t t = ((uint32_t)(year - 2000) << 26) | ((uint32_t)month << 22) | ((uint32_t)day << 17) |
               ((uint32_t)hour << 12) | ((uint32_t)minute << 6) | (uint32_t)second;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return 0;
  return RxTimeValid(t) ? t : 0;
}

bool ParseTimeText(const std::string& text, uint32_t* time, TimePrecision* precision) {
  const char* p = text.c_str();
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    if (text.size() < 3 || text.size() > 10) return false;
    char* end = 0;
    unsigned long v = strtoul(p + 2, &end, 16);
    if (*end != 0) return false;
    *time = (uint32_t)v;
    if (precision) *precision = TimePrecision::kRaw;
    return true;
  }
  auto digits = [&](int n, int* out) {
    int v = 0;
    for (int i = 0; i < n; ++i, ++p) {
      if (*p < '0' || *p > '9') return false;
      v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h = 0, mi = 0, s = 0;
  TimePrecision prec = TimePrecision::kDay;
  if (!digits(4, &y) || *p++ != '-' || !digits(2, &mo) || *p++ != '-' || !digits(2, &d)) return false;
  if (*p == ' ' || *p == 'T') {
    ++p;
    if (!digits(2, &h) || *p++ != ':' || !digits(2, &mi)) return false;
    prec = TimePrecision::kMinute;
    if (*p == ':') {
      ++p;
      if (!digits(2, &s)) return false;
      prec = TimePrecision::kSecond;
    }
  }
  if (*p != 0) return false;
  uint32_t t = MakeTime(y, mo, d, h, mi, s);
  if (t == 0) return false;
  *time = t;
  if (precision) *precision = prec;
  return true;
}

std::unique_ptr<RecordWriter> MakeRecordWriter(OutputFormat format, FILE* out, const WriterOptions& options) {
  switch (format) {
    case OutputFormat::kCsv: return std::unique_ptr<RecordWriter>(new CsvWriter(out, options));
    case OutputFormat::kJson: return std::unique_ptr<RecordWriter>(new JsonWriter(out, options));
    case OutputFormat::kTable: break;
  }
  return std::unique_ptr<RecordWriter>(new TableWriter(out, options));
}

bool ParseFieldList(const std::string& text, WriterOptions* options, std::string* why) {
  options->fields.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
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
  if (options->fields.empty()) {
    *why = "name at least one field";
    return false;
  }
  return true;
}

// --- Readers ----------------------------------------------------------------

int RecordReader::Next(LogItem* item, std::string* error) {
  if (!m_started) {
    m_started = true;
    // Leading white space is skipped; a '{' starts JSON Lines.
    int c;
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
        if ((!f || !f->exported) && name != kCursorColumn) {
          *error = "line " + std::to_string(m_line) + ": unknown column \"" + name + "\" (columns: " + ExportedFieldNames() + ")";
          return -1;
        }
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

bool RecordReader::ReadCsvRecord(std::vector<std::string>* fields, std::string* error) {
  fields->clear();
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
    if (c == '\r') {
      int d = getc(m_in);
      if (d != '\n') ungetc(d, m_in);
      c = '\n';
    }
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
  if (fields.size() != m_columns.size()) {
    *error = at + std::to_string(fields.size()) + " fields, but the header names " + std::to_string(m_columns.size());
    return -1;
  }
  *item = NewItem();
  bool haveTime = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (m_columns[i] == kCursorColumn) continue;  // where the record lay in the log it came from
    const Field& f = *FindField(m_columns[i]);
    std::string err;
    if (!SetFieldValue(f, FieldValue::Text(fields[i]), f.name, item, &err)) {
      *error = at + err;
      return -1;
    }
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
    if (c == EOF && line.empty()) return 0;
    m_nextLine++;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!line.empty()) break;
    if (c == EOF) return 0;
  }
  const std::string at = "line " + std::to_string(m_line) + ": ";
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = at + "not a JSON object";
    return -1;
  }
  *item = NewItem();
  std::vector<std::string> latin1;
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
    if (!f || !f->exported) {
      *error = at + "unknown field \"" + name + "\"";
      return -1;
    }
    FieldValue value;
    value.json = true;
    if (v.is_string()) {
      value.text = v.get<std::string>();
      if (f->kind == FieldKind::kText && std::find(latin1.begin(), latin1.end(), name) != latin1.end() &&
          !Utf8ToLatin1(v.get<std::string>(), &value.text)) {
        *error = at + name + " is listed in latin1 but holds characters beyond U+00FF";
        return -1;
      }
    } else if (v.is_number_integer()) {
      value.kind = FieldValue::kNumber;
      value.number = v.is_number_unsigned() && v.get<uint64_t>() > (uint64_t)INT64_MAX ? INT64_MAX : v.get<int64_t>();
    } else {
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
  m_timeGiven = haveTime;
  return 1;
}

}  // namespace zklog
