// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the zklog tool: each runs the binary and checks its
// exit status, its output (parsed back here by readers of the test's own)
// and the files of the log directory.
//
// Every test works in cli-work/<test> under the temporary directory (under
// ctest, TMPDIR is the test's own directory of the build tree; run by hand,
// the system's), never under the current directory; each log made there
// needs a drive with more than 4 GiB free, since the library sizes a new log
// from it.
#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include <chrono>
#include <thread>
#include <algorithm>

#if !defined(_WIN32)
#include <sys/stat.h>
#  include <poll.h>
#  include <pty.h>
#  include <signal.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include "CliRunner.h"
#include "DemoCatalog.h"
#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"
#include "gtest/gtest.h"

#include <functional>

#if !defined(_WIN32)
#  include <signal.h>
#  include <sys/resource.h>
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <sys/time.h>
#  include <unistd.h>
#endif

namespace fs = std::filesystem;
using zkcli::RunResult;

namespace {

// --- Records as the tests see them ------------------------------------------

struct Rec {
  Rec() {}
  Rec(std::string t, int32_t ty, int32_t in, std::string u, int32_t dt, std::string dn, std::string gn, int32_t ct,
      std::string cn, int32_t de, std::string r0 = "", std::string r1 = "")
      : time(t), type(ty), info(in), user(u), devicetype(dt), devicename(dn), groupname(gn), chntype(ct), chnname(cn),
        detail(de), reserved0(r0), reserved1(r1) {}
  std::string time;
  int32_t type = 0, info = 0;
  std::string user;
  int32_t devicetype = 0;
  std::string devicename, groupname;
  int32_t chntype = 0;
  std::string chnname;
  int32_t detail = 0;
  std::string reserved0, reserved1;  // hex, "" for zero bytes
};

// The first field in which two records differ, "" when they agree.
// table: only the fields the table shows.
std::string Diff(const Rec& a, const Rec& b, bool table = false) {
  auto num = [](const char* n, int32_t x, int32_t y) {
    return x == y ? std::string() : std::string(n) + ": " + std::to_string(x) + " != " + std::to_string(y);
  };
  auto txt = [](const char* n, const std::string& x, const std::string& y) {
    return x == y ? std::string() : std::string(n) + ": \"" + x + "\" != \"" + y + "\"";
  };
  for (const std::string& d :
       {txt("time", a.time, b.time), num("type", a.type, b.type), num("info", a.info, b.info), txt("user", a.user, b.user),
        num("devicetype", a.devicetype, b.devicetype), txt("devicename", a.devicename, b.devicename),
        txt("groupname", a.groupname, b.groupname), num("chntype", a.chntype, b.chntype),
        txt("chnname", a.chnname, b.chnname), num("detail", a.detail, b.detail),
        table ? std::string() : txt("reserved0", a.reserved0, b.reserved0),
        table ? std::string() : txt("reserved1", a.reserved1, b.reserved1)})
    if (!d.empty()) return d;
  return "";
}

void ExpectSame(const std::vector<Rec>& want, const std::vector<Rec>& got, const std::string& what, bool table = false) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ("", Diff(want[i], got[i], table)) << what << ", record " << i;
}

std::string Rxt(int y, int mo, int d, int h, int mi, int s) {
  char b[32];
  snprintf(b, sizeof(b), "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
  return b;
}

uint32_t Packed(int y, int mo, int d, int h, int mi, int s) {
  return ((uint32_t)(y - 2000) << 26) | ((uint32_t)mo << 22) | ((uint32_t)d << 17) | ((uint32_t)h << 12) |
         ((uint32_t)mi << 6) | (uint32_t)s;
}

// Records the table can show: no control characters, no spaces at either end.
std::vector<Rec> PlainRecords() {
  std::vector<Rec> r(6);
  r[0] = {Rxt(2026, 3, 1, 8, 0, 0), 1, 1, "admin", 4, "WS-CONTROL-1", "Control Room", 0, "", 1001};
  r[1] = {Rxt(2026, 3, 1, 8, 1, 0), 7, -5, "j.novak", 2, "CAM, North \"PTZ\"", "Parking", 1, "CH01 North Lot", INT32_MIN};
  r[2] = {Rxt(2026, 3, 1, 8, 2, 0), 35, INT32_MAX, std::string(31, 'u') + "X", 1, std::string(63, 'd') + "Y", "G", -1,
          "CH09", 0};
  r[3] = {Rxt(2026, 3, 1, 8, 3, 0), 3, 1, "night.guard", 4, "WS-CONTROL-2", "Control Room", 0, "", 2};
  r[4] = {Rxt(2026, 3, 1, 8, 4, 0), 0, 0, "", 0, "", "", 0, "", 0};
  r[5] = {"0x00000000", 2, 1, "admin", 4, "WS-CONTROL-1", "Control Room", 0, "", 33};  // the empty time
  return r;
}

// 40 records a minute apart, in cluster 0 (data sectors 8, 9 and 10).
std::vector<Rec> FortyRecords() {
  std::vector<Rec> recs;
  for (int i = 0; i < 40; ++i) {
    Rec r = PlainRecords()[i % 5];
    r.time = Rxt(2026, 4, 1, 10, i, 0);
    recs.push_back(r);
  }
  return recs;
}

// Records only CSV and JSON carry whole: line ends, quotes, bytes that are
// no UTF-8, the reserved bytes.
std::vector<Rec> TrickyRecords() {
  std::vector<Rec> r(3);
  r[0] = {Rxt(2026, 3, 2, 9, 0, 0), 11, 1, "na\xC3\xAFve", 1, "Cam\nwith newline", "quote \" and , comma", 1,
          "ends with space ", 7};
  r[1] = {Rxt(2026, 3, 2, 9, 30, 5), 10, 3, "caf\xE9", 2, " leading space", "\r\nCRLF", 1, "tab\there", -7};
  r[1].reserved0 = "deadbeef";
  for (int i = 0; i < 256; ++i) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", (i * 37 + 1) & 0xFF);
    r[1].reserved1 += b;
  }
  r[2] = {Rxt(2026, 3, 2, 23, 59, 59), 8, 3, "system", 1, "NVR-MAIN-01", "Main Building", 1, "CH01 Entrance", 0};
  return r;
}

std::vector<Rec> AllRecords() {
  std::vector<Rec> all = PlainRecords(), t = TrickyRecords();
  all.insert(all.end(), t.begin(), t.end());
  return all;
}

std::vector<Rec> NewestFirst(std::vector<Rec> r) { return std::vector<Rec>(r.rbegin(), r.rend()); }

// --- The test's own CSV (RFC 4180) ------------------------------------------

std::string CsvQuote(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string ToCsv(const std::vector<Rec>& recs) {
  std::string s = "time,type,info,user,devicetype,devicename,groupname,chntype,chnname,detail,reserved0,reserved1\r\n";
  for (const Rec& r : recs) {
    s += CsvQuote(r.time) + "," + std::to_string(r.type) + "," + std::to_string(r.info) + "," + CsvQuote(r.user) + "," +
         std::to_string(r.devicetype) + "," + CsvQuote(r.devicename) + "," + CsvQuote(r.groupname) + "," +
         std::to_string(r.chntype) + "," + CsvQuote(r.chnname) + "," + std::to_string(r.detail) + "," + r.reserved0 + "," +
         r.reserved1 + "\r\n";
  }
  return s;
}

std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field), field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(field), field.clear();
      rows.push_back(row), row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  EXPECT_TRUE(field.empty() && row.empty()) << "CSV does not end with CRLF";
  return rows;
}

// Columns are found by the names of the header row; "event" (the type's
// name) and "cursor" must be there too.
std::vector<Rec> RecsFromCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows = ParseCsv(text);
  std::vector<Rec> out;
  if (rows.empty()) {
    ADD_FAILURE() << "no CSV header";
    return out;
  }
  std::map<std::string, size_t> col;
  for (size_t i = 0; i < rows[0].size(); ++i) col[rows[0][i]] = i;
  for (const char* name : {"time", "type", "event", "info", "user", "devicetype", "devicename", "groupname", "chntype",
                           "chnname", "detail", "reserved0", "reserved1"})
    if (!col.count(name)) {
      ADD_FAILURE() << "no CSV column " << name;
      return out;
    }
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string>& f = rows[i];
    if (f.size() != rows[0].size()) {
      ADD_FAILURE() << "CSV row " << i << " has " << f.size() << " fields";
      continue;
    }
    auto v = [&](const char* name) { return f[col[name]]; };
    Rec r{v("time"), std::stoi(v("type")), std::stoi(v("info")), v("user"), std::stoi(v("devicetype")), v("devicename"),
          v("groupname"), std::stoi(v("chntype")), v("chnname"), std::stoi(v("detail")), v("reserved0"), v("reserved1")};
    out.push_back(r);
  }
  return out;
}

std::string Utf8ToLatin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0xC2 && c <= 0xC3 && i + 1 < s.size()) out += (char)(((c & 3) << 6) | (s[++i] & 0x3F));
    else out += (char)c;
  }
  return out;
}

std::vector<Rec> RecsFromJson(const std::string& text) {
  std::vector<Rec> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    auto text = [&](const char* name) {
      std::string s = j.value(name, std::string());
      if (j.contains("latin1"))
        for (const auto& n : j["latin1"])
          if (n == name) s = Utf8ToLatin1(s);
      return s;
    };
    Rec r{j.value("time", std::string()), j.value("type", 0), j.value("info", 0), text("user"), j.value("devicetype", 0),
          text("devicename"), text("groupname"), j.value("chntype", 0), text("chnname"), j.value("detail", 0),
          j.value("reserved0", std::string()), j.value("reserved1", std::string())};
    out.push_back(r);
  }
  return out;
}

// The table: a header, a rule of dashes that gives each column's place, the
// rows, and "(N records)".
std::vector<Rec> RecsFromTable(const std::string& text, std::string* closing) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::vector<Rec> out;
  if (lines.size() < 3) {
    ADD_FAILURE() << "table too short:\n" << text;
    return out;
  }
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines[1].size(); ++i)
    if (lines[1][i] == '-' && (i == 0 || lines[1][i - 1] == ' ')) starts.push_back(i);
  EXPECT_EQ(11u, starts.size()) << lines[1];
  for (size_t n = 2; n < lines.size(); ++n) {
    const std::string& l = lines[n];
    if (!l.empty() && l[0] == '(') {
      *closing = l;
      break;
    }
    std::vector<std::string> f;
    for (size_t c = 0; c < starts.size(); ++c) {
      size_t end = c + 1 < starts.size() ? starts[c + 1] - 2 : l.size();
      std::string v = starts[c] < l.size() ? l.substr(starts[c], end - starts[c]) : "";
      while (!v.empty() && v.back() == ' ') v.pop_back();
      f.push_back(v);
    }
    // time type event user info detail devicetype devicename groupname chntype chnname
    out.push_back(Rec{f[0], std::stoi(f[1]), std::stoi(f[4]), f[3], std::stoi(f[6]), f[7], f[8], std::stoi(f[9]), f[10],
                      std::stoi(f[5])});
  }
  return out;
}

