// SPDX-License-Identifier: Apache-2.0
// `zklog forward` end to end: the zklog binary forwards a log written by
// `zklog write` to a real rsyslogd, and the test reads back what rsyslogd
// wrote: every record, field by field and in order; resumption from the
// cursor file; server kills and forwarder kills, many of them; a host
// writing while --follow forwards; a wrap that overwrites records before
// they were sent.
//
// Records carry their number in `detail`, so the order and the duplicates
// of what arrived can be told from the messages alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CliRunner.h"
#include "RelpPeer.h"
#include "NamesCatalog.h"
#include "RsyslogServer.h"
#include "ZKLog/ZKLog.h"
#include "gtest/gtest.h"

namespace fs = std::filesystem;
using namespace zkfwd;
using zkcli::RunResult;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#  else
constexpr bool kSanitized = false;
#  endif
#else
constexpr bool kSanitized = false;
#endif


struct Rec {
  std::string time, user, device, group, channel;
  int type = 1, info = 0, devicetype = 0, chntype = 0, detail = 0;
};

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Record n: its number in detail; texts with what RFC 5424 escapes.
Rec MakeRec(int n, int day = 1) {
  static const char* users[] = {"admin", "op \"night\"", "back\\slash", "br]acket", "\xe5\xbc\xa0\xe4\xb8\x89"};
  Rec r;
  char t[32];
  snprintf(t, sizeof(t), "2024-06-%02d %02d:%02d:%02d", day, n / 3600 % 24, n / 60 % 60, n % 60);
  r.time = t;
  r.type = 1 + n % 11;
  r.info = n % 5;
  r.user = users[n % 5];
  r.devicetype = 2;
  r.device = "Camera " + std::to_string(n % 17);
  r.group = "Lobby";
  r.chntype = 1;
  r.channel = "Ch " + std::to_string(n % 4);
  r.detail = n;
  return r;
}

std::string JsonLine(const Rec& r) {
  return "{\"time\":" + JsonText(r.time) + ",\"type\":" + std::to_string(r.type) + ",\"info\":" + std::to_string(r.info) +
         ",\"user\":" + JsonText(r.user) + ",\"devicetype\":" + std::to_string(r.devicetype) +
         ",\"devicename\":" + JsonText(r.device) + ",\"groupname\":" + JsonText(r.group) +
         ",\"chntype\":" + std::to_string(r.chntype) + ",\"chnname\":" + JsonText(r.channel) +
         ",\"detail\":" + std::to_string(r.detail) + "}\n";
}

// The record numbers (detail) of the messages that are records, in order.
std::vector<int> Numbers(const std::vector<Received>& got) {
  std::vector<int> out;
  for (const Received& m : got)
    if (m.sd.count("detail") && m.msgid != "gap") out.push_back(std::stoi(m.sd.at("detail")));
  return out;
}

// What a sequence of record numbers must be after faults: every number from
// `first` to `last` arrives, the first arrival of each in order (nothing
// skipped, nothing ahead of its turn); a number may arrive again later (a
// record sent again). Returns how many arrived again.
size_t CheckOrderAndCount(const std::vector<int>& got, int first, int last, std::string* problem) {
  int next = first;  // the next number never seen
  size_t duplicates = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const int n = got[i];
    if (n == next) {
      ++next;
    } else if (n < next && n >= first) {
      ++duplicates;
    } else {
      *problem = "message " + std::to_string(i) + ": record " + std::to_string(n) + " where " + std::to_string(next) +
                 " was due (a record skipped or out of order)";
      return duplicates;
    }
  }
  if (next != last + 1) *problem = "records from " + std::to_string(next) + " to " + std::to_string(last) + " never arrived";
  return duplicates;
}

