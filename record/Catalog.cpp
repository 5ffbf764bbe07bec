// SPDX-License-Identifier: Apache-2.0
// The event catalog's model and parser (see Catalog.h).
//
// nlohmann/json parses the text; it keeps no positions, so a small scanner
// (Locate) walks the same text once more and notes the line every value
// starts on, by its path ("types[2].severity"), for the messages.
#include "Catalog.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace zkrecord {

// Decides which catalog file applies and turns its JSON into a checked Catalog. OpenCatalog takes
// a path from FindCatalog and hands it to LoadCatalogFile, which reads the text for ParseCatalog.
// There a Parser first parses the JSON, then builds the Locator, then checks from Top down through
// Type, LabelSet and LabelMap. The first check that fails stores its message in m_error, and its
// false travels up and ends the parse. Lookups on the finished catalog scan the types in file
// order and answer with an empty result or the caller's fallback when nothing fits.
const char kCatalogFileName[] = "zklog-catalog.json";
const char kCatalogEnv[] = "ZKLOG_CATALOG";
const char kSeverityNames[] = "emerg, alert, crit, err, warning, notice, info, debug or 0-7";

namespace {

using Json = nlohmann::json;

// Indexed by LabelField, so the order must follow that enumeration; LabelSet also reads these as
// the JSON keys.
const char* const kLabelNames[kLabelFields] = {"info", "detail", "devicetype", "chntype"};

// --- Lines of values ------------------------------------------------------

// Walks JSON text (already known to be valid) and records the line of each
// value by its path.
class Locator {
public:
  // The whole walk happens here; afterwards Line only looks paths up.
  explicit Locator(const std::string& text) : m_text(text) {
    Skip();
    Value("");
  }
  int Line(const std::string& path) const {
    auto it = m_lines.find(path);
    return it == m_lines.end() ? 1 : it->second;
  }

private:
  void Skip() {
    // strchr also finds the terminating NUL of its list, so without the last test a NUL in the
    // text would pass as white space.
    while (m_at < m_text.size() && strchr(" \t\r\n", m_text[m_at]) && m_text[m_at] != 0) {
      if (m_text[m_at] == '\n') ++m_line;
      ++m_at;
    }
  }
  std::string String() {
    std::string out;
    ++m_at;  // "
    while (m_at < m_text.size() && m_text[m_at] != '"') {
      if (m_text[m_at] == '\\') {
        // Steps onto the escaped character so that an escaped quote is taken as content and does
        // not end the string.
        ++m_at;
        if (m_at < m_text.size() && m_text[m_at] != 'u') out += m_text[m_at] == 'n' ? '\n' : m_text[m_at];
      } else {
        out += m_text[m_at];
      }
      ++m_at;
    }
    ++m_at;
    return out;
  }
  // Notes the line before descending, so an object or list gets the line of its opening bracket.
  // Expects white space to be skipped already. For {"types": [{"type": 1}]} the paths are "",
  // "types", "types[0]" and "types[0].type".
  void Value(const std::string& path) {
    m_lines[path] = m_line;
    if (m_at >= m_text.size()) return;
    const char c = m_text[m_at];
    if (c == '{') {
      ++m_at;
      Skip();
      while (m_at < m_text.size() && m_text[m_at] != '}') {
        const std::string key = String();
        Skip();
        ++m_at;  // :
        Skip();
        // Must build paths just as Parser::Join does (no dot before a top-level key), or the
        // checks would not find their lines.
        Value(path.empty() ? key : path + "." + key);
        Skip();
        if (m_at < m_text.size() && m_text[m_at] == ',') ++m_at;
        Skip();
      }
      ++m_at;
    } else if (c == '[') {
      ++m_at;
      Skip();
      for (int i = 0; m_at < m_text.size() && m_text[m_at] != ']'; ++i) {
        Value(path + "[" + std::to_string(i) + "]");
        Skip();
        if (m_at < m_text.size() && m_text[m_at] == ',') ++m_at;
        Skip();
      }
      ++m_at;
    } else if (c == '"') {
      // Called only to step over the text, so that brackets and commas inside it are not read as
      // structure.
      String();
    } else {
      while (m_at < m_text.size() && !strchr(",]} \t\r\n", m_text[m_at])) ++m_at;
    }
  }

  const std::string& m_text;
  size_t m_at = 0;
  int m_line = 1;
  std::map<std::string, int> m_lines;
};

// --- Checks ---------------------------------------------------------------

class Parser {
public:
  Parser(const std::string& text, const std::string& file) : m_text(text), m_file(file) {}