// --- Files ------------------------------------------------------------------

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

void PutLe32(const fs::path& p, uint64_t offset, uint32_t v) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.good()) << p;
  f.seekp((std::streamoff)offset);
  const char b[4] = {(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
  f.write(b, 4);
  ASSERT_TRUE(f.good());
}

// What a directory holds: each file's bytes and modification time; a missing
// directory is one entry "<missing>".
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> s;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    s["<missing>"] = "";
    return s;
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    auto stamp = fs::last_write_time(e.path(), ec).time_since_epoch().count();
    s[name] = ReadAll(e.path()) + "|mtime " + std::to_string((long long)stamp);
  }
  return s;
}

void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

class CliTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_root = fs::absolute(fs::temp_directory_path() / "cli-work" / ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    // The demo's names (login, ptz, ...) come from its catalog: every zklog
    // these tests run finds it through the environment.
    WriteAll(m_root / "demo-catalog.json", kDemoCatalog);
    SetEnv("ZKLOG_CATALOG", (m_root / "demo-catalog.json").string().c_str());
  }
  void TearDown() override { SetEnv("ZKLOG_CATALOG", nullptr); }

  std::string Dir(const std::string& name) const { return (m_root / name).string(); }

  RunResult Zklog(const std::vector<std::string>& args, const std::string& input = "") {
    return zkcli::RunTool(args, input, (m_root / "io").string());
  }

  // A log in `dir` holding `recs`, written through `zklog write --input`.
  void MakeLog(const std::string& dir, const std::vector<Rec>& recs) {
    const fs::path input = m_root / (fs::path(dir).filename().string() + "-input.csv");
    WriteAll(input, ToCsv(recs));
    RunResult r = Zklog({"write", dir, "--create", "--input", input.string()});
    ASSERT_EQ(0, r.status) << r.Describe();
  }

  fs::path m_root;
};

// --- Tests ------------------------------------------------------------------

TEST_F(CliTest, WrittenRecordsComeBackInEveryFormat) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, AllRecords()));

  RunResult csv = Zklog({"query", log, "--format", "csv"});
  ASSERT_EQ(0, csv.status) << csv.Describe();
  ExpectSame(NewestFirst(AllRecords()), RecsFromCsv(csv.out), "csv");

  RunResult json = Zklog({"query", log, "--format", "json"});
  ASSERT_EQ(0, json.status) << json.Describe();
  ExpectSame(NewestFirst(AllRecords()), RecsFromJson(json.out), "json");

  // The table shows the first day's records (and the one with the empty
  // time, which no upper bound excludes).
  RunResult table = Zklog({"query", log, "--until", "2026-03-01"});
  ASSERT_EQ(0, table.status) << table.Describe();
  std::string closing;
  ExpectSame(NewestFirst(PlainRecords()), RecsFromTable(table.out, &closing), "table", true);
  EXPECT_EQ("(6 records)", closing);

  // One record from options.
  const std::string one = Dir("one");
  Rec want{Rxt(2026, 5, 4, 10, 11, 12), 7, 5, "s.chen", 2, "CAM-PARK-N", "Parking", 1, "CH01 North Lot", 3};
  RunResult w = Zklog({"write", one, "--create", "--type", "ptz", "--time", want.time, "--info", "5", "--user", want.user,
                       "--devicetype", "2", "--devicename", want.devicename, "--groupname", want.groupname, "--chntype", "1",
                       "--chnname", want.chnname, "--detail", "3", "--flush"});
  ASSERT_EQ(0, w.status) << w.Describe();
  RunResult back = Zklog({"query", one, "--format", "csv"});
  ASSERT_EQ(0, back.status) << back.Describe();
  ExpectSame({want}, RecsFromCsv(back.out), "record from options");
}

TEST_F(CliTest, QueryOutputWrittenBackGivesTheSameRecords) {
  const std::string a = Dir("a");
  ASSERT_NO_FATAL_FAILURE(MakeLog(a, AllRecords()));
  struct Case {
    const char* format;
    bool viaStdin;
  } cases[] = {{"csv", false}, {"json", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    RunResult first = Zklog({"query", a, "--format", c.format});
    ASSERT_EQ(0, first.status) << first.Describe();
    const std::string b = Dir(std::string("b-") + c.format);
    RunResult w;
    if (c.viaStdin) {
      w = Zklog({"write", b, "--create", "--input", "-"}, first.out);
    } else {
      const fs::path file = m_root / (std::string("export.") + c.format);
      WriteAll(file, first.out);
      w = Zklog({"write", b, "--create", "--input", file.string()});
    }
    ASSERT_EQ(0, w.status) << w.Describe();
    RunResult second = Zklog({"query", b, "--format", c.format});
    ASSERT_EQ(0, second.status) << second.Describe();
    // Read newest first and written in that order, the copy holds the
    // records the other way round.
    const std::vector<Rec> copy = c.format == std::string("csv") ? RecsFromCsv(second.out) : RecsFromJson(second.out);
    ExpectSame(AllRecords(), copy, "copy");
  }
}

TEST_F(CliTest, QuerySelectsByTimeTypeAndLimit) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, AllRecords()));
  const std::vector<Rec> p = PlainRecords(), t = TrickyRecords();
  struct Case {
    std::vector<std::string> args;
    std::vector<Rec> want;
  } cases[] = {
      {{"--types", "35"}, {p[2]}},
      {{"--mask", "0x8"}, {p[3], p[2]}},  // types 3 and 35 share bit 3
      {{"--types", "login-failed"}, {p[3]}},
      {{"--types", "0-1,11"}, {t[0], p[4], p[0]}},
      {{"--since", "2026-03-01 08:02", "--until", "2026-03-01 08:03:00"}, {p[3], p[2]}},  // both ends inclusive
      {{"--until", "2026-03-01 08:01"}, {p[5], p[1], p[0]}},  // to 08:01:59; the empty time has no lower bound
      {{"--since", "2026-03-02 23:59:59"}, {t[2]}},
      {{"--limit", "2"}, {t[2], t[1]}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", log, "--format", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zklog(args);
    ASSERT_EQ(0, r.status) << r.Describe();
    ExpectSame(c.want, RecsFromCsv(r.out), c.args[0] + " " + c.args[1]);
  }
}

TEST_F(CliTest, ReadOnlyCommandsOnNoLogCreateNothing) {
  // Each directory as a read-only command finds it; the library would make
  // a new log in the first three and over the fourth.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // files made in the directory; none: no directory
    const char* says;
  } cases[] = {
      {"missing", {}, "does not exist"},
      {"empty", {""}, "no log in"},
      {"data-only", {"ruzovuzera.log"}, "has ruzovuzera.log but no logconfig.config"},
      {"short-head", {"logconfig.config", "ruzovuzera.log"}, "shorter than its head sector"},
  };
  for (const Case& c : cases) {
    const fs::path dir = Dir(c.name);
    for (const std::string& f : c.files) {
      fs::create_directories(dir);
      if (!f.empty()) WriteAll(dir / f, "not a log file");
    }
    const auto before = Snapshot(dir);
    for (const char* cmd : {"info", "query", "verify"}) {
      SCOPED_TRACE(std::string(c.name) + " " + cmd);
      RunResult r = Zklog({cmd, dir.string()});
      EXPECT_EQ(2, r.status) << r.Describe();
      // verify reports a damaged head as a fault on stdout, the others on stderr
      EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.Describe();
      EXPECT_NE(std::string::npos, (r.out + r.err).find(dir.string())) << r.Describe();
      EXPECT_EQ(before, Snapshot(dir));
    }
  }
}

TEST_F(CliTest, ReadOnlyCommandsChangeNoByte) {
  const std::string log = Dir("log");
  // 9 records: the last data sector is partly filled.
  std::vector<Rec> recs = PlainRecords();
  recs.push_back(TrickyRecords()[0]);
  recs.push_back(TrickyRecords()[1]);
  recs.push_back(TrickyRecords()[2]);
  recs.resize(9);
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, recs));
  const auto before = Snapshot(log);
  const std::vector<std::vector<std::string>> runs = {
      {"info", log},
      {"query", log},
      {"query", log, "--format", "json", "--since", "2026-03-01 08:02"},
      {"query", log, "--format", "csv", "--types", "1-3"},
      {"verify", log},
      {"info", log, "--debug"},
  };
  for (const auto& args : runs) {
    RunResult r = Zklog(args);
    EXPECT_EQ(0, r.status) << args[0] << ": " << r.Describe();
    EXPECT_EQ(before, Snapshot(log)) << args[0] << " changed the log";
  }
  // --debug routes the library's lines (here its dump of the head) to stderr.
  EXPECT_EQ(std::string::npos, Zklog({"info", log}).err.find("DISKHEAD"));
  EXPECT_NE(std::string::npos, Zklog({"info", log, "--debug"}).err.find("DISKHEAD"));

  // A log whose head the library would refuse: told, and left alone.
  PutLe32(fs::path(log) / "logconfig.config", 0, 0x11111111);
  const auto damaged = Snapshot(log);
  for (const char* cmd : {"info", "query"}) {
    RunResult r = Zklog({cmd, log});
    EXPECT_EQ(2, r.status) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("is not acceptable: its magic is 0x11111111")) << r.Describe();
    EXPECT_EQ(damaged, Snapshot(log));
  }
}

TEST_F(CliTest, CommandsSayWhenAnotherProcessHoldsTheLog) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
  // This process opens the log through the library, which holds its files
  // exclusively until ZKLogInvalidate.
  ASSERT_EQ(0, ZKLogInitialize(log.c_str()));
  // Commands that change the log never touch a log in use. The read-only
  // commands read it without a lock, and say so: info and query through the
  // library's read-only open everywhere (on Windows from the data file alone,
  // the host holding its head file), verify where the system lets it open
  // the files beside the host's (Linux).