// The sum of N over "N record(s) sent but not acknowledged" in a stderr.
uint64_t ReportedResends(const std::string& err) {
  uint64_t sum = 0;
  const std::string key = " record(s) sent but not acknowledged";
  for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
    size_t b = at;
    while (b > 0 && isdigit((unsigned char)err[b - 1])) --b;
    sum += std::stoull(err.substr(b, at - b));
  }
  return sum;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ForwardTest : public ::testing::Test {
protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_root = fs::absolute(fs::temp_directory_path() / "forward-work" / info->name()).string();
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    m_log = m_root + "/log";
    m_cursor = m_root + "/cursor";
    m_server.reset(new RsyslogServer(m_root + "/rsyslog"));
    // The records' MSGIDs are the demo's names, from a catalog that gives
    // no severities (every record goes as local0.info).
    std::ofstream(m_root + "/names-catalog.json") << kNamesCatalog;
    setenv("ZKLOG_CATALOG", (m_root + "/names-catalog.json").c_str(), 1);
  }
  void TearDown() override {
    for (zkcli::Background& bg : m_running) Kill(&bg);
    m_server.reset();
    unsetenv("ZKLOG_CATALOG");
  }

  // Appends records through the library (`zklog write`), as a host would.
  void Write(const std::vector<Rec>& recs, bool create = false) {
    std::string input;
    for (const Rec& r : recs) input += JsonLine(r);
    const std::string file = m_root + "/input-" + std::to_string(m_inputs++) + ".jsonl";
    std::ofstream(file, std::ios::binary) << input;
    std::vector<std::string> args = {"write", m_log, "--input", file};
    if (create) args.push_back("--create");
    RunResult r = zkcli::RunTool(args, "", m_root + "/scratch");
    ASSERT_EQ(0, r.status) << r.Describe();
  }
  std::vector<Rec> Range(int from, int to, int day = 1) {
    std::vector<Rec> v;
    for (int n = from; n < to; ++n) v.push_back(MakeRec(n, day));
    return v;
  }

  std::vector<std::string> ForwardArgs(const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"forward", m_log, "--to", url, "--cursor-file", m_cursor, "--hostname", "recorder-7",
                                  "--zone", "+02:00", "--timeout", "10"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  RunResult Forward(const std::string& url, std::vector<std::string> more = {}) {
    return zkcli::RunTool(ForwardArgs(url, more), "", m_root + "/scratch");
  }
  // Starts zklog in the background; it dies with this process (so a
  // crashed test leaves no forwarder behind).
  zkcli::Background Start(const std::vector<std::string>& args) {
    zkcli::Background bg;
    const std::string dir = m_root + "/bg-" + std::to_string(m_starts++);
    fs::create_directories(dir);
    bg.out = dir + "/bg-stdout.txt";
    bg.err = dir + "/bg-stderr.txt";
    const std::string tool = zkcli::ToolPath();
    fflush(stdout);
    fflush(stderr);
    const pid_t parent = getpid();
    bg.pid = fork();
    if (bg.pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY), out = open(bg.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                err = open(bg.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(0);
      execv(tool.c_str(), argv.data());
      _exit(127);
    }
    EXPECT_GT(bg.pid, 0);
    m_running.push_back(bg);
    return bg;
  }
  // Waits (bounded) for a background run to end; its exit status, -1 after a
  // signal, -2 when it had to be killed.
  int Wait(zkcli::Background* bg, double seconds) {
    const double deadline = Now() + seconds;
    while (Now() < deadline) {
      int status = 0;
      if (waitpid(bg->pid, &status, WNOHANG) == bg->pid) {
        Forget(bg->pid);
        bg->pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      Pause(0.02);
    }
    Kill(bg);
    return -2;
  }
  void Kill(zkcli::Background* bg) {
    if (bg->pid <= 0) return;
    kill(bg->pid, SIGKILL);
    int status = 0;
    waitpid(bg->pid, &status, 0);
    Forget(bg->pid);
    bg->pid = -1;
  }
  int Stop(zkcli::Background* bg, double seconds) {
    if (bg->pid > 0) kill(bg->pid, SIGTERM);
    return Wait(bg, seconds);
  }
  void Forget(int pid) {
    for (zkcli::Background& b : m_running)
      if (b.pid == pid) b.pid = -1;
  }

  std::string m_root, m_log, m_cursor;
  std::unique_ptr<RsyslogServer> m_server;
  std::vector<zkcli::Background> m_running;
  int m_inputs = 0, m_starts = 0;
};

// Every record arrives once, in the order written, with every field as
// rsyslog parsed it; the next run sends only what came since.
TEST_F(ForwardTest, ForwardsEveryRecordOnceFieldByFieldAndResumesFromTheCursor) {
  std::string error;
  ASSERT_TRUE(m_server->Start(&error)) << error;
  const std::vector<Rec> first = Range(0, 300);
  Write(first, true);
  RunResult r = Forward(m_server->Url("relp"));
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("300 record(s) forwarded")) << r.err;
  std::vector<Received> got = m_server->WaitForMessages(300, 60);
  ASSERT_EQ(300u, got.size()) << m_server->LogText();
  for (size_t i = 0; i < got.size(); ++i) {
    const Rec& w = first[i];
    const Received& m = got[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ("zklog", m.app);
    EXPECT_EQ("recorder-7", m.host);
    EXPECT_EQ("134", m.pri);  // local0.info
    EXPECT_EQ(w.time.substr(0, 10) + "T" + w.time.substr(11) + "+02:00", m.time);
    EXPECT_EQ("zklog@32473", m.sdId);
    std::map<std::string, std::string> want = {
        {"type", std::to_string(w.type)}, {"user", w.user},   {"device", w.device}, {"group", w.group},
        {"channel", w.channel},           {"info", std::to_string(w.info)}, {"detail", std::to_string(w.detail)}};
    for (const auto& kv : want) EXPECT_EQ(kv.second, m.sd.count(kv.first) ? m.sd.at(kv.first) : "(none)") << kv.first;
    EXPECT_TRUE(m.sd.count("cursor"));
    const char* names[] = {"", "login", "logout", "login-failed", "live-view-start", "live-view-stop", "playback", "ptz",
                           "record-start", "record-stop", "config-change", "alarm-ack"};
    EXPECT_EQ(names[w.type], m.msgid);
    EXPECT_EQ(w.time + " type = " + std::to_string(w.type) + ", info = " + std::to_string(w.info) + ", user = " + w.user +
                  ", devicetype = 2, devicename = " + w.device + ",  groupname = Lobby, chntype = 1, chnname = " +
                  w.channel + ", detail = " + std::to_string(w.detail),
              m.msg);
  }
  // The cursor file names the last record sent.
  std::ifstream cf(m_cursor);
  std::string saved;
  std::getline(cf, saved);
  EXPECT_EQ(got.back().sd["cursor"], saved);

  // Nothing new: nothing sent. Then only the new records.
  r = Forward(m_server->Url("relp"));
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find(" 0 record(s) forwarded")) << r.err;
  Write(Range(300, 320));
  r = Forward(m_server->Url("relp"), {"--once"});
  ASSERT_EQ(0, r.status) << r.Describe();
  got = m_server->WaitForMessages(320, 60, 2);
  std::string problem;
  EXPECT_EQ(0u, CheckOrderAndCount(Numbers(got), 0, 319, &problem));
  EXPECT_EQ("", problem);
}

// The other schemes and the machine's zone: TLS checked against the test CA,
// plain TCP with --sync, RELP over TLS with a client certificate; the zone
// offset is the one the machine's zone has
// at each record's wall time (summer and winter).
TEST_F(ForwardTest, TlsAndTcpWithTheMachinesZone) {
  TestCertificates certs;
  std::string error;
  ASSERT_TRUE(certs.Make(m_root + "/certs", &error)) << error;
  m_server.reset(new RsyslogServer(m_root + "/rsyslog", &certs));
  const double starting = Now();
  ASSERT_TRUE(m_server->Start(&error)) << error;
  std::string runs = "rsyslogd started in " + std::to_string((int)(Now() - starting)) + " s\n";  // for a failure's report
  std::vector<Rec> recs = Range(0, 40);
  for (Rec& r : recs)
    if (r.detail >= 20) r.time = "2024-01-15" + r.time.substr(10);
  Write(recs, true);
  // Each scheme's messages carry a hostname of their own, so that a message
  // missing or arriving twice is told by the scheme that sent it.
  struct Scheme {
    const char* host;
    std::vector<std::string> args;
    bool localZone;
  };
  const std::vector<Scheme> schemes = {
      {"sender-tls", {"--to", m_server->Url("tls"), "--ca-file", certs.ca, "--sync"}, true},
      {"sender-tcp", {"--to", m_server->Url("tcp"), "--sync", "--zone", "local"}, true},
      // RELP over TLS, with the client certificate imrelp asks for.
      {"sender-relps",
       {"--to", m_server->Url("relp+tls"), "--ca-file", certs.ca, "--cert", certs.clientCert, "--key", certs.clientKey,
        "--zone", "+02:00"},
       false},
  };
  for (const Scheme& s : schemes) {
    std::vector<std::string> args = {"forward", m_log, "--hostname", s.host, "--cursor-file", m_root + "/cursor-" + s.host};
    args.insert(args.end(), s.args.begin(), s.args.end());
    if (s.localZone) setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    const double started = Now();
    RunResult r = zkcli::RunTool(args, "", m_root + "/scratch");
    unsetenv("TZ");
    runs += std::string(s.host) + " (" + std::to_string((int)(Now() - started)) + " s): " + r.Describe() + "\n";
    ASSERT_EQ(0, r.status) << runs;
    EXPECT_NE(std::string::npos, r.err.find(" 40 record(s) forwarded")) << runs;
  }
  const std::vector<Received> got = m_server->WaitForMessages(120, 60, 60);
  std::map<std::string, std::vector<const Received*>> bySender;
  for (const Received& m : got) bySender[m.host].push_back(&m);
  for (const Scheme& s : schemes) {
    SCOPED_TRACE(s.host);
    const std::vector<const Received*>& mine = bySender[s.host];
    ASSERT_EQ(40u, mine.size()) << runs << "rsyslogd: " << m_server->LogText();
    for (size_t i = 0; i < mine.size(); ++i) {
      const Rec& w = recs[i];
      const std::string zone = s.localZone && w.detail >= 20 ? "+01:00" : "+02:00";
      EXPECT_EQ(w.time.substr(0, 10) + "T" + w.time.substr(11) + zone, mine[i]->time) << "message " << i;
      EXPECT_EQ(std::to_string(w.detail), mine[i]->sd.at("detail")) << "message " << i;
    }
  }
  EXPECT_EQ(120u, got.size());
  // A server whose certificate does not chain to the CA given is refused.
  RunResult r = zkcli::RunTool({"forward", m_log, "--to", m_server->Url("tls"), "--ca-file", certs.otherCa, "--once",
                      "--cursor-file", m_root + "/cursor-other"},
                     "", m_root + "/scratch");
  EXPECT_EQ(4, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("certificate")) << r.err;
  EXPECT_FALSE(fs::exists(m_root + "/cursor-other"));
  EXPECT_EQ(120u, m_server->WaitForMessages(121, 1, 1).size());
}

// Server down at the start, server killed and restarted, the forwarder
// killed and started again, many times: every record arrives in order, and
// a record arrives twice only when it was sent but not yet acknowledged
// before a fault (reported) or a kill of the forwarder (at most the window
// plus the checkpoint each).
TEST_F(ForwardTest, ServerAndForwarderKilledManyTimesLoseNothing) {
  const int kRecords = 20000, kWindow = 16, kCheckpoint = 64;
  Write(Range(0, kRecords), true);
  std::string error;
  // The server is not there yet: --once gives up at once and keeps no cursor.
  ASSERT_TRUE(m_server->Start(&error)) << error;
  m_server->Stop();
  RunResult r = Forward(m_server->Url("relp"), {"--once"});
  EXPECT_EQ(4, r.status) << r.Describe();
  EXPECT_FALSE(fs::exists(m_cursor));

  const std::vector<std::string> args =
      ForwardArgs(m_server->Url("relp"), {"--window", std::to_string(kWindow), "--checkpoint", std::to_string(kCheckpoint),
                                          "--retry-max", "0.2", "--retry-for", "120"});
  const unsigned seed = 20241223;
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  zkcli::Background fwd = Start(args);  // retries until the server is up
  Pause(0.3);
  ASSERT_TRUE(m_server->Start(&error)) << error;
  std::string stderrs;
  int serverKills = 0, forwarderKills = 0;
  for (int round = 0; round < 8; ++round) {
    // Let records through up to a point of the stream that moves on each
    // round (somewhere in its next twelfth, leaving a third for the end),
    // then kill one side. A machine much slower for this test than for
    // the forwarder may see the stream end first; the kills that landed
    // in it are counted below.
    const size_t point = (size_t)kRecords * (round + 1) / 12 + rng() % (kRecords / 24);
    if (m_server->WaitForCount(point, 60, 10) >= (size_t)kRecords) break;
    if (round % 2 == 0) {
      m_server->Kill();
      ++serverKills;
      Pause(0.1 * (rng() % 5));
      ASSERT_TRUE(m_server->Start(&error)) << error;
    } else {
      Kill(&fwd);
      ++forwarderKills;
      stderrs += zkcli::ReadText(fwd.err);
      fwd = Start(args);
    }
  }
  EXPECT_GE(serverKills, 2) << "too few kills landed before the stream ended";
  EXPECT_GE(forwarderKills, 2) << "too few kills landed before the stream ended";
  ASSERT_EQ(0, Wait(&fwd, 120)) << zkcli::ReadText(fwd.err);
  stderrs += zkcli::ReadText(fwd.err);
  const std::vector<Received> got = m_server->WaitForMessages(kRecords, 60, 2);
  std::string problem;
  const size_t duplicates = CheckOrderAndCount(Numbers(got), 0, kRecords - 1, &problem);
  EXPECT_EQ("", problem);
  const uint64_t reported = ReportedResends(stderrs);
  EXPECT_LE(duplicates, reported + (uint64_t)forwarderKills * (kWindow + kCheckpoint))
      << "reported " << reported << ", forwarder kills " << forwarderKills << "\n" << stderrs;
  RecordProperty("duplicates", (int)duplicates);
  printf("%d server kills, %d forwarder kills: %zu messages for %d records, %zu duplicates, %llu reported as sent again\n",
         serverKills, forwarderKills, got.size(), kRecords, duplicates, (unsigned long long)reported);
}

// A server that stops reading for a while (shorter than --timeout) holds the
// forwarder back: it waits, sends nothing twice and goes on when the server
// does. Its memory stays bounded: the peak is a fraction of the log's data
// file, however far behind the server is.
TEST_F(ForwardTest, AStalledServerHoldsTheForwarderBackWithBoundedMemory) {
  std::string error;
  ASSERT_TRUE(m_server->Start(&error)) << error;
  const int kRecords = 60000;  // a 30 MB data file
  Write(Range(0, kRecords), true);
  zkcli::Background fwd = Start(ForwardArgs(m_server->Url("relp")));  // --timeout 10
  const size_t at = m_server->WaitForCount(1000, 60, 10);
  m_server->Freeze(true);
  Pause(1.5);
  const size_t frozen = m_server->Count();
  Pause(1.0);
  EXPECT_EQ(frozen, m_server->Count());  // nothing got through meanwhile
  int status = 0;
  EXPECT_EQ(0, waitpid(fwd.pid, &status, WNOHANG)) << "the forwarder gave up on a stalled server";
  m_server->Freeze(false);
  // The peak resident memory (VmHWM) as last seen before the forwarder ends.
  uint64_t peakKb = 0;
  const std::string statusFile = "/proc/" + std::to_string(fwd.pid) + "/status";
  const double deadline = Now() + 120;
  while (Now() < deadline && waitpid(fwd.pid, &status, WNOHANG) == 0) {
    std::ifstream in(statusFile);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) peakKb = std::max<uint64_t>(peakKb, std::stoull(line.substr(6)));
    Pause(0.01);
  }
  Forget(fwd.pid);
  fwd.pid = -1;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zkcli::ReadText(fwd.err);
  const uint64_t dataKb = fs::file_size(m_log + "/ruzovuzera.log") / 1024;
  EXPECT_GT(peakKb, 0u);
  // Under a sanitizer the shadow memory is the peak: the bound says nothing.
  if (!kSanitized) {
    EXPECT_LT(peakKb, dataKb / 2) << "peak " << peakKb << " kB for a data file of " << dataKb << " kB";
  }
  printf("forwarder peak resident memory %llu kB, data file %llu kB\n", (unsigned long long)peakKb,
         (unsigned long long)dataKb);
  const std::string err = zkcli::ReadText(fwd.err);
  EXPECT_EQ(std::string::npos, err.find("sent again")) << err;
  std::string problem;
  EXPECT_EQ(0u, CheckOrderAndCount(Numbers(m_server->WaitForMessages(kRecords, 60, 2)), 0, kRecords - 1, &problem));
  EXPECT_EQ("", problem);
  EXPECT_LT(at, (size_t)kRecords);
}

