// Filters and record texts of the viewer (see ViewerQuery.h).
#include "ViewerQuery.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "RecordText.h"

namespace zkviewer {

using zkrecordtext::HexBytes;
using zkrecordtext::Latin1ToUtf8;
using zkrecordtext::ValidUtf8;

namespace {

using Json = nlohmann::ordered_json;

// Longest value any parameter may have; the longest real one is a types list.
constexpr size_t kMaxParamBytes = 512;
constexpr size_t kMaxTypeItems = 64;
constexpr uint32_t kMaxLimit = 1000;
constexpr uint32_t kMaxTop = 50;

int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return days[month - 1];
}

uint32_t Pack(int y, int mo, int d, int h, int mi, int s) {
  return ((uint32_t)(y - 2000) << 26) | ((uint32_t)mo << 22) | ((uint32_t)d << 17) | ((uint32_t)h << 12) |
         ((uint32_t)mi << 6) | (uint32_t)s;
}


bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  if (text.empty() || text.size() > 11) return false;
  char* end = 0;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool TypeFromText(const std::string& text, const std::vector<TypeName>& names, int64_t* out) {
  for (const TypeName& t : names)
    if (text == t.name) {
      *out = t.type;
      return true;
    }
  return ParseInt(text, 0, INT32_MAX, out);
}

constexpr size_t kMaxFieldValues = 16;  // values of one name field, given and left out

// "1,3,8-11,login": numbers, ranges and names, appended to *out.
bool ParseTypeList(const std::string& text, const std::vector<TypeName>& names,
                   std::vector<std::pair<int64_t, int64_t>>* out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty() || out->size() >= kMaxTypeItems) return false;
    int64_t a, b;
    size_t dash = item.find('-', 1);
    if (TypeFromText(item, names, &a)) {
      b = a;
    } else if (dash != std::string::npos && TypeFromText(item.substr(0, dash), names, &a) &&
               TypeFromText(item.substr(dash + 1), names, &b) && a <= b) {
    } else {
      return false;
    }
    out->push_back({a, b});
  }
  return true;
}

// The library's mask for the types asked for: bit (t & 31) of each.
void MaskOfTypes(Filter* f) {
  f->mask = 0;
  for (const auto& r : f->types) {
    if (r.second - r.first >= 31) {
      f->mask = 0xFFFFFFFFu;
      break;
    }
    for (int64_t t = r.first; t <= r.second; ++t) f->mask |= 1u << (t & 31);
  }
}

bool InRanges(int64_t t, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  for (const auto& r : ranges)
    if (t >= r.first && t <= r.second) return true;
  return false;
}

bool MeetsOne(const std::string& text, const FieldMatch& m) {
  return m.part ? ContainsFolded(text, m.text) : text == m.text;
}

std::string RangesKey(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::string key;
  for (const auto& r : ranges) key += std::to_string(r.first) + "-" + std::to_string(r.second) + ",";
  return key;
}

// Canonical: the values in the order given, each with its kind; lengths
// first so that no text can pass for a separator.
std::string FieldKey(const FieldFilter& f) {
  std::string key;
  for (const auto* list : {&f.any, &f.none}) {
    for (const FieldMatch& m : *list) key += std::to_string(m.text.size()) + (m.part ? "~" : "=") + m.text;
    key += ";";
  }
  return key;
}

}  // namespace

std::string FieldText(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(field, n);
}