#if defined(_WIN32)
  const bool rawLive = false;
#else
  const bool rawLive = true;
#endif
  struct Case {
    std::vector<std::string> args;
    bool liveRead;
  } cases[] = {
      {{"info", log}, true}, {{"query", log, "--format", "csv"}, true}, {{"verify", log}, rawLive},
      {{"write", log, "--type", "1"}, false}, {{"clear", log, "--yes"}, false},
  };
  for (const Case& c : cases) {
    RunResult r = Zklog(c.args);
    if (c.liveRead) {
      EXPECT_EQ(0, r.status) << c.args[0] << ": " << r.Describe();
      EXPECT_NE(std::string::npos, (r.out + r.err).find("live read")) << c.args[0] << ": " << r.Describe();
      if (c.args[0] == "query") ExpectSame(NewestFirst(PlainRecords()), RecsFromCsv(r.out), "live read");
      continue;
    }
    EXPECT_EQ(2, r.status) << c.args[0] << ": " << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("the log in " + log + " is in use by another process")) << c.args[0] << ": " << r.Describe();
  }
  EXPECT_EQ(0, ZKLogInvalidate());
  RunResult r = Zklog({"query", log, "--format", "csv"});
  EXPECT_EQ(0, r.status) << r.Describe();
  ExpectSame(NewestFirst(PlainRecords()), RecsFromCsv(r.out), "after the other process closed the log");
}

TEST_F(CliTest, VerifyNamesTheFault) {
  // 40 records in cluster 0: data sectors 8, 9 and 10 of ruzovuzera.log.
  const std::vector<Rec> recs = FortyRecords();
  const std::string pristine = Dir("pristine");
  ASSERT_NO_FATAL_FAILURE(MakeLog(pristine, recs));
  RunResult ok = Zklog({"verify", pristine});
  ASSERT_EQ(0, ok.status) << ok.Describe();
  EXPECT_NE(std::string::npos, ok.out.find("sound: 1 clusters and 40 records checked")) << ok.Describe();

  const uint64_t entry0 = 64;  // index entry of cluster 0 in ruzovuzera.log
  struct Poke {
    const char* file;
    uint64_t offset;
    uint32_t value;
  };
  // The four geometry bytes (logheadbit, logidxbit, logdatabit, logclusbit)
  // of a new log, with logclusbit one above what the library accepts.
  const uint32_t wideClusters = kLogHeadBits | (kLogIdxBits << 8) | (kLogDataBits << 16) | ((kMaxLogClusBits + 1) << 24);
  struct Case {
    const char* name;
    const char* file;
    uint64_t offset;
    uint32_t value;
    std::vector<std::string> says;
    std::vector<Poke> also = {};  // more bytes changed
  } cases[] = {
      {"count", "ruzovuzera.log", entry0 + 12, 2000, {"index entry of cluster 0 (byte 64", "count is 2000"}},
      {"count short", "ruzovuzera.log", entry0 + 12, 39, {"index entry of cluster 0", "end time is 2026-04-01 10:39:00 but the counted records give 2026-04-01 10:38:00"}},
      {"type mask", "ruzovuzera.log", entry0 + 8, 0x00100000, {"index entry of cluster 0", "type mask is 0x00100000"}},
      {"start time", "ruzovuzera.log", entry0 + 16, Packed(2026, 4, 1, 9, 0, 0), {"start time is 2026-04-01 09:00:00 but the counted records give 2026-04-01 10:00:00"}},
      {"record magic", "ruzovuzera.log", 8 * 8192 + 5 * 512, 0, {"cluster 0 record 5 (byte 68096)", "record magic is 0, not 264"}},
      {"current cluster", "ruzovuzera.log", 44, 2, {"clusters before the current one are full, but this one counts 40", "index entry of cluster 1 (byte 92"}},
      {"log head", "ruzovuzera.log", 28, 2047, {"logclusnum is 2047 in the log head but 2046 in the head"}},
      {"head", "logconfig.config", 28, 12, {"logconfig.config", "sectorbits is 12, not 13"}},
      // Both heads agree on 128-sector clusters (half as many, so that the
      // entries still fill the index image): the library refuses the
      // geometry, so verify must not call it sound.
      {"geometry", "ruzovuzera.log", offsetof(LOGHEAD, logclusnum), kLogClusters / 2,
       {"logclusbit is 7; logclusbit must be at most 6"},
       {{"ruzovuzera.log", offsetof(LOGHEAD, logheadbit), wideClusters},
        {"logconfig.config", offsetof(DISKHEAD, logclusnum), kLogClusters / 2},
        {"logconfig.config", offsetof(DISKHEAD, logheadbit), wideClusters}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Dir(std::string("bad-") + c.name);
    fs::create_directories(dir);
    for (const char* f : {"logconfig.config", "ruzovuzera.log"}) fs::copy_file(fs::path(pristine) / f, dir / f);
    PutLe32(dir / c.file, c.offset, c.value);
    for (const Poke& p : c.also) PutLe32(dir / p.file, p.offset, p.value);
    const auto before = Snapshot(dir);
    RunResult r = Zklog({"verify", dir.string()});
    EXPECT_EQ(2, r.status) << r.Describe();
    EXPECT_NE(std::string::npos, r.out.find("NOT sound")) << r.Describe();
    for (const std::string& s : c.says) EXPECT_NE(std::string::npos, r.out.find(s)) << "missing \"" << s << "\"\n" << r.Describe();
    EXPECT_EQ(before, Snapshot(dir));
  }
}

TEST_F(CliTest, VerifyAcceptsACutClusterChange) {
  // 1024 records fill cluster 0. Undo what the save of the cluster change
  // wrote (curclus 1, cluster 1's fresh entry), as a crash before it would.
  std::vector<Rec> recs;
  for (int i = 0; i < 1024; ++i) {
    Rec r = PlainRecords()[i % 5];
    r.time = Rxt(2026, 4, 2, i / 60, i % 60, 0);
    recs.push_back(r);
  }
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, recs));
  const fs::path data = fs::path(log) / "ruzovuzera.log";
  PutLe32(data, 44, 0);
  PutLe32(data, 64 + 28, 0);

  RunResult r = Zklog({"verify", log});
  EXPECT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("note: ruzovuzera.log, index entry of cluster 0 (byte 64, index sector 0): the current cluster is full"))
      << r.Describe();
  // The next write completes the change and lands in cluster 1.
  r = Zklog({"write", log, "--type", "2", "--time", "2026-04-03 00:00:00"});
  ASSERT_EQ(0, r.status) << r.Describe();
  r = Zklog({"verify", log});
  EXPECT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("sound: 2 clusters and 1025 records checked")) << r.Describe();
  EXPECT_EQ(std::string::npos, r.out.find("note:")) << r.Describe();
}

// A save writes its data and index sectors with one flush: after a power
// cut the index may count slots at the end of the current cluster that
// read as zeros. verify calls that a cut save the library recounts, not
// damage; a counted zero slot with records after it is a slot without a
// record (a host's record of all zeros), not damage either.
TEST_F(CliTest, VerifyCallsCountedZeroSlotsAtTheEndACutSave) {
  const std::vector<Rec> recs = FortyRecords();
  const std::string pristine = Dir("pristine");
  ASSERT_NO_FATAL_FAILURE(MakeLog(pristine, recs));
  const std::string cut = "that the index counts read as zeros: a save cut by a power cut; the library recounts it at open";
  const std::string hole = "the index counts this slot but it is all zeros: a slot without a record, which readers skip";
  const struct {
    const char* name;
    uint32_t from, to;  // records of cluster 0 made zeros
    std::string says;
  } cases[] = {
      {"the last four", 36, 40, "cluster 0 (from byte 65536): records 36 to 39 " + cut},
      {"the last sector's first, then records", 32, 33, "cluster 0 record 32 (byte 81920): " + hole},
      {"one long before the end", 5, 6, "cluster 0 record 5 (byte 68096): " + hole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Dir(c.name);
    fs::create_directories(dir);
    for (const char* f : {"logconfig.config", "ruzovuzera.log"}) fs::copy_file(fs::path(pristine) / f, dir / f);
    for (uint32_t k = c.from; k < c.to; ++k)
      for (uint32_t w = 0; w < 512; w += 4) PutLe32(dir / "ruzovuzera.log", 8 * 8192 + k * 512 + w, 0);
    RunResult v = Zklog({"verify", dir.string()});
    EXPECT_EQ(0, v.status) << v.Describe();
    EXPECT_NE(std::string::npos, v.out.find(c.says)) << v.Describe();
    EXPECT_EQ(c.to == 40, v.out.find(cut) != std::string::npos) << v.Describe();
  }
}

TEST_F(CliTest, RefusalsChangeNothing) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
  const auto before = Snapshot(log);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"clear", log}, 1, "its 6 record(s) from"},
      {{"format", log}, 1, "run again with --yes to format"},
      {{"format", log, "--access", "0x10", "--yes"}, 1, "--access"},
      {{"format", log, "--group", "16", "--yes"}, 1, "--group"},
      {{"frobnicate", log}, 1, "frobnicate"},
      {{"query", log, "--since", "last tuesday"}, 1, "--since \"last tuesday\""},
      {{"query", log, "--since", "0x-1"}, 1, "--since \"0x-1\""},  // not a bound that wraps to none
      {{"query", log, "--types", "1", "--mask", "0x2"}, 1, "not both"},
      {{"query", log, "--format", "xml"}, 1, "--format"},
      {{"write", log}, 1, "--type"},
      {{"write", log, "--type", "1", "--user", std::string(33, 'x')}, 1, "--user is 33 bytes; the field holds 32"},
      {{"write", log, "--input", "-"}, 2, "line 2: type \"login?\" is not a 32-bit number"},
      {{"write", Dir("nolog"), "--type", "1"}, 2, "--create makes a new log there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunResult r = Zklog(c.args, "time,type\n2026-01-01 00:00:00,login?\n");
    EXPECT_EQ(c.status, r.status) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.Describe();
    EXPECT_EQ(before, Snapshot(log));
  }
  EXPECT_FALSE(fs::exists(Dir("nolog")));
  // A NUL is refused for what it is, not for a length that fits.
  RunResult r = Zklog({"write", log, "--input", "-", "--input-format", "json"}, "{\"type\":1,\"user\":\"a\\u0000b\"}\n");
  EXPECT_EQ(2, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("line 1: user holds a NUL byte (at byte 1)")) << r.Describe();
  EXPECT_EQ(std::string::npos, r.err.find("the field holds")) << r.Describe();
  EXPECT_EQ(before, Snapshot(log));
}