  // On failure `*out` may hold the types accepted so far; callers must go by the result.
  bool Parse(Catalog* out, std::string* error) {
    Json j;
    try {
      j = Json::parse(m_text);
    } catch (const Json::parse_error& e) {
      size_t line = 1;
      for (size_t i = 0; i < e.byte && i < m_text.size(); ++i) line += m_text[i] == '\n';
      std::string what = e.what();
      const size_t colon = what.find(": ", what.find("parse error"));
      *error = m_file + ":" + std::to_string(line) + ": not JSON: " + (colon == std::string::npos ? what : what.substr(colon + 2));
      return false;
    }
    // Built only after the parse has succeeded, because the Locator does not check the syntax it
    // walks.
    m_locator.reset(new Locator(m_text));
    *out = Catalog();
    return Top(j, out) || (*error = m_error, false);
  }

private:
  // Gives "FILE:LINE: types[2].severity: ..." and returns false, so a check can end with it. An
  // empty path, meaning the whole catalog, is left out.
  bool Fail(const std::string& path, const std::string& what) {
    m_error = m_file + ":" + std::to_string(m_locator->Line(path)) + ": " + (path.empty() ? "" : path + ": ") + what;
    return false;
  }
  // Only the keys named (and "comment", which says nothing to the parser).
  bool Keys(const Json& j, const std::string& path, std::initializer_list<const char*> known) {
    // `j` must be an object, since key() throws on a list's iterator; the callers test that first.
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool ok = it.key() == "comment";
      for (const char* k : known) ok = ok || it.key() == k;
      if (!ok) {
        std::string list;
        for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
        return Fail(Join(path, it.key()), "unknown key (keys here: " + list + ")");
      }
    }
    return true;
  }
  static std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

  // `max` counts bytes, not characters: an accented letter takes two or more in UTF-8.
  bool Text(const Json& j, const std::string& path, bool oneLine, size_t max, std::string* out) {
    if (!j.is_string()) return Fail(path, "must be text");
    *out = j.get<std::string>();
    if (out->size() > max) return Fail(path, "is " + std::to_string(out->size()) + " bytes; at most " + std::to_string(max));
    // The bytes are read as unsigned, so those of multi-byte UTF-8 characters (0x80 and up) do not
    // compare as below 0x20.
    if (oneLine)
      for (unsigned char c : *out)
        if (c < 0x20 || c == 0x7F) return Fail(path, "must be one line of text (no control characters)");
    return true;
  }

  bool Name(const Json& j, const std::string& path, std::string* out) {
    if (!Text(j, path, true, 64, out)) return false;
    // With these first characters barred, a name cannot read as a number such as 5 or -1.
    bool ok = !out->empty() && !((*out)[0] >= '0' && (*out)[0] <= '9') && (*out)[0] != '-';
    for (char c : *out)
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
    if (!ok)
      return Fail(path, "\"" + *out + "\" is no type name: letters, digits, '-', '_' and '.', not starting with a digit or '-'");
    return true;
  }

