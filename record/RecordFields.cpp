// SPDX-License-Identifier: Apache-2.0
// The fields of a record (see RecordFields.h).
#include "RecordFields.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "RecordText.h"
#include "RecordTime.h"

namespace zkrecord {

namespace {

// Gives a member's offset and size as the two neighbouring values `offset, width` of a Field row,
// so the table follows LogItem when a member moves or changes size.
#define ZK_FIELD(member) offsetof(LogItem, member), sizeof(LogItem::member)

// clang-format off
constexpr LabelField kNone = LabelField::kInfo;
// Built on first use (other files' static objects may ask for it).
const std::vector<Field>& FieldTable() {
// Rows that share a ZK_FIELD read the same bytes: event looks at type, and each label row at the
// number it names. kNone is the same value as LabelField::kInfo, so labelOf means something only
// in a kLabel row or where `labelled` is true.
static const std::vector<Field> kFields = {
    //  name          kind               offset, width            help                                        table exported labels
    {"time",       FieldKind::kTime,  ZK_FIELD(time),       "\"YYYY-MM-DD HH:MM:SS\" (default: now)",       1,  true, kNone, false},
    {"type",       FieldKind::kType,  ZK_FIELD(type),       "Record type: number or name",                 2,  true, kNone, false},
    {"event",      FieldKind::kEvent, ZK_FIELD(type),       "Name of the record type (shown, not stored)", 3,  true, kNone, false},
    {"info",       FieldKind::kInt,   ZK_FIELD(info),       "Information code",                            5,  true, LabelField::kInfo, true},
    {"user",       FieldKind::kText,  ZK_FIELD(user),       "User name (up to 32 bytes)",                  4,  true, kNone, false},
    {"devicetype", FieldKind::kInt,   ZK_FIELD(devicetype), "Device type code",                            7,  true, LabelField::kDeviceType, true},
    {"devicename", FieldKind::kText,  ZK_FIELD(devicename), "Device name (up to 64 bytes)",                8,  true, kNone, false},
    {"groupname",  FieldKind::kText,  ZK_FIELD(groupname),  "Group name (up to 64 bytes)",                 9,  true, kNone, false},
    {"chntype",    FieldKind::kInt,   ZK_FIELD(chntype),    "Channel type code",                           10, true, LabelField::kChnType, true},
    {"chnname",    FieldKind::kText,  ZK_FIELD(chnname),    "Channel name (up to 64 bytes)",               11, true, kNone, false},
    {"detail",     FieldKind::kInt,   ZK_FIELD(detail),     "Detail code",                                 6,  true, LabelField::kDetail, true},
    {"reserved0",  FieldKind::kHex,   ZK_FIELD(reserved0),  "Reserved bytes 4-7 as hex (empty while zero)",    0, true, kNone, false},
    {"reserved1",  FieldKind::kHex,   ZK_FIELD(reserved1),  "Reserved bytes 256-511 as hex (empty while zero)", 0, true, kNone, false},
    // The catalog's words for the codes (shown, not stored).
    {"info_label",       FieldKind::kLabel, ZK_FIELD(info),       "The catalog's label of info (shown, not stored)",       0, false, LabelField::kInfo, false},
    {"devicetype_label", FieldKind::kLabel, ZK_FIELD(devicetype), "The catalog's label of devicetype (shown, not stored)", 0, false, LabelField::kDeviceType, false},
    {"chntype_label",    FieldKind::kLabel, ZK_FIELD(chntype),    "The catalog's label of chntype (shown, not stored)",    0, false, LabelField::kChnType, false},
    {"detail_label",     FieldKind::kLabel, ZK_FIELD(detail),     "The catalog's label of detail (shown, not stored)",     0, false, LabelField::kDetail, false},
};
return kFields;
}
// clang-format on

#undef ZK_FIELD

// The bytes are copied out with memcpy by the callers, so a read needs neither alignment nor a
// pointer of the member's own type.
const uint8_t* At(const LogItem& item, const Field& f) { return reinterpret_cast<const uint8_t*>(&item) + f.offset; }
uint8_t* At(LogItem& item, const Field& f) { return reinterpret_cast<uint8_t*>(&item) + f.offset; }

// Takes exactly two digits for each byte, in either case: for reserved0 (4 bytes) that is 8
// digits. The bytes are cleared first, so an empty text sets the field to zero, and a bad digit
// leaves the pairs before it already written.
bool ParseHexBytes(const std::string& text, uint8_t* p, size_t n, const std::string& name, std::string* error) {
  memset(p, 0, n);
  if (text.empty()) return true;
  if (text.size() != n * 2) {
    *error = name + " must be " + std::to_string(n * 2) + " hex digits (or empty)";
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = text[i * 2 + j];
      // -1 marks a character outside the three digit ranges; 'b' gives 'b' - 'a' + 10 = 11.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) {
        *error = name + " holds a character that is no hex digit";
        return false;
      }
      // The first digit is the high half: "1F" gives 1, then 1 * 16 + 15 = 31.
      v = v * 16 + d;
    }
    p[i] = (uint8_t)v;
  }
  return true;
}