// A host writes while --follow forwards: every record arrives, once, in
// order, whether the host opens the log for each batch or holds it open;
// SIGTERM ends the forwarder with everything confirmed.
TEST_F(ForwardTest, FollowForwardsWhatTheHostWrites) {
  std::string error;
  ASSERT_TRUE(m_server->Start(&error)) << error;
  Write(Range(0, 50), true);
  zkcli::Background fwd = Start(ForwardArgs(m_server->Url("relp"), {"--follow", "--interval", "0.05"}));
  int written = 50;
  for (int batch = 0; batch < 10; ++batch) {
    Write(Range(written, written + 37));
    written += 37;
    Pause(0.02 * batch);
  }
  EXPECT_EQ((size_t)written, m_server->WaitForCount((size_t)written, 60, 10));

  // Then a host that holds the log open (this process, through the
  // library), saving every 25th record and at the end: the forwarder reads
  // the held files without a lock, and everything saved arrives while the
  // host still holds them.
  ASSERT_EQ(0, ZKLogInitialize(m_log.c_str()));
  for (int k = 0; k < 500; ++k, ++written) {
    const Rec w = MakeRec(written, 2);
    LogItem item = {};
    item.magic = 264;
    int y, mo, d, h, mi, se;
    sscanf(w.time.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se);
    item.time = (uint32_t)(y - 2000) << 26 | (uint32_t)mo << 22 | (uint32_t)d << 17 | (uint32_t)h << 12 |
                (uint32_t)mi << 6 | (uint32_t)se;
    item.type = w.type;
    item.info = w.info;
    item.devicetype = w.devicetype;
    item.chntype = w.chntype;
    item.detail = w.detail;
    memcpy(item.user, w.user.data(), w.user.size());
    memcpy(item.devicename, w.device.data(), w.device.size());
    memcpy(item.groupname, w.group.data(), w.group.size());
    memcpy(item.chnname, w.channel.data(), w.channel.size());
    ASSERT_EQ(0, ZKLogWrite(nullptr, &item, k % 25 == 24 ? 1 : 0));
    if (k % 100 == 0) Pause(0.05);
  }
  EXPECT_EQ(0, ZKLogFlush(nullptr));
  EXPECT_EQ((size_t)written, m_server->WaitForCount((size_t)written, 60, 10));
  EXPECT_EQ(0, ZKLogInvalidate());

  const std::vector<Received> got = m_server->Messages();
  EXPECT_EQ(0, Stop(&fwd, 60)) << zkcli::ReadText(fwd.err);
  std::string problem;
  EXPECT_EQ(0u, CheckOrderAndCount(Numbers(got), 0, written - 1, &problem));
  EXPECT_EQ("", problem);
  EXPECT_EQ((size_t)written, m_server->Messages().size());
}

