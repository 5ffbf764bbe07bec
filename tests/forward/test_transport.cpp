// SPDX-License-Identifier: Apache-2.0
// The transports of `zklog forward` against a real rsyslogd: every scheme
// delivers every message with its fields as rsyslog parses them, TLS refuses
// a server it cannot verify, and a server that is not there is an error.
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "RelpPeer.h"
#include "Fields.h"
#include "NamesCatalog.h"
#include "RsyslogServer.h"
#include "forward/SyslogMessage.h"
#include "forward/Transport.h"
#include "gtest/gtest.h"

namespace fs = std::filesystem;
using namespace zkfwd;

namespace {

// The tool's catalog of the run holds the demo's names (its MSGIDs).
class NamesCatalogEnvironment : public ::testing::Environment {
public:
  // Runs once before the first test. A catalog that fails to parse is never installed, because the
  // assertion returns before SetToolCatalog. The expectation that type 1 is called "login" rests
  // on this step.
  void SetUp() override {
    auto c = std::make_shared<zkrecord::Catalog>();
    std::string error;
    ASSERT_TRUE(zkrecord::ParseCatalog(kNamesCatalog, "names", c.get(), &error)) << error;
    zklog::SetToolCatalog(c);
  }
};
::testing::Environment* const s_names = ::testing::AddGlobalTestEnvironment(new NamesCatalogEnvironment);

// Pads with zeros and cuts what is too long. Text as long as the field or longer leaves no
// terminating zero, so such a field must be read by its width, as Text does.
void Set(char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), std::min(width, text.size()));
}

// Records whose text fields carry what RFC 5424 must escape, bytes that are
// not UTF-8, UTF-8 itself and fields filled to their last byte.
std::vector<LogItem> Records(size_t n) {
  std::vector<LogItem> out;
  const char* users[] = {"admin", "op \"night\"", "back\\slash", "br]acket", "caf\xe9", "\xe5\xbc\xa0\xe4\xb8\x89"};
  for (size_t i = 0; i < n; ++i) {
    LogItem r = {};
    r.magic = 264;
    // Packed from the top: years since 2000 at bit 26, month at 22, day at 17, hour at 12, minute
    // at 6, then seconds. The day stays 1 June 2024 and i counts seconds, so record 75 is
    // 00:01:15.
    r.time = (24u << 26) | (6u << 22) | (1u << 17) | ((uint32_t)(i / 3600 % 24) << 12) | ((uint32_t)(i / 60 % 60) << 6) |
             (uint32_t)(i % 60);
    r.type = (int32_t)(i % 13);  // 0, 12: types without a name
    // Starts below zero, so records 0 to 4 carry a negative number through the whole path.
    r.info = (int32_t)i - 5;
    r.detail = (int32_t)(i * 7);
    r.devicetype = 2;
    r.chntype = 1;
    Set(r.user, sizeof(r.user), users[i % 6]);
    // Every tenth record, from 0 on, gets 64 letters without a gap; the others cycle through 17
    // short names.
    Set(r.devicename, sizeof(r.devicename), i % 10 == 0 ? std::string(64, 'D') : "Camera " + std::to_string(i % 17));
    Set(r.groupname, sizeof(r.groupname), "Lobby");
    Set(r.chnname, sizeof(r.chnname), "Ch " + std::to_string(i % 4));
    out.push_back(r);
  }
  return out;
}

// strnlen stops at the field's end, where building a string from the bare pointer would run on
// past a field that has no terminating zero.
std::string Text(const char* f, size_t w) { return std::string(f, strnlen(f, w)); }