TEST_F(CliTest, ClearAndFormatWithYes) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));

  RunResult r = Zklog({"clear", log, "--yes"});
  ASSERT_EQ(0, r.status) << r.Describe();
  r = Zklog({"query", log, "--format", "csv"});
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_TRUE(RecsFromCsv(r.out).empty()) << r.out;
  r = Zklog({"verify", log});
  EXPECT_EQ(0, r.status) << r.Describe();

  r = Zklog({"format", log, "--access", "0x0F", "--group", "5", "--yes"});
  ASSERT_EQ(0, r.status) << r.Describe();
  r = Zklog({"info", log});
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("group          5")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("0x0F (readers refused)")) << r.out;
  r = Zklog({"query", log});
  EXPECT_EQ(2, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("refuses readers")) << r.Describe();
}

// --- Live read, follow and cursors ------------------------------------------

// One record as stored: 512 bytes with the record magic.
std::string RecordBytes(uint32_t time, int32_t type, const std::string& user) {
  LogItem item;
  memset(&item, 0, sizeof(item));
  item.magic = ZKLOG_ITEM_MAGIC;
  item.time = time;
  item.type = type;
  memcpy(item.user, user.data(), std::min(user.size(), sizeof(item.user)));
  return std::string(reinterpret_cast<const char*>(&item), sizeof(item));
}

uint32_t TimeOf(int day, int i) { return Packed(2026, 6, day, i / 3600, (i / 60) % 60, i % 60); }

void PutBytes(const fs::path& p, uint64_t offset, const std::string& bytes) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.good()) << p;
  f.seekp((std::streamoff)offset);
  f.write(bytes.data(), (std::streamsize)bytes.size());
  ASSERT_TRUE(f.good());
}

// Fills cluster c of a log made by the tool with `count` records of day
// `day` and gives it an index entry, as the writer would have.
void CraftCluster(const fs::path& data, uint32_t c, uint32_t count, int day, bool filling) {
  std::string bytes;
  for (uint32_t i = 0; i < count; ++i) bytes += RecordBytes(TimeOf(day, (int)i), 1, "crafted");
  ASSERT_NO_FATAL_FAILURE(PutBytes(data, (8ull + 64ull * c) * 8192, bytes));
  const uint64_t e = 64 + 28ull * c;
  PutLe32(data, e + 0, 0x474F4C49);  // "ILOG"
  PutLe32(data, e + 4, filling ? 0x10 : 0);
  PutLe32(data, e + 8, 1u << 1);
  PutLe32(data, e + 12, count);
  PutLe32(data, e + 16, TimeOf(day, 0));
  PutLe32(data, e + 20, TimeOf(day, (int)count - 1));
}

// A log whose writer stands 4 records before the end of the last cluster
// (2045 of 2046): `wrapped` adds a full cluster 0 from the pass before.
void CraftNearTheEnd(const fs::path& dir, bool wrapped) {
  const fs::path data = dir / "ruzovuzera.log";
  ASSERT_NO_FATAL_FAILURE(PutBytes(data, 64, std::string(28, '\0')));  // cluster 0's entry of the tool's record
  if (wrapped) {
    ASSERT_NO_FATAL_FAILURE(CraftCluster(data, 0, 1024, 1, false));
  }
  ASSERT_NO_FATAL_FAILURE(CraftCluster(data, 2045, 1020, 2, true));
  PutLe32(data, 4, wrapped ? 0x42 : 0x02);
  PutLe32(data, 44, 2045);
}

void WriteRecords(int day, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    std::string b = RecordBytes(TimeOf(day, i), 2, "host");
    ASSERT_EQ(0, ZKLogWrite(0, reinterpret_cast<const LogItem*>(b.data()), 0));
  }
  ASSERT_EQ(0, ZKLogFlush(0));
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// Waits (bounded) until the follower has printed `lines` lines (following is Linux only).
[[maybe_unused]] bool WaitForLines(const zkcli::Background& bg, size_t lines) {
  for (int i = 0; i < 600; ++i) {
    if (JsonLines(zkcli::ReadText(bg.out)).size() >= lines) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(CliTest, FollowPrintsEveryRecordOnceThroughAWrapAndAClear) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
#if defined(_WIN32)
  ASSERT_EQ(0, ZKLogInitialize(log.c_str()));
  RunResult r = Zklog({"query", log, "--follow"});
  EXPECT_EQ(2, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("--follow is not available on Windows")) << r.Describe();
  ZKLogInvalidate();
#else
  ASSERT_NO_FATAL_FAILURE(CraftNearTheEnd(log, false));
  ASSERT_EQ(0, ZKLogInitialize(log.c_str()));  // the host holds the log from here on
  zkcli::Background bg;
  ASSERT_TRUE(zkcli::StartTool({"query", log, "--follow", "-n", "3", "--format", "json", "--interval", "0.05"},
                               (m_root / "bg").string(), &bg));
  ASSERT_TRUE(WaitForLines(bg, 3)) << zkcli::ReadText(bg.err);
  // 4 records fill the last cluster, 16 more wrap into cluster 0.
  ASSERT_NO_FATAL_FAILURE(WriteRecords(3, 0, 20));
  ASSERT_TRUE(WaitForLines(bg, 23)) << zkcli::ReadText(bg.err);
  ASSERT_EQ(0, ZKLogClear(0));
  ASSERT_NO_FATAL_FAILURE(WriteRecords(4, 0, 5));
  ASSERT_TRUE(WaitForLines(bg, 28)) << zkcli::ReadText(bg.err);
  RunResult r = zkcli::StopTool(&bg);
  ZKLogInvalidate();
  EXPECT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("live read")) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("the log was cleared or formatted")) << r.Describe();

  std::vector<std::string> want;
  for (int i = 1017; i < 1020; ++i) want.push_back(Rxt(2026, 6, 2, 0, i / 60, i % 60));
  for (int i = 0; i < 20; ++i) want.push_back(Rxt(2026, 6, 3, 0, 0, i));
  for (int i = 0; i < 5; ++i) want.push_back(Rxt(2026, 6, 4, 0, 0, i));
  std::vector<std::string> got;
  for (const nlohmann::json& j : JsonLines(r.out)) got.push_back(j.value("time", std::string("?")));
  EXPECT_EQ(want, got) << r.Describe();
#endif
}

TEST_F(CliTest, CursorFileExportsEachRecordOnceAcrossRunsAndAWrap) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
  ASSERT_NO_FATAL_FAILURE(CraftNearTheEnd(log, true));
  const std::string cursor = (m_root / "cursor").string();
  auto times = [](const RunResult& r) {
    std::vector<std::string> t;
    for (const nlohmann::json& j : JsonLines(r.out)) t.push_back(j.value("time", std::string("?")));
    return t;
  };
  // Two runs of 5 take the 10 oldest records (cluster 0) once each.
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(Rxt(2026, 6, 1, 0, 0, i));
  std::vector<std::string> got;
  for (int run = 0; run < 2; ++run) {
    RunResult r = Zklog({"query", log, "--cursor-file", cursor, "-n", "5", "--format", "json"});
    ASSERT_EQ(0, r.status) << r.Describe();
    for (const std::string& t : times(r)) got.push_back(t);
  }
  EXPECT_EQ(want, got);
  EXPECT_EQ("0:9:", zkcli::ReadText(cursor).substr(0, 4));

  // The writer fills the last cluster and wraps into cluster 0, which holds
  // the cursor's record: the rest of that cluster is lost, and the export
  // goes on with the oldest record still there.
  ASSERT_EQ(0, ZKLogInitialize(log.c_str()));
  ASSERT_NO_FATAL_FAILURE(WriteRecords(3, 0, 5));
  ZKLogInvalidate();
  RunResult r = Zklog({"query", log, "--cursor-file", cursor, "--format", "json"});
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("at least 1014 record(s) were overwritten")) << r.Describe();
  std::vector<std::string> rest = times(r);
  ASSERT_EQ(1024u + 1u, rest.size());
  EXPECT_EQ(Rxt(2026, 6, 2, 0, 0, 0), rest.front());
  EXPECT_EQ(Rxt(2026, 6, 3, 0, 0, 4), rest.back());
  // Nothing new: nothing printed, the cursor stays.
  const std::string before = zkcli::ReadText(cursor);
  r = Zklog({"query", log, "--cursor-file", cursor, "--format", "json"});
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_EQ("", r.out);
  EXPECT_EQ(before, zkcli::ReadText(cursor));
  // --after-cursor with the cursor printed in JSON gives what follows it.
  RunResult all = Zklog({"query", log, "--format", "json", "-n", "3"});
  ASSERT_EQ(0, all.status) << all.Describe();
  std::vector<nlohmann::json> newest = JsonLines(all.out);
  ASSERT_EQ(3u, newest.size());
  r = Zklog({"query", log, "--format", "json", "--after-cursor", newest[2].value("cursor", std::string())});
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_EQ((std::vector<std::string>{newest[1]["time"], newest[0]["time"]}), times(r));
}

// --- Filters, order, formats, honest results -------------------------------

TEST_F(CliTest, FiltersCombineOverOneLog) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, AllRecords()));
  const std::vector<Rec> p = PlainRecords(), t = TrickyRecords();
  struct Case {
    std::vector<std::string> args;
    std::vector<Rec> want;
  } cases[] = {
      {{"--user", "admin"}, {p[5], p[0]}},
      {{"--user", "ADMIN"}, {}},  // exact means exact
      {{"--user", "~NOVAK"}, {p[1]}},
      {{"--device", "WS-CONTROL-1"}, {p[5], p[0]}},
      {{"--device", "~cam"}, {t[0], p[1]}},
      {{"--group", "Control Room"}, {p[5], p[3], p[0]}},
      {{"--channel", "~lot"}, {p[1]}},
      {{"--grep", "ENTRANCE"}, {t[2]}},
      {{"--grep", "quote"}, {t[0]}},
      {{"--info", "1"}, {t[0], p[5], p[3], p[0]}},
      {{"--detail", "7"}, {t[0]}},
      {{"--user", "admin", "--detail", "33"}, {p[5]}},
      {{"--group", "Control Room", "--types", "login-failed"}, {p[3]}},
      {{"--user", "admin", "-n", "1"}, {p[5]}},
      {{"--reverse", "-n", "2"}, {p[0], p[1]}},
      {{"--reverse", "--user", "admin"}, {p[0], p[5]}},
      {{"--since", "-1h"}, {}},
      {{"--until", "now", "--types", "2"}, {p[5]}},
      {{"--since", "2026-03-01", "--until", "2026-03-01", "--info", "1"}, {p[3], p[0]}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"query", log, "--format", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    RunResult r = Zklog(args);
    ASSERT_EQ(0, r.status) << what << r.Describe();
    ExpectSame(c.want, RecsFromCsv(r.out), what);
  }
}