std::string FoldCase(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

bool ContainsFolded(const std::string& text, const std::string& foldedPart) {
  return FoldCase(text).find(foldedPart) != std::string::npos;
}

bool FieldFilter::Passes(const std::string& text) const {
  bool in = any.empty();
  for (const FieldMatch& m : any) in = in || MeetsOne(text, m);
  if (!in) return false;
  for (const FieldMatch& m : none)
    if (MeetsOne(text, m)) return false;
  return true;
}

bool Filter::TimeOnly() const {
  return types.empty() && notTypes.empty() && user.Empty() && device.Empty() && group.Empty() && channel.Empty() &&
         q.empty();
}

std::vector<TypeName> DefaultTypes() {
  return {
      {1, "login", "Sessions"},          {2, "logout", "Sessions"},           {3, "login-failed", "Sessions"},
      {4, "live-view-start", "Video"},   {5, "live-view-stop", "Video"},      {6, "playback", "Video"},
      {7, "ptz", "Video"},               {8, "record-start", "Recording"},    {9, "record-stop", "Recording"},
      {10, "config-change", "Administration"}, {11, "alarm-ack", "Alarms"},
  };
}

bool TimeValid(uint32_t t) {
  int year = 2000 + (int)(t >> 26), month = (int)((t >> 22) & 0xF), day = (int)((t >> 17) & 0x1F);
  int hour = (int)((t >> 12) & 0x1F), minute = (int)((t >> 6) & 0x3F), second = (int)(t & 0x3F);
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return false;
  return hour <= 23 && minute <= 59 && second <= 59;
}

std::string TimeText(uint32_t t) {
  char b[32];
  if (!TimeValid(t)) {
    snprintf(b, sizeof(b), "0x%08X", t);
    return b;
  }
  snprintf(b, sizeof(b), "%04d-%02d-%02d %02d:%02d:%02d", 2000 + (int)(t >> 26), (int)((t >> 22) & 0xF),
           (int)((t >> 17) & 0x1F), (int)((t >> 12) & 0x1F), (int)((t >> 6) & 0x3F), (int)(t & 0x3F));
  return b;
}

bool ParseTime(const std::string& text, bool endOfSpan, uint32_t* out) {
  const char* p = text.c_str();
  auto digits = [&](int n, int* v) {
    *v = 0;
    for (int i = 0; i < n; ++i, ++p) {
      if (*p < '0' || *p > '9') return false;
      *v = *v * 10 + (*p - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, s = 0;
  int given = 0;  // 0 day, 1 minute, 2 second
  if (!digits(4, &y) || *p++ != '-' || !digits(2, &mo) || *p++ != '-' || !digits(2, &d)) return false;
  if (*p == ' ' || *p == 'T') {
    ++p;
    if (!digits(2, &h) || *p++ != ':' || !digits(2, &mi)) return false;
    given = 1;
    if (*p == ':') {
      ++p;
      if (!digits(2, &s)) return false;
      given = 2;
    }
  }
  if (*p != 0 || y < 2000 || y > 2063 || mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 ||
      s > 59)
    return false;
  if (endOfSpan && given == 0) h = 23, mi = 59;
  if (endOfSpan && given < 2) s = 59;
  *out = Pack(y, mo, d, h, mi, s);
  return true;
}

bool Filter::Matches(const LogItem& item, const std::vector<TypeName>& names) const {
  if (!types.empty() && !InRanges(item.type, types)) return false;
  if (!notTypes.empty() && InRanges(item.type, notTypes)) return false;
  if (!user.Empty() && !user.Passes(FieldText(item.user, sizeof(item.user)))) return false;
  if (!device.Empty() && !device.Passes(FieldText(item.devicename, sizeof(item.devicename)))) return false;
  if (!group.Empty() && !group.Passes(FieldText(item.groupname, sizeof(item.groupname)))) return false;
  if (!channel.Empty() && !channel.Passes(FieldText(item.chnname, sizeof(item.chnname)))) return false;
  if (!q.empty()) {
    const std::string texts[] = {FieldText(item.user, sizeof(item.user)),
                                 FieldText(item.devicename, sizeof(item.devicename)),
                                 FieldText(item.groupname, sizeof(item.groupname)),
                                 FieldText(item.chnname, sizeof(item.chnname)), EventName(item.type, names)};
    bool found = false;
    for (const std::string& t : texts) found = found || ContainsFolded(t, q);
    if (!found) return false;
  }
  return true;
}

const std::vector<std::string>& FilterParamNames() {
  static const std::vector<std::string> names = {
      "since", "until", "types", "user", "device", "group", "channel", "q",
      "exclude-types", "exclude-user", "exclude-device", "exclude-group", "exclude-channel"};
  return names;
}

std::string ParseParams(const std::multimap<std::string, std::string>& in, const std::vector<std::string>& allowed,
                        const std::vector<TypeName>& names, Params* out, std::string* param) {
  *out = Params();
  Filter& f = out->filter;
  std::set<std::string> seen;
  for (const auto& kv : in) {
    const std::string& k = kv.first;
    const std::string& v = kv.second;
    *param = k;
    if (k == "token") continue;
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return "unknown parameter";
    const bool field = k == "user" || k == "device" || k == "group" || k == "channel";
    const bool notField = k == "exclude-user" || k == "exclude-device" || k == "exclude-group" || k == "exclude-channel";
    // A name field may be given several times (any of the values).
    if (!seen.insert(k).second && !field && !notField) return "given more than once";
    if (v.size() > kMaxParamBytes) return "too long";
    if (v.find('\0') != std::string::npos) return "holds a zero byte";
    if (k == "since" || k == "until") {
      if (v.empty()) continue;
      if (!ParseTime(v, k == "until", k == "since" ? &f.since : &f.until))
        return "not a time: give YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (2000-2063)";
    } else if (k == "types" || k == "exclude-types") {
      if (v.empty()) continue;
      if (!ParseTypeList(v, names, k == "types" ? &f.types : &f.notTypes))
        return "not a list of types: numbers, ranges (8-11) and names, up to 64 items";
    } else if (field || notField) {
      const std::string name = field ? k : k.substr(8);
      if (v.empty()) continue;
      const size_t width = name == "user" ? sizeof(LogItem::user) : sizeof(LogItem::devicename);
      FieldMatch m;
      m.part = v[0] == '~';
      m.text = m.part ? FoldCase(v.substr(1)) : v;
      if (m.part && m.text.empty()) return "~ with nothing after it: give the piece of the name to look for";
      if (m.text.size() > width) return "longer than the record's field (" + std::to_string(width) + " bytes)";
      FieldFilter& ff = name == "user" ? f.user : name == "device" ? f.device : name == "group" ? f.group : f.channel;
      std::vector<FieldMatch>& list = field ? ff.any : ff.none;
      if (list.size() >= kMaxFieldValues) return "more than " + std::to_string(kMaxFieldValues) + " values";
      list.push_back(m);
    } else if (k == "q") {
      if (v.size() > sizeof(LogItem::devicename)) return "longer than any field (64 bytes)";
      f.q = FoldCase(v);
    } else if (k == "limit") {
      int64_t n;
      if (!ParseInt(v, 1, kMaxLimit, &n)) return "not a number from 1 to " + std::to_string(kMaxLimit);
      out->limit = (uint32_t)n;
    } else if (k == "top") {
      int64_t n;
      if (!ParseInt(v, 1, kMaxTop, &n)) return "not a number from 1 to " + std::to_string(kMaxTop);
      out->top = (uint32_t)n;
    } else if (k == "cursor") {
      bool hex = v.size() == 32;
      for (char c : v) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      if (!hex) return "not a cursor this server gave";
      out->cursor = v;
    } else if (k == "format") {
      if (v != "csv" && v != "jsonl") return "not csv or jsonl";
      out->format = v;
    }
  }
  if (!f.types.empty()) MaskOfTypes(&f);
  if (f.since && f.until && f.since > f.until) {
    *param = "since";
    return "later than until";
  }
  param->clear();
  std::string key = std::to_string(f.since) + "|" + std::to_string(f.until) + "|";
  key += RangesKey(f.types) + "|" + RangesKey(f.notTypes) + "|" + FieldKey(f.user) + "|" + FieldKey(f.device) + "|" +
         FieldKey(f.group) + "|" + FieldKey(f.channel) + "|" + f.q;
  f.key = key;
  return "";
}

std::string EventName(int32_t type, const std::vector<TypeName>& names) {
  for (const TypeName& t : names)
    if (t.type == type) return t.name;
  return "";
}

namespace {

struct TextField {
  const char* name;
  size_t offset, width;
};
const TextField kUser = {"user", offsetof(LogItem, user), sizeof(LogItem::user)};
const TextField kDevice = {"devicename", offsetof(LogItem, devicename), sizeof(LogItem::devicename)};
const TextField kGroup = {"groupname", offsetof(LogItem, groupname), sizeof(LogItem::groupname)};
const TextField kChannel = {"chnname", offsetof(LogItem, chnname), sizeof(LogItem::chnname)};

// The record as `zklog query --format json` writes it (without the tool's
// cursor, which names a place in the raw files): text that is not UTF-8 is
// taken as Latin-1 and its field named in "latin1".
Json RecordObject(const LogItem& item, const std::vector<TypeName>& names) {
  Json j;
  Json latin1 = Json::array();
  j["time"] = TimeText(item.time);
  j["type"] = item.type;
  j["event"] = EventName(item.type, names);
  j["info"] = item.info;
  auto text = [&](const TextField& f) {
    std::string s = FieldText(reinterpret_cast<const char*>(&item) + f.offset, f.width);
    if (ValidUtf8(s)) {
      j[f.name] = s;
    } else {
      j[f.name] = Latin1ToUtf8(s);
      latin1.push_back(f.name);
    }
  };
  text(kUser);
  j["devicetype"] = item.devicetype;
  text(kDevice);
  text(kGroup);
  j["chntype"] = item.chntype;
  text(kChannel);
  j["detail"] = item.detail;
  std::string r0 = HexBytes(item.reserved0, sizeof(item.reserved0), true);
  std::string r1 = HexBytes(item.reserved1, sizeof(item.reserved1), true);
  if (!r0.empty()) j["reserved0"] = r0;
  if (!r1.empty()) j["reserved1"] = r1;
  if (!latin1.empty()) j["latin1"] = latin1;
  return j;
}

std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string RecordJson(const LogItem& item, const std::vector<TypeName>& names) {
  Json j = RecordObject(item, names);
  j["raw"] = HexBytes(reinterpret_cast<const uint8_t*>(&item), sizeof(item), false);
  return j.dump();
}

std::string JsonLine(const LogItem& item, const std::vector<TypeName>& names) {
  return RecordObject(item, names).dump() + "\n";
}

std::string CsvHeader() {
  return "time,type,event,info,user,devicetype,devicename,groupname,chntype,chnname,detail,reserved0,reserved1\r\n";
}

std::string CsvLine(const LogItem& item, const std::vector<TypeName>& names) {
  std::string line = CsvField(TimeText(item.time));
  line += "," + std::to_string(item.type) + "," + CsvField(EventName(item.type, names));
  line += "," + std::to_string(item.info);
  line += "," + CsvField(FieldText(item.user, sizeof(item.user)));
  line += "," + std::to_string(item.devicetype);
  line += "," + CsvField(FieldText(item.devicename, sizeof(item.devicename)));
  line += "," + CsvField(FieldText(item.groupname, sizeof(item.groupname)));
  line += "," + std::to_string(item.chntype);
  line += "," + CsvField(FieldText(item.chnname, sizeof(item.chnname)));
  line += "," + std::to_string(item.detail);
  line += "," + HexBytes(item.reserved0, sizeof(item.reserved0), true);
  line += "," + HexBytes(item.reserved1, sizeof(item.reserved1), true);
  return line + "\r\n";
}

std::string JsonString(const std::string& s) {
  return Json(ValidUtf8(s) ? s : Latin1ToUtf8(s)).dump();
}

}  // namespace zkviewer