// What rsyslog must have parsed out of the message of record r.
void ExpectFields(const LogItem& r, size_t i, const Received& m, const std::string& why) {
  SCOPED_TRACE(why + ", message " + std::to_string(i));
  EXPECT_EQ("zklog", m.app);
  EXPECT_EQ("fwd-test-host", m.host);
  // Facility 16 times 8 plus severity 6 gives 134. The callers set only host name and zone, so
  // this also pins the defaults of SyslogOptions.
  EXPECT_EQ(std::to_string(16 * 8 + 6), m.pri);
  // The expected name comes from the same function the sender may use, so this shows that it
  // survives the trip; the names themselves are checked in the SyslogMessage test.
  EXPECT_EQ(zklog::MessageId(r.type), m.msgid);
  EXPECT_EQ(zklog::kSdId, m.sdId);
  char when[40];
  // Date and offset are fixed text: Records varies only the time of day, and callers must have set
  // the zone to +02:00. The offset is appended, not applied, so the hour is the record's own.
  snprintf(when, sizeof(when), "2024-06-01T%02u:%02u:%02u+02:00", (unsigned)(r.time >> 12 & 31), (unsigned)(r.time >> 6 & 63),
           (unsigned)(r.time & 63));
  EXPECT_EQ(when, m.time);
  const std::string user = Text(r.user, sizeof(r.user));
  // The lone byte 0xe9 is not valid UTF-8. It is expected to arrive read as Latin-1, as the two
  // bytes c3 a9, while the other users must come back unchanged once rsyslog has undone the
  // escapes.
  const bool latin1 = user == "caf\xe9";
  // Looked up with count first, since at() throws on a missing key and would end the test without
  // showing the other fields.
  EXPECT_EQ(latin1 ? "caf\xc3\xa9" : user, m.sd.count("user") ? m.sd.at("user") : "(none)");
  EXPECT_EQ(std::to_string(r.type), m.sd.count("type") ? m.sd.at("type") : "");
  EXPECT_EQ(Text(r.devicename, sizeof(r.devicename)), m.sd.count("device") ? m.sd.at("device") : "");
  EXPECT_EQ("Lobby", m.sd.count("group") ? m.sd.at("group") : "");
  EXPECT_EQ(Text(r.chnname, sizeof(r.chnname)), m.sd.count("channel") ? m.sd.at("channel") : "");
  EXPECT_EQ(std::to_string(r.info), m.sd.count("info") ? m.sd.at("info") : "");
  EXPECT_EQ(std::to_string(r.detail), m.sd.count("detail") ? m.sd.at("detail") : "");
  // The cursor carries the index of the message, so a lost, doubled or reordered message shows up
  // here even if its other fields happen to match.
  EXPECT_EQ("c" + std::to_string(i), m.sd.count("cursor") ? m.sd.at("cursor") : "");
  EXPECT_NE(std::string::npos, m.msg.find("user = " + (latin1 ? std::string("caf\xc3\xa9") : user) + ", devicetype = 2"))
      << m.msg;
}

class TransportTest : public ::testing::Test {
protected:
  // The certificates are made once for the suite. A failure is only stored here, and SetUp then
  // reports it for each test, with its reason, before the body runs.
  static void SetUpTestSuite() {
    s_root = fs::absolute(fs::temp_directory_path() / "forward-work" / "transport").string();
    // The path is the same on each run, so what an earlier run left must go before new files are
    // made.
    fs::remove_all(s_root);
    s_certs = new TestCertificates;
    std::string error;
    s_certsMade = s_certs->Make(s_root + "/certs", &error);
    s_certsError = error;
  }
  static void TearDownTestSuite() {
    delete s_certs;
    s_certs = 0;
  }
  void SetUp() override { ASSERT_TRUE(s_certsMade) << s_certsError; }

  // Returns a fresh copy, so a test can change its options without touching another's. The window
  // of 16 is relied on by the delivery test's lower bound and by the RELP answer test, which sends
  // fewer messages than that.
  zklog::TransportOptions Options() const {
    zklog::TransportOptions o;
    o.caFile = s_certs->ca;
    o.certFile = s_certs->clientCert;
    o.keyFile = s_certs->clientKey;
    o.timeoutSeconds = 20;
    o.window = 16;
    return o;
  }

  // Static because googletest builds a new fixture object for each test, while these must outlive
  // them all.
  static std::string s_root, s_certsError;
  static TestCertificates* s_certs;
  static bool s_certsMade;
};
std::string TransportTest::s_root, TransportTest::s_certsError;
TestCertificates* TransportTest::s_certs = 0;
bool TransportTest::s_certsMade = false;

