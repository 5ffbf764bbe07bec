// SPDX-License-Identifier: Apache-2.0
// The record library: the event catalog's parser and lookup, the filter
// model, the time forms, Unicode case folding and width, and the CSV
// formula guard, each as a table of cases.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Catalog.h"
#include "RecordFields.h"
#include "RecordFilter.h"
#include "RecordFormat.h"
#include "RecordText.h"
#include "RecordTime.h"
#include "gtest/gtest.h"

namespace fs = std::filesystem;
using namespace zkrecord;

namespace {

// Sets one environment variable for this process, or removes it when value is null. The catalog
// lookup and time tests use it to fix what the library reads from its surroundings.
void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  // The Windows runtime deletes a variable that is given an empty value, so null and "" both end
  // as unset here. In the POSIX branch "" would leave a variable that exists but is empty, so
  // callers pass nullptr when they want none.
  _putenv_s(name, value ? value : "");
#else
  // The final 1 lets setenv replace a value that is already there; with 0 a variable inherited
  // from the shell would win over the test's.
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

// Binary mode keeps "\n" as one byte on Windows too. The stream is a temporary that closes at the
// end of the statement, so the file is complete before the next line opens it.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The fixture shared by the catalog, filter and format tests, so a change here moves expectations
// in all of them. Type 1 gives its severity as a word and type 3 as a number, type 11 overrides
// the catalog-wide devicetype label 1, and type 40 has neither group nor severity. Type 2 is left
// out on purpose of the lookups that expect an empty name. The "comment" key in type 40 must be
// accepted, although unknown keys are refused elsewhere.
const char kGood[] = R"({
  "zklog-catalog": 1,
  "title": "Test host",
  "labels": {"devicetype": {"1": "camera", "2": "NVR"}, "info": {"9": "everywhere"}},
  "types": [
    {"type": 1, "name": "login", "group": "Sessions", "severity": "info", "description": "A user logged in",
     "labels": {"info": {"1": "console", "2": "web"}}},
    {"type": 3, "name": "login-failed", "group": "Sessions", "severity": 4},
    {"type": 11, "name": "alarm-ack", "group": "Alarms", "severity": "warning",
     "labels": {"info": {"1": "motion", "-2": "video loss"}, "devicetype": {"1": "dome camera"}}},
    {"type": 40, "name": "x.y_z", "comment": "no group, no severity"}
  ]
})";

// Parses kGood afresh on each call, so tests share no catalog object. The check is EXPECT, not
// ASSERT, because ASSERT cannot be used in a function that returns a value; after a failed parse
// the caller still gets a non-null catalog.
std::shared_ptr<const Catalog> Good() {
  auto c = std::make_shared<Catalog>();
  std::string error;
  EXPECT_TRUE(ParseCatalog(kGood, "good.json", c.get(), &error)) << error;
  return c;
}

// Builds a record with the same device in each case: devicetype 1 and the name "Gate Camera". The
// filter table counts on both, since "gate" has to find every record and "dome" only the one whose
// type relabels devicetype 1.
LogItem Item(int32_t type, const std::string& user, int32_t info = 0, uint32_t time = 0) {
  LogItem item = NewItem();
  item.type = type;
  item.info = info;
  item.devicetype = 1;
  // A time of 0 stands for the default, 2026-03-01 10:00:00, so a record with a packed time of
  // zero cannot be made through this helper.
  item.time = time ? time : ZKLogTimeMake(2026, 3, 1, 10, 0, 0);
  std::string error;
  SetField(item.user, sizeof(item.user), user, "user", &error);
  SetField(item.devicename, sizeof(item.devicename), "Gate Camera", "devicename", &error);
  return item;
}

}  // namespace

// --- Catalog ----------------------------------------------------------------