// A log cleared after a run: the next run says so once (stderr and a
// `cleared` message) and forwards the new records from the log's start.
TEST_F(ForwardTest, AClearedLogIsReportedOnceAndForwardedFromItsStart) {
  std::string error;
  ASSERT_TRUE(m_server->Start(&error)) << error;
  Write(Range(0, 30), true);
  RunResult r = Forward(m_server->Url("relp"));
  ASSERT_EQ(0, r.status) << r.Describe();
  r = zkcli::RunTool({"clear", m_log, "--yes"}, "", m_root + "/scratch");
  ASSERT_EQ(0, r.status) << r.Describe();
  Write(Range(100, 120));
  r = Forward(m_server->Url("relp"));
  EXPECT_EQ(0, r.status) << r.Describe();
  EXPECT_EQ(1u, Count(r.err, "was cleared or formatted")) << r.err;
  r = Forward(m_server->Url("relp"));
  EXPECT_EQ(0u, Count(r.err, "was cleared or formatted")) << r.err;
  const std::vector<Received> got = m_server->WaitForMessages(30 + 1 + 20, 60, 2);
  std::vector<int> want;
  for (int n = 0; n < 30; ++n) want.push_back(n);
  for (int n = 100; n < 120; ++n) want.push_back(n);
  EXPECT_EQ(want, Numbers(got));
  size_t cleared = 0;
  for (const Received& m : got) cleared += m.msgid == "cleared";
  EXPECT_EQ(1u, cleared);
}

