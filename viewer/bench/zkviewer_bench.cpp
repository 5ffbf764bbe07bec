// SPDX-License-Identifier: Apache-2.0
// zkviewer_bench: the viewer's overview and first page on a full wrapped
// log, as `zklog serve` answers them over HTTP on loopback.
//
// It builds the log once in --dir (the benchmark sequence of BenchUtil.h,
// written through ZKLogWrite with the flush turned off, so that the build
// takes seconds; kept for the next run), starts `zklog serve` on it, and
// times each request: the first of a kind cold (the server's caches empty,
// the log in the page cache), then warm repeats, each with a filter the
// server has not counted before (a one-second longer range, or an
// exclusion of a user no record has), so that no answer comes from the
// server's cache of results. The server's peak resident memory is read
// from /proc at the end. Every answer is checked for its counts; times are
// printed, never checked.
//
//   zkviewer_bench --zklog build/bin/zklog [--dir DIR] [--records N] [--rounds R]
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "ZKWin32Fault.h"

extern char** environ;

namespace {

using zkbench::Now;
using Json = nlohmann::json;

struct Options {
  std::string zklog, dir;  // default: zkviewer-bench under the temporary directory
  uint64_t records = zkbench::kFullWrites + 904;  // a wrapped log of 2,094,984 records
  int rounds = 5;
} g_opt;

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "zkviewer_bench: %s\n", what.c_str());
  exit(1);
}

BOOL NoFlush(HANDLE) { return TRUE; }

// Records 0 .. n-1 of the benchmark sequence, through the library.
void BuildLog(const std::string& dir, uint64_t n) {
  printf("building a log of %llu writes in %s ...\n", (unsigned long long)n, dir.c_str());
  fflush(stdout);
  const double t0 = Now();
  zkbench::RemoveTree(dir);
  zkbench::MakeDirs(dir);
  if (ZKLogInitialize(dir.c_str()) != 0) Die("ZKLogInitialize " + dir);
  ZKWin32Syscalls table = ZKWin32GetSyscalls();
  table.FlushFileBuffers = NoFlush;
  ZKWin32SetSyscalls(&table);
  LogItem item;
  for (uint64_t i = 0; i < n; i++) {
    zkbench::MakeRecord(i, &item);
    if (ZKLogWrite(NULL, &item, 0) != 0) Die("ZKLogWrite while building");
  }
  ZKWin32SetSyscalls(NULL);
  if (ZKLogFlush(NULL) != 0) Die("ZKLogFlush");
  ZKLogInvalidate();
  zkbench::SyncFile(zkbench::JoinPath(dir, ZKLOG_DATA_FILE));
  printf("  built in %.1f s\n", Now() - t0);
}

struct Server {
  pid_t pid = 0;
  std::string host;
  int port = 0;
};

Server StartServe(const std::string& dir) {
  int out[2];
  if (pipe(out) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // On loopback, for this measurement only: no token to carry.
  std::vector<std::string> args = {g_opt.zklog, "serve", dir, "--listen", "127.0.0.1:0", "--no-token"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(0);
  Server s;
  if (posix_spawn(&s.pid, g_opt.zklog.c_str(), &fa, 0, argv.data(), environ) != 0) Die("cannot start " + g_opt.zklog);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, (size_t)n);
  const size_t at = text.find("http://127.0.0.1:");
  if (at == std::string::npos) Die("zklog serve printed no URL: " + text);
  s.host = "127.0.0.1";
  s.port = atoi(text.c_str() + at + 17);
  return s;
}

uint64_t PeakKb(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (fgets(line, sizeof(line), f))
    if (strncmp(line, "VmHWM:", 6) == 0) kb = strtoull(line + 6, 0, 10);
  fclose(f);
  return kb;
}

Json Get(httplib::Client& c, const std::string& path, double* seconds) {
  const double t0 = Now();
  auto r = c.Get(path);
  *seconds = Now() - t0;
  if (!r || r->status != 200) Die("GET " + path + ": " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
  return Json::parse(r->body);
}

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '=' || ch == '&') out += (char)ch;
    else {
      char b[4];
      snprintf(b, sizeof(b), "%%%02X", ch);
      out += b;
    }
  }
  return out;
}

struct Timing {
  double cold = 0;
  std::vector<double> warm;
  double Median() const {
    std::vector<double> w = warm;
    std::sort(w.begin(), w.end());
    return w.empty() ? 0 : w[w.size() / 2];
  }
};

