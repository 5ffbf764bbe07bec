// SPDX-License-Identifier: Apache-2.0
// zklog_export_bench: the export formats of the zklog tool against each
// other, measured in one run with alternating rounds.
//
//   zklog_export_bench [--records N] [--rounds N]
//
// Each peer formats the same --records records (200,000, made up like the
// demo's, every text field used) and writes them to /dev/null:
//   csv          the tool's CSV writer
//   json         the tool's JSON Lines writer
//   json-dom     the same objects built as nlohmann::ordered_json and
//                dumped, as the tool's JSON writer did before
// Round r starts with peer r mod 3. Every peer runs once untimed first, and
// its output is checked to hold one line per record (plus CSV's header).
// Printed: the best round of each peer in records per second, and the ratio
// of each to csv.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Fields.h"
#include "Formats.h"

using namespace zklog;

namespace {

std::vector<LogItem> MakeRecords(size_t n) {
  static const char* users[] = {"admin", "j.novak", "s.chen", "night.guard", "m.garcia", "system"};
  static const char* devices[] = {"NVR-MAIN-01", "NVR-WH-01", "CAM-PARK-N", "ENC-GATE", "WS-CONTROL-1"};
  static const char* groups[] = {"Main Building", "Warehouse", "Parking", "Perimeter", "Control Room"};
  static const char* channels[] = {"CH01 Entrance", "CH02 Lobby", "CH04 Yard", "CH01 North Lot", ""};
  std::vector<LogItem> out(n);
  for (size_t i = 0; i < n; ++i) {
    LogItem& r = out[i];
    r = NewItem();
    r.time = ZKLogTimeMake(2026, 3, 1 + (int)(i / 86400) % 28, (int)(i / 3600) % 24, (int)(i / 60) % 60, (int)i % 60);
    r.type = 1 + (int)(i % 11);
    r.info = (int)(i % 7);
    r.detail = (int)(i * 37 % 1000);
    r.devicetype = 1 + (int)(i % 4);
    r.chntype = (int)(i % 2);
    SetField(r.user, sizeof(r.user), users[i % 6], "user", 0);
    SetField(r.devicename, sizeof(r.devicename), devices[i % 5], "devicename", 0);
    SetField(r.groupname, sizeof(r.groupname), groups[i % 5], "groupname", 0);
    SetField(r.chnname, sizeof(r.chnname), channels[i % 5], "chnname", 0);
  }
  return out;
}

// The JSON writer as it was: one ordered_json object per record.
void JsonDom(const std::vector<LogItem>& records, FILE* out) {
  for (const LogItem& item : records) {
    nlohmann::ordered_json j;
    for (const Field& f : Fields()) {
      if (!f.exported) continue;
      if (f.kind == FieldKind::kType || f.kind == FieldKind::kInt) j[f.name] = FieldInt(f, item);
      else if (f.kind != FieldKind::kHex || !FieldText(f, item).empty()) j[f.name] = FieldText(f, item);
    }
    std::string line = j.dump();
    line += '\n';
    fwrite(line.data(), 1, line.size(), out);
  }
  fflush(out);
}

void ToolWriter(OutputFormat format, const std::vector<LogItem>& records, FILE* out) {
  std::unique_ptr<RecordWriter> w = MakeRecordWriter(format, out);
  for (const LogItem& item : records) w->Add(item);
  w->Finish();
}

size_t Lines(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  size_t n = 0;
  int c;
  while (f && (c = getc(f)) != EOF) n += c == '\n';
  if (f) fclose(f);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 200000;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--records")) records = strtoul(argv[i + 1], 0, 10);
    else if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
  }
  const std::vector<LogItem> recs = MakeRecords(records);
  struct Peer {
    const char* name;
    std::function<void(FILE*)> run;
    size_t extraLines;
    double best = 1e99;
  } peers[] = {
      {"csv", [&](FILE* f) { ToolWriter(OutputFormat::kCsv, recs, f); }, 1},
      {"json", [&](FILE* f) { ToolWriter(OutputFormat::kJson, recs, f); }, 0},
      {"json-dom", [&](FILE* f) { JsonDom(recs, f); }, 0},
  };
  // Untimed: check each peer's output.
  for (Peer& p : peers) {
    const std::string path = std::string("zklog-export-bench-") + p.name + ".out";
    FILE* f = fopen(path.c_str(), "wb");
    p.run(f);
    fclose(f);
    const size_t lines = Lines(path);
    remove(path.c_str());
    if (lines != records + p.extraLines) {
      fprintf(stderr, "%s: %zu lines for %zu records\n", p.name, lines, records);
      return 1;
    }
  }
  FILE* null = fopen("/dev/null", "wb");
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      Peer& p = peers[(r + k) % 3];
      auto t0 = std::chrono::steady_clock::now();
      p.run(null);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      p.best = std::min(p.best, s);
    }
  }
  fclose(null);
  printf("export of %zu records to /dev/null, best of %d rounds\n", records, rounds);
  for (const Peer& p : peers)
    printf("  %-9s %8.3f s  %10.0f records/s  %.2f x csv time\n", p.name, p.best, records / p.best, p.best / peers[0].best);
  return 0;
}
