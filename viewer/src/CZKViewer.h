// SPDX-License-Identifier: Apache-2.0
// CZKViewer: one running viewer, the object behind a ZKVIEWER handle.
//
// It owns an HTTP server (cpp-httplib, its own thread pool) that serves the
// page and the JSON API, the readers that paging cursors keep open between
// requests (m_sessions), and two threads of its own: m_watcher, which looks
// for new records every pollMs for the live stream, and m_counter, which
// counts the log once at start for the summary when the host gives none.
// Every read goes through ZKLog's reader on the disk it was given; nothing
// here writes to the log.
//
// Locks, from outside in: a cursor session's lock (one request at a time
// on its reader), m_sessionlock (the session table), m_livelock (the live
// ring, the summary counts, and the stop flag the waiting threads watch);
// m_statslock (the overview cache) is held for a whole count and takes none
// of the others. All are CZKMutex: clang checks what each guards
// (ZK_GUARDED_BY) and what each function needs held (ZK_REQUIRES) or must
// not hold (ZK_EXCLUDES). No lock is held while a response is sent.
//
// Lifetime: the disk (and so the log) must stay open from Start to Stop.
#ifndef ZKVIEWER_CZKVIEWER_H
#define ZKVIEWER_CZKVIEWER_H

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ViewerQuery.h"
#include "ZKBase/ZKBase.h"
#include "ZKCondition.h"
#include "ZKLog/ZKLog.h"
#include "ZKViewer/ZKViewer.h"

