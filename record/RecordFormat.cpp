// SPDX-License-Identifier: Apache-2.0
// A record as CSV and JSON (see RecordFormat.h).
#include "RecordFormat.h"

#include "RecordText.h"

namespace zkrecord {

// Turns one log record into a CSV line or a JSON object by walking the caller's field list in
// order, so that list fixes both the columns and the key order. FieldText and FieldInt supply the
// values; the code here adds the quoting and escaping. Record cells pass through AppendCsvCell,
// which asks about a formula's leading character only when the guard is on. JSON is appended to
// the caller's buffer without clearing it, and no line end is added.
bool LooksLikeFormula(const std::string& s) {
  return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
}

namespace {

// The guard's apostrophe is part of the cell's value, so it goes inside the quotes when there are
// any: =1,2 becomes "'=1,2" while -5 becomes '-5.
void AppendCsvCell(std::string* out, const std::string& text, bool guard) {
  const bool quote = guard && LooksLikeFormula(text);
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    if (quote) *out += '\'';
    *out += text;
    return;
  }
  *out += '"';
  if (quote) *out += '\'';
  for (char c : text) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

}  // namespace

std::string CsvCell(const std::string& text, bool guard) {
  std::string out;
  AppendCsvCell(&out, text, guard);
  return out;
}

std::string CsvHeader(const std::vector<const Field*>& fields) {
  std::string line;
  for (const Field* f : fields) line += std::string(line.empty() ? "" : ",") + f->name;
  return line;
}

std::string CsvRow(const LogItem& item, const std::vector<const Field*>& fields, const Catalog* catalog, bool guard) {
  std::string line;
  bool first = true;
  for (const Field* f : fields) {
    // A flag and not line.empty(), since an empty first cell leaves the line empty: the cells ""
    // and "a" must give ,a or the columns shift.
    if (!first) line += ',';
    first = false;
    // Numbers, times and hex stay unguarded, so a negative number keeps its plain form.
    const bool text = f->kind == FieldKind::kText || f->kind == FieldKind::kEvent || f->kind == FieldKind::kLabel;
    AppendCsvCell(&line, FieldText(*f, item, catalog), guard && text);
  }
  return line;
}

void AppendJsonString(std::string* out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  *out += '"';
  // Unsigned, because with a signed char the bytes from 0x80 up would compare below 0x20 and be
  // escaped. They are copied as they are, so the caller must pass UTF-8.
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

std::string JsonRecord(const LogItem& item, const std::vector<const Field*>& fields, const Catalog* catalog,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string line;
  AppendJsonRecord(&line, item, fields, catalog, extra);
  return line;
}

void AppendJsonRecord(std::string* out, const LogItem& item, const std::vector<const Field*>& fields, const Catalog* catalog,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string& line = *out;
  const size_t start = line.size();
  line += '{';
  std::string latin1;
  auto key = [&](const char* name) {
    // The buffer may hold earlier objects, so the test counts from start: one byte past it is only
    // the brace, more means a key came before.
    if (line.size() > start + 1) line += ',';
    line += '"';
    line += name;
    line += "\":";
  };
  for (const Field* f : fields) {
    switch (f->kind) {
      case FieldKind::kType:
      case FieldKind::kInt:
        key(f->name);
        line += std::to_string(FieldInt(*f, item));
        break;
      case FieldKind::kText: {
        const std::string s = FieldText(*f, item, catalog);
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
        const std::string s = FieldText(*f, item, catalog);
        if (s.empty()) break;
        key(f->name);
        AppendJsonString(&line, s);
        break;
      }
      case FieldKind::kTime:
      case FieldKind::kEvent:
      case FieldKind::kLabel:
        // ASCII, or the catalog's text, which its JSON parser took as UTF-8.
        key(f->name);
        AppendJsonString(&line, FieldText(*f, item, catalog));
        break;
    }
  }
  if (!latin1.empty()) {
    key("latin1");
    line += "[" + latin1 + "]";
  }
  for (const auto& e : extra) {
    key(e.first.c_str());
    // Inserted as it stands: the value must already be JSON text, a string with its quotes
    // included.
    line += e.second;
  }
  line += '}';
}

}  // namespace zkrecord