// A wrap that overwrites records before they were sent, while the server is
// down: the next run reports the loss once (stderr and a message of its
// own, with the right count) and forwards every record still there.
//
// The writer is brought near the end of the log by an index image written
// straight into ruzovuzera.log, not by two million writes: cluster 0 holds
// records 0-1023 (100 of them forwarded), cluster 2045 is being filled with
// 1020 records, and the host's next 14 records fill it and wrap into
// cluster 0.
TEST_F(ForwardTest, WrapWhileTheServerIsDownIsReportedOnceWithTheRightCount) {
  std::string error;
  ASSERT_TRUE(m_server->Start(&error)) << error;
  Write(Range(0, 100), true);
  RunResult r = Forward(m_server->Url("relp"), {"--once"});
  ASSERT_EQ(0, r.status) << r.Describe();
  Write(Range(100, 1024));
  m_server->Stop();
  r = Forward(m_server->Url("relp"), {"--once"});
  ASSERT_EQ(4, r.status) << r.Describe();  // the server is down: nothing moves

  // Cluster 2045 with records 5000-6019, the writer in it.
  const std::string data = m_log + "/ruzovuzera.log";
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
  };
  std::vector<uint8_t> image(65536);
  {
    std::ifstream in(data, std::ios::binary);
    in.read((char*)image.data(), image.size());
    ASSERT_EQ((std::streamsize)image.size(), in.gcount());
  }
  ASSERT_EQ(0x474F4C5Au, image[0] | image[1] << 8 | image[2] << 16 | (uint32_t)image[3] << 24);
  for (uint32_t c = 1; c <= 2045; ++c) memset(&image[64 + 28 * c], 0, 28);
  std::vector<Rec> crafted = Range(5000, 6020, 2);
  const size_t e = 64 + 28 * 2045;
  put32(image, e, 0x474F4C49u);  // "ILOG"
  put32(image, e + 4, 0x10);      // being filled
  put32(image, e + 8, 0xFFE);
  put32(image, e + 12, (uint32_t)crafted.size());
  auto packed = [](const Rec& r) {
    int y, mo, d, h, mi, se;
    sscanf(r.time.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se);
    return (uint32_t)(y - 2000) << 26 | (uint32_t)mo << 22 | (uint32_t)d << 17 | (uint32_t)h << 12 | (uint32_t)mi << 6 |
           (uint32_t)se;
  };
  put32(image, e + 16, packed(crafted.front()));
  put32(image, e + 20, packed(crafted.back()));
  put32(image, 44, 2045);  // curclus
  std::vector<uint8_t> records(crafted.size() * 512, 0);
  for (size_t k = 0; k < crafted.size(); ++k) {
    uint8_t* p = &records[k * 512];
    const Rec& w = crafted[k];
    std::vector<uint8_t> one(512, 0);
    put32(one, 0, 264);
    put32(one, 8, packed(w));
    put32(one, 12, (uint32_t)w.type);
    put32(one, 16, (uint32_t)w.info);
    memcpy(&one[20], w.user.data(), w.user.size());
    put32(one, 52, (uint32_t)w.devicetype);
    memcpy(&one[56], w.device.data(), w.device.size());
    memcpy(&one[120], w.group.data(), w.group.size());
    put32(one, 184, (uint32_t)w.chntype);
    memcpy(&one[188], w.channel.data(), w.channel.size());
    put32(one, 252, (uint32_t)w.detail);
    memcpy(p, one.data(), 512);
  }
  {
    std::fstream io(data, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp((std::streamoff)(8 + 64 * 2045) * 8192);
    io.write((const char*)records.data(), records.size());
    io.seekp(0);
    io.write((const char*)image.data(), image.size());
    ASSERT_TRUE(io.good());
  }
  // The host writes on: cluster 2045 fills up, the writer wraps into cluster
  // 0 and overwrites records 100-1023, which were never sent.
  Write(Range(6020, 6034, 3));

  ASSERT_TRUE(m_server->Start(&error)) << error;
  r = Forward(m_server->Url("relp"), {"--once"});
  EXPECT_EQ(3, r.status) << r.Describe();  // forwarded, but records were lost
  EXPECT_EQ(1u, Count(r.err, "overwritten by the wrap")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("924 record(s)")) << r.err;
  r = Forward(m_server->Url("relp"), {"--once"});
  EXPECT_EQ(0, r.status) << r.Describe();
  EXPECT_EQ(0u, Count(r.err, "overwritten by the wrap")) << r.err;

  const std::vector<Received> got = m_server->WaitForMessages(100 + 1 + 1034, 60, 2);
  size_t gaps = 0;
  for (const Received& m : got) {
    if (m.msgid != "gap") continue;
    ++gaps;
    EXPECT_EQ("924", m.sd.count("lost") ? m.sd.at("lost") : "") << m.msg;
  }
  EXPECT_EQ(1u, gaps);
  // Records 0-99, then everything still there: 5000-6033.
  std::vector<int> numbers = Numbers(got), want;
  for (int n = 0; n < 100; ++n) want.push_back(n);
  for (int n = 5000; n < 6034; ++n) want.push_back(n);
  EXPECT_EQ(want, numbers);
}

