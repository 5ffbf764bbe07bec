// SPDX-License-Identifier: Apache-2.0
// zklog forward: the records of a log, oldest first, to a syslog server,
// each once (docs/FORWARD.md).
//
// The loop reads with a Tail (LiveRead.h) from the confirmed cursor, sends
// each record through a transport (Transport.h) and keeps every record sent
// and not yet confirmed in `m_pending`, in order. As the transport confirms
// messages, the front of `m_pending` moves into the confirmed cursor, which
// goes to the cursor file every --checkpoint records, whenever the log has
// nothing new, and at the end. After a fault every pending record is
// reported as possibly held twice, the Tail starts again from the confirmed
// cursor, and the records are sent again once a connection is back.
//
// Invariant: m_confirmed names the last record the server is known to
// hold; every record after it is either pending (sent, in order) or not
// sent yet. Nothing is skipped: a record leaves the log only through the
// wrap, which the Tail reports, and the report goes to stderr and the server.
//
// One thread; signals only set the flag that Interrupted() reads.
//
// Built where zklog has GnuTLS (Linux); ForwardMissing.cpp stands in for it
// otherwise, and the row of the command is ForwardCommand.cpp.
#include <assert.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "../Commands.h"
#include "../CommandsInternal.h"
#include "../Fields.h"
#include "../Platform.h"
#include "../read/Cursor.h"
#include "../read/LiveRead.h"
#include "../raw/RawLog.h"
#include "SyslogMessage.h"
#include "Transport.h"

