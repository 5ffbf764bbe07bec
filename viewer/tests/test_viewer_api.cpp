// SPDX-License-Identifier: Apache-2.0
// The viewer's JSON API, over HTTP on 127.0.0.1, against a log written here
// through the library: filters against the library's own search, paging by
// cursors, export, live records, bad parameters and the security checks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "ZKTestUtil.h"
#include "DemoCatalog.h"
#include "ZKViewer/ZKViewer.h"

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/resource.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif
#include <httplib.h>

namespace {

void SetCatalogEnv(const char* path) {
#if defined(_WIN32)
  _putenv_s("ZKLOG_CATALOG", path ? path : "");
#else
  if (path) setenv("ZKLOG_CATALOG", path, 1);
  else unsetenv("ZKLOG_CATALOG");
#endif
}

using Json = nlohmann::json;

const char* const kUsers[] = {"admin", "operator", "s.chen", "<script>alert(1)</script>", "a\"b\\c"};
const char* const kDevices[] = {"NVR-1", "CAM-LOBBY", "ENC-2", "WS-1"};
const char* const kGroups[] = {"Lobby", "Control Room", "Yard"};
const char* const kChannels[] = {"Cam 1", "Cam 2", "", "Gate"};
constexpr uint32_t kRecords = 2600;  // three clusters of 1024

void SetText(char* field, size_t width, const std::string& s) {
  memset(field, 0, width);
  memcpy(field, s.data(), std::min(width, s.size()));
}

// Record s: types 0-12 in turn (12 has no name) and every 97th type 33,
// which shares bit 1 of the type mask with type 1; times rise 7 s a record
// except every 100th, which lies an hour back.
LogItem Record(uint32_t s) {
  LogItem item;
  memset(&item, 0, sizeof(item));
  item.magic = ZKLOG_ITEM_MAGIC;
  item.time = zktest::TimeAt(s * 7 + (s % 100 == 50 ? 0 : 3600));
  item.type = s % 97 == 0 ? 33 : (int32_t)(s % 13);
  item.info = (int32_t)(s % 5);
  item.detail = (int32_t)s;
  item.devicetype = (int32_t)(s % 4) + 1;
  item.chntype = (int32_t)(s % 2);
  SetText(item.user, sizeof(item.user), kUsers[s % 5]);
  SetText(item.devicename, sizeof(item.devicename), s == 77 ? std::string("Caf\xE9") : kDevices[s % 4]);
  SetText(item.groupname, sizeof(item.groupname), kGroups[s % 3]);
  SetText(item.chnname, sizeof(item.chnname), kChannels[s % 4]);
  if (s == 5) item.reserved1[3] = 0xAB;
  return item;
}

std::string Text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string Lower(std::string s) {
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// The test's own statement of what a filter keeps, on top of the library's
// time range and mask.
struct Expect {
  uint32_t since = 0, until = 0, mask = 0xFFFFFFFFu;
  std::set<int32_t> types;  // empty: any
  std::string user, device, group, channel, q;
  std::vector<std::string> qNames;  // event names that q matches
};

class ViewerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    zktest::ResetFaults();
    s_dir = zktest::MakeTempDir("viewer");
    // The type names the searches use (login, config-change, ...) are the
    // demo's, from its catalog, which every viewer here finds through the
    // environment.
    s_catalog = s_dir + "/demo-catalog.json";
    {
      FILE* f = fopen(s_catalog.c_str(), "wb");
      ASSERT_TRUE(f);
      fwrite(kDemoCatalog, 1, sizeof(kDemoCatalog) - 1, f);
      fclose(f);
    }
    SetCatalogEnv(s_catalog.c_str());
    ASSERT_EQ(0, ZKLogInitialize(s_dir.c_str()));
    for (uint32_t s = 0; s < kRecords; ++s) {
      LogItem item = Record(s);
      ASSERT_EQ(0, ZKLogWrite(nullptr, &item, 0));
    }
    ASSERT_EQ(0, ZKLogFlush(nullptr));
  }
  static void TearDownTestSuite() {
    SetCatalogEnv(nullptr);
    ZKLogInvalidate();
    zktest::ResetFaults();
    zktest::RemoveTree(s_dir);
  }
  void SetUp() override { Start(nullptr); }
  void TearDown() override {
    if (m_viewer) {
      EXPECT_EQ(0, ZKViewerStop(m_viewer));
    }
    m_viewer = 0;
  }

  void Start(const ZKViewerOptions* o) {
    if (m_viewer) ZKViewerStop(m_viewer);
    m_viewer = 0;
    ASSERT_EQ(0, ZKViewerStart(o, &m_viewer));
    m_port = ZKViewerPort(m_viewer);
    ASSERT_NE(0, m_port);
  }