TEST_F(TransportTest, EverySchemeDeliversEveryMessageWithItsFields) {
  RsyslogServer server(s_root + "/server-all", s_certs);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::vector<LogItem> records = Records(150);
  zklog::SyslogOptions so;
  so.hostname = "fwd-test-host";
  ASSERT_TRUE(zklog::ParseZone("+02:00", &so.zone));
  // One server takes all passes and its messages add up, so this is the running total: 150 after
  // the first pass, 900 after the sixth.
  size_t expected = 0;
  for (const char* scheme : {"relp", "tcp", "relp+tls", "tls"}) {
    for (bool sync : {false, true}) {
      // The RELP schemes run once, without sync; tcp and tls run both ways.
      if (sync && (std::string(scheme) == "relp" || std::string(scheme) == "relp+tls")) continue;
      SCOPED_TRACE(std::string(scheme) + (sync ? " --sync" : ""));
      zklog::ForwardTarget target;
      ASSERT_TRUE(zklog::ParseTarget(server.Url(scheme), &target, &error)) << error;
      zklog::TransportOptions o = Options();
      o.sync = sync;
      o.maxUnconfirmed = 40;
      auto t = zklog::MakeTransport(target, o);
      ASSERT_TRUE(t->Connect(&error)) << error << "\n" << server.LogText();
      for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(t->Send(zklog::FormatRecordMessage(records[i], "c" + std::to_string(i), so), &error)) << error;
        // Holds after each Send, not just at the end: a transport may lag in confirming but must
        // never confirm more than it has sent.
        ASSERT_LE(t->Confirmed(), t->Sent());
      }
      // Finding the prefix at position 0 matches both relp and relp+tls. With 150 records and a
      // window of 16, at least 134 must be confirmed by now.
      if (std::string(scheme).rfind("relp", 0) == 0) {
        // At most the window is unanswered once Send returns; what the
        // server has answered meanwhile counts too.
        EXPECT_GE(t->Confirmed(), records.size() - 16);
      }
      // Only after Finish must the count be complete, so the equality below cannot move above it.
      ASSERT_TRUE(t->Finish(&error)) << error;
      EXPECT_EQ(records.size(), t->Confirmed());
      expected += records.size();
      const std::vector<Received> got = server.WaitForMessages(expected, 60);
      // Must be fatal, as the loop below indexes got by this size. The pass just sent is the tail:
      // with 300 expected, it starts at index 150.
      ASSERT_EQ(expected, got.size()) << server.LogText();
      for (size_t i = 0; i < records.size(); ++i)
        ExpectFields(records[i], i, got[expected - records.size() + i], scheme);
    }
  }
}

// Each TLS scheme refuses a server whose certificate does not chain to the
// CA given or does not carry the name expected.
TEST_F(TransportTest, TlsRefusesAServerItCannotVerify) {
  RsyslogServer server(s_root + "/server-verify", s_certs);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  // Each case spoils one thing: the first gives the wrong CA and no name, the second keeps the
  // right CA so that only the name can be the cause.
  struct Case {
    const char* why;
    std::string ca, name;
  } cases[] = {
      {"another CA", s_certs->otherCa, ""},
      {"another name", s_certs->ca, "logs.example.org"},
  };
  for (const char* scheme : {"tls", "relp+tls"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(scheme) + ": " + c.why);
      zklog::ForwardTarget target;
      ASSERT_TRUE(zklog::ParseTarget(server.Url(scheme), &target, &error)) << error;
      zklog::TransportOptions o = Options();
      o.caFile = c.ca;
      o.serverName = c.name;
      auto t = zklog::MakeTransport(target, o);
      std::string why;
      // ok stays true only if Connect, Send and Finish all succeed; the first that fails ends the
      // chain and leaves its reason in why.
      bool ok = t->Connect(&why);
      // librelp may complete the TCP connect and fail on the first message.
      if (ok) ok = t->Send("<14>1 - - zklog - - - must not arrive", &why) && t->Finish(&why);
      EXPECT_FALSE(ok);
      EXPECT_FALSE(why.empty());
    }
  }
  // Stopped before counting, so nothing can still come in afterwards. The one server served all
  // four combinations, so zero covers them together.
  server.Stop();
  EXPECT_EQ(0u, server.Messages().size());
}

TEST_F(TransportTest, ServerNotThereIsAnErrorThatNamesIt) {
  RsyslogServer server(s_root + "/server-gone", s_certs);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  // Starting and then stopping the server yields URLs whose ports were just in use and now have no
  // listener.
  server.Stop();
  for (const char* scheme : {"relp", "tcp", "tls", "relp+tls"}) {
    SCOPED_TRACE(scheme);
    zklog::ForwardTarget target;
    ASSERT_TRUE(zklog::ParseTarget(server.Url(scheme), &target, &error)) << error;
    auto t = zklog::MakeTransport(target, Options());
    std::string why;
    EXPECT_FALSE(t->Connect(&why));
    EXPECT_NE(std::string::npos, why.find(target.port)) << why;
  }
}