// A RELP server that takes every message and answers only the session's
// open and close: nothing is confirmed, the cursor does not move, and the
// command does not report success (with --once: exit 4 at the fault;
// without it, the close is retried until --retry-for gives up).
TEST_F(ForwardTest, AServerThatAcknowledgesNothingConfirmsNothing) {
  Write(Range(0, 4), true);
  RelpPeer peer([](int) { return false; });
  std::string error;
  ASSERT_TRUE(peer.Start(&error)) << error;
  RunResult r = Forward(peer.Url(), {"--once"});
  EXPECT_EQ(4, r.status) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("unacknowledged")) << r.Describe();
  EXPECT_EQ(std::string::npos, r.out.find("and confirmed")) << r.Describe();
  EXPECT_FALSE(fs::exists(m_cursor));
  EXPECT_EQ(4u, peer.Messages().size());
  r = Forward(peer.Url(), {"--retry-for", "2", "--retry-max", "0.5"});
  EXPECT_EQ(4, r.status) << r.Describe();
  EXPECT_FALSE(fs::exists(m_cursor));
  EXPECT_GE(peer.Sessions(), 3);  // the close was a fault, tried again
  // The same records then reach a server that answers, and only then move the cursor.
  ASSERT_TRUE(m_server->Start(&error)) << error;
  r = Forward(m_server->Url("relp"));
  ASSERT_EQ(0, r.status) << r.Describe();
  EXPECT_EQ(4u, m_server->WaitForMessages(4, 60).size());
  EXPECT_TRUE(fs::exists(m_cursor));
}

