// SPDX-License-Identifier: Apache-2.0
// zklog info: the summary of a log from its heads and index, with the quick
// check that index and data agree and the library's own verdict, all through
// its read-only open (which never writes, mends or locks anything).
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "CommandsInternal.h"
#include "Formats.h"
#include "Platform.h"
#include "read/LiveRead.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

// Reports on a log by comparing its index with its data twice. A quick probe looks at the first
// and last counted record of each used cluster and yields a list of places where the two disagree.
// That one list then feeds the warnings, the text or JSON summary and the exit status, so these
// stay consistent. A second, independent open lets the library read through the whole log, and its
// flags and counts are put into words at the end of the report.
std::vector<std::string> CheckCountedRecords(LiveLog& log, uint64_t* unreadable) {
  std::vector<std::string> places;
  *unreadable = 0;
  // An empty list here means that nothing was compared, not that index and data agree, so the
  // summaries test Readable() as well.
  if (!log.Readable()) return places;  // a log that refuses readers: no record is read
  const ZKLogLayout& layout = log.Layout();
  const uint32_t perCluster = layout.percluster;
  std::vector<LogItem> last, slot;
  for (uint32_t c = 0; c < layout.clusters; ++c) {
    const ZKLogEntry& e = log.Entry(c);
    // The bound keeps the slot numbers inside the cluster even when an entry holds a larger count.
    const uint32_t count = std::min(e.count, perCluster);
    if (count == 0) continue;
    const std::string where = "cluster " + std::to_string(c);
    uint32_t read = 0;
    std::string why;
    // The data file may end before the last record the entry counts.
    const bool haveLast = log.ReadSlots(c, count - 1, 1, &last, &read, &why) && read == 1;
    // A short read that gives no reason means the file ends early. A read that failed with a
    // reason goes on to the magic check below.
    if (!haveLast && why.empty()) {
      std::vector<LogItem> all;
      uint32_t present = 0;
      // Reading from slot 0 tells how many counted records the file still holds. With count 100
      // and 60 present, 40 are added to the unreadable ones and the place names records 60-99. A
      // failed read counts as none present.
      if (!log.ReadSlots(c, 0, count, &all, &present, &why)) present = 0;
      *unreadable += count - present;
      places.push_back(where + ", records " + std::to_string(present) + "-" + std::to_string(count - 1) + " of " +
                       ZKLOG_DATA_FILE + " that the index counts lie beyond the end of the file (" +
                       std::to_string(log.Layout().datasize) + " bytes)");
      continue;
    }
    // Only the two ends are probed, so a bad record between them is left to the library's full
    // read. The last record is already in hand and is not read again.
    for (uint32_t k : {0u, count - 1}) {
      const bool got = k == count - 1 ? haveLast : log.ReadSlots(c, k, 1, &slot, &read, &why) && read == 1;
      // A record that could not be read gets magic 0, which differs from the record magic and so
      // is reported too.
      const uint32_t magic = got ? (k == count - 1 ? last[0].magic : slot[0].magic) : 0;
      if (magic != ZKLOG_ITEM_MAGIC) {
        *unreadable += 1;
        places.push_back(where + ", record " + std::to_string(k) + " of " + ZKLOG_DATA_FILE +
                         " that the index counts has record magic " + std::to_string(magic) + ", not 264");
      }
      // With one record, first and last are the same slot; without this stop it would be reported
      // and counted twice.
      if (count == 1) break;
    }
  }
  return places;
}

// For callers that have no list of places yet: runs the probe itself and drops the count of
// unreadable records, which the text does not show.
void PrintSummary(LiveLog& log, FILE* out) {
  uint64_t unreadable = 0;
  PrintSummary(log, out, CheckCountedRecords(log, &unreadable));
}