  bool LabelMap(const Json& j, const std::string& path, Labels* out) {
    if (!j.is_object()) return Fail(path, "must be an object of \"value\": \"label\"");
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string p = Join(path, it.key());
      const std::string& k = it.key();
      char* end = 0;
      // strtoll sets errno on overflow but does not clear it, so an old value would refuse a good
      // key.
      errno = 0;
      const long long v = strtoll(k.c_str(), &end, 10);
      // The whole key has to be the number: "-5" passes, while "1x" stops early at the x and
      // "2147483648" is one above the range. strtoll itself would accept a leading '+' or space.
      if (k.empty() || *end != 0 || errno != 0 || v < INT32_MIN || v > INT32_MAX || k[0] == '+' || k[0] == ' ')
        return Fail(p, "\"" + k + "\" is no 32-bit number (the keys are the field's values, e.g. \"1\")");
      std::string label;
      if (!Text(it.value(), p, true, 256, &label)) return false;
      (*out)[(int32_t)v] = label;
    }
    return true;
  }

  bool LabelSet(const Json& j, const std::string& path, Labels (*out)[kLabelFields]) {
    if (!j.is_object()) return Fail(path, "must be an object with info, detail, devicetype or chntype");
    if (!Keys(j, path, {"info", "detail", "devicetype", "chntype"})) return false;
    for (int i = 0; i < kLabelFields; ++i)
      if (j.contains(kLabelNames[i]) && !LabelMap(j[kLabelNames[i]], Join(path, kLabelNames[i]), &(*out)[i])) return false;
    return true;
  }

  bool Type(const Json& j, const std::string& path, CatalogType* t) {
    if (!j.is_object()) return Fail(path, "must be an object with type and name");
    if (!Keys(j, path, {"type", "name", "group", "severity", "description", "labels"})) return false;
    // A missing key has no line of its own, so the message points at the type's object.
    if (!j.contains("type")) return Fail(path, "has no \"type\" (the record type's number)");
    const Json& n = j["type"];
    // The kind is tested first, as get would also convert a fraction. An unsigned value too large
    // for int64_t turns negative and is refused as well.
    if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > INT32_MAX)
      return Fail(Join(path, "type"), "must be a whole number from 0 to 2147483647");
    t->type = (int32_t)n.get<int64_t>();
    if (!j.contains("name")) return Fail(path, "has no \"name\"");
    if (!Name(j["name"], Join(path, "name"), &t->name)) return false;
    if (j.contains("group") && !Text(j["group"], Join(path, "group"), true, 64, &t->group)) return false;
    if (j.contains("description") && !Text(j["description"], Join(path, "description"), true, 512, &t->description))
      return false;
    if (j.contains("severity")) {
      const Json& s = j["severity"];
      // Text and whole numbers share one check: "warning", "4" and 4 all give 4. Other kinds
      // become "", which ParseSeverity refuses.
      const std::string text = s.is_string() ? s.get<std::string>() : s.is_number_integer() ? std::to_string(s.get<int64_t>()) : "";
      if (!ParseSeverity(text, &t->severity))
        return Fail(Join(path, "severity"), (text.empty() ? std::string("this") : "\"" + text + "\"") +
                                                 " is no syslog severity (" + kSeverityNames + ")");
    }
    if (j.contains("labels") && !LabelSet(j["labels"], Join(path, "labels"), &t->labels)) return false;
    return true;
  }

  bool Top(const Json& j, Catalog* out) {
    if (!j.is_object()) return Fail("", "a catalog is a JSON object with \"zklog-catalog\": 1 and \"types\"");
    if (!Keys(j, "", {"zklog-catalog", "title", "types", "labels"})) return false;
    if (!j.contains("zklog-catalog")) return Fail("", "has no \"zklog-catalog\": 1 (the format's version)");
    if (j["zklog-catalog"] != 1) return Fail("zklog-catalog", "this zklog reads version 1");
    if (j.contains("title") && !Text(j["title"], "title", true, 128, &out->title)) return false;
    if (j.contains("labels") && !LabelSet(j["labels"], "labels", &out->labels)) return false;
    if (!j.contains("types")) return Fail("", "has no \"types\"");
    const Json& types = j["types"];
    if (!types.is_array()) return Fail("types", "must be a list of types");
    std::set<int32_t> numbers;
    std::set<std::string> names;
    for (size_t i = 0; i < types.size(); ++i) {
      const std::string path = "types[" + std::to_string(i) + "]";
      // Fresh in each round, so optional fields left out do not keep the previous type's values.
      CatalogType t;
      if (!Type(types[i], path, &t)) return false;
      if (!numbers.insert(t.type).second) return Fail(Join(path, "type"), std::to_string(t.type) + " is named twice");
      if (!names.insert(t.name).second) return Fail(Join(path, "name"), "\"" + t.name + "\" names two types");
      // Pushed in file order, so an index here equals the one in the path. The group check waits
      // for the loop's end because a group may bear the name of a type further down.
      out->types.push_back(t);
    }
    // A group is picked by its name where a type may be: the names differ.
    for (size_t i = 0; i < out->types.size(); ++i)
      if (!out->types[i].group.empty() && names.count(out->types[i].group))
        return Fail("types[" + std::to_string(i) + "].group", "\"" + out->types[i].group + "\" is also a type's name");
    return true;
  }

  const std::string& m_text;
  std::string m_file, m_error;
  std::unique_ptr<Locator> m_locator;
};

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

}  // namespace

const char* LabelFieldName(LabelField f) { return kLabelNames[(int)f]; }

// The pointer leads into `types`: it holds only while the catalog lives and the list is unchanged.
const CatalogType* Catalog::Find(int32_t type) const {
  for (const CatalogType& t : types)
    if (t.type == type) return &t;
  return 0;
}

const CatalogType* Catalog::FindName(const std::string& name) const {
  for (const CatalogType& t : types)
    if (t.name == name) return &t;
  return 0;
}

std::string Catalog::Name(int32_t type) const {
  const CatalogType* t = Find(type);
  return t ? t->name : std::string();
}