// A server that takes the connection and never answers (not even RELP's
// open) holds the forwarder in a wait of --timeout 60 s: SIGTERM still ends
// it within seconds, with the cursor file as it was.
TEST_F(ForwardTest, SigtermEndsAForwarderBlockedOnASilentServer) {
  Write(Range(0, 4), true);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(0, bind(listener, (struct sockaddr*)&a, sizeof(a)));
  ASSERT_EQ(0, listen(listener, 4));  // never accepted: the kernel completes the connect
  ASSERT_EQ(0, getsockname(listener, (struct sockaddr*)&a, &len));
  const std::string url = "relp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<std::string> args = ForwardArgs(url, {"--timeout", "60", "--follow"});
  zkcli::Background bg = Start(args);
  Pause(1.0);  // connected, waiting for the answer to its open
  const double t0 = Now();
  const int status = Stop(&bg, 20);
  const double took = Now() - t0;
  close(listener);
  EXPECT_NE(-2, status) << "still running 20 s after SIGTERM";
  EXPECT_LT(took, 10.0);
  EXPECT_FALSE(fs::exists(m_cursor));
}

}  // namespace

// --- One catalog, every reader ---------------------------------------------

namespace {

// GET of `path` from a server on 127.0.0.1:`port`; the body, "" on failure.
std::string HttpGet(int port, const std::string& path) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return "";
  struct timeval tv = {10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, (struct sockaddr*)&a, sizeof(a)) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (send(s, req.data(), req.size(), 0) == (ssize_t)req.size()) {
      char b[65536];
      for (ssize_t n; (n = recv(s, b, sizeof(b), 0)) > 0;) reply.append(b, n);
    }
  }
  close(s);
  const size_t body = reply.find("\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || body == std::string::npos) return "";
  std::string out = reply.substr(body + 4);
  if (reply.substr(0, body).find("chunked") != std::string::npos) {  // undo the chunks
    std::string plain;
    for (size_t at = 0;;) {
      const size_t eol = out.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t n = std::stoul(out.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      plain += out.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    out = plain;
  }
  return out;
}

const char kLabelledCatalog[] = R"({"zklog-catalog": 1,
  "labels": {"devicetype": {"2": "camera"}, "chntype": {"1": "video"}},
  "types": [
    {"type": 1, "name": "login", "group": "Sessions", "severity": "info", "labels": {"info": {"1": "console", "2": "web"}}},
    {"type": 2, "name": "logout", "group": "Sessions"},
    {"type": 3, "name": "login-failed", "group": "Sessions", "severity": "warning",
     "labels": {"info": {"1": "wrong password", "2": "account locked"}}},
    {"type": 11, "name": "alarm-ack", "group": "Alarms", "severity": "err",
     "labels": {"info": {"1": "motion", "2": "video loss", "3": "tamper"}, "detail": {"10": "ten"}}}]})";

}  // namespace