void PrintSummary(LiveLog& log, FILE* out, const std::vector<std::string>& places) {
  const ZKLogLayout& l = log.Layout();
  IndexSummary s = log.Summarize();
  fprintf(out, "Log in %s\n", log.Directory().c_str());
  // Version, access, group and capacity are printed only when the head was read; the cluster
  // figures are printed either way.
  if (l.headread) {
    fprintf(out, "  version        0x%05X\n", l.version);
    fprintf(out, "  access         %s\n", AccessText(l.access).c_str());
    fprintf(out, "  group          %u\n", l.group);
    fprintf(out, "  capacity       %s (%llu sectors of 8 KiB, %u blocks), taken from the drive's free space when formatted\n",
            Bytes(l.sectornum * kSectorSize).c_str(), (unsigned long long)l.sectornum, l.blocknum);
    // The cast comes before the product so that it is computed in 64 bits: 100000 clusters of
    // 50000 records make 5000000000, more than 32 bits hold.
    fprintf(out, "  log area       %s in %s: %u clusters of %u records (%llu records at most)\n",
            Bytes((uint64_t)l.logsectors * kSectorSize).c_str(), ZKLOG_DATA_FILE, l.clusters, l.percluster,
            (unsigned long long)l.clusters * l.percluster);
  } else {
    fprintf(out, "  head           held by the running host (%s is not read)\n", ZKLOG_HEAD_FILE);
    fprintf(out, "  log area       in %s: %u clusters of %u records (%llu records at most)\n", ZKLOG_DATA_FILE,
            l.clusters, l.percluster, (unsigned long long)l.clusters * l.percluster);
  }
  fprintf(out, "  clusters used  %u, current cluster %u, %s\n", s.clustersUsed, l.curclus,
          log.Wrapped() ? "wrapped (the oldest clusters have been reused)" : "not wrapped");
  fprintf(out, "  records        %llu\n", (unsigned long long)s.records);
  // Without records the packed times are 0 and stand for no date, so both lines are left out.
  if (s.records) {
    fprintf(out, "  oldest         %s\n", RxTimeText(s.oldest).c_str());
    fprintf(out, "  newest         %s\n", RxTimeText(s.newest).c_str());
  }
  // The order of the cases matters: uncounted records are told first, then a log that refuses
  // readers, then the places. Agreement is stated only when none of these applies.
  std::string save = "cluster " + std::to_string(l.curclus) + " holds " + std::to_string(s.currentCount) + " records; ";
  if (s.uncounted)
    save += std::to_string(s.uncounted) +
            " more record(s) in its last data sector are not in the index (a save was cut between data and index)";
  else if (!log.Readable() && s.records)
    save += "its records are not read (the log refuses readers)";
  else if (!places.empty())
    save += "index and data DISAGREE in " + std::to_string(places.size()) + " place(s) (see the warnings)";
  else
    save += "index and data agree";
  fprintf(out, "  last save      %s\n", save.c_str());
  if (log.Live())
    fprintf(out, "  live read      a running host holds the log; its files are read without a lock, as last saved\n");
}

namespace {

using Json = nlohmann::ordered_json;

// The ordered JSON type keeps keys in the order they are assigned, so moving a line here changes
// the output. Values that are not known become null and their keys stay.
Json SummaryJson(LiveLog& log, const std::vector<std::string>& places, uint64_t unreadable) {
  const ZKLogLayout& l = log.Layout();
  IndexSummary s = log.Summarize();
  Json j;
  const Json none(nullptr);
  j["directory"] = log.Directory();
  j["version"] = l.headread ? Json(l.version) : none;
  j["access"] = l.headread ? Json(l.access) : none;
  j["group"] = l.headread ? Json(l.group) : none;
  j["capacity_bytes"] = l.headread ? Json(l.sectornum * kSectorSize) : none;
  j["clusters"] = l.clusters;
  j["records_per_cluster"] = l.percluster;
  j["records_max"] = (uint64_t)l.clusters * l.percluster;
  j["clusters_used"] = s.clustersUsed;
  j["current_cluster"] = l.curclus;
  j["wrapped"] = log.Wrapped();
  j["records"] = s.records;
  j["oldest"] = s.records ? Json(RxTimeText(s.oldest)) : Json(nullptr);
  j["newest"] = s.records ? Json(RxTimeText(s.newest)) : Json(nullptr);
  j["current_count"] = s.currentCount;
  j["uncounted"] = s.uncounted;
  // The same condition under which the text says that index and data agree. A log that refuses
  // readers still passes when it has no records, as there is nothing to compare.
  j["index_and_data_agree"] = (log.Readable() || !s.records) && places.empty() && s.uncounted == 0;
  j["unreadable_records"] = unreadable;
  j["problems"] = places;
  j["live"] = log.Live();
  return j;
}

}  // namespace