// The bytes of the first n records of cluster 0 and the entry that counts them.
std::string StoredRecords(const std::string& dir, size_t n) {
  const std::string data = ReadAll(fs::path(dir) / "ruzovuzera.log");
  if (data.size() < 8 * 8192 + n * 512) return "<short>";
  return data.substr(64 + 8, 8) + data.substr(64 + 12, 12) + data.substr(8 * 8192, n * 512);
}

TEST_F(CliTest, ReverseCopyIsTheSameLogByteForByte) {
  const std::string a = Dir("a");
  ASSERT_NO_FATAL_FAILURE(MakeLog(a, AllRecords()));
  for (const char* format : {"json", "csv"}) {
    SCOPED_TRACE(format);
    RunResult q = Zklog({"query", a, "--reverse", "--format", format});
    ASSERT_EQ(0, q.status) << q.Describe();
    const std::string b = Dir(std::string("copy-") + format);
    RunResult w = Zklog({"write", b, "--create", "--input", "-"}, q.out);
    ASSERT_EQ(0, w.status) << w.Describe();
    EXPECT_EQ(StoredRecords(a, AllRecords().size()), StoredRecords(b, AllRecords().size()));
    RunResult back = Zklog({"query", b, "--format", "csv"});
    ExpectSame(NewestFirst(AllRecords()), RecsFromCsv(back.out), "copy read back");
  }
}

TEST_F(CliTest, CountedRecordsThatCannotBeReadAreReported) {
  const std::vector<Rec> recs = FortyRecords();
  const std::string pristine = Dir("pristine");
  ASSERT_NO_FATAL_FAILURE(MakeLog(pristine, recs));
  struct Case {
    const char* name;
    uint64_t truncateTo;  // 0: keep the size
    uint64_t zeroMagicOf;  // record whose magic is cleared, or ~0
    size_t printed;
    const char* says;
    bool infoSees;  // info's quick check (sizes, first and last record) finds it
  } cases[] = {
      {"short data file", 8 * 8192 + 20 * 512, ~0ull, 20, "cluster 0, records 20-39 of ruzovuzera.log that the index counts lie beyond the end", true},
      {"bad magic", 0, 5, 39, "cluster 0, record 5 of ruzovuzera.log that the index counts has record magic 0, not 264", false},
      {"bad magic of the last", 0, 39, 39, "cluster 0, record 39 of ruzovuzera.log that the index counts has record magic 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = Dir(c.name);
    fs::create_directories(dir);
    for (const char* f : {"logconfig.config", "ruzovuzera.log"}) fs::copy_file(fs::path(pristine) / f, dir / f);
    if (c.truncateTo) fs::resize_file(dir / "ruzovuzera.log", c.truncateTo);
    if (c.zeroMagicOf != ~0ull) PutLe32(dir / "ruzovuzera.log", 8 * 8192 + c.zeroMagicOf * 512, 0);
    RunResult r = Zklog({"query", dir.string(), "--format", "csv"});
    EXPECT_EQ(3, r.status) << r.Describe();
    EXPECT_EQ(c.printed, RecsFromCsv(r.out).size());
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("the result is incomplete")) << r.Describe();
    r = Zklog({"query", dir.string(), "--format", "csv", "--strict"});
    EXPECT_EQ(2, r.status) << r.Describe();
    RunResult json = Zklog({"info", dir.string(), "--format", "json"});
    nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << json.Describe();
    EXPECT_EQ(40, j.value("records", -1));
    EXPECT_EQ(!c.infoSees, j.value("index_and_data_agree", c.infoSees));
    EXPECT_EQ(c.infoSees ? 3 : 0, json.status) << json.Describe();
    if (c.truncateTo) {
      EXPECT_EQ(20, j.value("unreadable_records", -1));
    }
    RunResult v = Zklog({"verify", dir.string(), "--format", "json"});
    nlohmann::json vj = nlohmann::json::parse(v.out, nullptr, false);
    ASSERT_TRUE(vj.is_object()) << v.Describe();
    EXPECT_EQ(2, v.status) << v.Describe();
    EXPECT_FALSE(vj.value("sound", true));
    EXPECT_LT(0, vj.value("faults", 0));
    EXPECT_TRUE(vj["findings"].is_array() && !vj["findings"].empty());
    RunResult info = Zklog({"info", dir.string()});
    if (c.infoSees) {
      EXPECT_EQ(3, info.status) << info.Describe();
      EXPECT_NE(std::string::npos, info.out.find("index and data DISAGREE")) << info.Describe();
      EXPECT_EQ(std::string::npos, info.out.find("index and data agree")) << info.Describe();
    } else {
      EXPECT_EQ(0, info.status) << info.Describe();
    }
  }
  RunResult ok = Zklog({"query", pristine, "--format", "csv"});
  EXPECT_EQ(0, ok.status) << ok.Describe();
  EXPECT_EQ("", ok.err);
  ok = Zklog({"verify", pristine, "--format", "json"});
  EXPECT_EQ(0, ok.status) << ok.Describe();
  EXPECT_TRUE(nlohmann::json::parse(ok.out, nullptr, false).value("sound", false)) << ok.Describe();
  ok = Zklog({"info", pristine, "--format", "json"});
  EXPECT_EQ(0, ok.status) << ok.Describe();
  EXPECT_TRUE(nlohmann::json::parse(ok.out, nullptr, false).value("index_and_data_agree", false)) << ok.Describe();
}

TEST_F(CliTest, EncodingsFieldsAndDisplayWidth) {
  const std::string log = Dir("log");
  struct Case {
    const char* encoding;
    const char* user;    // UTF-8
    const char* stored;  // the bytes in the record
  } cases[] = {
      {"GBK", "\xE5\xBC\xA0\xE4\xB8\x89", "\xD5\xC5\xC8\xFD"},         // 张三
      {"CP1252", "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xE9 \x80"},          // Café €
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string dir = Dir(c.encoding);
    RunResult w = Zklog({"write", dir, "--create", "--encoding", c.encoding, "--type", "login", "--user", c.user,
                         "--time", "2026-05-01 12:00:00"});
    ASSERT_EQ(0, w.status) << w.Describe();
    const std::string data = ReadAll(fs::path(dir) / "ruzovuzera.log");
    EXPECT_EQ(std::string(c.stored) + std::string(1, '\0'), data.substr(8 * 8192 + 20, strlen(c.stored) + 1));
    RunResult j = Zklog({"query", dir, "--format", "json", "--encoding", c.encoding, "--fields", "user,event,type"});
    ASSERT_EQ(0, j.status) << j.Describe();
    EXPECT_EQ(std::string("{\"user\":\"") + c.user + "\",\"event\":\"login\",\"type\":1}\n", j.out);
    RunResult csv = Zklog({"query", dir, "--format", "csv", "--fields", "event,cursor"});
    EXPECT_EQ(0, csv.status) << csv.Describe();
    EXPECT_EQ(0u, csv.out.find("event,cursor\r\nlogin,0:0:")) << csv.out;
  }
  RunResult bad = Zklog({"query", Dir("GBK"), "--encoding", "NO-SUCH-CODE"});
  EXPECT_EQ(1, bad.status) << bad.Describe();
  bad = Zklog({"write", Dir("GBK"), "--encoding", "CP1252", "--type", "1", "--user", "\xE5\xBC\xA0"});
  EXPECT_EQ(1, bad.status) << bad.Describe();
  EXPECT_NE(std::string::npos, bad.err.find("cannot be written in CP1252")) << bad.Describe();

  // Table columns line up by the width on a terminal: 张三 takes 4 columns,
  // "e" with a combining acute 1.
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, {Rec{Rxt(2026, 5, 1, 0, 0, 0), 1, 7, "\xE5\xBC\xA0\xE4\xB8\x89", 0, "", "", 0, "", 0},
                                        Rec{Rxt(2026, 5, 1, 0, 0, 1), 1, 8, "e\xCC\x81", 0, "", "", 0, "", 0}}));
  RunResult t = Zklog({"query", log, "--fields", "user,info"});
  ASSERT_EQ(0, t.status) << t.Describe();
  EXPECT_EQ("user  info\n----  ----\ne\xCC\x81     8\n\xE5\xBC\xA0\xE4\xB8\x89  7\n(2 records)\n", t.out);

  RunResult v = Zklog({"--version"});
  EXPECT_EQ(0, v.status) << v.Describe();
  EXPECT_EQ(0u, v.out.find("zklog ")) << v.out;
  EXPECT_TRUE(v.out.size() > 6 && isdigit((unsigned char)v.out[6])) << v.out;
}

// --- Small drives and read-only logs ----------------------------------------

// Without a folder the demo makes demo-log-<time> under the current folder
// (an installed zklog's own folder is not writable), and says where.
TEST_F(CliTest, DemoWithoutAFolderWritesUnderTheCurrentFolder) {
  const fs::path here = m_root / "here";
  fs::create_directories(here);
  const fs::path programTree = fs::path(zkcli::ToolPath()).parent_path().parent_path();
  auto demoLogsThere = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(programTree))
      if (e.path().filename().string().rfind("demo-log-", 0) == 0) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> there = demoLogsThere();
  const fs::path before = fs::current_path();
  fs::current_path(here);
  RunResult r = Zklog({"demo"});
  fs::current_path(before);
  ASSERT_EQ(0, r.status) << r.Describe();
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(here)) made.push_back(e.path());
  ASSERT_EQ(1u, made.size()) << r.Describe();
  EXPECT_EQ(0u, made[0].filename().string().rfind("demo-log-", 0)) << made[0];
  EXPECT_TRUE(fs::exists(made[0] / "logconfig.config")) << made[0];
  EXPECT_TRUE(fs::exists(made[0] / "ruzovuzera.log")) << made[0];
  EXPECT_NE(std::string::npos, r.out.find("zklog info " + made[0].string())) << r.Describe();
  EXPECT_EQ(there, demoLogsThere()) << "a demo log beside the program";
}