TEST(Catalog, AGoodCatalogNamesLabelsAndGroups) {
  auto c = Good();
  EXPECT_EQ("Test host", c->title);
  EXPECT_EQ("login", c->Name(1));
  EXPECT_EQ("", c->Name(2));
  // The second argument is only the fallback. Type 3 carries severity 4, so the 6 passed here must
  // not show.
  EXPECT_EQ(4, c->Severity(3, 6));
  EXPECT_EQ(6, c->Severity(40, 6));  // none given: the caller's
  // The arguments after the field are the record type and then the value: type 1, info 2 gives
  // "web". Swapped, they would ask for value 1 of type 2, which the catalog does not define.
  EXPECT_EQ("web", c->Label(LabelField::kInfo, 1, 2));
  EXPECT_EQ("video loss", c->Label(LabelField::kInfo, 11, -2));
  EXPECT_EQ("everywhere", c->Label(LabelField::kInfo, 11, 9));     // the catalog's for every type
  EXPECT_EQ("dome camera", c->Label(LabelField::kDeviceType, 11, 1));  // a type's own first
  EXPECT_EQ("camera", c->Label(LabelField::kDeviceType, 1, 1));
  EXPECT_EQ("", c->Label(LabelField::kDetail, 1, 1));
  // Groups come in the order the catalog first names them, not alphabetically, and Sessions
  // appears once although two types belong to it. Type 40 has no group and adds no entry.
  EXPECT_EQ((std::vector<std::string>{"Sessions", "Alarms"}), c->Groups());
  EXPECT_EQ((std::vector<int32_t>{1, 3}), c->TypesOfGroup("Sessions"));
}

TEST(Catalog, BadCatalogsNameTheFileTheLineAndTheField) {
  const struct {
    const char* text;
    const char* error;  // the whole message, after "bad.json:"
  } cases[] = {
      {"", "1: not JSON: "},
      {"{\n  \"zklog-catalog\": 1,\n  \"types\": [\n    {\"type\": 1, \"name\": \"a\"},\n  ]\n}", "5: not JSON: "},
      {"[]", "1: a catalog is a JSON object with \"zklog-catalog\": 1 and \"types\""},
      {"{\"types\": []}", "1: has no \"zklog-catalog\": 1 (the format's version)"},
      {"{\"zklog-catalog\": 2, \"types\": []}", "1: zklog-catalog: this zklog reads version 1"},
      {"{\"zklog-catalog\": 1}", "1: has no \"types\""},
      {"{\"zklog-catalog\": 1,\n \"types\": {}}", "2: types: must be a list of types"},
      {"{\"zklog-catalog\": 1, \"typo\": 1, \"types\": []}",
       "1: typo: unknown key (keys here: zklog-catalog, title, types, labels)"},
      {"{\"zklog-catalog\": 1, \"types\": [\n{\"name\": \"a\"}]}", "2: types[0]: has no \"type\" (the record type's number)"},
      {"{\"zklog-catalog\": 1, \"types\": [\n{\"type\": -1, \"name\": \"a\"}]}",
       "2: types[0].type: must be a whole number from 0 to 2147483647"},
      {"{\"zklog-catalog\": 1, \"types\": [\n{\"type\": 1.5, \"name\": \"a\"}]}",
       "2: types[0].type: must be a whole number from 0 to 2147483647"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1}]}", "1: types[0]: has no \"name\""},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a b\"}]}",
       "1: types[0].name: \"a b\" is no type name: letters, digits, '-', '_' and '.', not starting with a digit or '-'"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"8-11\"}]}",
       "1: types[0].name: \"8-11\" is no type name: letters, digits, '-', '_' and '.', not starting with a digit or '-'"},
      {"{\"zklog-catalog\": 1, \"types\": [\n {\"type\": 1, \"name\": \"a\"},\n {\"type\": 2,\n  \"name\": \"b\",\n  \"severity\": \"urgent\"}]}",
       "5: types[1].severity: \"urgent\" is no syslog severity (emerg, alert, crit, err, warning, notice, info, debug or 0-7)"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\", \"severity\": 9}]}",
       "1: types[0].severity: \"9\" is no syslog severity (emerg, alert, crit, err, warning, notice, info, debug or 0-7)"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\"}, {\"type\": 1, \"name\": \"b\"}]}",
       "1: types[1].type: 1 is named twice"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\"}, {\"type\": 2, \"name\": \"a\"}]}",
       "1: types[1].name: \"a\" names two types"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\", \"group\": \"a\"}]}",
       "1: types[0].group: \"a\" is also a type's name"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\", \"description\": \"two\\nlines\"}]}",
       "1: types[0].description: must be one line of text (no control characters)"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\",\n \"labels\": {\"info\": {\"one\": \"x\"}}}]}",
       "2: types[0].labels.info.one: \"one\" is no 32-bit number (the keys are the field's values, e.g. \"1\")"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\", \"labels\": {\"info\": {\"1\": 2}}}]}",
       "1: types[0].labels.info.1: must be text"},
      {"{\"zklog-catalog\": 1, \"types\": [{\"type\": 1, \"name\": \"a\", \"labels\": {\"user\": {}}}]}",
       "1: types[0].labels.user: unknown key (keys here: info, detail, devicetype, chntype)"},
      {"{\"zklog-catalog\": 1, \"labels\": {\"chntype\": {\"99999999999\": \"x\"}}, \"types\": []}",
       "1: labels.chntype.99999999999: \"99999999999\" is no 32-bit number (the keys are the field's values, e.g. \"1\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new Catalog and error string for each case, so nothing a refused parse left behind can
    // affect the next one.
    Catalog catalog;
    std::string error;
    EXPECT_FALSE(ParseCatalog(c.text, "bad.json", &catalog, &error));
    const std::string want = std::string("bad.json:") + c.error;
    // An expectation that ends in ": " is compared as a prefix only, as the two "not JSON: " rows
    // are. Any other row must match the whole message, so a new row whose message ends in ": "
    // would be checked less strictly. The size test comes first because compare throws when its
    // start lies past the end of the string.
    if (want.size() > 2 && want.compare(want.size() - 2, 2, ": ") == 0)
      EXPECT_EQ(0u, error.find(want)) << error;  // nlohmann's words follow
    else
      EXPECT_EQ(want, error);
  }
}