// Searches every record of `dir` through a read-only open of its own, so
// that the open checks each cluster's records against its entry; *st: what
// it found.
int32_t ReadOnlyCheck(const std::string& dir, ZKLogReadStatus* st) {
  ZKLOGHANDLE h = 0;
  int32_t r = ZKLogOpenReadOnly(dir.c_str(), &h, st);
  // No handle was opened, so there is none to close.
  if (r != 0) return r;
  r = ZKLogSetupRange(h, 0, 0, 0xFFFFFFFFu);
  LogItem items[64];
  // The items are thrown away; reading them is what makes the library check them. A failed range
  // setup skips the loop and its code is returned.
  uint32_t got = 0;
  while (r == 0) r = ZKLogReadItems(h, items, 64, &got);
  // Taken after the loop, to include what the reading found, and before the close, which ends the
  // handle.
  ZKLogGetReadStatus(h, st);
  ZKLogClose(h);
  // The end of the records is how a complete pass stops, so it counts as success.
  return r == ZK_ERR_EOF ? 0 : r;
}

// The library's read-only open in words: what it found, or why it failed.
std::string ReadOnlyVerdict(int32_t r, const ZKLogReadStatus& st) {
  if (r != 0)
    return "read-only open failed: " + std::to_string(r) + " (" + ZKLogResultText(r) + ")" +
           (st.problem[0] ? std::string(": ") + st.problem : std::string());
  // A log held by a running host is no damage, so that flag is masked out; RunInfo uses the same
  // mask.
  const uint32_t damage = st.flags & ~(uint32_t)ZKLOG_RS_LIVE;
  std::string words = "read-only open: ";
  if (!damage) return words + "no problem found in " + std::to_string(st.counted) + " counted record(s)";
  char flags[16];
  // Eight hex digits, the prefix and the final zero take 11 bytes at most, so 16 are enough.
  snprintf(flags, sizeof flags, "0x%02X", damage);
  words += std::string("DAMAGE (flags ") + flags + "): " + st.problem;
  if (st.cut) words += "; " + std::to_string(st.cut) + " counted record(s) lie beyond the end of " + kDataFile;
  if (st.unreadable) words += "; " + std::to_string(st.unreadable) + " counted record(s) without the record magic";
  if (st.disagreeing) words += "; " + std::to_string(st.disagreeing) + " cluster(s) whose entry disagrees with its records";
  return words;
}

int RunInfo(const std::string& dir, const std::string& format) {
  const char* cmd = "info";
  if (format != "text" && format != "json") return Usage(cmd, "--format must be text or json");
  LiveLog log;
  if (int r = log.Open(cmd, dir, true)) return r;
  uint64_t unreadable = 0;
  const std::vector<std::string> places = CheckCountedRecords(log, &unreadable);
  // Warnings go to stderr so that stdout carries nothing but the report, which a program may parse
  // as JSON.
  for (const std::string& p : places) fprintf(stderr, "zklog %s: warning: %s: %s\n", cmd, dir.c_str(), p.c_str());
  // The library's view, through its read-only open: it never writes, mends
  // or locks anything, and says what it finds wrong.
  ZKLogReadStatus st;
  const int32_t check = ReadOnlyCheck(dir, &st);
  const bool damage = check != 0 || (st.flags & ~(uint32_t)ZKLOG_RS_LIVE) != 0;
  // The status follows the probe's places alone; what the library finds is told in the output
  // only.
  const int status = places.empty() ? kExitOk : kExitIncomplete;
  if (format == "json") {
    Json j = SummaryJson(log, places, unreadable);
    // This key is present only when the library reports a problem, unlike the keys of the summary.
    if (damage) j["library_problem"] = ReadOnlyVerdict(check, st);
    printf("%s\n", j.dump().c_str());
    fflush(stdout);
    return status;
  }
  PrintSummary(log, stdout, places);
  printf("  library        %s\n", ReadOnlyVerdict(check, st).c_str());
  fflush(stdout);
  return status;
}

// --- The row of the command table ------------------------------------------

Command InfoCommand() {
  // Shared by both lambdas because the parser keeps a reference to the string and writes to it
  // after this function has returned; run then reads the parsed value.
  auto format = std::make_shared<std::string>("text");
  Command c;
  c.name = "info";
  c.help = "Summary of a log: head, capacity, clusters, records, times, last save";
  c.options = [format](CLI::App* app) {
    app->add_option("--format", *format, "text, or json (one object, for monitoring)")->capture_default_str();
  };
  c.run = [format](const std::string& dir) { return RunInfo(dir, *format); };
  return c;
}

}  // namespace zklog