void Row(const char* what, const Timing& t, const std::string& note) {
  printf("| %s | %.1f ms | %.1f ms | %s |\n", what, t.cold * 1e3, t.Median() * 1e3, note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--zklog") g_opt.zklog = v;
    else if (k == "--dir") g_opt.dir = v;
    else if (k == "--records") g_opt.records = strtoull(v.c_str(), 0, 10);
    else if (k == "--rounds") g_opt.rounds = atoi(v.c_str());
    else Die("unknown option " + k);
  }
  if (g_opt.zklog.empty()) Die("give --zklog PATH");
  signal(SIGPIPE, SIG_IGN);
  if (g_opt.dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    g_opt.dir = zkbench::JoinPath(tmp && *tmp ? tmp : P_tmpdir, "zkviewer-bench");
  }
  const std::string log = zkbench::JoinPath(g_opt.dir, ("log-" + std::to_string(g_opt.records)).c_str());
  const std::string ok = log + ".ok";
  struct stat st;
  if (stat(ok.c_str(), &st) != 0) {
    BuildLog(log, g_opt.records);
    FILE* f = fopen(ok.c_str(), "w");
    if (f) fclose(f);
  }
  // The whole log in the page cache, as on a host that has been running.
  {
    FILE* f = fopen(zkbench::JoinPath(log, ZKLOG_DATA_FILE).c_str(), "rb");
    std::vector<char> b(1 << 20);
    while (f && fread(b.data(), 1, b.size(), f) > 0) {
    }
    if (f) fclose(f);
  }

  Server s = StartServe(log);
  httplib::Client c(s.host, s.port);
  c.set_read_timeout(120, 0);
  double t;
  Json info = Get(c, "/api/info", &t);
  const uint64_t records = info["summary"]["records"].get<uint64_t>();
  const std::string newest = info["summary"]["newest"].get<std::string>();
  printf("log: %llu records, wrapped %s, %s to %s\n", (unsigned long long)records,
         info["summary"]["wrapped"].dump().c_str(), info["summary"]["oldest"].get<std::string>().c_str(),
         newest.c_str());

  printf("\n| request | first | warm (median of %d) | result |\n|---|---|---|---|\n", g_opt.rounds);
  // First page.
  Timing page;
  for (int i = 0; i <= g_opt.rounds; ++i) {
    Json j = Get(c, "/api/records?limit=100", &t);
    if (j["records"].size() != std::min<uint64_t>(100, records)) Die("first page: wrong number of records");
    (i ? page.warm.push_back(t) : (void)(page.cold = t));
  }
  Row("first page, no filter (`/api/records?limit=100`)", page, "100 records");

  // The unfiltered histogram: from the index. The first without a range,
  // then up to the end of the newest day, one second longer each round.
  Timing hist;
  Json h;
  for (int i = 0; i <= g_opt.rounds; ++i) {
    const std::string until = i ? "until=" + newest.substr(0, 10) + " 23:59:" + std::to_string(10 + i) : "";
    h = Get(c, "/api/histogram?" + Escape(until), &t);
    if (h["total"].get<uint64_t>() != records) Die("the unfiltered histogram counts " + h["total"].dump());
    (i ? hist.warm.push_back(t) : (void)(hist.cold = t));
  }
  Row("histogram, no filter", hist,
      h["source"].get<std::string>() + ", " + std::to_string(h["bars"].size()) + " bars of " +
          h["intervalText"].get<std::string>() + ", total " + h["total"].dump());

  // Filters matching about 1 % of the records: histogram and facets (one
  // pass, which the facets request then takes from the cache).
  const std::vector<std::pair<std::string, std::string>> filters = {
      {"types=3&group=Building 3", "type 3 of group 3"},
      {"channel=Channel 7", "one channel of 64"},
      {"device=~ipc-0004", "a piece of the device name, any case"},
  };
  for (const auto& f : filters) {
    Timing both;
    uint64_t total = 0;
    for (int i = 0; i <= g_opt.rounds; ++i) {
      const std::string q = Escape(f.first + "&exclude-user=nobody-" + std::to_string(i));
      double t1, t2;
      Json hj = Get(c, "/api/histogram?" + q, &t1);
      Json fj = Get(c, "/api/facets?" + q, &t2);
      total = hj["total"].get<uint64_t>();
      if (fj["total"].get<uint64_t>() != total) Die("histogram and facets disagree for " + f.first);
      (i ? both.warm.push_back(t1 + t2) : (void)(both.cold = t1 + t2));
    }
    char note[160];
    snprintf(note, sizeof(note), "%llu records (%.2f %%)", (unsigned long long)total, 100.0 * (double)total / (double)records);
    Row(("histogram + facets, `" + f.first + "` (" + f.second + ")").c_str(), both, note);
  }
  // Facets of the whole log: a pass over every record.
  {
    Timing all;
    for (int i = 0; i <= std::min(g_opt.rounds, 2); ++i) {
      Json fj = Get(c, "/api/facets?" + Escape("exclude-user=nobody-" + std::to_string(100 + i)), &t);
      if (fj["total"].get<uint64_t>() != records) Die("the facets of the whole log count " + fj["total"].dump());
      (i ? all.warm.push_back(t) : (void)(all.cold = t));
    }
    Row("facets, no filter (a pass over every record)", all, std::to_string(records) + " records");
  }
  const uint64_t peak = PeakKb(s.pid);
  printf("\nzklog serve's peak resident memory (VmHWM): %.1f MB\n", (double)peak / 1024.0);
  kill(s.pid, SIGTERM);
  int status = 0;
  waitpid(s.pid, &status, 0);
  return 0;
}