// Four sources are tried in turn: the option, the environment variable, the log's directory and
// the system's catalog. Each file written below gives type 1 a different name, so the name that
// comes back tells which source won.
TEST(Catalog, LookupOrderAndABadCatalogIsAWarning) {
  const fs::path root = fs::absolute(fs::temp_directory_path() / "record-catalog-lookup");
  // The directory name is fixed, so files left by an interrupted run are cleared before new ones
  // are written.
  fs::remove_all(root);
  fs::create_directories(root / "log");
  fs::create_directories(root / "empty");
  WriteFile(root / "log" / kCatalogFileName, kGood);
  WriteFile(root / "option.json", R"({"zklog-catalog": 1, "types": [{"type": 1, "name": "from-option"}]})");
  WriteFile(root / "env.json", R"({"zklog-catalog": 1, "types": [{"type": 1, "name": "from-env"}]})");
  WriteFile(root / "bad.json", "{\"zklog-catalog\": 1,\n \"types\": [{\"type\": \"one\", \"name\": \"a\"}]}");
  const std::string log = (root / "log").string(), empty = (root / "empty").string();
  // A value inherited from the caller's environment would otherwise decide the cases that expect
  // the log's directory or nothing.
  SetEnv(kCatalogEnv, nullptr);
  const bool systemCatalog = fs::exists(SystemCatalogPath());
  // dir is a reference, so each row points at log or empty above, and both must outlive the table.
  // In option and env an empty string means that the source is not given; otherwise it is a file
  // name under root.
  const struct {
    const char* option;
    const char* env;
    const std::string& dir;
    const char* name;  // of type 1; "" for no catalog
    const char* how;
  } cases[] = {
      {"option.json", "env.json", log, "from-option", "--catalog"},
      {"", "env.json", log, "from-env", kCatalogEnv},
      {"", "", log, "login", "the log's directory"},
      {"", "", empty, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + "|" + c.env + "|" + c.dir);
    if (systemCatalog && c.name[0] == 0) continue;  // this machine has one
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer is still valid while SetEnv runs.
    SetEnv(kCatalogEnv, *c.env ? (root / c.env).string().c_str() : nullptr);
    std::string how, warning;
    const std::string option = *c.option ? (root / c.option).string() : "";
    // Only the reported source is checked here; the OpenCatalog call below shows that the same
    // lookup yields a usable catalog.
    FindCatalog(option, c.dir, &how);
    EXPECT_EQ(c.how, how);
    auto catalog = OpenCatalog(option, c.dir, &warning);
    EXPECT_EQ("", warning);
    // With no catalog found the pointer is null and the expected name is "", and the check above
    // demands that this happens without a warning.
    EXPECT_EQ(c.name, catalog ? catalog->Name(1) : std::string());
  }
  // The environment belongs to the whole test process, so the variable is removed before other
  // tests run.
  SetEnv(kCatalogEnv, nullptr);
  // A catalog that cannot be read: no catalog, and words naming file, line and field.
  std::string warning;
  // log holds a good catalog, yet the result is null: a bad file named by the option does not make
  // the lookup fall through to the next source.
  EXPECT_EQ(nullptr, OpenCatalog((root / "bad.json").string(), log, &warning));
  EXPECT_NE(std::string::npos, warning.find((root / "bad.json").string() + ":2: types[0].type: must be a whole number")) << warning;
  EXPECT_NE(std::string::npos, warning.find("shown as numbers")) << warning;
  EXPECT_EQ(nullptr, OpenCatalog((root / "missing.json").string(), log, &warning));
  EXPECT_NE(std::string::npos, warning.find("missing.json: cannot be read")) << warning;
  fs::remove_all(root);
}

