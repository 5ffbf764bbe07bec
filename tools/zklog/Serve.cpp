// SPDX-License-Identifier: Apache-2.0
// zklog serve: the viewer of the ZKLogViewer library over a log that no
// host holds (a stopped host, a copy, a backup). The log is looked at first
// as every read-only command does, then opened through the library, which
// holds it for as long as the viewer runs; Ctrl-C (SIGINT) or SIGTERM stops
// the viewer and closes the log without a write. Built only with the viewer
// (ServeMissing.cpp stands in for it otherwise; the row is ServeCommand.cpp).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Commands.h"
#include "CommandsInternal.h"
#include "read/LiveRead.h"
#include "Fields.h"
#include "ZKViewer/ZKViewer.h"

namespace zklog {

namespace {

volatile sig_atomic_t s_stop = 0;
void OnStopSignal(int) { s_stop = 1; }

// "ADDR:PORT", "[v6]:PORT", or ADDR alone (any free port).
bool SplitListen(const std::string& text, std::string* addr, uint16_t* port) {
  std::string a = text, p;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    a = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      p = text.substr(close + 2);
    }
  } else {
    size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      a = text.substr(0, colon);
      p = text.substr(colon + 1);
    }
  }
  *port = 0;
  if (!p.empty()) {
    char* end = 0;
    unsigned long v = strtoul(p.c_str(), &end, 10);
    if (*end != 0 || v > 65535 || p[0] == '-') return false;
    *port = (uint16_t)v;
  }
  *addr = a;
  return !a.empty();
}

void CopyText(char* out, size_t size, const std::string& text) {
  snprintf(out, size, "%s", text.c_str());
}

// What `info` says about the log, taken once: nothing changes it while the
// viewer holds it.
int32_t FillSummary(void* context, ZKViewerSummary* out) {
  *out = *static_cast<const ZKViewerSummary*>(context);
  return 0;
}

}  // namespace

int RunServe(const std::string& dir, const ServeOptions& options) {
  const char* cmd = "serve";
  std::string addr;
  uint16_t port = 0;
  if (!SplitListen(options.listen, &addr, &port))
    return Usage(cmd, "--listen \"" + options.listen + "\": give ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:0");

  ZKViewerSummary summary;
  memset(&summary, 0, sizeof(summary));
  {
    // A log that a running host holds is read as it is saved (Linux): the
    // viewer reads through the library's read-only open, which locks nothing.
    LiveLog log;
    if (int r = log.Open(cmd, dir)) return r;
    IndexSummary s = log.Summarize();
    summary.records = s.records;
    summary.oldest = s.oldest;
    summary.newest = s.newest;
    summary.wrapped = log.Wrapped() ? 1 : 0;
    CopyText(summary.lastSave, sizeof(summary.lastSave),
             s.uncounted ? std::to_string(s.uncounted) + " record(s) after the last index save" : "index and data agree");
    // What the library's read-only open finds: damage shows in the health line.
    ZKLogReadStatus st;
    const int32_t check = ReadOnlyCheck(dir, &st);
    const bool damage = check != 0 || (st.flags & ~(uint32_t)ZKLOG_RS_LIVE) != 0;
    summary.healthy = !s.uncounted && !damage ? 1 : 0;
    CopyText(summary.health, sizeof(summary.health),
             damage            ? "DAMAGED: " + ReadOnlyVerdict(check, st) + " ('zklog verify' tells more)"
             : s.uncounted     ? "heads accepted; a save was cut between data and index ('zklog verify' tells more)"
                               : "heads accepted, index readable, " + std::to_string(s.clustersUsed) + " clusters in use");
    if (check != 0 && check != ZK_ERR_EOF) return LibraryFail(cmd, dir, "ZKLogOpenReadOnly", check);
  }

  // The catalog as query finds it (a warning when it cannot be read); the
  // viewer reads the same file.
  UseCatalog(cmd, options.catalog, dir);
  std::string how;
  const std::string catalog = zkrecord::FindCatalog(options.catalog, dir, &how);

  const char* envToken = getenv("ZKLOG_VIEWER_TOKEN");
  std::string hosts;
  for (const std::string& h : options.hosts) hosts += (hosts.empty() ? "" : ",") + h;
  // The page names the log's folder only: a full path says more about the
  // machine than the operator needs in a tab (the console line has it).
  const size_t slash = dir.find_last_of("/\\", dir.size() > 1 ? dir.size() - 2 : 0);
  std::string folder = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  const std::string title = "zklog serve " + folder;
  ZKViewerOptions o;
  memset(&o, 0, sizeof(o));
  o.size = sizeof(o);
  o.address = addr.c_str();
  o.port = port;
  o.flags = ZKVIEWER_NO_LIVE | (options.noToken ? ZKVIEWER_NO_TOKEN_ON_LOOPBACK : 0);
  o.token = envToken && *envToken ? envToken : 0;
  o.hosts = hosts.c_str();
  o.directory = dir.c_str();  // read-only: the library never writes the log
  o.title = title.c_str();
  o.summary = FillSummary;
  o.summaryContext = &summary;
  o.catalog = catalog.c_str();
  ZKVIEWER viewer = 0;
  int32_t r = ZKViewerStart(&o, &viewer);
  if (r == ZK_ERR_ARG)
    return Usage(cmd, "--listen \"" + options.listen + "\" is no numeric address, or ZKLOG_VIEWER_TOKEN is not 16-128 "
                      "printable characters");
  if (r != 0) return LibraryFail(cmd, dir, "ZKViewerStart on " + options.listen, r);
  if (options.noToken && *ZKViewerToken(viewer)) {  // the viewer keeps its token off loopback
    ZKViewerStop(viewer);
    return Usage(cmd, "--no-token is for a loopback --listen without ZKLOG_VIEWER_TOKEN (--listen " + options.listen + ")");
  }

  signal(SIGINT, OnStopSignal);
  signal(SIGTERM, OnStopSignal);
  printf("zklog serve: %s at %s\n", dir.c_str(), ZKViewerUrl(viewer));
  printf("zklog serve: read only; Ctrl-C stops\n");
  fflush(stdout);
  while (!s_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ZKViewerStop(viewer);
  printf("zklog serve: stopped\n");
  return kExitOk;
}

}  // namespace zklog