// The type's own label wins, value by value. If the type labels 1 "door" and the catalog labels 1
// "ok" and 2 "failed", then 1 gives "door" and 2 gives "failed".
std::string Catalog::Label(LabelField field, int32_t type, int32_t value) const {
  const int f = (int)field;
  if (const CatalogType* t = Find(type)) {
    auto it = t->labels[f].find(value);
    if (it != t->labels[f].end()) return it->second;
  }
  auto it = labels[f].find(value);
  return it == labels[f].end() ? std::string() : it->second;
}

int Catalog::Severity(int32_t type, int fallback) const {
  const CatalogType* t = Find(type);
  // 0 is a real severity (emerg), so only a negative one counts as not given.
  return t && t->severity >= 0 ? t->severity : fallback;
}

std::vector<std::string> Catalog::Groups() const {
  std::vector<std::string> out;
  for (const CatalogType& t : types) {
    // Starting as seen keeps types without a group out; the others appear in the order of their
    // first use.
    bool seen = t.group.empty();
    for (const std::string& g : out) seen = seen || g == t.group;
    if (!seen) out.push_back(t.group);
  }
  return out;
}

// An empty name matches nothing; otherwise it would collect the types that have no group.
std::vector<int32_t> Catalog::TypesOfGroup(const std::string& group) const {
  std::vector<int32_t> out;
  for (const CatalogType& t : types)
    if (!group.empty() && t.group == group) out.push_back(t.type);
  return out;
}

bool ParseCatalog(const std::string& text, const std::string& file, Catalog* out, std::string* error) {
  Parser p(text, file);
  if (!p.Parse(out, error)) return false;
  // Set after Parse, which empties the catalog before filling it.
  out->path = file;
  return true;
}

bool LoadCatalogFile(const std::string& path, Catalog* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read (" + strerror(errno) + ")";
    return false;
  }
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().size() > (16u << 20)) {
    *error = path + ": larger than 16 MiB; no catalog is";
    return false;
  }
  return ParseCatalog(s.str(), path, out, error);
}

std::string SystemCatalogPath() {
#if defined(_WIN32)
  const char* data = getenv("ProgramData");
  return std::string(data && *data ? data : "C:\\ProgramData") + "\\ZKLog\\catalog.json";
#else
  return "/etc/zklog/catalog.json";
#endif
}

// The option and then the environment are returned without a look at the disk, so a wrong path
// there shows up as a load failure instead of falling through to another catalog. The log's
// directory and the system path count only when a regular file is there.
std::string FindCatalog(const std::string& option, const std::string& logDir, std::string* how) {
  if (!option.empty()) {
    *how = "--catalog";
    return option;
  }
  const char* env = getenv(kCatalogEnv);
  if (env && *env) {
    *how = kCatalogEnv;
    return env;
  }
  if (!logDir.empty()) {
#if defined(_WIN32)
    const char sep = '\\';
#else
    const char sep = '/';
#endif
    // A separator is added only where the directory does not already end in one.
    const std::string beside = logDir + (logDir.back() == '/' || logDir.back() == '\\' ? "" : std::string(1, sep)) + kCatalogFileName;
    if (IsFile(beside)) {
      *how = "the log's directory";
      return beside;
    }
  }
  const std::string system = SystemCatalogPath();
  if (IsFile(system)) {
    *how = "the system-wide catalog";
    return system;
  }
  how->clear();
  return "";
}

// Null with an empty warning means that no catalog was found; null with words means that the
// chosen one failed to load. No other place is tried then.
std::shared_ptr<const Catalog> OpenCatalog(const std::string& option, const std::string& logDir, std::string* warning) {
  warning->clear();
  std::string how;
  const std::string path = FindCatalog(option, logDir, &how);
  if (path.empty()) return nullptr;
  std::shared_ptr<Catalog> c = std::make_shared<Catalog>();
  std::string error;
  if (!LoadCatalogFile(path, c.get(), &error)) {
    *warning = "catalog (" + how + ") " + error + "; record types are shown as numbers";
    return nullptr;
  }
  return c;
}

bool ParseSeverity(const std::string& text, int* severity) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"emerg", 0},   {"alert", 1},   {"crit", 2},   {"err", 3}, {"error", 3},
               {"warning", 4}, {"warn", 4},    {"notice", 5}, {"info", 6}, {"debug", 7}};
  for (const auto& n : names)
    if (text == n.name) {
      *severity = n.value;
      return true;
    }
  // Exactly one digit: "7" gives 7, while "8" and "07" are refused and leave `*severity`
  // untouched.
  if (text.size() != 1 || text[0] < '0' || text[0] > '7') return false;
  *severity = text[0] - '0';
  return true;
}

}  // namespace zkrecord