// --- Filter -----------------------------------------------------------------

TEST(Filter, CriteriaSelectAsTheTableSays) {
  auto catalog = Good();
  // t9 and t10 fall on the same day and t11 on the next, which lets the since and until rows tell
  // a whole day from a whole minute.
  const uint32_t t9 = ZKLogTimeMake(2026, 3, 1, 9, 0, 0), t10 = ZKLogTimeMake(2026, 3, 1, 10, 0, 0),
                 t11 = ZKLogTimeMake(2026, 3, 2, 11, 30, 0);
  // The expectations below are positions in this list, so new records belong at the end. A mask
  // bit is the type modulo 32: 35 gives bit 3, like type 3, and 40 gives bit 8. The literal for
  // Straße is split before its last letter because "e" is a hex digit and would be read as part of
  // the escape.
  const std::vector<LogItem> items = {
      Item(1, "M\xC3\xBCller", 2, t9),  // 0 Müller, login, web
      Item(3, "admin", 1, t10),          // 1 login-failed
      Item(11, "=cmd|x", 1, t11),        // 2 alarm-ack, motion
      Item(40, "Stra\xC3\x9F" "e", 0, t10),  // 3 Straße
      Item(35, "admin", 7, t11),         // 4 no name; shares bit 3 with 3
  };
  using Criteria = std::vector<std::pair<std::string, std::string>>;
  // Criteria of the same name widen the choice and criteria of different names narrow it. The user
  // "admin" alone gives records 1 and 4; adding info 7 leaves 4. exclude-types takes away from
  // what is chosen: "Sessions,40" removes types 1, 3 and 40 and leaves records 2 and 4.
  const struct {
    Criteria criteria;
    std::vector<size_t> want;
  } cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{{"types", "login"}}, {0}},
      {{{"types", "Sessions"}}, {0, 1}},
      {{{"types", "1-3"}}, {0, 1}},
      {{{"types", "login-alarm-ack"}}, {0, 1, 2}},  // a range of names
      {{{"types", "3"}}, {1}},                     // type 35 shares the mask bit, not the type
      {{{"types", "1"}, {"types", "11"}}, {0, 2}},  // repeated: either
      {{{"exclude-types", "Sessions,40"}}, {2, 4}},
      {{{"types", "Sessions"}, {"exclude-types", "login-failed"}}, {0}},
      {{{"mask", "0x8"}}, {1, 4}},
      {{{"user", "admin"}}, {1, 4}},
      {{{"user", "ADMIN"}}, {}},                    // whole means whole
      {{{"user", "~ADMIN"}}, {1, 4}},
      {{{"user", "~M\xC3\x9CLLER"}}, {0}},          // ~MÜLLER finds Müller
      {{{"user", "~strasse"}}, {3}},                // ß folds to ss
      {{{"user", "admin"}, {"user", "~m\xC3\xBCl"}}, {0, 1, 4}},
      {{{"user", "admin"}, {"info", "7"}}, {4}},
      {{{"info", "1"}, {"info", "2"}}, {0, 1, 2}},
      {{{"q", "MOTION"}}, {2}},                     // a label
      {{{"q", "login"}}, {0, 1}},                   // event names
      {{{"grep", "gate"}}, {0, 1, 2, 3, 4}},
      {{{"q", "dome"}}, {2}},                       // a type's own devicetype label
      {{{"since", "2026-03-01 10:00"}}, {1, 2, 3, 4}},
      {{{"until", "2026-03-01"}}, {0, 1, 3}},       // the whole day
      {{{"until", "2026-03-01 09:00"}}, {0}},       // the whole minute
      {{{"since", "2026-03-02"}, {"types", "alarm-ack"}}, {2}},
      {{{"user", ""}, {"types", ""}, {"since", ""}, {"info", ""}, {"q", ""}}, {0, 1, 2, 3, 4}},  // empty: no criterion
  };
  FilterContext context;
  context.catalog = catalog;
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& kv : c.criteria) trace += kv.first + "=" + kv.second + " ";
    SCOPED_TRACE(trace);
    Filter f;
    std::string name, why;
    // ASSERT ends the whole test here, since matching against a filter that did not parse would
    // only add misleading failures.
    ASSERT_TRUE(ParseFilter(c.criteria, context, &f, &name, &why)) << name << ": " << why;
    std::vector<size_t> got;
    for (size_t i = 0; i < items.size(); ++i)
      if (f.Matches(items[i])) got.push_back(i);
    EXPECT_EQ(c.want, got);
    // The reader's part (time range and mask) never drops a record the
    // filter keeps.
    for (size_t i : got) {
      // The test runs in one direction only. The filter "3" also lets type 35 through its mask,
      // and Matches then drops that record; a kept record missing from the mask, though, would be
      // lost before Matches saw it.
      EXPECT_TRUE(f.Mask() & (1u << (items[i].type & 31)));
      // Treats the single record as a cluster: one type bit, with its own time as both the
      // earliest and the latest.
      EXPECT_TRUE(f.MayHold(1u << (items[i].type & 31), items[i].time, items[i].time));
    }
  }
}