namespace zklog {

namespace {

const char kCmd[] = "forward";

// Exit status when the server could not be reached or kept failing (what it
// confirmed is in the cursor file).
constexpr int kExitServer = 4;

double Now() {
  struct timespec t = {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

std::string Seconds(double s) {
  char b[32];
  snprintf(b, sizeof(b), "%.1f", s);
  return b;
}

// Sleeps up to `seconds`; false when interrupted.
bool Pause(double seconds) {
  for (double waited = 0; waited < seconds; waited += 0.05) {
    if (Interrupted()) return false;
    SleepMilliseconds(50);
  }
  return !Interrupted();
}

class Forwarder {
public:
  Forwarder(const std::string& dir, const ForwardOptions& o, const ForwardTarget& target, const SyslogOptions& so)
      : m_dir(dir), m_o(o), m_target(target), m_so(so) {
    m_to.caFile = o.caFile;
    m_to.serverName = o.serverName;
    m_to.certFile = o.certFile;
    m_to.keyFile = o.keyFile;
    m_to.anonymous = o.tlsAnonymous;
    m_to.window = o.window;
    m_to.timeoutSeconds = o.timeout;
    m_to.sync = o.sync;
  }

  int Run(const Cursor& start);

private:
  struct Pending {
    bool notice;      // a message of the forwarder's own, not a record
    Cursor cursor;    // records: the record's cursor
    uint32_t time;    // records: the record's time
    std::string message;  // notices: the message, to send again after a fault
  };

  bool EnsureConnected();
  bool Send(const std::string& message, const Pending& p);
  void Absorb();
  bool Confirm();
  void Fault(const std::string& why);
  bool Save();
  void Notice(const std::string& msgid, int severity,
              const std::initializer_list<std::pair<const char*, std::string>>& params, const std::string& text);
  void ReportOverwritten(const Tail::Note& note, uint32_t firstTime, bool haveFirst);
  int Summary(int status);

  const std::string m_dir;
  const ForwardOptions m_o;
  const ForwardTarget m_target;
  const SyslogOptions m_so;
  TransportOptions m_to;

  std::unique_ptr<ISyslogTransport> m_transport;  // null: not connected
  uint64_t m_absorbed = 0;  // messages of this connection moved out of m_pending
  std::deque<Pending> m_pending;
  std::deque<std::string> m_unsentNotices;  // notices a fault took, sent first after reconnecting
  bool m_faulted = false;   // a fault since the Tail last started
  bool m_gaveUp = false;    // the server stayed away (or --once met a fault)
  double m_backoff = 0;
  double m_downSince = 0;   // 0 while the server answers

  Cursor m_confirmed, m_saved;
  uint32_t m_confirmedTime = 0;  // time of the record of m_confirmed, 0 when not known
  uint64_t m_sinceSave = 0;
  std::string m_lossReportedAt;  // cursor whose loss to the wrap was reported
  std::string m_clearReportedAt; // cursor after which a clear was reported
  std::set<std::string> m_unreadableReported;  // places of unreadable records reported

  uint64_t m_forwarded = 0, m_resent = 0, m_faults = 0, m_lost = 0, m_unreadable = 0;
  bool m_lostAtLeast = false;
};

bool Forwarder::EnsureConnected() {
  if (m_transport) return true;
  for (;;) {
    if (Interrupted()) return false;
    std::unique_ptr<ISyslogTransport> t = MakeTransport(m_target, m_to);
    std::string why;
    if (t->Connect(&why)) {
      if (m_downSince != 0) fprintf(stderr, "zklog %s: connected to %s again\n", kCmd, m_target.Text().c_str());
      // m_downSince and m_backoff stay until the server confirms something:
      // a server that takes connections but confirms nothing is still down.
      m_transport = std::move(t);
      m_absorbed = 0;
      // Notices a fault took go first: they speak of what comes after them.
      std::deque<std::string> notices;
      notices.swap(m_unsentNotices);
      for (const std::string& n : notices) {
        Pending p = {true, Cursor(), 0, n};
        if (!Send(n, p)) return false;
      }
      return true;
    }
    const double now = Now();
    if (m_downSince == 0) m_downSince = now;
    m_backoff = m_backoff == 0 ? 0.5 : std::min(m_backoff * 2, m_o.retryMax);
    const bool giveUp = m_o.once || (!m_o.follow && now - m_downSince + m_backoff > m_o.retryFor);
    fprintf(stderr, "zklog %s: %s%s\n", kCmd, why.c_str(),
            giveUp ? "; giving up" : ("; next attempt in " + Seconds(m_backoff) + " s").c_str());
    if (giveUp) {
      m_gaveUp = true;
      return false;
    }
    if (!Pause(m_backoff)) return false;
  }
}

// Sends one message; false after a fault (already handled) or when the
// server cannot be reached.
bool Forwarder::Send(const std::string& message, const Pending& p) {
  if (!EnsureConnected()) return false;
  std::string why;
  if (!m_transport->Send(message, &why)) {
    m_pending.push_back(p);  // it may have reached the server
    Fault(why);
    return false;
  }
  m_pending.push_back(p);
  Absorb();
  return true;
}

// Moves what the transport confirmed out of m_pending into the cursor.
void Forwarder::Absorb() {
  const uint64_t confirmed = m_transport ? m_transport->Confirmed() : 0;
  if (m_absorbed < confirmed) m_downSince = 0, m_backoff = 0;  // the server answers again
  while (m_absorbed < confirmed && !m_pending.empty()) {
    const Pending& p = m_pending.front();
    if (!p.notice) {
      m_confirmed = p.cursor;
      m_confirmedTime = p.time;
      ++m_forwarded;
      ++m_sinceSave;
    }
    m_pending.pop_front();
    ++m_absorbed;
  }
  if (m_sinceSave >= m_o.checkpoint) Save();
}

// Confirms everything sent (closing the connection); false after a fault.
bool Forwarder::Confirm() {
  if (!m_transport) return m_pending.empty();
  std::string why;
  const bool ok = m_transport->Finish(&why);
  if (!ok) {
    Fault(why);
    return false;
  }
  Absorb();
  m_transport.reset();
  // Invariant: a finished connection has confirmed every message sent on it.
  assert(m_pending.empty());
  Save();
  return true;
}

void Forwarder::Fault(const std::string& why) {
  ++m_faults;
  uint64_t records = 0;
  for (const Pending& p : m_pending) {
    if (p.notice) m_unsentNotices.push_back(p.message);
    else ++records;
  }
  fprintf(stderr, "zklog %s: %s", kCmd, why.c_str());
  if (records)
    fprintf(stderr, "; %llu record(s) sent but not acknowledged will be sent again (the server may then hold them twice)",
            (unsigned long long)records);
  if (m_target.kind != ForwardTarget::kRelp && !m_o.sync)
    fprintf(stderr, "; records written just before may not have reached the server (plain %s has no acknowledgement: "
                    "use --sync or RELP)",
            m_target.kind == ForwardTarget::kTls ? "TLS" : "TCP");
  fprintf(stderr, "\n");
  m_resent += records;
  m_pending.clear();
  if (m_transport) m_transport->Abort();
  m_transport.reset();
  m_faulted = true;
  const double now = Now();
  if (m_downSince == 0) m_downSince = now;
  if (m_o.once) m_gaveUp = true;
  Save();
  if (m_gaveUp) return;
  // The next attempt waits as one after a failed connect does, and gives up
  // as it does: a server that faults every session makes no progress.
  m_backoff = m_backoff == 0 ? 0.5 : std::min(m_backoff * 2, m_o.retryMax);
  if (!m_o.follow && now - m_downSince + m_backoff > m_o.retryFor) {
    fprintf(stderr, "zklog %s: %s confirmed nothing for %s s; giving up\n", kCmd, m_target.Text().c_str(),
            Seconds(now - m_downSince).c_str());
    m_gaveUp = true;
    return;
  }
  Pause(m_backoff);
}

bool Forwarder::Save() {
  m_sinceSave = 0;
  if (m_o.cursorFile.empty() || !m_confirmed.valid) return true;
  if (m_saved.valid && m_saved.Text() == m_confirmed.Text()) return true;
  std::string why;
  if (!WriteCursorFile(m_o.cursorFile, m_confirmed, &why)) {
    fprintf(stderr, "zklog %s: %s\n", kCmd, why.c_str());
    return false;
  }
  m_saved = m_confirmed;
  return true;
}

void Forwarder::Notice(const std::string& msgid, int severity,
                       const std::initializer_list<std::pair<const char*, std::string>>& params, const std::string& text) {
  const std::string message = FormatNoticeMessage(msgid, severity, params, text, m_so);
  Pending p = {true, Cursor(), 0, message};
  // After a fault the records go again first (the Tail starts over), and
  // the notice after the connection is back.
  if (m_faulted || (!m_transport && !EnsureConnected())) {
    m_unsentNotices.push_back(message);
    return;
  }
  Send(message, p);
}

void Forwarder::ReportOverwritten(const Tail::Note& note, uint32_t firstTime, bool haveFirst) {
  const std::string at = m_confirmed.valid ? m_confirmed.Text() : "";
  if (at == m_lossReportedAt && !at.empty()) return;  // the same loss, met again after a fault
  m_lossReportedAt = at;
  m_lost += note.lost;
  m_lostAtLeast = m_lostAtLeast || note.lostAtLeast;
  const std::string count = (note.lostAtLeast ? "at least " : "") + std::to_string(note.lost);
  const std::string from = m_confirmedTime ? RxTimeText(m_confirmedTime) : "", to = haveFirst ? RxTimeText(firstTime) : "";
  std::string span;
  if (!from.empty() && !to.empty()) span = " (written after " + from + " and before " + to + ")";
  else if (!to.empty()) span = " (written before " + to + ")";
  else if (!from.empty()) span = " (written after " + from + ")";
  const std::string text = count + " record(s) of " + m_dir + " were overwritten by the wrap before they could be forwarded" +
                           span + "; forwarding goes on from the oldest record still there";
  fprintf(stderr, "zklog %s: %s\n", kCmd, text.c_str());
  Notice("gap", 4, {{"lost", std::to_string(note.lost)}, {"atleast", note.lostAtLeast ? "1" : "0"},
                    {"after", from}, {"before", to}},
         text);
}

int Forwarder::Summary(int status) {
  std::string s = std::to_string(m_forwarded) + " record(s) forwarded to " + m_target.Text() + " and confirmed";
  if (m_resent) s += ", " + std::to_string(m_resent) + " sent again after " + std::to_string(m_faults) + " fault(s)";
  else if (m_faults) s += ", " + std::to_string(m_faults) + " fault(s)";
  if (m_lost) s += ", " + std::string(m_lostAtLeast ? "at least " : "") + std::to_string(m_lost) + " lost to the wrap";
  if (m_unreadable) s += ", " + std::to_string(m_unreadable) + " could not be read";
  if (!m_o.cursorFile.empty()) s += "; cursor " + (m_confirmed.valid ? m_confirmed.Text() : std::string("(none yet)")) +
                                    " in " + m_o.cursorFile;
  fprintf(stderr, "zklog %s: %s\n", kCmd, s.c_str());
  if (status == kExitOk && (m_lost || m_unreadable)) return kExitIncomplete;
  return status;
}

int Forwarder::Run(const Cursor& start) {
  m_confirmed = start;
  m_saved = start;
  LiveLog log;
  if (int r = log.Open(kCmd, m_dir)) return r;
  if (log.Live())
    fprintf(stderr, "zklog %s: live read: a running host holds the log in %s; it is read as saved, without a lock\n", kCmd,
            m_dir.c_str());

  Progress progress("records forwarded", !m_o.follow);
  for (;;) {
    Tail tail(log, m_confirmed);
    m_faulted = false;
    while (!m_faulted) {
      uint64_t sent = 0;
      uint32_t firstTime = 0;
      bool haveFirst = false;
      auto visit = [&](const LogItem& item, const Cursor& cursor) {
        if (Interrupted() || m_gaveUp || m_faulted) return false;
        if (!haveFirst) firstTime = item.time, haveFirst = true;
        Pending p = {false, cursor, item.time, std::string()};
        if (!Send(FormatRecordMessage(item, cursor.Text(), m_so), p)) return false;
        ++sent;
        progress.Update(m_forwarded, 0);
        return true;
      };
      auto gap = [&](const Gap& g) {
        // Met again when the Tail starts over after a fault: said once.
        if (!m_unreadableReported.insert(g.Where() + ": " + g.why).second) return;
        m_unreadable += g.count;
        const std::string text = std::to_string(g.count) + " counted record(s) of " + m_dir + " could not be read (" +
                                 g.Where() + ": " + g.why + ")";
        fprintf(stderr, "zklog %s: %s\n", kCmd, text.c_str());
        Notice("unreadable", 4, {{"count", std::to_string(g.count)}, {"where", g.Where()}}, text);
      };
      Tail::Note note;
      std::string why;
      if (!tail.Poll(visit, gap, &note, &why)) {
        if (!m_faulted) Confirm();
        Save();
        Fail(kCmd, m_dir + ": " + why);
        return Summary(kExitFailure);
      }
      if (note.what == Tail::Note::kOverwritten) ReportOverwritten(note, firstTime, haveFirst);
      if (note.what == Tail::Note::kCleared && m_clearReportedAt != m_confirmed.Text()) {
        m_clearReportedAt = m_confirmed.Text();
        const std::string text = "the log in " + m_dir + " was cleared or formatted; forwarding goes on from its oldest record";
        fprintf(stderr, "zklog %s: %s\n", kCmd, text.c_str());
        Notice("cleared", 4, {}, text);
      }
      if (m_gaveUp) {
        Save();
        return Summary(kExitServer);
      }
      if (m_faulted) break;
      if (Interrupted()) {
        Confirm();
        Save();
        progress.Done();
        return Summary(m_o.follow ? kExitOk : kExitInterrupted);
      }
      if (!m_o.follow) {
        if (!Confirm()) break;  // a fault: send again what was not confirmed
        progress.Done();
        return Summary(kExitOk);
      }
      // Following: what is sent is confirmed once the log has nothing new.
      if (sent == 0 && m_transport && !Confirm()) break;
      if (!Pause(m_o.interval)) continue;
    }
    if (m_gaveUp) {
      Save();
      return Summary(kExitServer);
    }
  }
}


}  // namespace

int RunForward(const std::string& dir, const ForwardOptions& o) {
  ForwardTarget target;
  std::string why;
  if (!ParseTarget(o.to, &target, &why)) return Usage(kCmd, why);
  SyslogOptions so;
  if (!ParseFacility(o.facility, &so.facility)) return Usage(kCmd, "--facility " + o.facility + " is no syslog facility");
  if (!o.severity.empty() && !ParseSeverity(o.severity, &so.severity))
    return Usage(kCmd, "--severity " + o.severity + " is no syslog severity");
  so.severityGiven = !o.severity.empty();
  // MSGID and, unless --severity says otherwise, each record's severity come
  // from the catalog.
  UseCatalog(kCmd, o.catalog, dir);
  so.catalog = ToolCatalog();
  if (!ParseZone(o.zone, &so.zone)) return Usage(kCmd, "--zone " + o.zone + ": give local, Z or an offset such as +01:00");
  if (!o.hostname.empty() && !ValidHostname(o.hostname))
    return Usage(kCmd, "--hostname \"" + o.hostname + "\" is no syslog host name (printable ASCII without spaces)");
  so.hostname = o.hostname;
  if (o.once && o.follow) return Usage(kCmd, "--once and --follow exclude each other");
  if (o.sync && target.kind == ForwardTarget::kRelp)
    return Usage(kCmd, "--sync is for tcp:// and tls://; RELP confirms every message anyway");
  if (o.window < 2 || o.window > 65536) return Usage(kCmd, "--window must be from 2 to 65536");
  if (o.timeout < 1) return Usage(kCmd, "--timeout must be at least 1 second");
  if (o.checkpoint < 1) return Usage(kCmd, "--checkpoint must be at least 1");
  Cursor start;
  if (!o.cursorFile.empty()) {
    if (ReadCursorFile(o.cursorFile, &start, &why) < 0) return Fail(kCmd, why);
    // A cursor that cannot be kept would send everything again next time.
    const size_t slash = o.cursorFile.find_last_of('/');
    const std::string where = slash == std::string::npos ? "." : slash == 0 ? "/" : o.cursorFile.substr(0, slash);
    if (access(where.c_str(), W_OK) != 0)
      return Fail(kCmd, "cannot keep the cursor file " + o.cursorFile + ": " + where + " is not a directory this user may "
                        "write to (" + strerror(errno) + ")");
  } else {
    fprintf(stderr, "zklog %s: no --cursor-file: forwarding from the oldest record, and the next run will again\n", kCmd);
  }
  signal(SIGPIPE, SIG_IGN);
  CatchInterrupt();
  Forwarder f(dir, o, target, so);
  return f.Run(start);
}

}  // namespace zklog