TEST(SyslogMessage, ZonesFacilitiesSeveritiesAndTimes) {
  // The sign applies to hours and minutes together: -05:30 is -(5 * 60 + 30) = -330. Refused are
  // hour 24, minute 60, a missing sign, a one-digit hour, empty text and a zone abbreviation.
  struct ZoneCase {
    const char* text;
    bool ok;
    int minutes;
  } zones[] = {{"Z", true, 0},          {"UTC", true, 0},      {"+02:00", true, 120}, {"-05:30", true, -330},
               {"+0100", true, 60},     {"+24:00", false, 0},  {"+01:60", false, 0},  {"01:00", false, 0},
               {"+1:00", false, 0},     {"", false, 0},        {"CET", false, 0}};
  for (const ZoneCase& c : zones) {
    zklog::ZoneSpec z;
    EXPECT_EQ(c.ok, zklog::ParseZone(c.text, &z)) << c.text;
    if (c.ok) {
      EXPECT_FALSE(z.local) << c.text;
      EXPECT_EQ(c.minutes, z.offsetMinutes) << c.text;
    }
  }
  zklog::ZoneSpec local;
  ASSERT_TRUE(zklog::ParseZone("local", &local));
  EXPECT_TRUE(local.local);

  int v = -1;
  // Names and numbers are both accepted. 23 is the last facility and local7 the last local one, so
  // 24 and local8 are the first values past the end; for severities that is 8.
  EXPECT_TRUE(zklog::ParseFacility("local0", &v));
  EXPECT_EQ(16, v);
  EXPECT_TRUE(zklog::ParseFacility("23", &v));
  EXPECT_EQ(23, v);
  EXPECT_FALSE(zklog::ParseFacility("24", &v));
  EXPECT_FALSE(zklog::ParseFacility("local8", &v));
  EXPECT_TRUE(zklog::ParseSeverity("warning", &v));
  EXPECT_EQ(4, v);
  EXPECT_FALSE(zklog::ParseSeverity("8", &v));

  // A packed time that is no date goes as the NILVALUE; -05:30 keeps its sign.
  zklog::ZoneSpec india;
  ASSERT_TRUE(zklog::ParseZone("-05:30", &india));
  const uint32_t feb29 = (24u << 26) | (2u << 22) | (29u << 17) | (23u << 12) | (59u << 6) | 59u;
  EXPECT_EQ("2024-02-29T23:59:59-05:30", zklog::Rfc5424Time(feb29, india));
  // In turn: month and day zero, 29 February in the common year 2023, month 13, and hour 24, which
  // still fits its five bits.
  for (uint32_t bad : {0u, (23u << 26) | (2u << 22) | (29u << 17), (24u << 26) | (13u << 22) | (1u << 17),
                       (24u << 26) | (1u << 22) | (1u << 17) | (24u << 12)})
    EXPECT_EQ("-", zklog::Rfc5424Time(bad, india)) << bad;

  // The time is zero and so no date; the readable line then shows the packed value in hex. rfind
  // from position 0 makes this a prefix check.
  LogItem empty = {};
  empty.magic = 264;
  EXPECT_EQ(0u, zklog::ReadableLine(empty).rfind("0x00000000 type = 0, info = 0, user = , ", 0)) << zklog::ReadableLine(empty);
  // Backslash, quote and closing bracket each gain one backslash in front; the raw strings show
  // the bytes as they are.
  EXPECT_EQ(R"(a\\b\"c\]d)", zklog::SdValue(R"(a\b"c]d)"));
  EXPECT_EQ("caf\xc3\xa9", zklog::SdValue("caf\xe9"));
  // Type 1 is named by the catalog installed at start-up; 35 and -1 have no name there and fall
  // back to "type" and the number.
  EXPECT_EQ("login", zklog::MessageId(1));
  EXPECT_EQ("type35", zklog::MessageId(35));
  EXPECT_EQ("type-1", zklog::MessageId(-1));
  EXPECT_TRUE(zklog::ValidHostname("recorder-7.example.org"));
  EXPECT_FALSE(zklog::ValidHostname("two words"));
  EXPECT_FALSE(zklog::ValidHostname(""));
}