  // A request as the viewer's own page makes it: with the viewer's token
  // (every viewer has one unless told otherwise), unless the request brings
  // credentials of its own or the test asks for none (m_withToken).
  httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", m_port);
    c.set_read_timeout(20, 0);
    httplib::Headers h = headers;
    const std::string token = m_viewer ? ZKViewerToken(m_viewer) : "";
    if (m_withToken && !token.empty() && !h.count("Authorization") && !h.count("Cookie") &&
        path.find("token=") == std::string::npos)
      h.emplace("Authorization", "Bearer " + token);
    return c.Get(path.c_str(), h);
  }
  Json GetJson(const std::string& path, int status = 200) {
    auto r = Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return Json();
    EXPECT_EQ(status, r->status) << path << ": " << r->body;
    return Json::parse(r->body, nullptr, false);
  }

  // Every record of the library's own search for e, newest first.
  static std::vector<LogItem> Library(const Expect& e) {
    ZKLOGHANDLE h = 0;
    EXPECT_EQ(0, ZKLogOpen(&h, nullptr));
    CZKTime since(&e.since, 0), until(&e.until, 0);
    int32_t r = ZKLogSetup(h, e.since ? &since : 0, e.until ? &until : 0, e.mask);
    std::vector<LogItem> out;
    while (r == 0) {
      IZKFSLogList list;
      r = ZKLogRead(h, &list, 1000);
      for (const LogItem& item : zktest::Items(list)) {
        if (!e.types.empty() && !e.types.count(item.type)) continue;
        if (!e.user.empty() && Text(item.user, 32) != e.user) continue;
        if (!e.device.empty() && Text(item.devicename, 64) != e.device) continue;
        if (!e.group.empty() && Text(item.groupname, 64) != e.group) continue;
        if (!e.channel.empty() && Text(item.chnname, 64) != e.channel) continue;
        if (!e.q.empty()) {
          bool hit = false;
          for (const std::string& t : {Text(item.user, 32), Text(item.devicename, 64), Text(item.groupname, 64),
                                       Text(item.chnname, 64)})
            hit = hit || Lower(t).find(Lower(e.q)) != std::string::npos;
          for (const std::string& n : e.qNames)
            hit = hit || (item.type >= 1 && item.type <= 11 && n == std::to_string(item.type));
          if (!hit) continue;
        }
        out.push_back(item);
      }
    }
    EXPECT_EQ(ZK_ERR_EOF, r);
    ZKLogClose(h);
    return out;
  }

  // Pages through /api/records?query by cursors; the records' detail
  // fields (the record numbers) in the order they came.
  std::vector<uint32_t> PageAll(const std::string& query, uint32_t limit, size_t* pages = 0) {
    std::vector<uint32_t> seqs;
    std::string cursor;
    for (size_t page = 0; page < 10000; ++page) {
      std::string path = "/api/records?limit=" + std::to_string(limit) + (query.empty() ? "" : "&" + query);
      if (!cursor.empty()) path += "&cursor=" + cursor;
      Json j = GetJson(path);
      if (!j.is_object()) break;
      EXPECT_LE(j["records"].size(), limit);
      for (const Json& r : j["records"]) {
        seqs.push_back(r["detail"].get<uint32_t>());
        // The raw bytes are the record as the library holds it.
        LogItem item = Record(r["detail"].get<uint32_t>());
        std::string raw = r["raw"];
        EXPECT_EQ(1024u, raw.size());
        char first[9];
        snprintf(first, sizeof(first), "%02x%02x%02x%02x", ((uint8_t*)&item)[0], ((uint8_t*)&item)[1],
                 ((uint8_t*)&item)[2], ((uint8_t*)&item)[3]);
        EXPECT_EQ(first, raw.substr(0, 8));
      }
      if (pages) *pages = page + 1;
      if (j["next"].is_null()) break;
      cursor = j["next"];
    }
    return seqs;
  }

  static std::vector<uint32_t> Seqs(const std::vector<LogItem>& items) {
    std::vector<uint32_t> s;
    for (const LogItem& i : items) s.push_back((uint32_t)i.detail);
    return s;
  }

  static std::string s_dir, s_catalog;
  ZKVIEWER m_viewer = 0;
  uint16_t m_port = 0;
  bool m_withToken = true;
};

std::string ViewerTest::s_dir, ViewerTest::s_catalog;

uint32_t T(uint32_t seconds) { return zktest::TimeAt(seconds); }

// --- Filters --------------------------------------------------------------