TEST(Filter, BadCriteriaSayWhatIsWrong) {
  auto catalog = Good();
  using Criteria = std::vector<std::pair<std::string, std::string>>;
  // name is the criterion that gets the blame, which matters when two conflict: since is blamed
  // for being later than until, and mask for being given with types. The size rows sit one past
  // the limit: 65 list items against 64, 33 bytes against 32, and 65 against 64. The zero-byte row
  // passes a length of 3, because the string would otherwise end at "a".
  const struct {
    Criteria criteria;
    const char* name;
    const char* why;  // the start of it
  } cases[] = {
      {{{"types", "nosuch"}}, "types", "\"nosuch\" is not a type number, a range like 8-11, or a type or group name"},
      {{{"types", "9-3"}}, "types", "\"9-3\" is not a type number"},
      {{{"types", "1,,2"}}, "types", "\"\" is not a type number"},
      {{{"types", "-1"}}, "types", "\"-1\" is not a type number"},
      {{{"types", [] { std::string s = "1"; for (int i = 0; i < 64; ++i) s += ",1"; return s; }()}}, "types", "more than 64 items"},
      {{{"since", "2026-13-01"}}, "since", "give "},
      {{{"since", "2026-01-01"}, {"since", "2026-01-02"}}, "since", "given more than once"},
      {{{"since", "2026-02-02"}, {"until", "2026-02-01"}}, "since", "later than until"},
      {{{"types", "1"}, {"mask", "2"}}, "mask", "give types or mask, not both"},
      {{{"mask", "0x1FFFFFFFF"}}, "mask", "\"0x1FFFFFFFF\" is not a 32-bit number"},
      {{{"info", "one"}}, "info", "\"one\" is not a 32-bit number"},
      {{{"user", "~"}}, "user", "\"~\": give the text to look for after ~"},
      {{{"user", std::string(33, 'u')}}, "user", "longer than the record's field (32 bytes)"},
      {{{"q", std::string(65, 'q')}}, "q", "longer than any field (64 bytes)"},
      {{{"user", std::string("a\0b", 3)}}, "user", "holds a zero byte"},
      {{{"path", "/etc"}}, "path", "no such criterion"},
  };
  FilterContext context;
  context.catalog = catalog;
  for (const auto& c : cases) {
    // The value is cut to 20 characters so that the rows with long input keep the trace readable.
    SCOPED_TRACE(c.criteria[0].first + "=" + c.criteria[0].second.substr(0, 20));
    Filter f;
    std::string name, why;
    EXPECT_FALSE(ParseFilter(c.criteria, context, &f, &name, &why));
    EXPECT_EQ(c.name, name);
    // Position 0 means that the message starts with the expected words; what follows them is left
    // free.
    EXPECT_EQ(0u, why.find(c.why)) << why;
  }
  // Without a catalog, names are no types.
  Filter f;
  std::string why;
  // A default FilterContext has no catalog, so the same "login" that selects a type in the table
  // above is refused here, with the reason given.
  EXPECT_FALSE(f.Add("types", "login", FilterContext(), &why));
  EXPECT_NE(std::string::npos, why.find("no catalog is loaded")) << why;
}