// The catalog beside the log names and labels the same records the same way
// in zklog query, zklog serve's API and zklog forward's messages, and gives
// forward its MSGIDs and severities (--severity overrides them).
TEST_F(ForwardTest, QueryServeAndForwardShowTheCatalogsNamesAndLabels) {
  unsetenv("ZKLOG_CATALOG");  // found beside the log
  std::string error;
  ASSERT_TRUE(m_server->Start(&error)) << error;
  const std::vector<Rec> recs = Range(0, 22);
  Write(recs, true);
  std::ofstream(m_log + "/zklog-catalog.json") << kLabelledCatalog;

  struct Words {
    std::string event, info, detail, devicetype, chntype;
    bool operator==(const Words& o) const {
      return event == o.event && info == o.info && detail == o.detail && devicetype == o.devicetype && chntype == o.chntype;
    }
  };
  auto describe = [](const std::map<int, Words>& m) {
    std::string s;
    for (const auto& kv : m)
      s += std::to_string(kv.first) + ":" + kv.second.event + "/" + kv.second.info + "/" + kv.second.detail + "/" +
           kv.second.devicetype + "/" + kv.second.chntype + " ";
    return s;
  };
  using Json = nlohmann::json;
  auto str = [](const Json& j, const char* k) { return j.contains(k) ? j[k].get<std::string>() : std::string(); };

  // zklog query --labels
  RunResult q = zkcli::RunTool({"query", m_log, "--format", "json", "--labels"}, "", m_root + "/scratch");
  ASSERT_EQ(0, q.status) << q.Describe();
  std::map<int, Words> fromQuery;
  std::istringstream lines(q.out);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line);
    fromQuery[j["detail"].get<int>()] = {str(j, "event"), str(j, "info_label"), str(j, "detail_label"),
                                         str(j, "devicetype_label"), str(j, "chntype_label")};
  }
  ASSERT_EQ(recs.size(), fromQuery.size());
  EXPECT_EQ("login", fromQuery[0].event);
  EXPECT_EQ("console", fromQuery[11].info);    // type 1, info 1
  EXPECT_EQ("ten", fromQuery[10].detail);      // type 11, detail 10
  EXPECT_EQ("motion", fromQuery[21].info);     // type 11, info 1
  EXPECT_EQ("camera", fromQuery[4].devicetype);
  EXPECT_EQ("", fromQuery[4].event);           // type 5 has no name

  // zklog serve's API
  zkcli::Background serve = Start({"serve", m_log, "--listen", "127.0.0.1:0"});
  std::string url;
  for (int i = 0; i < 500 && url.empty(); ++i) {
    const std::string out = zkcli::ReadText(serve.out);
    const size_t at = out.find("http://127.0.0.1:");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) url = out.substr(at, out.find('\n', at) - at);
    Pause(0.02);
  }
  ASSERT_FALSE(url.empty()) << zkcli::ReadText(serve.err);
  const int port = std::stoi(url.substr(17));
  const size_t token = url.find("?token=");
  const std::string body = HttpGet(port, "/api/records?limit=100" + (token == std::string::npos ? "" : "&" + url.substr(token + 1)));
  kill(serve.pid, SIGTERM);
  EXPECT_EQ(0, Wait(&serve, 20));
  ASSERT_FALSE(body.empty());
  std::map<int, Words> fromServe;
  const Json page = Json::parse(body);
  for (const Json& r : page["records"]) {
    const Json labels = r.contains("labels") ? r["labels"] : Json::object();
    fromServe[r["detail"].get<int>()] = {str(r, "event"), str(labels, "info"), str(labels, "detail"), str(labels, "devicetype"),
                                         str(labels, "chntype")};
  }
  EXPECT_TRUE(fromQuery == fromServe) << describe(fromQuery) << "\n" << describe(fromServe);

  // zklog forward: MSGID and severity from the catalog, the words as SD params
  RunResult f = Forward(m_server->Url("relp"));
  ASSERT_EQ(0, f.status) << f.Describe();
  std::vector<Received> got = m_server->WaitForMessages(recs.size(), 60);
  ASSERT_EQ(recs.size(), got.size()) << m_server->LogText();
  std::map<int, Words> fromForward;
  for (const Received& m : got) {
    const int n = std::stoi(m.sd.at("detail"));
    auto sd = [&](const char* k) { return m.sd.count(k) ? m.sd.at(k) : std::string(); };
    fromForward[n] = {sd("event"), sd("info_label"), sd("detail_label"), sd("devicetype_label"), sd("chntype_label")};
    const int type = recs[n].type;
    EXPECT_EQ(type == 1 ? "login" : type == 3 ? "login-failed" : type == 11 ? "alarm-ack" : type == 2 ? "logout"
                                                                                          : "type" + std::to_string(type),
              m.msgid);
    const int severity = type == 3 ? 4 : type == 11 ? 3 : 6;  // warning, err, else info
    EXPECT_EQ(std::to_string(16 * 8 + severity), m.pri) << "record " << n;
  }
  EXPECT_TRUE(fromQuery == fromForward) << describe(fromQuery) << "\n" << describe(fromForward);

  // --severity: one severity for every record.
  fs::remove(m_cursor);
  f = Forward(m_server->Url("relp"), {"--severity", "notice"});
  ASSERT_EQ(0, f.status) << f.Describe();
  got = m_server->WaitForMessages(2 * recs.size(), 60);
  ASSERT_EQ(2 * recs.size(), got.size());
  for (size_t i = recs.size(); i < got.size(); ++i) EXPECT_EQ(std::to_string(16 * 8 + 5), got[i].pri);
}