TEST_F(ViewerTest, FiltersReturnWhatTheLibrarySearchGives) {
  struct Case {
    const char* query;
    Expect expect;
  };
  auto E = [](std::function<void(Expect&)> f) {
    Expect e;
    f(e);
    return e;
  };
  const Case cases[] = {
      {"", Expect()},
      {"types=login", E([](Expect& e) { e.mask = 1u << 1; e.types = {1}; })},
      {"types=33", E([](Expect& e) { e.mask = 1u << 1; e.types = {33}; })},
      {"types=8-11", E([](Expect& e) { e.mask = 0xF00; e.types = {8, 9, 10, 11}; })},
      {"types=login,config-change,12", E([](Expect& e) { e.mask = (1u << 1) | (1u << 10) | (1u << 12); e.types = {1, 10, 12}; })},
      {"since=2026-01-01%2003:00&until=2026-01-01%2004:00",
       E([](Expect& e) { e.since = T(3 * 3600); e.until = T(4 * 3600 + 59); })},
      {"since=2026-01-01T04:10:05", E([](Expect& e) { e.since = T(4 * 3600 + 10 * 60 + 5); })},
      {"until=2026-01-01", E([](Expect& e) { e.until = T(86399); })},
      {"user=admin", E([](Expect& e) { e.user = "admin"; })},
      {"user=%3Cscript%3Ealert(1)%3C%2Fscript%3E", E([](Expect& e) { e.user = "<script>alert(1)</script>"; })},
      {"user=a%22b%5Cc&types=0-3", E([](Expect& e) { e.user = "a\"b\\c"; e.mask = 0xF; e.types = {0, 1, 2, 3}; })},
      {"device=NVR-1&types=4-7", E([](Expect& e) { e.device = "NVR-1"; e.mask = 0xF0; e.types = {4, 5, 6, 7}; })},
      {"group=Lobby&channel=Cam%202", E([](Expect& e) { e.group = "Lobby"; e.channel = "Cam 2"; })},
      {"q=CHEN", E([](Expect& e) { e.q = "chen"; })},
      {"q=login", E([](Expect& e) { e.q = "login"; e.qNames = {"1", "3"}; })},
      {"q=zzz-nothing", E([](Expect& e) { e.q = "zzz-nothing"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<uint32_t> want = Seqs(Library(c.expect));
    EXPECT_EQ(want, PageAll(c.query, 250));
  }
}

// The overview: every bar and facet against the library's own search. The
// log's times go back an hour every 100th record, so clusters reach across
// many bars: a search by time alone, which the server counts from the
// index, must still give each record to its own bar. Each case runs twice,
// the second time with an exclusion that leaves nothing out, which makes
// the server read every record instead.
TEST_F(ViewerTest, HistogramAndFacetsCountWhatTheLibrarySearchGives) {
  struct Case {
    const char* query;
    uint32_t since, until;
    std::function<bool(const LogItem&)> keep;
    bool timeOnly;
  };
  auto any = [](const LogItem&) { return true; };
  const Case cases[] = {
      {"", 0, 0, any, true},
      {"since=2026-01-01%2001:10&until=2026-01-01%2004:00", T(3600 + 600), T(4 * 3600 + 59), any, true},
      {"since=2026-01-01%2002:00:07&until=2026-01-01%2002:09:59", T(2 * 3600 + 7), T(2 * 3600 + 599), any, true},
      {"since=2026-01-01T03:33:33", T(3 * 3600 + 33 * 60 + 33), 0, any, true},
      {"user=~S.CH", 0, 0, [](const LogItem& i) { return Text(i.user, 32) == "s.chen"; }, false},
      {"user=admin&user=operator&exclude-device=NVR-1", 0, 0,
       [](const LogItem& i) {
         const std::string u = Text(i.user, 32);
         return (u == "admin" || u == "operator") && Text(i.devicename, 64) != "NVR-1";
       },
       false},
      {"exclude-types=0-11&channel=~cam", 0, 0,
       [](const LogItem& i) { return i.type > 11 && Text(i.chnname, 64).find("Cam") == 0; }, false},
      {"device=nothing-at-all", 0, 0, [](const LogItem&) { return false; }, false},
      {"types=33&since=2026-01-01%2002:00", T(2 * 3600), 0, [](const LogItem& i) { return i.type == 33; }, false},
  };
  for (const Case& c : cases) {
    Expect e;
    e.since = c.since;
    e.until = c.until;
    std::vector<LogItem> want;
    for (const LogItem& item : Library(e))
      if (c.keep(item)) want.push_back(item);
    for (const char* extra : {"", "exclude-user=nobody"}) {
      std::string q = std::string(c.query) + (*c.query && *extra ? "&" : "") + extra;
      SCOPED_TRACE(q);
      Json h = GetJson("/api/histogram?" + q);
      ASSERT_TRUE(h.is_object());
      EXPECT_EQ(want.size(), h["total"].get<size_t>());
      // The index as the host's own handle gives it (on every system).
      if (!*extra && c.timeOnly) {
        EXPECT_EQ("index", h["source"]);
      }
      if (*extra) {
        EXPECT_EQ("records", h["source"]);
      }
      if (want.empty()) continue;
      // Bar i: from its start to the next one's.
      std::vector<RXTIME> starts;
      for (const Json& b : h["bars"]) {
        RXTIME t = 0;
        EXPECT_EQ(0, ZKLogTimeFromText(b[0].get<std::string>().c_str(), &t));
        starts.push_back(t);
      }
      ASSERT_FALSE(starts.empty());
      ASSERT_LE(starts.size(), 60u);
      std::vector<uint64_t> counts(starts.size(), 0);
      for (const LogItem& item : want) {
        size_t i = starts.size() - 1;
        while (i > 0 && item.time < starts[i]) --i;
        ++counts[i];
      }
      for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], h["bars"][i][1].get<uint64_t>()) << "bar " << i;

      Json f = GetJson("/api/facets?top=50&" + q);
      ASSERT_TRUE(f.is_object());
      EXPECT_EQ(want.size(), f["total"].get<size_t>());
      std::map<std::string, uint64_t> users, devices;
      for (const LogItem& item : want) ++users[Text(item.user, 32)], ++devices[Text(item.devicename, 64)];
      std::map<std::string, uint64_t> gotUsers, gotDevices;
      for (const Json& v : f["facets"]["user"]["values"]) gotUsers[v["value"]] = v["count"];
      for (const Json& v : f["facets"]["device"]["values"])
        gotDevices[v["value"].get<std::string>() == "Caf\xC3\xA9" ? std::string("Caf\xE9") : v["value"].get<std::string>()] = v["count"];
      EXPECT_EQ(users, gotUsers);
      EXPECT_EQ(devices, gotDevices);
    }
  }
}

TEST_F(ViewerTest, CursorsPageThroughTheWholeLogOnce) {
  size_t pages = 0;
  std::vector<uint32_t> seqs = PageAll("", 137, &pages);
  ASSERT_EQ(kRecords, seqs.size());
  EXPECT_EQ(kRecords, std::set<uint32_t>(seqs.begin(), seqs.end()).size());
  EXPECT_EQ(Seqs(Library(Expect())), seqs);
  EXPECT_EQ((kRecords + 136) / 137, pages);
}

TEST_F(ViewerTest, CursorBelongsToItsFilterAndIsUsedOnce) {
  Json j = GetJson("/api/records?types=login&limit=5");
  ASSERT_TRUE(j["next"].is_string());
  const std::string cursor = j["next"];
  Json other = GetJson("/api/records?types=logout&limit=5&cursor=" + cursor, 400);
  EXPECT_EQ("cursor", other["parameter"]);
  // The refused request used the cursor up.
  Json again = GetJson("/api/records?types=login&limit=5&cursor=" + cursor, 400);
  EXPECT_EQ("cursor", again["parameter"]);
}

// --- Export ----------------------------------------------------------------

TEST_F(ViewerTest, ExportStreamsEveryMatchingRecordInBothFormats) {
  Expect e;
  e.mask = 1u << 10;
  e.types = {10};
  std::vector<LogItem> want = Library(e);
  ASSERT_FALSE(want.empty());

  auto r = Get("/api/export?types=config-change&format=jsonl");
  ASSERT_TRUE(r);
  ASSERT_EQ(200, r->status);
  EXPECT_NE(std::string::npos, r->get_header_value("Content-Disposition").find("attachment"));
  std::vector<uint32_t> got;
  size_t start = 0;
  while (start < r->body.size()) {
    size_t nl = r->body.find('\n', start);
    Json line = Json::parse(r->body.substr(start, nl - start));
    got.push_back(line["detail"]);
    EXPECT_EQ(10, line["type"]);
    start = nl + 1;
  }
  EXPECT_EQ(Seqs(want), got);

  // The whole log as CSV: a header, then one CRLF line a record, the
  // record with reserved bytes carrying them in hex, the Latin-1 name as
  // its bytes.
  r = Get("/api/export?format=csv");
  ASSERT_TRUE(r);
  ASSERT_EQ(200, r->status);
  const std::string& csv = r->body;
  size_t lines = 0;
  for (size_t p = csv.find("\r\n"); p != std::string::npos; p = csv.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(kRecords + 1, lines);
  EXPECT_EQ(0u, csv.find("time,type,event,info,user,devicetype,devicename,groupname,chntype,chnname,detail,reserved0,reserved1\r\n"));
  EXPECT_NE(std::string::npos, csv.find(",5,,000000ab" + std::string(504, '0') + "\r\n"));
  EXPECT_NE(std::string::npos, csv.find(",<script>alert(1)</script>,"));
  EXPECT_NE(std::string::npos, csv.find(",\"a\"\"b\\c\","));
  EXPECT_NE(std::string::npos, csv.find(",Caf\xE9,"));
}

TEST_F(ViewerTest, RecordJsonKeepsTextAsWritten) {
  Json j = GetJson("/api/records?user=%3Cscript%3Ealert(1)%3C%2Fscript%3E&limit=1");
  ASSERT_EQ(1u, j["records"].size());
  EXPECT_EQ("<script>alert(1)</script>", j["records"][0]["user"]);
  j = GetJson("/api/records?device=Caf%E9&limit=1");
  ASSERT_EQ(1u, j["records"].size());
  EXPECT_EQ("Caf\xC3\xA9", j["records"][0]["devicename"]);  // Latin-1 shown as UTF-8, and named so
  EXPECT_EQ(Json::array({"devicename"}), j["records"][0]["latin1"]);
}

// --- Bad requests -----------------------------------------------------------

TEST_F(ViewerTest, BadParametersAreNamed) {
  const struct {
    const char* path;
    const char* param;
  } cases[] = {
      {"/api/records?limit=0", "limit"},
      {"/api/records?limit=1001", "limit"},
      {"/api/records?limit=ten", "limit"},
      {"/api/records?since=2026-13-01", "since"},
      {"/api/records?until=yesterday", "until"},
      {"/api/records?since=1999-12-31", "since"},
      {"/api/records?since=2026-02-02&until=2026-02-01", "since"},
      {"/api/records?types=nosuchtype", "types"},
      {"/api/records?types=9-3", "types"},
      {"/api/records?types=1,,2", "types"},
      {"/api/records?user=0123456789012345678901234567890123", "user"},
      {"/api/records?q=01234567890123456789012345678901234567890123456789012345678901234", "q"},
      {"/api/records?cursor=..%2F..%2Fetc%2Fpasswd", "cursor"},
      {"/api/records?cursor=0123456789abcdef0123456789abcdef", "cursor"},
      {"/api/records?format=csv", "format"},
      {"/api/records?since=2026-01-01&since=2026-01-02", "since"},
      {"/api/records?path=/etc/passwd", "path"},
      {"/api/records?user=a%00b", "user"},
      {"/api/export", "format"},
      {"/api/export?format=xml", "format"},
      {"/api/export?limit=5&format=csv", "limit"},
      {"/api/info?x=1", "x"},
      {"/api/events?cursor=0123456789abcdef0123456789abcdef", "cursor"},
      {"/api/histogram?limit=5", "limit"},
      {"/api/histogram?top=5", "top"},
      {"/api/facets?top=0", "top"},
      {"/api/facets?top=51", "top"},
      {"/api/facets?user=~", "user"},
      {"/api/histogram?exclude-types=nosuchtype", "exclude-types"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Json j = GetJson(c.path, 400);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(c.param, j["parameter"]);
    EXPECT_TRUE(j["error"].is_string());
  }
}

TEST_F(ViewerTest, OnlyThePageAndTheApiAreServed) {
  const struct {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html"},
      {"/app.js", 200, "text/javascript"},
      {"/app.css", 200, "text/css"},
      {"/index.html", 404, "application/json"},
      {"/../../etc/passwd", 404, "application/json"},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "application/json"},
      {"/api/nothing", 404, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->status);
    EXPECT_EQ(0u, r->get_header_value("Content-Type").find(c.type)) << r->get_header_value("Content-Type");
    EXPECT_NE(std::string::npos, r->get_header_value("Content-Security-Policy").find("default-src 'none'"));
    EXPECT_EQ("nosniff", r->get_header_value("X-Content-Type-Options"));
  }
  httplib::Client c("127.0.0.1", m_port);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/api/records";
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(405, r->status);
  }
}

TEST_F(ViewerTest, MalformedRequestsLeaveTheServerServing) {
  const struct {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/api/records?user=%ff%fe%fd", {}, 200},  // bytes that are no UTF-8: a search that finds nothing
      {"/api/records?%ff=1", {}, 400},
      {"/api/records?since=%", {}, 400},
      {"/api/records?types=" + std::string(600, '1'), {}, 400},
      {"/api/records?q=" + std::string(20000, 'a'), {}, 414},
      {"/api/info", {{"Host", ""}}, 403},
      {"/api/info", {{"Origin", std::string(5000, 'o')}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    auto r = Get(c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->status) << r->body.substr(0, 200);
  }
  EXPECT_EQ(200, Get("/api/info")->status);
}

// --- Security ---------------------------------------------------------------

TEST_F(ViewerTest, ForeignHostAndOriginAreRefused) {
  const std::string p = ":" + std::to_string(m_port);
  const struct {
    const char* header;
    std::string value;
    int status;
  } cases[] = {
      {"Host", "127.0.0.1" + p, 200},
      {"Host", "localhost" + p, 200},
      {"Host", "LOCALHOST" + p, 200},
      {"Host", "[::1]" + p, 200},
      {"Host", "attacker.example" + p, 403},
      {"Host", "localhost.attacker.example" + p, 403},
      {"Host", "127.0.0.1:1", 403},
      {"Host", "localhost", 403},
      {"Origin", "http://127.0.0.1" + p, 200},
      {"Origin", "http://attacker.example", 403},
      {"Origin", "null", 403},
      {"Origin", "https://127.0.0.1" + p, 403},
      {"Origin", "https://localhost", 403},  // https only for names given in the options
      {"Host", "localhost:80", 403},          // so are the default ports
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    auto r = Get("/api/info", {{c.header, c.value}});
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->status) << r->body;
  }
}

TEST_F(ViewerTest, GivenHostNamesAreAllowed) {
  ZKViewerOptions o = {};
  o.hosts = "recorder.local, Viewer.Example";
  Start(&o);
  const std::string p = ":" + std::to_string(m_port);
  EXPECT_EQ(200, Get("/api/info", {{"Host", "recorder.local" + p}})->status);
  EXPECT_EQ(200, Get("/api/info", {{"Host", "viewer.example" + p}})->status);
  EXPECT_EQ(403, Get("/api/info", {{"Host", "other.local" + p}})->status);
  // Behind a reverse proxy (TLS or not): the name without a port or with the
  // default one, and the proxy's https:// page as the Origin.
  const struct {
    const char* header;
    std::string value;
    int status;
  } cases[] = {
      {"Host", "recorder.local", 200},
      {"Host", "recorder.local:80", 200},
      {"Host", "recorder.local:443", 200},
      {"Host", "recorder.local:8080", 403},
      {"Host", "other.local", 403},
      {"Host", "127.0.0.1", 403},
      {"Origin", "https://recorder.local", 200},
      {"Origin", "https://viewer.example:443", 200},
      {"Origin", "https://recorder.local:8443", 403},
      {"Origin", "https://other.local", 403},
      {"Origin", "http://recorder.local", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    httplib::Headers h = {{c.header, c.value}};
    if (std::string(c.header) == "Origin") h.emplace("Host", "recorder.local");
    auto r = Get("/api/info", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(c.status, r->status) << r->body;
  }
}

// Two Host headers could name two sites to two readers of the request: 400.
// The token's scheme is case-insensitive.
TEST_F(ViewerTest, DoubledHostIsRefusedAndBearerIsCaseInsensitive) {
  const std::string p = ":" + std::to_string(m_port);
  auto r = Get("/api/info", {{"Host", "127.0.0.1" + p}, {"Host", "attacker.example" + p}});
  ASSERT_TRUE(r);
  EXPECT_EQ(400, r->status) << r->body;
  r = Get("/api/info", {{"Host", "127.0.0.1" + p}, {"Host", "127.0.0.1" + p}});
  ASSERT_TRUE(r);
  EXPECT_EQ(400, r->status) << r->body;
  const std::string token = ZKViewerToken(m_viewer);
  for (const char* scheme : {"Bearer ", "bearer ", "BEARER ", "bEaReR  "})
    EXPECT_EQ(200, Get("/api/info", {{"Authorization", scheme + token}})->status) << scheme;
  for (const char* scheme : {"Basic ", "Bearer", "Bearerx ", ""})
    EXPECT_EQ(401, Get("/api/info", {{"Authorization", scheme + token}})->status) << scheme;
}

// Cursors belong to the client that made them: 40 searches of one client
// leave another's cursor working, and a client cannot use another's.
TEST_F(ViewerTest, CursorsAreBoundToTheirClient) {
  const httplib::Headers alice = {{"Cookie", "zkviewer_client=" + std::string(32, 'a')},
                                  {"Authorization", "Bearer " + std::string(ZKViewerToken(m_viewer))}};
  const httplib::Headers mallory = {{"Cookie", "zkviewer_client=" + std::string(32, 'b')},
                                    {"Authorization", "Bearer " + std::string(ZKViewerToken(m_viewer))}};
  auto r = Get("/api/records?limit=5", alice);
  ASSERT_TRUE(r && r->status == 200);
  const std::string cursor = Json::parse(r->body)["next"];
  for (int i = 0; i < 40; i++) ASSERT_EQ(200, Get("/api/records?limit=1", mallory)->status);
  EXPECT_EQ(400, Get("/api/records?limit=5&cursor=" + cursor, mallory)->status);  // not Mallory's
  r = Get("/api/records?limit=5&cursor=" + cursor, alice);
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status) << r->body;
  // One client's own searches are bounded: its 33rd ends its first.
  std::vector<std::string> mine;
  for (int i = 0; i < 33; i++) mine.push_back(Json::parse(Get("/api/records?limit=1", alice)->body)["next"]);
  EXPECT_EQ(400, Get("/api/records?limit=1&cursor=" + mine[0], alice)->status);
  EXPECT_EQ(200, Get("/api/records?limit=1&cursor=" + mine[32], alice)->status);
  // A client without the cookie is given one.
  r = Get("/api/records?limit=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(0u, r->get_header_value("Set-Cookie").find("zkviewer_client="));
#if !defined(_WIN32)
  // Without the cookie a client is known by the address the gate names; a
  // client that names one itself sends a second such header: 400.
  r = Get("/api/records?limit=1", {{"X-ZKViewer-Peer", "10.1.2.3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(400, r->status) << r->body;
#endif
}

TEST_F(ViewerTest, ATokenIsRequiredWhenGiven) {
  const std::string token = "s3cret-token-0123456789";
  ZKViewerOptions o = {};
  o.token = token.c_str();
  Start(&o);
  m_withToken = false;
  EXPECT_EQ(token, ZKViewerToken(m_viewer));
  EXPECT_NE(std::string::npos, std::string(ZKViewerUrl(m_viewer)).find("?token=" + token));

  auto r = Get("/api/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(401, r->status);
  EXPECT_EQ("token", Json::parse(r->body)["parameter"]);
  for (const std::string& wrong : {token + "x", token.substr(0, token.size() - 1), std::string("")}) {
    EXPECT_EQ(401, Get("/api/info", {{"Authorization", "Bearer " + wrong}})->status) << wrong;
    EXPECT_EQ(401, Get("/api/info", {{"Cookie", "zkviewer_token=" + wrong}})->status) << wrong;
    EXPECT_EQ(401, Get("/api/info?token=" + wrong)->status) << wrong;
  }
  EXPECT_EQ(401, Get("/")->status);
  EXPECT_EQ(200, Get("/api/info", {{"Authorization", "Bearer " + token}})->status);
  EXPECT_EQ(200, Get("/api/info", {{"Cookie", "theme=dark; zkviewer_token=" + token}})->status);
  EXPECT_EQ(200, Get("/api/records?limit=1&token=" + token)->status);

  // Once in the URL: the page comes back as a cookie and a redirect that
  // drops the token from the address.
  r = Get("/?token=" + token);
  ASSERT_TRUE(r);
  EXPECT_EQ(303, r->status);
  EXPECT_EQ("/", r->get_header_value("Location"));
  const std::string cookie = r->get_header_value("Set-Cookie");
  EXPECT_EQ(0u, cookie.find("zkviewer_token=" + token + ";"));
  EXPECT_NE(std::string::npos, cookie.find("HttpOnly"));
  EXPECT_NE(std::string::npos, cookie.find("SameSite=Strict"));
}

TEST_F(ViewerTest, StartRefusesWhatItCannotServeSafely) {
  ZKVIEWER v = 0;
  ZKViewerOptions o = {};
  o.address = "localhost";  // names are not resolved
  EXPECT_EQ(ZK_ERR_ARG, ZKViewerStart(&o, &v));
  o.address = "127.0.0.1";
  o.token = "short";
  EXPECT_EQ(ZK_ERR_ARG, ZKViewerStart(&o, &v));
  o.token = "has space in it 0123456789";
  EXPECT_EQ(ZK_ERR_ARG, ZKViewerStart(&o, &v));
  EXPECT_EQ(nullptr, v);
  EXPECT_EQ(ZK_ERR_ARG, ZKViewerStart(nullptr, nullptr));
  EXPECT_EQ(ZK_ERR_ARG, ZKViewerStop(nullptr));
  // On loopback too the viewer makes up a token and carries it in its URL
  // (any local account could read the log otherwise); a host may opt out.
  const std::string made = ZKViewerToken(m_viewer);
  EXPECT_EQ(32u, made.size());
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(m_port) + "/?token=" + made, std::string(ZKViewerUrl(m_viewer)));
  m_withToken = false;
  EXPECT_EQ(401, Get("/api/info")->status);
  o = {};
  o.flags = ZKVIEWER_NO_TOKEN_ON_LOOPBACK;
  Start(&o);
  EXPECT_STREQ("", ZKViewerToken(m_viewer));
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(m_port) + "/", std::string(ZKViewerUrl(m_viewer)));
  EXPECT_EQ(200, Get("/api/info")->status);
  // Off loopback the opt-out does not hold: a token is made all the same.
  o.address = "0.0.0.0";
  Start(&o);
  EXPECT_EQ(32u, std::string(ZKViewerToken(m_viewer)).size());
}

// --- Summary and live records ----------------------------------------------

TEST_F(ViewerTest, InfoCountsTheLogAndNamesTheTypes) {
  Json j;
  for (int i = 0; i < 400; ++i) {  // the count runs once, in the background
    j = GetJson("/api/info");
    if (!j["summary"]["records"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(kRecords, j["summary"]["records"]);
  EXPECT_EQ("2026-01-01 00:05:50", j["summary"]["oldest"]);  // record 50, the one not an hour on
  EXPECT_EQ(true, j["summary"]["healthy"]);
  EXPECT_EQ(true, j["live"]);
  EXPECT_EQ("ZKLog", j["title"]);
  EXPECT_EQ(0u, j["timezone"].get<std::string>().find("UTC"));
  ASSERT_EQ(11u, j["types"].size());
  EXPECT_EQ("login", j["types"][0]["name"]);
  EXPECT_EQ("Sessions", j["types"][0]["group"]);
}

TEST_F(ViewerTest, LiveStreamSendsNewMatchingRecords) {
  ZKViewerOptions o = {};
  o.pollMs = 20;
  Start(&o);
  // A stream for user live-1 only; records for live-0 .. live-2 are written
  // until two of live-1's have come or the bound runs out.
  std::atomic<int> seen{0};
  std::atomic<bool> other{false};
  std::string received;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", m_port);
    c.set_read_timeout(15, 0);
    c.Get("/api/events?user=live-1", {{"Authorization", "Bearer " + std::string(ZKViewerToken(m_viewer))}}, [&](const char* data, size_t n) {
      received.append(data, n);
      size_t count = 0;
      for (size_t p = received.find("event: record"); p != std::string::npos; p = received.find("event: record", p + 1)) ++count;
      seen = (int)count;
      if (received.find("live-0") != std::string::npos || received.find("live-2") != std::string::npos) other = true;
      return count < 2;
    });
  });
  for (uint32_t i = 0; i < 3000 && seen < 2; ++i) {
    LogItem item = Record(kRecords + i);
    SetText(item.user, sizeof(item.user), "live-" + std::to_string(i % 3));
    item.detail = (int32_t)(kRecords + i);
    ASSERT_EQ(0, ZKLogWrite(nullptr, &item, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  EXPECT_GE(seen.load(), 2) << received;  // one chunk may bring more than one
  EXPECT_FALSE(other.load());
  size_t data = received.find("data: {");
  ASSERT_NE(std::string::npos, data);
  Json rec = Json::parse(received.substr(data + 6, received.find('\n', data) - data - 6));
  EXPECT_EQ("live-1", rec["user"]);
  EXPECT_EQ(1024u, rec["raw"].get<std::string>().size());
}

TEST_F(ViewerTest, LiveStreamsAreLimitedAndOffWhenAsked) {
  ZKViewerOptions o = {};
  o.flags = ZKVIEWER_NO_LIVE;
  Start(&o);
  Json j = GetJson("/api/events", 404);
  EXPECT_TRUE(j["error"].is_string());
  EXPECT_EQ(false, GetJson("/api/info")["live"]);
}

#if !defined(_WIN32)
// --- Slow and silent clients -------------------------------------------------

// A connection to the viewer from the loopback address `from` (127.0.0.N),
// or -1.
int ConnectFrom(const char* from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed fd (what it sent before is appended to
// *got), waiting up to `ms`.
bool ClosedWithin(int fd, int ms, std::string* got) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left < 0 ? 0 : left) <= 0) {
      if (left <= 0) return false;
      continue;
    }
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    got->append(buf, (size_t)n);
  }
}

// 500 connections from 50 other clients that send half a request head, or
// nothing, and keep it open: a request of this client is still answered,
// and before the 3 s a head is given would have passed for any of them
// (so it waited for none). Then each of them is answered 408 and closed by
// that deadline (bounded: 20 s). A client over its 32 connections has its
// next ones closed at once.
TEST_F(ViewerTest, SlowAndSilentClientsStallNoOne) {
  // Both ends of 540 connections live in this process.
  struct rlimit files;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2048) GTEST_SKIP() << "needs 2048 open files, the limit is " << files.rlim_cur;
  auto timed = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Get("/api/records?limit=10");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(r && r->status == 200);
    return s;
  };
  const double baseline = timed();
  std::vector<int> fds;
  for (int c = 0; c < 50; c++) {
    const std::string from = "127.0.0." + std::to_string(2 + c);
    for (int k = 0; k < 10; k++) {
      const int fd = ConnectFrom(from.c_str(), m_port);
      ASSERT_GE(fd, 0) << from;
      if (k % 2 == 0) {
        const std::string part = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\nX-Slow: ";
        ASSERT_EQ((ssize_t)part.size(), send(fd, part.data(), part.size(), MSG_NOSIGNAL));
      }
      fds.push_back(fd);
    }
  }
  const auto opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all 500 are in the server's hands
  const double during = timed();
  const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  EXPECT_LT(since, 3.0) << "baseline " << baseline << " s, with 500 slow clients " << during << " s";
  printf("a request alone: %.4f s; with 500 slow or silent connections open: %.4f s\n", baseline, during);
  // Only now, after their 3 s, are they answered and closed.
  std::string got;
  for (int fd : fds) {
    std::string one;
    EXPECT_TRUE(ClosedWithin(fd, 20000, &one));
    got = one.empty() ? got : one;
    close(fd);
  }
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count(), 2.5);
  EXPECT_EQ(0u, got.find("HTTP/1.1 408")) << got;
  EXPECT_NE(std::string::npos, got.find("Content-Security-Policy: default-src 'none'")) << got;
  // One client's 40 connections: 32 are held, the rest closed at once.
  std::vector<int> mine;
  int closedAtOnce = 0;
  for (int k = 0; k < 40; k++) mine.push_back(ConnectFrom("127.0.0.77", m_port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well before their 3 s
  for (int fd : mine) {
    std::string ignored;
    if (ClosedWithin(fd, 1, &ignored)) closedAtOnce++;
  }
  EXPECT_EQ(8, closedAtOnce);
  for (int fd : mine) close(fd);
  EXPECT_EQ(200, Get("/api/info")->status);
}
#endif

}  // namespace
