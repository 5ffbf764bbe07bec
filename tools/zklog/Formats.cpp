// Record formats of the zklog tool (see Formats.h).
#include "Formats.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "EventTypes.h"
#include "RawLog.h"

namespace zklog {

namespace {

using Json = nlohmann::ordered_json;

// The text fields of a record, in the order of the record.
struct TextField {
  const char* name;
  size_t offset, width;
};
const TextField kTextFields[] = {
    {"user", offsetof(LogItem, user), sizeof(LogItem::user)},
    {"devicename", offsetof(LogItem, devicename), sizeof(LogItem::devicename)},
    {"groupname", offsetof(LogItem, groupname), sizeof(LogItem::groupname)},
    {"chnname", offsetof(LogItem, chnname), sizeof(LogItem::chnname)},
};

struct IntField {
  const char* name;
  size_t offset;
};
const IntField kIntFields[] = {
    {"type", offsetof(LogItem, type)},       {"info", offsetof(LogItem, info)},
    {"devicetype", offsetof(LogItem, devicetype)}, {"chntype", offsetof(LogItem, chntype)},
    {"detail", offsetof(LogItem, detail)},
};

int32_t& IntAt(LogItem& item, size_t offset) { return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(&item) + offset); }
char* TextAt(LogItem& item, const TextField& f) { return reinterpret_cast<char*>(&item) + f.offset; }
const char* TextAt(const LogItem& item, const TextField& f) { return reinterpret_cast<const char*>(&item) + f.offset; }

const char* const kCsvColumns[] = {"time",    "type",    "info",    "user",   "devicetype", "devicename",
                                   "groupname", "chntype", "chnname", "detail", "reserved0",  "reserved1"};

std::string HexBytes(const uint8_t* p, size_t n) {
  bool zero = true;
  for (size_t i = 0; i < n && zero; ++i) zero = p[i] == 0;
  if (zero) return "";
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

bool ParseHexBytes(const std::string& text, uint8_t* p, size_t n, const char* name, std::string* error) {
  memset(p, 0, n);
  if (text.empty()) return true;
  if (text.size() != n * 2) {
    *error = std::string(name) + " must be " + std::to_string(n * 2) + " hex digits (or empty)";
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[i * 2 + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) {
        *error = std::string(name) + " holds a character that is no hex digit";
        return false;
      }
      v = v * 16 + d;
    }
    p[i] = (uint8_t)v;
  }
  return true;
}

bool ParseInt32(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = 0;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = (int32_t)v;
  return true;
}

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
  explicit TableWriter(FILE* out) : m_out(out) {}
  void Add(const LogItem& item) override {
    std::vector<std::string> row = {RxTimeText(item.time),
                                    std::to_string(item.type),
                                    EventTypeName(item.type),
                                    Printable(FieldText(item.user, sizeof(item.user))),
                                    std::to_string(item.info),
                                    std::to_string(item.detail),
                                    std::to_string(item.devicetype),
                                    Printable(FieldText(item.devicename, sizeof(item.devicename))),
                                    Printable(FieldText(item.groupname, sizeof(item.groupname))),
                                    std::to_string(item.chntype),
                                    Printable(FieldText(item.chnname, sizeof(item.chnname)))};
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
    std::vector<std::string> header = {"time", "type", "event", "user", "info", "detail", "devicetype",
                                       "devicename", "groupname", "chntype", "chnname"};
    m_widths.assign(header.size(), 0);
    for (size_t i = 0; i < header.size(); ++i) m_widths[i] = header[i].size();
    for (const auto& row : m_rows)
      for (size_t i = 0; i < row.size(); ++i) m_widths[i] = std::max(m_widths[i], row[i].size());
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
      if (i + 1 < row.size() && row[i].size() < m_widths[i]) line.append(m_widths[i] - row[i].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    fwrite(line.data(), 1, line.size(), m_out);
  }

  FILE* m_out;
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
  explicit CsvWriter(FILE* out) : m_out(out) {
    std::string line;
    for (const char* c : kCsvColumns) line += std::string(line.empty() ? "" : ",") + c;
    line += "\r\n";
    fwrite(line.data(), 1, line.size(), m_out);
  }
  void Add(const LogItem& item) override {
    std::string line = CsvField(RxTimeText(item.time));
    line += "," + std::to_string(item.type) + "," + std::to_string(item.info);
    line += "," + CsvField(FieldText(item.user, sizeof(item.user)));
    line += "," + std::to_string(item.devicetype);
    line += "," + CsvField(FieldText(item.devicename, sizeof(item.devicename)));
    line += "," + CsvField(FieldText(item.groupname, sizeof(item.groupname)));
    line += "," + std::to_string(item.chntype);
    line += "," + CsvField(FieldText(item.chnname, sizeof(item.chnname)));
    line += "," + std::to_string(item.detail);
    line += "," + HexBytes(item.reserved0, sizeof(item.reserved0));
    line += "," + HexBytes(item.reserved1, sizeof(item.reserved1));
    line += "\r\n";
    fwrite(line.data(), 1, line.size(), m_out);
  }
  void Finish() override { fflush(m_out); }

private:
  FILE* m_out;
};

// --- JSON Lines -------------------------------------------------------------

class JsonWriter : public RecordWriter {
public:
  explicit JsonWriter(FILE* out) : m_out(out) {}
  void Add(const LogItem& item) override {
    Json j;
    Json latin1 = Json::array();
    j["time"] = RxTimeText(item.time);
    j["type"] = item.type;
    j["info"] = item.info;
    auto text = [&](const TextField& f) {
      std::string s = FieldText(TextAt(item, f), f.width);
      if (ValidUtf8(s)) {
        j[f.name] = s;
      } else {
        j[f.name] = Latin1ToUtf8(s);
        latin1.push_back(f.name);
      }
    };
    // The order of the library's own record prints.
    text(kTextFields[0]);
    j["devicetype"] = item.devicetype;
    text(kTextFields[1]);
    text(kTextFields[2]);
    j["chntype"] = item.chntype;
    text(kTextFields[3]);
    j["detail"] = item.detail;
    std::string r0 = HexBytes(item.reserved0, sizeof(item.reserved0));
    std::string r1 = HexBytes(item.reserved1, sizeof(item.reserved1));
    if (!r0.empty()) j["reserved0"] = r0;
    if (!r1.empty()) j["reserved1"] = r1;
    if (!latin1.empty()) j["latin1"] = latin1;
    std::string line = j.dump();
    line += '\n';
    fwrite(line.data(), 1, line.size(), m_out);
  }
  void Finish() override { fflush(m_out); }

private:
  FILE* m_out;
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
    // Hex digits only: strtoul would also take a sign, blanks and a second
    // "0x", and "0x-1" would wrap to a time that the library treats as none.
    for (size_t i = 2; i < text.size(); ++i)
      if (!isxdigit((unsigned char)text[i])) return false;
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

std::string FieldText(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(field, n);
}

bool SetField(char* field, size_t width, const std::string& text, const char* name, std::string* error) {
  if (text.size() > width || text.find('\0') != std::string::npos) {
    if (error)
      *error = std::string(name) + " is " + std::to_string(text.size()) + " bytes; the field holds " + std::to_string(width);
    return false;
  }
  memset(field, 0, width);
  memcpy(field, text.data(), text.size());
  return true;
}

LogItem NewItem() {
  LogItem item;
  memset(&item, 0, sizeof(item));
  item.magic = ZKLOG_ITEM_MAGIC;
  return item;
}

std::unique_ptr<RecordWriter> MakeRecordWriter(OutputFormat format, FILE* out) {
  switch (format) {
    case OutputFormat::kCsv: return std::unique_ptr<RecordWriter>(new CsvWriter(out));
    case OutputFormat::kJson: return std::unique_ptr<RecordWriter>(new JsonWriter(out));
    case OutputFormat::kTable: break;
  }
  return std::unique_ptr<RecordWriter>(new TableWriter(out));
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
        bool known = false;
        for (const char* k : kCsvColumns) known = known || name == k;
        if (!known) {
          *error = "line " + std::to_string(m_line) + ": unknown column \"" + name + "\" (columns: time, type, info, user, devicetype, "
                   "devicename, groupname, chntype, chnname, detail, reserved0, reserved1)";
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
    const std::string& name = m_columns[i];
    const std::string& value = fields[i];
    std::string err;
    if (name == "time") {
      if (value.empty()) continue;
      if (!ParseTimeText(value, &item->time, 0)) {
        *error = at + "time \"" + value + "\" is not \"YYYY-MM-DD HH:MM:SS\"";
        return -1;
      }
      haveTime = true;
    } else if (name == "reserved0") {
      if (!ParseHexBytes(value, item->reserved0, sizeof(item->reserved0), "reserved0", &err)) {
        *error = at + err;
        return -1;
      }
    } else if (name == "reserved1") {
      if (!ParseHexBytes(value, item->reserved1, sizeof(item->reserved1), "reserved1", &err)) {
        *error = at + err;
        return -1;
      }
    } else {
      bool done = false;
      for (const TextField& f : kTextFields) {
        if (name != f.name) continue;
        if (!SetField(TextAt(*item, f), f.width, value, f.name, &err)) {
          *error = at + err;
          return -1;
        }
        done = true;
      }
      for (const IntField& f : kIntFields) {
        if (done || name != f.name) continue;
        int32_t v = 0;
        bool ok = name == "type" ? ParseEventType(value, &v) : value.empty() || ParseInt32(value, &v);
        if (!ok) {
          *error = at + name + " \"" + value + "\" is not a 32-bit number" + (name == "type" ? " or a type name" : "");
          return -1;
        }
        IntAt(*item, f.offset) = v;
      }
    }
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
    std::string err;
    if (name == "latin1") continue;
    if (name == "time") {
      if (!v.is_string() || !ParseTimeText(v.get<std::string>(), &item->time, 0)) {
        *error = at + "time must be text \"YYYY-MM-DD HH:MM:SS\"";
        return -1;
      }
      haveTime = true;
      continue;
    }
    if (name == "reserved0" || name == "reserved1") {
      bool ok = v.is_string() && (name == "reserved0"
                                      ? ParseHexBytes(v.get<std::string>(), item->reserved0, sizeof(item->reserved0), "reserved0", &err)
                                      : ParseHexBytes(v.get<std::string>(), item->reserved1, sizeof(item->reserved1), "reserved1", &err));
      if (!ok) {
        *error = at + (err.empty() ? name + " must be hex text" : err);
        return -1;
      }
      continue;
    }
    bool done = false;
    for (const TextField& f : kTextFields) {
      if (name != f.name) continue;
      if (!v.is_string()) {
        *error = at + name + " must be text";
        return -1;
      }
      std::string text = v.get<std::string>();
      if (std::find(latin1.begin(), latin1.end(), name) != latin1.end() && !Utf8ToLatin1(v.get<std::string>(), &text)) {
        *error = at + name + " is listed in latin1 but holds characters beyond U+00FF";
        return -1;
      }
      if (!SetField(TextAt(*item, f), f.width, text, f.name, &err)) {
        *error = at + err;
        return -1;
      }
      done = true;
    }
    for (const IntField& f : kIntFields) {
      if (done || name != f.name) continue;
      int32_t n = 0;
      if (v.is_number_integer() && v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX) {
        n = (int32_t)v.get<int64_t>();
      } else if (!(name == "type" && v.is_string() && ParseEventType(v.get<std::string>(), &n))) {
        *error = at + name + " must be a 32-bit whole number" + (name == "type" ? " or a type name" : "");
        return -1;
      }
      IntAt(*item, f.offset) = n;
      haveType = haveType || name == "type";
      done = true;
    }
    if (!done) {
      *error = at + "unknown field \"" + name + "\"";
      return -1;
    }
  }
  if (!haveType) {
    *error = at + "the record has no \"type\"";
    return -1;
  }
  m_timeGiven = haveTime;
  return 1;
}

}  // namespace zklog