// query --list-types (what shell completion asks): the names and groups of
// the catalog this command line would use, looked for in the usual order,
// with no log directory needed; a catalog that cannot be read is an error.
TEST_F(CliTest, ListTypesPrintsTheNamesOfTheCatalogFound) {
  const std::string other = (m_root / "other.json").string();
  WriteAll(other, R"({"zklog-catalog": 1, "types": [
      {"type": 5, "name": "door-open", "group": "Doors and gates"},
      {"type": 6, "name": "gate-open", "group": "Doors and gates"},
      {"type": 7, "name": "siren"}]})");
  const std::string bad = (m_root / "bad.json").string();
  WriteAll(bad, "{\"zklog-catalog\": 1, \"types\": [{\"type\": 1}]}");
  const std::string beside = Dir("beside");  // a folder with a catalog and no log
  fs::create_directories(beside);
  WriteAll(fs::path(beside) / "zklog-catalog.json", R"({"zklog-catalog": 1, "types": [{"type": 1, "name": "here"}]})");
  const std::string demo = "login\nlogout\nlogin-failed\nlive-view-start\nlive-view-stop\nplayback\nptz\nrecord-start\n"
                           "record-stop\nconfig-change\nalarm-ack\nSessions\nVideo\nRecording\nAdministration\nAlarms\n";
  const std::string others = "door-open\ngate-open\nsiren\nDoors and gates\n";
  const bool systemWide = fs::exists("/etc/zklog/catalog.json");
  struct Case {
    const char* what;
    bool env;  // ZKLOG_CATALOG names the demo's catalog
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"$ZKLOG_CATALOG, no directory", true, {"query", "--list-types"}, 0, demo},
      {"--catalog over $ZKLOG_CATALOG", true, {"query", "--list-types", "--catalog", other, beside}, 0, others},
      {"$ZKLOG_CATALOG over the directory's", true, {"query", beside, "--list-types"}, 0, demo},
      {"the directory's", false, {"query", beside, "--list-types"}, 0, "here\n"},
      {"a catalog that cannot be read", false, {"query", "--list-types", "--catalog", bad}, 2, ""},
  };
  for (const Case& c : cases) {
    SetEnv("ZKLOG_CATALOG", c.env ? (m_root / "demo-catalog.json").string().c_str() : nullptr);
    RunResult r = Zklog(c.args);
    EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.Describe();
    EXPECT_EQ(c.out, r.out) << c.what << "\n" << r.Describe();
    if (c.status != 0) {
      EXPECT_NE(std::string::npos, r.err.find("bad.json:1: types[0]")) << c.what << "\n" << r.Describe();
    }
  }
  if (!systemWide) {  // no catalog anywhere: no names, and that is no error
    SetEnv("ZKLOG_CATALOG", nullptr);
    RunResult r = Zklog({"query", "--list-types", Dir("nothing-here")});
    EXPECT_EQ(0, r.status) << r.Describe();
    EXPECT_EQ("", r.out + r.err) << r.Describe();
  }
}

#if !defined(_WIN32)
// A drive that fills during a bulk write (a file-size limit on zklog: its
// writes past 2 MiB fail as on a full drive): zklog write names how many
// records it saved and the input line to go on from, and the run it names
// (--skip N) writes the rest, so that every record is in the log once.
TEST_F(CliTest, WriteOnAFullDriveNamesWhatItSavedAndTheResumeWritesTheRestOnce) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, {PlainRecords()[0]}));
  const uint64_t kRecords = 4000;  // more than the log's first three clusters
  std::vector<Rec> recs;
  for (uint64_t i = 0; i < kRecords; ++i)
    recs.push_back(Rec("2026-03-02 08:00:00", 1, (int32_t)i, "op" + std::to_string(i), 0, "cam", "North", 0, "ch", 0));
  const std::string input = (m_root / "bulk.csv").string();
  WriteAll(input, ToCsv(recs));

  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  struct rlimit small = old;
  small.rlim_cur = 2u << 20;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  RunResult full = Zklog({"write", log, "--input", input});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_EQ(2, full.status) << full.Describe();
  EXPECT_NE(std::string::npos, full.err.find("-16")) << full.Describe();
  uint64_t saved = 0, line = 0, skip = 0;
  {
    // "S of the W records of this run are saved in": W are those written
    // before the failure (a write is refused once a save's failure is latched).
    const size_t at = full.err.find(" records of this run are saved in ");
    ASSERT_NE(std::string::npos, at) << full.Describe();
    const size_t of = full.err.rfind(" of the ", at);
    ASSERT_NE(std::string::npos, of) << full.Describe();
    saved = std::stoull(full.err.substr(full.err.rfind(' ', of - 1) + 1));
    const size_t l = full.err.find(", line ");
    ASSERT_NE(std::string::npos, l) << full.Describe();
    line = std::stoull(full.err.substr(l + 7));
    const size_t k = full.err.find("zklog write " + log + " --input " + input + " --skip ");
    ASSERT_NE(std::string::npos, k) << full.Describe();
    skip = std::stoull(full.err.substr(full.err.rfind(' ') + 1));
  }
  ASSERT_LT(0u, saved) << full.Describe();
  ASSERT_GT(kRecords, saved) << full.Describe();
  EXPECT_EQ(saved, skip);
  EXPECT_EQ(saved + 2, line);  // the header, then record i on line i + 1

  // What it says it saved is what the log holds: the first `saved` records.
  RunResult q = Zklog({"query", log, "--reverse", "--format", "csv"});
  ASSERT_EQ(0, q.status) << q.Describe();
  std::vector<Rec> got = RecsFromCsv(q.out);
  ASSERT_EQ(1 + saved, got.size());
  for (uint64_t i = 0; i < saved; ++i) ASSERT_EQ("", Diff(recs[i], got[1 + i])) << "record " << i;

  // --skip beyond the input is refused and writes nothing.
  RunResult over = Zklog({"write", log, "--input", input, "--skip", std::to_string(kRecords + 1)});
  EXPECT_EQ(1, over.status) << over.Describe();

  RunResult rest = Zklog({"write", log, "--input", input, "--skip", std::to_string(skip)});
  ASSERT_EQ(0, rest.status) << rest.Describe();
  EXPECT_NE(std::string::npos, rest.out.find("wrote " + std::to_string(kRecords - saved) + " records")) << rest.Describe();
  q = Zklog({"query", log, "--reverse", "--format", "csv"});
  ASSERT_EQ(0, q.status) << q.Describe();
  got = RecsFromCsv(q.out);
  ASSERT_EQ(1 + kRecords, got.size());
  for (uint64_t i = 0; i < kRecords; ++i) ASSERT_EQ("", Diff(recs[i], got[1 + i])) << "record " << i;
}
#endif

TEST_F(CliTest, SmallDriveGivesTheTrueReasonAndLeavesNothing) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
  const auto before = Snapshot(log);
  SetEnv("ZKLOG_FREE_SPACE", "1073741824");  // 1 GiB free
  struct Case {
    std::vector<std::string> args;
    std::string dir;  // made by the command if it worked
  } cases[] = {
      {{"write", Dir("new"), "--create", "--type", "1"}, Dir("new")},
      {{"demo", Dir("demo")}, Dir("demo")},
      {{"format", Dir("fresh"), "--yes"}, Dir("fresh")},
      {{"clear", log, "--yes"}, log},
      {{"format", log, "--yes"}, log},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = Zklog(c.args);
    EXPECT_EQ(2, r.status) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("has 1.0 GiB free")) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("more than 4 GiB free")) << r.Describe();
    EXPECT_EQ(std::string::npos, r.err.find("in use")) << r.Describe();
    if (c.dir != log) {
      EXPECT_FALSE(fs::exists(fs::path(c.dir) / "logconfig.config")) << c.dir;
    }
  }
  SetEnv("ZKLOG_FREE_SPACE", nullptr);
  EXPECT_EQ(before, Snapshot(log));
  RunResult r = Zklog({"query", log, "--format", "csv"});
  EXPECT_EQ(0, r.status) << r.Describe();
  ExpectSame(NewestFirst(PlainRecords()), RecsFromCsv(r.out), "after the refusals");
}

#if !defined(_WIN32)
TEST_F(CliTest, WindowsPathsMapAsTheLibraryMapsThem) {
  const fs::path drives = m_root / "drives";
  fs::create_directories(drives);
  SetEnv("ZKLOG_DRIVE_ROOT", drives.string().c_str());
  RunResult w = Zklog({"write", "C:\\REVEre", "--create", "--type", "login", "--time", "2026-05-01 08:00:00"});
  RunResult q = Zklog({"query", "c:/REVEre", "--format", "csv"});
  SetEnv("ZKLOG_DRIVE_ROOT", nullptr);
  ASSERT_EQ(0, w.status) << w.Describe();
  EXPECT_NE(std::string::npos, w.out.find((drives / "c" / "REVEre").string())) << w.Describe();
  EXPECT_TRUE(fs::exists(drives / "c" / "REVEre" / "logconfig.config"));
  ASSERT_EQ(0, q.status) << q.Describe();
  EXPECT_EQ(1u, RecsFromCsv(q.out).size()) << q.Describe();
}