TEST(Filter, ClustersAndCursorKeys) {
  // No catalog is set, because numeric types and times do not need one.
  FilterContext context;
  Filter f;
  std::string name, why;
  ASSERT_TRUE(ParseFilter({{"types", "8-11"}, {"since", "2026-03-01"}, {"until", "2026-03-02"}}, context, &f, &name, &why));
  // Types 8 to 11 set bits 8 to 11, which is 0x100 + 0x200 + 0x400 + 0x800 = 0xF00.
  EXPECT_EQ(0xF00u, f.Mask());
  const uint32_t feb = ZKLogTimeMake(2026, 2, 27, 0, 0, 0), mar1 = ZKLogTimeMake(2026, 3, 1, 12, 0, 0), mar5 = ZKLogTimeMake(2026, 3, 5, 0, 0, 0);
  // MayHold takes a cluster's type mask and its earliest and latest time. This span starts before
  // since but ends inside the range, and bit 9 is in the mask, so the cluster may hold a match and
  // has to be read.
  EXPECT_TRUE(f.MayHold(1u << 9, feb, mar1));
  EXPECT_FALSE(f.MayHold(1u << 1, feb, mar1));   // no type of the list
  EXPECT_FALSE(f.MayHold(0xFFFFFFFF, feb, feb));  // all before since
  EXPECT_FALSE(f.MayHold(0xFFFFFFFF, mar5, mar5));  // all after until
  Filter same, other;
  ASSERT_TRUE(ParseFilter({{"until", "2026-03-02"}, {"types", "8-11"}, {"since", "2026-03-01"}}, context, &same, &name, &why));
  ASSERT_TRUE(ParseFilter({{"types", "8-11"}, {"since", "2026-03-01"}}, context, &other, &name, &why));
  // The key depends on what the criteria say and not on the order they were given in; leaving out
  // until has to change it.
  EXPECT_EQ(f.Key(), same.Key());
  EXPECT_NE(f.Key(), other.Key());
}

// --- Time -------------------------------------------------------------------