TEST(ForwardTarget, Urls) {
  // Ports run from 1 to 65535, so 0 and 65536 are the nearest refused. A scheme, a host and a port
  // are all required, and a user part before the host is refused.
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"relp://127.0.0.1:2514", true, "127.0.0.1", "2514"}, {"tcp://logs.example.org:514", true, "logs.example.org", "514"},
      {"tls://[::1]:6514", true, "::1", "6514"},            {"relp+tls://h:1", true, "h", "1"},
      {"udp://h:514", false, "", ""},                       {"relp://h", false, "", ""},
      {"relp://h:0", false, "", ""},                        {"relp://h:65536", false, "", ""},
      {"relp://:514", false, "", ""},                       {"tcp://a@b:514", false, "", ""},
      {"h:514", false, "", ""},
  };
  for (const Case& c : cases) {
    zklog::ForwardTarget t;
    std::string error;
    EXPECT_EQ(c.ok, zklog::ParseTarget(c.url, &t, &error)) << c.url << ": " << error;
    if (c.ok) {
      EXPECT_EQ(std::string(c.host), t.host) << c.url;
      EXPECT_EQ(c.port, t.port) << c.url;
      // The text must give back the URL exactly, so the brackets that are stripped from the host
      // ::1 have to be put back.
      EXPECT_EQ(c.url, t.Text());
    } else {
      EXPECT_FALSE(error.empty()) << c.url;
    }
  }
}

// RELP over TLS without a client certificate, against rsyslogd's imrelp
// with TLS and no certificates (the only imrelp set-up that asks for none;
// with certificates imrelp demands the client's): anonymous TLS, offered as
// TLS 1.2 with its suites, opens the session, and every message is
// confirmed and arrives.
TEST_F(TransportTest, RelpOverTlsWithoutAClientCertificate) {
  RsyslogServer server(s_root + "/server-anon", s_certs);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  zklog::ForwardTarget target;
  ASSERT_TRUE(zklog::ParseTarget(server.Url("relp+tls-anon"), &target, &error)) << error;
  zklog::TransportOptions o = Options();
  // Options fills in the client's certificate and key, so both are cleared before anonymous mode
  // is asked for.
  o.certFile.clear();
  o.keyFile.clear();
  o.anonymous = true;
  auto t = zklog::MakeTransport(target, o);
  ASSERT_TRUE(t->Connect(&error)) << error << "\n" << server.LogText();
  const std::vector<LogItem> records = Records(20);
  zklog::SyslogOptions so;
  so.hostname = "fwd-test-host";
  ASSERT_TRUE(zklog::ParseZone("+02:00", &so.zone));
  for (size_t i = 0; i < records.size(); ++i)
    ASSERT_TRUE(t->Send(zklog::FormatRecordMessage(records[i], "c" + std::to_string(i), so), &error)) << error;
  ASSERT_TRUE(t->Finish(&error)) << error;
  EXPECT_EQ(records.size(), t->Confirmed());
  // This server is new, so the messages start at index 0 and need no offset.
  const std::vector<Received> got = server.WaitForMessages(records.size(), 60);
  ASSERT_EQ(records.size(), got.size()) << server.LogText();
  for (size_t i = 0; i < records.size(); ++i) ExpectFields(records[i], i, got[i], "relp+tls without a certificate");
}

// Only the server's answers confirm: a server that answers nothing, or
// skips one message, leaves those (and every later one) unconfirmed, and a
// close answered while messages wait for their answers is a fault.
TEST_F(TransportTest, RelpConfirmsOnlyWhatTheServerAnswers) {
  // The function gets the message's number, counted from 1. Skipping 3 confirms just 1 and 2: the
  // answers to 4, 5 and 6 do not count past the gap.
  const struct {
    const char* why;
    std::function<bool(int)> answer;
    uint64_t confirmed;
  } cases[] = {
      {"answers nothing", [](int) { return false; }, 0},
      {"skips message 3", [](int n) { return n != 3; }, 2},
      {"answers everything", [](int) { return true; }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RelpPeer peer(c.answer);
    std::string error;
    ASSERT_TRUE(peer.Start(&error)) << error;
    zklog::ForwardTarget target;
    ASSERT_TRUE(zklog::ParseTarget(peer.Url(), &target, &error)) << error;
    zklog::TransportOptions o = Options();
    o.timeoutSeconds = 10;
    auto t = zklog::MakeTransport(target, o);
    ASSERT_TRUE(t->Connect(&error)) << error;
    // Six messages stay below the window of 16, so Send need not wait for an answer even from the
    // peer that gives none.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(t->Send("<14>1 - - zklog - - - message " + std::to_string(i), &error)) << error;
    const bool finished = t->Finish(&error);
    EXPECT_EQ(c.confirmed == 6, finished) << error;
    EXPECT_EQ(c.confirmed, t->Confirmed());
    if (!finished) {
      EXPECT_NE(std::string::npos, error.find("unacknowledged")) << error;
    }
    // The session is closed once in each case, and all six messages reached the peer even where
    // none was confirmed: arrival and confirmation are counted apart.
    EXPECT_EQ(1, peer.Closes());
    EXPECT_EQ(6u, peer.Messages().size());
  }
}

}  // namespace