TEST_F(CliTest, ReadOnlyCommandsWorkOnReadOnlyFiles) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
  // Root may write any file: the tool then runs as nobody, to whom the
  // test's files are read-only. Anyone else takes the write bits away.
  const bool root = geteuid() == 0;
  auto run = [&](const std::vector<std::string>& args) {
    return root ? zkcli::RunToolAs(65534, args, (m_root / "io-nobody").string()) : Zklog(args);
  };
  if (!root) {
    for (const char* f : {"logconfig.config", "ruzovuzera.log"})
      fs::permissions(fs::path(log) / f, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    fs::permissions(log, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  }
  const auto before = Snapshot(log);
  RunResult r = run({"query", log, "--format", "csv"});
  ASSERT_NE(-1, r.status) << "cannot run as another user";
  EXPECT_EQ(0, r.status) << r.Describe();
  ExpectSame(NewestFirst(PlainRecords()), RecsFromCsv(r.out), "read-only files");
  r = run({"info", log});
  EXPECT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.out.find("index and data agree")) << r.Describe();
  r = run({"verify", log});
  EXPECT_EQ(0, r.status) << r.Describe();
  r = run({"write", log, "--type", "1"});
  EXPECT_EQ(2, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("cannot be opened for writing")) << r.Describe();
  EXPECT_EQ(before, Snapshot(log));

  // A directory this user may not look into is said to be so, not empty.
  fs::permissions(log, root ? fs::perms::owner_all : fs::perms::none);
  r = run({"info", log});
  EXPECT_EQ(2, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("cannot be looked at")) << r.Describe();
  EXPECT_EQ(std::string::npos, r.err.find("missing")) << r.Describe();
  fs::permissions(log, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (const char* f : {"logconfig.config", "ruzovuzera.log"})
    fs::permissions(fs::path(log) / f, fs::perms::owner_write, fs::perm_options::add);
}
#endif

// --- Big imports -------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#  else
constexpr bool kSanitized = false;
#  endif
#else
constexpr bool kSanitized = false;
#endif

// n records of CSV with every text field full (about 290 bytes a line).
std::string BigCsv(int n) {
  std::string s = "time,type,user,devicename,groupname,chnname,info,detail\n";
  const std::string user(32, 'u'), dev(64, 'd'), grp(64, 'g'), chn(64, 'c');
  char line[400];
  for (int i = 0; i < n; ++i) {
    snprintf(line, sizeof(line), "%s,%d,%s,%s,%s,%s,%d,%d\n", Rxt(2026, 7, 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60).c_str(),
             1 + i % 11, user.c_str(), dev.c_str(), grp.c_str(), chn.c_str(), i, i);
    s += line;
  }
  return s;
}

TEST_F(CliTest, BulkWriteHoldsOneRecordAtATime) {
  // 160000 records whose last line is bad: every record is read and
  // checked, nothing is written, and the memory stays far below the input
  // (held whole, the records alone would take 82 MB). The input is built in
  // a file, so that this process is small when it starts the tool (a child
  // counts the memory of its parent up to its exec).
  // The memory the tool takes for the input is its peak over that of the
  // same refusal of a ten-record input (the program and its libraries).
  const fs::path file = m_root / "big.csv", small = m_root / "small.csv";
  const std::string bad = "2026-07-02 00:00:00,login?,x,x,x,x,1,1\n";
  uint64_t size = 0;
  {
    std::string input = BigCsv(160000) + bad;
    WriteAll(file, input);
    size = input.size();
  }
  WriteAll(small, BigCsv(10) + bad);
  for (bool viaStdin : {false, true}) {
    SCOPED_TRACE(viaStdin ? "standard input" : "file");
    auto run = [&](const fs::path& in, const std::string& dir) {
      return viaStdin ? zkcli::RunToolFromFile({"write", dir, "--create", "--input", "-"}, in.string(), (m_root / "io").string())
                      : Zklog({"write", dir, "--create", "--input", in.string()});
    };
    const std::string dir = Dir(viaStdin ? "stdin" : "file");
    RunResult base = run(small, Dir(viaStdin ? "stdin-small" : "file-small"));
    EXPECT_EQ(2, base.status) << base.Describe();
    RunResult r = run(file, dir);
    EXPECT_EQ(2, r.status) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("line 160002: type \"login?\"")) << r.Describe();
    EXPECT_NE(std::string::npos, r.err.find("nothing was written")) << r.Describe();
    EXPECT_FALSE(fs::exists(dir));
    // (A sanitizer's shadow memory and quarantine make the peak meaningless.)
    if (r.maxRssKb >= 0 && base.maxRssKb >= 0 && !kSanitized) {
      const int64_t grown = std::max<int64_t>(0, (int64_t)r.maxRssKb - (int64_t)base.maxRssKb);
      EXPECT_LT((uint64_t)grown * 1024 * 4, size) << "peak RSS " << r.maxRssKb << " KiB, " << base.maxRssKb << " KiB for ten records";
    }
  }
}

#if !defined(_WIN32)
TEST_F(CliTest, CtrlCStopsABulkWriteAndSaysWhereItStopped) {
  const fs::path file = m_root / "big.csv";
  WriteAll(file, BigCsv(100000));
  const std::string log = Dir("log");
  zkcli::Background bg;
  ASSERT_TRUE(zkcli::StartTool({"write", log, "--create", "--input", file.string()}, (m_root / "bg").string(), &bg));
  // Once the first records are saved (cluster 0's entry counts some: its
  // 32-bit count at byte 76 of the data file, 1024 once the writer has gone
  // past it), Ctrl-C. Only the first bytes are read, however far the write got.
  const fs::path data = fs::path(log) / "ruzovuzera.log";
  bool writing = false;
  for (int i = 0; i < 2000 && !writing; ++i) {
    std::ifstream in(data, std::ios::binary);
    uint8_t head[80] = {};
    in.read(reinterpret_cast<char*>(head), sizeof(head));
    const uint32_t count = head[76] | head[77] << 8 | head[78] << 16 | (uint32_t)head[79] << 24;
    writing = in.gcount() == (std::streamsize)sizeof(head) && count >= 32;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writing);
  RunResult r = zkcli::StopTool(&bg);
  ASSERT_EQ(130, r.status) << r.Describe();
  unsigned long long written = 0, total = 0, record = 0, line = 0;
  const size_t at = r.err.find("interrupted: ");
  ASSERT_NE(std::string::npos, at) << r.Describe();
  ASSERT_EQ(2, sscanf(r.err.c_str() + at, "interrupted: %llu of %llu records", &written, &total)) << r.Describe();
  const size_t next = r.err.find("the next to write is record ");
  ASSERT_NE(std::string::npos, next) << r.Describe();
  ASSERT_EQ(2, sscanf(r.err.c_str() + next, "the next to write is record %llu, input line %llu", &record, &line)) << r.Describe();
  EXPECT_EQ(100000u, total);
  EXPECT_LT(written, total);
  EXPECT_EQ(written + 1, record);
  EXPECT_EQ(written + 2, line);  // after the header line
  // Exactly the first `written` records are in the log, saved.
  RunResult q = Zklog({"query", log, "--format", "csv", "--reverse", "--fields", "info"});
  ASSERT_EQ(0, q.status) << q.Describe();
  std::vector<std::vector<std::string>> rows = ParseCsv(q.out);
  ASSERT_EQ(written + 1, rows.size());
  EXPECT_EQ("0", rows[1][0]);
  EXPECT_EQ(std::to_string(written - 1), rows.back()[0]);
}
#endif

#if !defined(_WIN32)
// No command writes through a symlink planted at a log file's name or waits
// on a FIFO in its place: each refuses, names the file, and leaves what the
// symlink names untouched; each ends on its own, well before the bound.
TEST_F(CliTest, LogFilesThatAreSymlinksOrFifosAreRefusedByName) {
  const std::string outside = Dir("outside.bin");
  const std::string original(100000, 'o');
  for (const char* name : {"logconfig.config", "ruzovuzera.log"}) {
    for (bool fifo : {false, true}) {
      const std::string log = Dir(std::string("log-") + name + (fifo ? "-fifo" : "-link"));
      ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
      const std::string path = (fs::path(log) / name).string();
      fs::remove(path);
      {
        std::ofstream(outside, std::ios::binary) << original;
      }
      if (fifo) ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
      else fs::create_symlink(outside, path);
      const std::vector<std::vector<std::string>> commands = {
          {"format", log, "--yes"}, {"clear", log, "--yes"}, {"write", log, "--type", "1"},
          {"info", log}, {"query", log}, {"verify", log}};
      for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args[0] + " with " + path + (fifo ? " a FIFO" : " a symlink"));
        zkcli::Background bg;
        ASSERT_TRUE(zkcli::StartTool(args, (m_root / "bg").string(), &bg));
        bool ended = false;
        RunResult r = zkcli::WaitTool(&bg, 30, &ended);
        ASSERT_TRUE(ended) << "still running after 30 s: " << r.Describe();
        EXPECT_NE(0, r.status) << r.Describe();
        EXPECT_NE(std::string::npos, r.err.find(name)) << r.Describe();
        EXPECT_EQ(original, ReadAll(outside));
        EXPECT_TRUE(fifo ? fs::is_fifo(path) : fs::is_symlink(path));
      }
    }
  }
}

// A cursor file's replacement is made under a new name: a symlink planted at
// the old temporary name (or any name beside it) is never written through.
TEST_F(CliTest, CursorFileIsNeverWrittenThroughAPlantedSymlink) {
  const std::string log = Dir("log"), cursor = Dir("cursor"), outside = Dir("outside.txt");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, PlainRecords()));
  {
    std::ofstream(outside) << "keep me";
  }
  fs::create_symlink(outside, cursor + ".tmp");
  RunResult r = Zklog({"query", log, "--cursor-file", cursor, "--format", "csv"});
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_EQ("keep me", ReadAll(outside));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cursor)));
  for (const auto& e : fs::directory_iterator(m_root))  // no temporary file is left behind
    EXPECT_EQ(std::string::npos, e.path().filename().string().find("cursor.tmp.")) << e.path();
  // A cursor file that is a FIFO is refused at once, by name.
  fs::remove(cursor);
  ASSERT_EQ(0, mkfifo(cursor.c_str(), 0600));
  zkcli::Background bg;
  ASSERT_TRUE(zkcli::StartTool({"query", log, "--cursor-file", cursor}, (m_root / "bg").string(), &bg));
  bool ended = false;
  r = zkcli::WaitTool(&bg, 30, &ended);
  ASSERT_TRUE(ended) << r.Describe();
  EXPECT_NE(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find(cursor + " cannot be read: not a regular file")) << r.Describe();
}
#endif

}  // namespace

#if !defined(_WIN32)
// --- zklog on a terminal --------------------------------------------------

// Runs zklog on a pseudo-terminal `columns` wide, with `env` ("NAME=value")
// set for it, and gives all it showed there (bounded in time).
std::string RunOnTerminal(const std::vector<std::string>& args, unsigned short columns, const std::vector<std::string>& env,
                          int* status) {
  struct winsize ws = {};
  ws.ws_row = 40;
  ws.ws_col = columns;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    unsetenv("COLUMNS");
    std::vector<char*> argv;
    const std::string tool = zkcli::ToolPath();
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  std::string shown;
  if (pid < 0) return shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char b[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t n = read(master, b, sizeof(b));
      if (n <= 0) break;  // EIO: the terminal's last user is gone
      shown.append(b, n);
    } else if (waitpid(pid, status, WNOHANG) == pid) {
      for (ssize_t n; poll(&p, 1, 0) > 0 && (n = read(master, b, sizeof(b))) > 0;) shown.append(b, n);
      close(master);
      return shown;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  waitpid(pid, status, 0);
  close(master);
  return shown;
}

// Visible columns of a line as the terminal shows it: escape sequences take none.
size_t Columns(const std::string& line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    const unsigned char c = (unsigned char)line[i];
    if ((c & 0xC0) != 0x80 && c != '\r') ++n;  // one column a character here (the test's text is narrow)
  }
  return n;
}