TEST(RecordTime, EveryFormGivesItsTime) {
  // Local times are compared as text, so the zone is fixed to UTC, and tzset makes the C runtime
  // take up the new value. Without both, the offsets and relative times below would depend on the
  // machine.
  SetEnv("TZ", "UTC0");
  tzset();
  // 2026-03-04 15:20:30 UTC
  const int64_t now = 1772637630;
  // Proves that the zone took effect and that now is the moment the table assumes; if not, the
  // remaining rows would mean nothing, so the test stops.
  ASSERT_EQ("2026-03-04 15:20:30", TimeText(PackLocal(now)));
  // Relative forms keep the time of day: "-2d" from 15:20:30 gives 15:20:30 two days earlier. An
  // offset is subtracted to reach UTC, so 08:00-0530 becomes 13:30, and 00:30+01:00 falls back to
  // 23:30 on the last day of February. In rows with an empty want the precision is a filler and is
  // not compared.
  const struct {
    const char* text;
    const char* want;  // "" when it is no time
    TimePrecision precision;
  } cases[] = {
      {"2026-03-01", "2026-03-01 00:00:00", TimePrecision::kDay},
      {"2026-03-01 08:02", "2026-03-01 08:02:00", TimePrecision::kMinute},
      {"2026-03-01T08:02:03", "2026-03-01 08:02:03", TimePrecision::kSecond},
      {"0x00000000", "0x00000000", TimePrecision::kRaw},
      {"now", "2026-03-04 15:20:30", TimePrecision::kSecond},
      {"today", "2026-03-04 00:00:00", TimePrecision::kDay},
      {"yesterday", "2026-03-03 00:00:00", TimePrecision::kDay},
      {"yesterday 10:00", "2026-03-03 10:00:00", TimePrecision::kMinute},
      {"today 23:59:58", "2026-03-04 23:59:58", TimePrecision::kSecond},
      {"10:00", "2026-03-04 10:00:00", TimePrecision::kMinute},
      {"-2d", "2026-03-02 15:20:30", TimePrecision::kSecond},
      {"-90s", "2026-03-04 15:19:00", TimePrecision::kSecond},
      {"1 hour ago", "2026-03-04 14:20:30", TimePrecision::kSecond},
      {"3 days ago", "2026-03-01 15:20:30", TimePrecision::kSecond},
      {"2 weeks ago", "2026-02-18 15:20:30", TimePrecision::kSecond},
      {"15 minutes ago", "2026-03-04 15:05:30", TimePrecision::kSecond},
      {"2026-03-01T08:00:00+02:00", "2026-03-01 06:00:00", TimePrecision::kSecond},
      {"2026-03-01T08:00:00Z", "2026-03-01 08:00:00", TimePrecision::kSecond},
      {"2026-03-01 08:00-0530", "2026-03-01 13:30:00", TimePrecision::kMinute},
      {"2026-03-01T00:30:00+01:00", "2026-02-28 23:30:00", TimePrecision::kSecond},
      {"2026-02-30", "", TimePrecision::kDay},
      {"1999-12-31", "", TimePrecision::kDay},
      {"25:00", "", TimePrecision::kDay},
      {"tomorrow", "", TimePrecision::kDay},
      {"1 fortnight ago", "", TimePrecision::kDay},
      {"-2y", "", TimePrecision::kDay},
      {"2026-03-01T08:00:00+25:00", "", TimePrecision::kDay},
      {"0x-1", "", TimePrecision::kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t t = 0;
    // p has no initial value and is read only after ParseWhen has succeeded.
    TimePrecision p;
    const bool ok = ParseWhen(c.text, now, &t, &p);
    EXPECT_EQ(c.want[0] != 0, ok);
    // Also leaves when a text was wrongly accepted, since there is no expected time to compare;
    // the check above has already recorded that failure.
    if (!ok || !c.want[0]) continue;
    EXPECT_EQ(c.want, TimeText(t));
    EXPECT_EQ(c.precision, p);
  }
  // A day's span ends at its last second, 86,399 seconds after it starts, which agrees with the
  // filter table, where until "2026-03-01" takes in the whole day.
  EXPECT_EQ("2026-03-01 23:59:59", TimeText(EndOfSpan(ZKLogTimeMake(2026, 3, 1, 0, 0, 0), TimePrecision::kDay)));
  EXPECT_EQ("2026-03-01 08:02:59", TimeText(EndOfSpan(ZKLogTimeMake(2026, 3, 1, 8, 2, 0), TimePrecision::kMinute)));
  // Removing TZ and calling tzset again puts later tests back in the system's default zone instead
  // of UTC.
  SetEnv("TZ", nullptr);
  tzset();
}

// --- Text -------------------------------------------------------------------

TEST(RecordText, FoldingAndWidthFollowUnicode) {
  // The pairs go beyond plain lower case: ß grows into two letters, the final sigma equals the
  // ordinary one, and a letter followed by a combining mark equals the single composed character.
  const struct {
    const char* a;
    const char* b;
  } same[] = {
      {"M\xC3\x9CLLER", "m\xC3\xBCller"},        // MÜLLER, müller
      {"Stra\xC3\x9F" "e", "STRASSE"},              // Straße
      {"\xCE\xA3\xCE\x99\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xB9\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82"},  // ΣΙΣΥΦΟΣ, σισυφος
      {"U\xCC\x88", "\xC3\xBC"},                    // U + combining diaeresis, ü
      {"\xD0\x9C\xD0\x9E\xD0\xA1\xD0\x9A\xD0\x92\xD0\x90", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},  // МОСКВА
  };
  for (const auto& c : same) EXPECT_EQ(FoldCase(c.a), FoldCase(c.b)) << c.a;
  // The text is passed as it is, but the part to look for must already be folded by the caller.
  EXPECT_TRUE(ContainsFolded("Herr M\xC3\xBCller", FoldCase("M\xC3\x9CLL")));
  EXPECT_TRUE(ContainsFolded("Caf\xE9", FoldCase("CAF\xC3\x89")));  // Latin-1 bytes fold as Latin-1
  const struct {
    const char* text;
    size_t width;
  } widths[] = {{"abc", 3}, {"\xE5\xBC\xA0\xE4\xB8\x89", 4}, {"e\xCC\x81", 1}, {"\xFF\xFE", 2}, {"\xF0\x9F\x98\x80", 2}};
  // Width counts terminal columns, not bytes or characters: two Chinese characters take 4, an "e"
  // with a combining accent takes 1, two bytes that are not UTF-8 take 1 each, and an emoji takes
  // 2.
  for (const auto& w : widths) EXPECT_EQ(w.width, DisplayWidth(w.text)) << w.text;
  // The ellipsis uses one of the three columns, which leaves two for text. A string that fits
  // exactly, as in the next check, is returned uncut.
  EXPECT_EQ("ab\xE2\x80\xA6", FitWidth("abcdef", 3));
  EXPECT_EQ("abc", FitWidth("abc", 3));
  // The text needs 6 columns. One wide character and the ellipsis use 3 of the 4, and a second
  // wide one would need 5, so a column stays unused.
  EXPECT_EQ("\xE5\xBC\xA0\xE2\x80\xA6", FitWidth("\xE5\xBC\xA0\xE4\xB8\x89\xE5\xBC\xA0", 4));  // never half a wide character
  EXPECT_EQ("e\xCC\x81\xE2\x80\xA6", FitWidth("e\xCC\x81xyz", 2));  // the mark stays with its letter
}

// --- CSV and JSON -------------------------------------------------------------

TEST(RecordFormat, TheFormulaGuardQuotesOnlyWhatASpreadsheetWouldRun) {
  // Only the first character decides, so "a=b" is left alone. The apostrophe goes inside the CSV
  // quotes, where the spreadsheet sees it as the start of the cell. A carriage return forces
  // quotes even without the guard, while a tab does not.
  const struct {
    const char* cell;
    const char* plain;
    const char* guarded;
  } cases[] = {
      {"admin", "admin", "admin"},
      {"=1+2", "=1+2", "'=1+2"},
      {"+1", "+1", "'+1"},
      {"-1", "-1", "'-1"},
      {"@SUM(A1)", "@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "\tx", "'\tx"},
      {"\rx", "\"\rx\"", "\"'\rx\""},
      {"=HYPERLINK(\"a\",\"b\")", "\"=HYPERLINK(\"\"a\"\",\"\"b\"\")\"", "\"'=HYPERLINK(\"\"a\"\",\"\"b\"\")\""},
      {"a=b", "a=b", "a=b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(c.plain, CsvCell(c.cell, false));
    EXPECT_EQ(c.guarded, CsvCell(c.cell, true));
  }
  // In a row: text cells only; a negative number stays a number.
  auto catalog = Good();
  LogItem item = Item(1, "=cmd", -5);
  // The first two fields are stored in the record; event and info_label are looked up in the
  // catalog. Type 1 has no label for -5, hence the empty last cell in the rows below.
  const std::vector<const Field*> fields = {FindField("user"), FindField("info"), FindField("event"), FindField("info_label")};
  EXPECT_EQ("'=cmd,-5,login,", CsvRow(item, fields, catalog.get(), true));
  EXPECT_EQ("=cmd,-5,login,", CsvRow(item, fields, catalog.get(), false));
  item.info = 2;
  // JSON has no formula guard: "=cmd" stays as written, and info is a bare number.
  EXPECT_EQ("{\"user\":\"=cmd\",\"info\":2,\"event\":\"login\",\"info_label\":\"web\"}", JsonRecord(item, fields, catalog.get()));
  // Without a catalog the looked-up fields stay in the object with empty text, so the set of keys
  // does not depend on whether one was loaded.
  EXPECT_EQ("{\"user\":\"=cmd\",\"info\":2,\"event\":\"\",\"info_label\":\"\"}", JsonRecord(item, fields, nullptr));
  // The label column is put right after its own field, and user, which has none, gains nothing.
  // The vectors compare pointers, so FindField must return the same object each time it is given
  // the same name.
  EXPECT_EQ((std::vector<const Field*>{FindField("info"), FindField("info_label"), FindField("user")}),
            WithLabels({FindField("info"), FindField("user")}));
}