// The whole text must be one decimal number; on false `out` is left as it was.
bool ParseInt32(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = 0;
  errno = 0;
  // Parsed as 64 bits so that 2147483648 is seen to be out of range instead of being cut to 32
  // bits. errno is cleared before the call because strtoll sets it only on overflow.
  long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = (int32_t)v;
  return true;
}

}  // namespace

const std::vector<Field>& Fields() { return FieldTable(); }

// Exact, case-sensitive match. The pointer leads into the static table, so it stays good for the
// whole run and can be compared to tell fields apart, as WithLabels and the filter do.
const Field* FindField(const std::string& name) {
  for (const Field& f : FieldTable())
    if (name == f.name) return &f;
  return 0;
}

std::string ExportedFieldNames() {
  std::string s;
  for (const Field& f : FieldTable())
    if (f.exported) s += std::string(s.empty() ? "" : ", ") + f.name;
  return s;
}

std::vector<const Field*> ExportedFields() {
  std::vector<const Field*> out;
  for (const Field& f : FieldTable())
    if (f.exported) out.push_back(&f);
  return out;
}

const Field* LabelFieldOf(const Field& f) {
  // This test has to come first: unlabelled rows carry kNone, which equals kInfo, so "user" would
  // otherwise be given info_label.
  if (!f.labelled) return 0;
  for (const Field& l : FieldTable())
    if (l.kind == FieldKind::kLabel && l.labelOf == f.labelOf) return &l;
  return 0;
}

// Keeps the caller's order and drops repeats. info, user becomes info, info_label, user;
// info_label, info stays as it is, because a label the caller placed is not added a second time.
std::vector<const Field*> WithLabels(const std::vector<const Field*>& fields) {
  std::vector<const Field*> out;
  for (const Field* f : fields) {
    bool have = false;
    for (const Field* o : out) have = have || o == f;
    if (have) continue;
    out.push_back(f);
    const Field* l = LabelFieldOf(*f);
    bool listed = false;
    // Looks through the whole input, not just the part already copied, so a label listed further
    // on keeps its own place.
    for (const Field* o : fields) listed = listed || o == l;
    if (l && !listed) out.push_back(l);
  }
  return out;
}

// Catalog names go first, so a name made only of digits wins over the number it spells.
bool ParseEventType(const std::string& text, const Catalog* catalog, int32_t* type) {
  if (catalog)
    if (const CatalogType* t = catalog->FindName(text)) {
      *type = t->type;
      return true;
    }
  return ParseInt32(text, type);
}

std::vector<const Field*> TableFields() {
  std::vector<const Field*> out;
  // Walks the columns 1, 2, 3... and stops at the first number no row has, so tableColumn values
  // must run without a gap: a missing 5 would hide every column after 4.
  for (int column = 1;; ++column) {
    const Field* found = 0;
    for (const Field& f : FieldTable())
      if (f.tableColumn == column) found = &f;
    if (!found) return out;
    out.push_back(found);
  }
}

// Copies four bytes, so the field must be a 32-bit one. Event and label rows qualify too, since
// their offset is that of a number.
int32_t FieldInt(const Field& f, const LogItem& item) {
  int32_t v;
  memcpy(&v, At(item, f), sizeof(v));
  return v;
}

std::string FieldText(const Field& f, const LogItem& item, const Catalog* catalog) {
  switch (f.kind) {
    case FieldKind::kTime: {
      uint32_t t;
      memcpy(&t, At(item, f), sizeof(t));
      return TimeText(t);
    }
    case FieldKind::kType:
    case FieldKind::kInt: return std::to_string(FieldInt(f, item));
    case FieldKind::kEvent: return catalog ? catalog->Name(FieldInt(f, item)) : std::string();
    // The record's type goes along with the value because a type may have labels of its own for
    // the same code.
    case FieldKind::kLabel: return catalog ? catalog->Label(f.labelOf, item.type, FieldInt(f, item)) : std::string();
    // The inner FieldText cuts the stored bytes at the first zero; only then are they decoded.
    case FieldKind::kText: return DecodeText(FieldText(reinterpret_cast<const char*>(At(item, f)), f.width));
    case FieldKind::kHex: return HexBytes(At(item, f), f.width, true);
  }
  return "";
}