TEST_F(CliTest, OnATerminalThePagerRunsTheTableFitsAndColourFollowsNoColor) {
  const std::string log = Dir("log");
  ASSERT_NO_FATAL_FAILURE(MakeLog(log, AllRecords()));
  // A pager that marks every line it shows, so the test sees that it ran.
  const std::string pager = "PAGER=sed 's/^/PAGER|/'";
  int status = -1;
  const std::string paged = RunOnTerminal({"query", log}, 60, {pager}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << paged;
  std::vector<std::string> lines;
  std::istringstream in(paged);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_GT(lines.size(), 4u) << paged;
  bool cut = false, coloured = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(0u, line.find("PAGER|")) << "not through the pager: " << line;
    EXPECT_LE(Columns(line.substr(6)), 60u) << line;  // the table fits the terminal
    cut = cut || line.find("\xE2\x80\xA6") != std::string::npos;
    coloured = coloured || line.find("\x1b[33m") != std::string::npos;
  }
  EXPECT_TRUE(cut) << "long fields end in an ellipsis";
  EXPECT_TRUE(coloured) << "login-failed (warning in the demo's catalog) is yellow:\n" << paged;

  // NO_COLOR: no colour; --no-pager: no pager; --full: nothing cut.
  const std::string plain = RunOnTerminal({"query", log, "--no-pager", "--full"}, 60, {pager, "NO_COLOR=1"}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << plain;
  EXPECT_EQ(std::string::npos, plain.find("PAGER|")) << plain;
  EXPECT_EQ(std::string::npos, plain.find('\x1b')) << plain;
  EXPECT_EQ(std::string::npos, plain.find("\xE2\x80\xA6")) << plain;
  // What is no terminal gets the same table as before: no pager, no colour.
  RunResult piped = Zklog({"query", log, "--color", "auto"});
  EXPECT_EQ(std::string::npos, piped.out.find('\x1b'));
  const std::string never = RunOnTerminal({"query", log, "--color=never"}, 200, {"PAGER=cat"}, &status);
  EXPECT_EQ(std::string::npos, never.find('\x1b')) << never;
}
#endif  // !_WIN32
// --- Read-only readers on damaged logs ----------------------------------------
// Every reader that only reads, on copies of one log each damaged one way:
// neither file changes by a byte (nor its modification time), and each
// reader that goes through the library's read-only open says what is wrong.
namespace {

#ifndef _WIN32
// One HTTP GET to 127.0.0.1:port, the whole answer (headers and body); the
// server closes after it (Connection: close), bounded by a receive timeout.
std::string HttpGet(uint16_t port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, (sockaddr*)&a, sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), 0) == (ssize_t)req.size()) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, (size_t)n);
    }
  }
  close(fd);
  return answer;
}
#endif

uint64_t RecordByte(uint32_t cluster, uint32_t k) {
  return ((uint64_t)kLogDataPos + ((uint64_t)cluster << kLogClusBits)) * kSectorSize + (uint64_t)k * kRecordSize;
}
uint64_t EntryByte(uint32_t cluster) { return (1u << kLogHeadBits) + 28ull * cluster; }

}  // namespace

TEST_F(CliTest, ReadOnlyReadersChangeNoByteOfADamagedLogAndSayWhatIsWrong) {
  // 34 full clusters and 300 records in cluster 34, whose entry (bytes
  // 1016-1043 of the index) crosses a 512-byte block: one a cut save may tear.
  const uint32_t cur = 34, inCur = 300;
  std::vector<Rec> recs;
  for (uint32_t i = 0; i < cur * 1024 + inCur; ++i) {
    Rec r = PlainRecords()[i % 5];
    r.time = Rxt(2026, 5, 1 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60);
    r.detail = (int32_t)i;
    recs.push_back(r);
  }
  const std::string pristine = Dir("pristine");
  ASSERT_NO_FATAL_FAILURE(MakeLog(pristine, recs));
  struct Damage {
    const char* name;
    std::function<void(const fs::path& dir)> apply;
    // Counted slots that read as zeros are what a save cut by a power cut
    // leaves (the writer recounts them at open): verify names them in notes
    // instead of failing.
    bool zeroSlots = false;
  };
  const Damage damages[] = {
      {"data file cut inside the current cluster",
       [&](const fs::path& d) { fs::resize_file(d / "ruzovuzera.log", RecordByte(cur, 100) + 100); }},
      {"data file cut inside an earlier cluster",
       [&](const fs::path& d) { fs::resize_file(d / "ruzovuzera.log", RecordByte(5, 500) + 17); }},
      {"a record's type changed",
       [&](const fs::path& d) { PutLe32(d / "ruzovuzera.log", RecordByte(7, 3) + 12, 30); }},
      {"an index count raised past the records",
       [&](const fs::path& d) { PutLe32(d / "ruzovuzera.log", EntryByte(cur) + 12, inCur + 50); }, true},
      {"a torn entry (the current cluster's type mask)",
       [&](const fs::path& d) { PutLe32(d / "ruzovuzera.log", EntryByte(cur) + 8, 0x1); }},
      {"a head with a bad field (sectorbits)", [&](const fs::path& d) { PutLe32(d / "logconfig.config", 28, 12); }},
  };
  uint32_t runs = 0;
  for (const Damage& dmg : damages) {
    SCOPED_TRACE(dmg.name);
    const fs::path dir = m_root / "damaged";
    fs::remove_all(dir);
    fs::copy(pristine, dir);
    dmg.apply(dir);
    const std::string log = dir.string();
    const auto before = Snapshot(dir);
    auto unchanged = [&](const std::string& who) { EXPECT_EQ(before, Snapshot(dir)) << who << " changed the log"; };

    // info, both formats: the library line or the warnings name the damage.
    RunResult info = Zklog({"info", log});
    unchanged("info");
    const std::string infoText = info.out + info.err;
    EXPECT_TRUE(infoText.find("DAMAGE") != std::string::npos || infoText.find("warning") != std::string::npos ||
                info.status == 2)
        << info.Describe();
    RunResult json = Zklog({"info", log, "--format", "json"});
    unchanged("info --format json");
    EXPECT_TRUE(json.out.find("library_problem") != std::string::npos ||
                json.out.find("\"index_and_data_agree\":false") != std::string::npos || json.status == 2)
        << json.Describe();
    // verify: a fault or a refusal, never "sound"; counted slots of zeros
    // named in its notes.
    RunResult verify = Zklog({"verify", log});
    unchanged("verify");
    if (dmg.zeroSlots)
      EXPECT_NE(std::string::npos, verify.out.find("read as zeros")) << verify.Describe();
    else
      EXPECT_NE(0, verify.status) << verify.Describe();
    for (const std::vector<std::string>& q :
         std::vector<std::vector<std::string>>{{"query", log}, {"query", log, "--format", "json"}}) {
      RunResult r = Zklog(q);
      unchanged(q.back());
    }
    // The library's read-only open, as a host in C uses it.
    ZKLOGHANDLE h = nullptr;
    ZKLogReadStatus st;
    int32_t r = ZKLogOpenReadOnly(log.c_str(), &h, &st);
    if (r == 0) {
      r = ZKLogSetupRange(h, 0, 0, 0xFFFFFFFFu);
      std::vector<LogItem> items(256);
      uint32_t got = 0;
      while (r == 0) r = ZKLogReadItems(h, items.data(), (uint32_t)items.size(), &got);
      EXPECT_EQ(ZK_ERR_EOF, r);
      EXPECT_EQ(0, ZKLogGetReadStatus(h, &st));
      EXPECT_EQ(0, ZKLogClose(h));
      EXPECT_NE(0u, st.flags & ~(uint32_t)ZKLOG_RS_LIVE) << "the read-only open found nothing wrong";
    } else {
      EXPECT_EQ(ZK_ERR_BADHEAD, r);
      EXPECT_NE(0u, st.flags & ZKLOG_RS_BADHEAD);
    }
    EXPECT_NE('\0', st.problem[0]);
    printf("  %s: read-only open and search: %d, flags 0x%02X: %s\n", dmg.name, (int)r, st.flags, st.problem);
    unchanged("ZKLogOpenReadOnly");
    runs += 6;
#ifndef _WIN32
    // query --follow for a moment.
    zkcli::Background bg;
    ASSERT_TRUE(zkcli::StartTool({"query", log, "--follow", "--interval", "0.05"}, (m_root / "bg").string(), &bg));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zkcli::StopTool(&bg);
    unchanged("query --follow");
    // serve, with a request to each API; its health line names the damage.
    zkcli::Background srv;
    ASSERT_TRUE(zkcli::StartTool({"serve", log, "--listen", "127.0.0.1:0", "--no-token"},
                                 (m_root / ("srv" + std::to_string(runs))).string(), &srv));
    uint16_t port = 0;
    for (int i = 0; i < 100 && port == 0; ++i) {
      const std::string out = zkcli::ReadText(srv.out);
      const size_t at = out.find("http://127.0.0.1:");
      if (at != std::string::npos) port = (uint16_t)atoi(out.c_str() + at + 17);
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (port == 0 && zkcli::ReadText(srv.err).find("zklog serve:") != std::string::npos) break;
    }
    if (port != 0) {
      const std::string summary = HttpGet(port, "/api/info");
      EXPECT_NE(std::string::npos, summary.find("\"healthy\":false")) << summary;
      EXPECT_EQ(0u, HttpGet(port, "/api/records?limit=5").find("HTTP/1.1 200"));
      EXPECT_EQ(0u, HttpGet(port, "/api/export?format=csv").find("HTTP/1.1 200"));
      runs += 1;
    } else {
      // serve refuses a log whose head the library refuses, and says why.
      EXPECT_NE(std::string::npos, std::string(dmg.name).find("head")) << zkcli::ReadText(srv.err);
    }
    RunResult s = zkcli::StopTool(&srv);
    unchanged("serve");
    runs += 2;
#endif
  }
  printf("read-only table: %zu damaged logs, %u reader runs, no byte changed\n", sizeof(damages) / sizeof(damages[0]),
         runs);
}