namespace zkviewer {
class ViewerGate;
}
namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zkviewer {

// A JSON answer; an error answer {"error": ..., "parameter": ...} (the
// parameter only when given). Every route answers through these.
void SendJson(httplib::Response& res, int status, const std::string& body);
void SendError(httplib::Response& res, int status, const std::string& error, const std::string& param = "");

class CZKViewer {
public:
  CZKViewer();
  ~CZKViewer();  // stops the server and joins every thread

  // 0, -21 for bad options (an address that is not numeric, a short token),
  // -19 without a log, -1 when the address cannot be bound.
  int32_t Start(const ZKViewerOptions& options);
  void Stop() ZK_EXCLUDES(m_sessionlock, m_livelock);

  uint16_t Port() const { return m_port; }
  const std::string& Token() const { return m_token; }
  const std::string& Url() const { return m_url; }

  // A reader kept open between the pages of one search. filter is set
  // before the session is shared and constant after; lastUse is written
  // under lock and read under m_sessionlock while the session is in the
  // table, where no request holds it (TakeSession takes it out first).
  struct Session {
    CZKMutex lock;
    ZKLOGHANDLE handle ZK_GUARDED_BY(lock) = 0;
    Filter filter;
    std::deque<LogItem> pending ZK_GUARDED_BY(lock);  // matched but not yet sent
    bool end ZK_GUARDED_BY(lock) = false;             // the reader has passed the oldest record
    uint64_t examined ZK_GUARDED_BY(lock) = 0;
    uint64_t lastUse = 0;  // monotonic microseconds
    ~Session();
  };

private:
  // The steps of Start: the options (address, token, catalog...), the log
  // (a read-only directory or the host's disk), the server with its routes
  // bound to the port (and the gate in front of it), the Host names taken.
  int32_t TakeOptions(const ZKViewerOptions& o, bool* v6);
  int32_t BindLog(const ZKViewerOptions& o);
  int32_t Listen(const ZKViewerOptions& o);
  void AllowHosts(const std::string& literal, const std::string& port, const char* hosts);

  CZKViewer(const CZKViewer&) = delete;
  CZKViewer& operator=(const CZKViewer&) = delete;

  // Requests: security first, then the routes.
  bool Admit(const httplib::Request& req, httplib::Response& res);
  bool HostAllowed(const std::string& host) const;
  void OnInfo(const httplib::Request& req, httplib::Response& res);
  void OnRecords(const httplib::Request& req, httplib::Response& res);
  void OnExport(const httplib::Request& req, httplib::Response& res);
  void OnEvents(const httplib::Request& req, httplib::Response& res);
  void OnAsset(const httplib::Request& req, httplib::Response& res);
  // The overview of a search (CZKViewerStats.cpp).
  void OnHistogram(const httplib::Request& req, httplib::Response& res);
  void OnFacets(const httplib::Request& req, httplib::Response& res);
  struct Stats;
  // The histogram and facets of a search: from the cache, or counted now
  // (one count at a time, under m_statslock). 0, a reader's code, or
  // kStatsBusy when more requests count or wait than the server lets.
  int32_t GetStats(const Filter& f, bool facets, std::shared_ptr<const Stats>* out)
      ZK_EXCLUDES(m_livelock, m_statslock);

  // Opens a reader set to the filter's range and mask; 0 or a code.
  int32_t OpenReader(const Filter& f, ZKLOGHANDLE* out);
  // OpenReader into a new session's reader; sets end when nothing matches.
  int32_t OpenSession(Session& s) ZK_REQUIRES(s.lock);
  // Moves up to `want` matching records into out, examining at most
  // `budget` batches of the reader. 0, or the reader's failure code.
  int32_t Fetch(Session& s, uint32_t want, uint32_t budget, std::vector<LogItem>* out) ZK_REQUIRES(s.lock);
  // Cursors belong to the client that made them (ClientKey) and are
  // bounded per client, so that one client's searches never end another's.
  std::shared_ptr<Session> TakeSession(const std::string& client, const std::string& cursor)
      ZK_EXCLUDES(m_sessionlock);
  std::string KeepSession(const std::string& client, std::shared_ptr<Session> s) ZK_EXCLUDES(m_sessionlock);
  // The client's key: its session cookie, else its address; a new cookie
  // goes into res when it has none.
  std::string ClientKey(const httplib::Request& req, httplib::Response& res);

  // A reader of the log shown: a read-only open of m_directory, else one of
  // m_disk's; *status (when given) what a read-only open found.
  int32_t OpenLog(ZKLOGHANDLE* h, ZKLogReadStatus* status = 0);
  void OnWatch() ZK_EXCLUDES(m_livelock);  // m_watcher
  void OnCount() ZK_EXCLUDES(m_livelock);  // m_counter
  std::string SummaryJson() ZK_EXCLUDES(m_livelock);

  // Constant after Start.
  std::unique_ptr<httplib::Server> m_server;
  std::unique_ptr<ViewerGate> m_gate;  // Linux: the front door (ViewerGate.h)
  int m_listenFd = -1;                 // the server's listening socket, once bound
  std::thread m_listener;
  std::atomic<bool> m_listenEnded{false};  // set by m_listener when the server has stopped
  IZKFSLogSystem* m_system = 0;  // referenced from Start to Stop
  IDisk* m_disk = 0;
  std::string m_directory;  // read-only open of this directory instead of m_disk
  std::string m_address, m_token, m_url, m_title;
  uint16_t m_port = 0;
  bool m_loopback = true, m_wildcard = false, m_live = true;
  std::vector<std::string> m_hosts;  // allowed Host values, with the port
  std::vector<std::string> m_names;  // names given in the options (ZKViewerOptions::hosts)
  std::shared_ptr<const Catalog> m_catalog;  // null: types shown as numbers
  std::string m_catalogWarning;               // why a catalog could not be read
  uint32_t m_pollMs = 1000;
  ZKViewerSummaryFn m_summaryFn = 0;
  void* m_summaryContext = 0;

  CZKMutex m_sessionlock;
  // Keyed by client key + " " + cursor.
  std::map<std::string, std::shared_ptr<Session>> m_sessions ZK_GUARDED_BY(m_sessionlock);

  CZKMutex m_livelock ZK_ACQUIRED_AFTER(m_sessionlock);
  CZKCondition m_livechanged;  // signalled (all) on a new look, and on stopping
  bool m_stopping ZK_GUARDED_BY(m_livelock) = false;
  std::deque<std::pair<uint64_t, LogItem>> m_ring ZK_GUARDED_BY(m_livelock);  // newest last, numbered
  uint64_t m_nextSeq ZK_GUARDED_BY(m_livelock) = 1;
  uint64_t m_resetSeq ZK_GUARDED_BY(m_livelock) = 0;  // last number at which the watcher lost track
  int m_streams ZK_GUARDED_BY(m_livelock) = 0;        // live streams open
  bool m_counted ZK_GUARDED_BY(m_livelock) = false;
  uint64_t m_records ZK_GUARDED_BY(m_livelock) = 0;
  uint32_t m_oldest ZK_GUARDED_BY(m_livelock) = 0;
  uint32_t m_newest ZK_GUARDED_BY(m_livelock) = 0;

  std::thread m_watcher, m_counter;

  // The last few overviews, newest last; a new record (m_nextSeq) makes
  // them old. m_statslock is held for a whole count.
  CZKMutex m_statslock;
  std::deque<std::pair<std::string, std::shared_ptr<const Stats>>> m_stats ZK_GUARDED_BY(m_statslock);
  std::atomic<int> m_statsQueued{0};  // requests counting or waiting to count
};

}  // namespace zkviewer

#endif  // ZKVIEWER_CZKVIEWER_H