bool SetFieldValue(const Field& f, const FieldValue& v, const std::string& label, const Catalog* catalog, LogItem* item,
                   std::string* error) {
  const bool text = v.kind == FieldValue::kText;
  switch (f.kind) {
    case FieldKind::kEvent:
    case FieldKind::kLabel:
      // Event is an exported column, so it comes back when written output is read in. It shares
      // its offset with type, and storing it would overwrite the type.
      return true;
    case FieldKind::kTime: {
      if (!text) {
        *error = label + " must be text \"YYYY-MM-DD HH:MM:SS\"";
        return false;
      }
      // An empty time leaves the record's time untouched, so a default set by the caller stays.
      if (v.text.empty()) return true;
      uint32_t t;
      if (!ParseTimeText(v.text, &t, 0)) {
        *error = label + " \"" + v.text + "\" is not \"YYYY-MM-DD HH:MM:SS\"";
        return false;
      }
      memcpy(At(*item, f), &t, sizeof(t));
      return true;
    }
    case FieldKind::kType:
    case FieldKind::kInt: {
      const bool isType = f.kind == FieldKind::kType;
      int32_t n = 0;
      bool ok;
      // The comma expression assigns `n` only after both range tests have passed. Text "5" for
      // info is accepted from a CSV cell but refused from JSON, while a type may be text in both.
      // Empty text leaves `n` at 0 for a plain number; for a type it goes through ParseEventType
      // like any other.
      if (v.kind == FieldValue::kNumber)
        ok = v.number >= INT32_MIN && v.number <= INT32_MAX && ((n = (int32_t)v.number), true);
      else if (text && isType)
        ok = ParseEventType(v.text, catalog, &n);
      else if (text && !v.json)
        ok = v.text.empty() || ParseInt32(v.text, &n);
      else
        ok = false;
      if (!ok) {
        const char* tail = isType ? " or a type name" : "";
        *error = text && !v.json ? label + " \"" + v.text + "\" is not a 32-bit number" + tail
                                 : label + " must be a 32-bit whole number" + tail;
        return false;
      }
      memcpy(At(*item, f), &n, sizeof(n));
      return true;
    }
    case FieldKind::kText:
      if (!text) {
        *error = label + " must be text";
        return false;
      }
      {
        std::string stored;
        // Encoding comes before the length check in SetField, because the width limits the stored
        // bytes, not those of the text given.
        if (!EncodeText(v.text, &stored)) {
          *error = label + " \"" + v.text + "\" cannot be written in " + TextEncodingName();
          return false;
        }
        return SetField(reinterpret_cast<char*>(At(*item, f)), f.width, stored, label, error);
      }
    case FieldKind::kHex:
      if (!text) {
        *error = label + " must be hex text";
        return false;
      }
      return ParseHexBytes(v.text, At(*item, f), f.width, label, error);
  }
  return false;
}

// A text that fills its field has no closing zero, so the width has to bound the scan.
std::string FieldText(const char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(field, n);
}

// Both checks come before the first write, so a refused text leaves the field as it was. A text of
// exactly `width` bytes fits and is stored without a closing zero.
bool SetField(char* field, size_t width, const std::string& text, const std::string& label, std::string* error) {
  if (text.find('\0') != std::string::npos) {
    if (error) *error = label + " holds a NUL byte (at byte " + std::to_string(text.find('\0')) + "); the field ends at its first NUL";
    return false;
  }
  if (text.size() > width) {
    if (error) *error = label + " is " + std::to_string(text.size()) + " bytes; the field holds " + std::to_string(width);
    return false;
  }
  // Clears the whole field first, so a shorter text leaves no tail of the old one behind.
  memset(field, 0, width);
  memcpy(field, text.data(), text.size());
  return true;
}

LogItem NewItem() {
  LogItem item;
  // Clearing the whole struct also zeroes the reserved bytes. Without the magic set below,
  // Filter::Matches would reject the record.
  memset(&item, 0, sizeof(item));
  item.magic = ZKLOG_ITEM_MAGIC;
  return item;
}

}  // namespace zkrecord
