// `zklog query`: records of a log, read from its raw files by the live
// reader (LiveRead.h) — newest first, oldest first (--reverse), after a
// cursor (--after-cursor, --cursor-file), or followed as the host writes
// them (--follow) — filtered and printed in one of the formats.
//
// Counted records that cannot be read (the data file ends early, a record
// without the record magic, a failed read) are not skipped in silence: each
// place is named on stderr and the exit status is kExitIncomplete, or with
// --strict the query stops at the first (kExitFailure).
#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <memory>

#include "CommandTable.h"
#include "Commands.h"
#include "CommandsInternal.h"
#include "Cursor.h"
#include "Encoding.h"
#include "EventTypes.h"
#include "Fields.h"
#include "LiveRead.h"
#include "Platform.h"

namespace zklog {

namespace {

constexpr const char* kTimeForms =
    "give \"YYYY-MM-DD\", \"YYYY-MM-DD HH:MM\", \"YYYY-MM-DD HH:MM:SS\", now, today, yesterday or -N[smhd] (e.g. -2h)";

bool LocalTm(int64_t when, struct tm* tm) {
  time_t t = (time_t)when;
#if defined(_WIN32)
  return localtime_s(tm, &t) == 0;
#else
  return localtime_r(&t, tm) != 0;
#endif
}

uint32_t PackTm(const struct tm& tm) {
  return MakeTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A time option: the absolute forms of ParseTimeText, or now, today,
// yesterday (local midnight), -N[smhd] (N seconds, minutes, hours or days
// before now). `precision` as for ParseTimeText (today and yesterday are days).
bool ParseWhen(const std::string& text, uint32_t* t, TimePrecision* precision) {
  const int64_t now = (int64_t)time(0);
  struct tm tm;
  if (text == "now" || text == "today" || text == "yesterday") {
    if (!LocalTm(text == "yesterday" ? now - 86400 : now, &tm)) return false;
    *precision = TimePrecision::kSecond;
    if (text != "now") {
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      *precision = TimePrecision::kDay;
    }
    *t = PackTm(tm);
    return *t != 0;
  }
  if (text.size() >= 3 && text[0] == '-' && isdigit((unsigned char)text[1])) {
    char* end = 0;
    long long n = strtoll(text.c_str() + 1, &end, 10);
    static const struct { char unit; int64_t seconds; } units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    for (const auto& u : units) {
      if (end[0] != u.unit || end[1] != 0 || n > 100LL * 366 * 86400 / u.seconds) continue;
      if (!LocalTm(now - n * u.seconds, &tm)) return false;
      *precision = TimePrecision::kSecond;
      *t = PackTm(tm);
      return *t != 0;
    }
    return false;
  }
  return ParseTimeText(text, t, precision);
}

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = (char)tolower((unsigned char)c);
  return out;
}

bool ParseInt(const std::string& text, int32_t* out) {
  char* end = 0;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *out = (int32_t)v;
  return true;
}

}  // namespace

int ParseQuery(const char* cmd, const QueryOptions& o, QuerySpec* query) {
  TimePrecision p;
  if (!o.since.empty() && !ParseWhen(o.since, &query->since, &p))
    return Usage(cmd, "--since \"" + o.since + "\": " + kTimeForms);
  if (!o.until.empty()) {
    if (!ParseWhen(o.until, &query->until, &p)) return Usage(cmd, "--until \"" + o.until + "\": " + kTimeForms);
    // Inclusive: a day or a minute runs to its last second.
    if (p == TimePrecision::kDay) query->until |= (23u << 12) | (59u << 6) | 59u;
    if (p == TimePrecision::kMinute) query->until |= 59u;
  }
  if (query->since && query->until && query->since > query->until) return Usage(cmd, "--since is later than --until");
  if (!o.types.empty() && !o.mask.empty()) return Usage(cmd, "give --types or --mask, not both");
  if (!o.mask.empty()) {
    uint32_t m;
    if (!ParseUnsigned(o.mask, 0xFFFFFFFFull, &m)) return Usage(cmd, "--mask \"" + o.mask + "\" is not a 32-bit number");
    query->mask = m;
  }
  if (!o.types.empty()) {
    query->mask = 0;
    query->exactTypes = true;
    size_t start = 0;
    while (start <= o.types.size()) {
      size_t comma = o.types.find(',', start);
      std::string part = o.types.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      start = comma == std::string::npos ? o.types.size() + 1 : comma + 1;
      int32_t a, b;
      size_t dash = part.find('-', 1);
      bool ok;
      if (dash != std::string::npos && ParseEventType(part.substr(0, dash), &a) && ParseEventType(part.substr(dash + 1), &b))
        ok = a >= 0 && b >= a && b - a < 4096;
      else
        ok = ParseEventType(part, &a) && a >= 0 && ((b = a), true);
      if (!ok)
        return Usage(cmd, "--types: \"" + part + "\" is not a type number, a range like 8-11, or a type name (see 'zklog demo --help')");
      for (int32_t t = a; t <= b; ++t) {
        query->types.insert(t);
        query->mask |= 1u << (t & 31);
      }
    }
  }
  const struct {
    const char* option;
    const std::string& value;
    const char* field;
  } texts[] = {{"--user", o.user, "user"}, {"--device", o.device, "devicename"}, {"--group", o.group, "groupname"},
               {"--channel", o.channel, "chnname"}};
  for (const auto& t : texts) {
    if (t.value.empty()) continue;
    TextFilter f;
    f.field = FindField(t.field);
    f.substring = t.value[0] == '~';
    f.text = f.substring ? Lower(t.value.substr(1)) : t.value;
    if (f.substring && f.text.empty()) return Usage(cmd, std::string(t.option) + " \"~\": give the text to look for after ~");
    query->texts.push_back(f);
  }
  query->grep = Lower(o.grep);
  if (!o.info.empty()) {
    if (!ParseInt(o.info, &query->info)) return Usage(cmd, "--info \"" + o.info + "\" is not a 32-bit number");
    query->haveInfo = true;
  }
  if (!o.detail.empty()) {
    if (!ParseInt(o.detail, &query->detail)) return Usage(cmd, "--detail \"" + o.detail + "\" is not a 32-bit number");
    query->haveDetail = true;
  }
  if (o.format == "table") query->format = OutputFormat::kTable;
  else if (o.format == "csv") query->format = OutputFormat::kCsv;
  else if (o.format == "json") query->format = OutputFormat::kJson;
  else return Usage(cmd, "--format must be table, csv or json");
  query->limit = o.limit;
  query->writer.showCursor = o.showCursor;
  std::string why;
  if (!o.fields.empty() && !ParseFieldList(o.fields, &query->writer, &why)) return Usage(cmd, "--fields: " + why);
  if (!SetTextEncoding(o.encoding, &why)) return Usage(cmd, "--encoding: " + why);
  if (!o.afterCursor.empty() && !o.cursorFile.empty()) return Usage(cmd, "give --after-cursor or --cursor-file, not both");
  if (!o.afterCursor.empty()) {
    Cursor c;
    if (!Cursor::Parse(o.afterCursor, &c))
      return Usage(cmd, "--after-cursor \"" + o.afterCursor + "\" is not a cursor (CLUSTER:POSITION:DIGEST:PASS, as query prints it)");
  }
  if (o.interval < 0.05 || o.interval > 3600) return Usage(cmd, "--interval must lie between 0.05 and 3600 seconds");
  return kExitOk;
}

bool Matches(const QuerySpec& q, const LogItem& item) {
  // As the library's reader: type mask (no negative type), magic, time range.
  if (item.type < 0 || !(q.mask & (1u << (item.type & 31)))) return false;
  if (item.magic != ZKLOG_ITEM_MAGIC) return false;
  if (q.since && q.since > item.time) return false;
  if (q.until && q.until < item.time) return false;
  if (q.exactTypes && !q.types.count(item.type)) return false;
  if (q.haveInfo && item.info != q.info) return false;
  if (q.haveDetail && item.detail != q.detail) return false;
  for (const TextFilter& f : q.texts) {
    const std::string v = FieldText(*f.field, item);
    if (f.substring ? Lower(v).find(f.text) == std::string::npos : v != f.text) return false;
  }
  if (!q.grep.empty()) {
    bool found = false;
    for (const Field& f : Fields())
      if (f.kind == FieldKind::kText && Lower(FieldText(f, item)).find(q.grep) != std::string::npos) found = true;
    if (!found) return false;
  }
  return true;
}

namespace {

// Gaps as the query meets them: the first few named on stderr, all counted.
class GapReport {
public:
  GapReport(const char* cmd, const std::string& dir, bool strict) : m_cmd(cmd), m_dir(dir), m_strict(strict) {}
  void Add(const Gap& g) {
    m_records += g.count;
    if (++m_places <= kNamed)
      fprintf(stderr, "zklog %s: warning: %s: %s of %s that the index counts %s\n", m_cmd, m_dir.c_str(), g.Where().c_str(),
              kDataFile, g.why.c_str());
  }
  bool Stop() const { return m_strict && m_records > 0; }
  // The closing words and the exit status.
  int Finish() const {
    if (m_records == 0) return kExitOk;
    if (m_places > kNamed) fprintf(stderr, "zklog %s: warning: ... and %llu more place(s)\n", m_cmd, (unsigned long long)(m_places - kNamed));
    fprintf(stderr, "zklog %s: %s: %llu record(s) that the index counts could not be read; the result is incomplete%s\n",
            m_cmd, m_dir.c_str(), (unsigned long long)m_records,
            m_strict ? " (--strict: stopped at the first)" : " ('zklog verify' tells more)");
    return m_strict ? kExitFailure : kExitIncomplete;
  }

private:
  static constexpr uint64_t kNamed = 5;
  const char* m_cmd;
  std::string m_dir;
  bool m_strict;
  uint64_t m_records = 0, m_places = 0;
};

void SayNote(const char* cmd, const std::string& dir, const Tail::Note& note) {
  if (note.what == Tail::Note::kCleared)
    fprintf(stderr, "zklog %s: %s: the log was cleared or formatted; reading on from its oldest record\n", cmd, dir.c_str());
  else if (note.what == Tail::Note::kOverwritten)
    fprintf(stderr, "zklog %s: %s: the writer reused the cluster of the last record read: %s%llu record(s) were overwritten "
                    "before they were read; reading on from the oldest record still there\n",
            cmd, dir.c_str(), note.lostAtLeast ? "at least " : "", (unsigned long long)note.lost);
}

}  // namespace

int RunQuery(const std::string& dir, const QueryOptions& o) {
  const char* cmd = "query";
  QuerySpec query;
  if (int r = ParseQuery(cmd, o, &query)) return r;
#if defined(_WIN32)
  if (o.follow)
    return Fail(cmd, "--follow is not available on Windows: a running host opens the log exclusively, which forbids any "
                     "other open (and an open by zklog would keep the host from starting)");
#endif
  Cursor after;
  if (!o.afterCursor.empty()) Cursor::Parse(o.afterCursor, &after);
  if (!o.cursorFile.empty()) {
    std::string why;
    if (ReadCursorFile(o.cursorFile, &after, &why) < 0) return Fail(cmd, why);
  }
  const bool forward = o.reverse || o.follow || after.valid || !o.cursorFile.empty();

  LiveLog log;
  LogState state = log.Open(dir);
  if (state == LogState::kInUse)
    return Fail(cmd, log.Problem() + " (on Windows a running host's exclusive open forbids any other open)");
  if (int r = ExplainLogState(cmd, dir, state, log.Problem())) return r;
  if (log.Raw().head.access & kAccessNoReader)
    return Fail(cmd, "the log in " + dir + " refuses readers (access bit 0x08 is set in its head)");
  if (o.follow) {
    log.Raw().data.Unlock();  // never keep a host from opening its log
    log.Raw().unlocked = true;
  }
  if (log.Live())
    fprintf(stderr, "zklog %s: live read: a running host holds the log in %s; it is read without a lock, as saved "
                    "(the host saves every 16 records and on flush)\n", cmd, dir.c_str());

  std::unique_ptr<RecordWriter> writer = MakeRecordWriter(query.format, stdout, query.writer);
  // An export to a file or a pipe shows how far it got; records printed on
  // the terminal are their own.
  Progress progress("examined", !StdoutIsTerminal() && !o.follow);
  GapReport gaps(cmd, dir, o.strict);
  uint64_t printed = 0, examined = 0;
  const uint64_t counted = o.follow ? 0 : Summarize(log.Raw()).records;
  Cursor lastPrinted;
  bool full = false;
  auto visit = [&](const LogItem& item, const Cursor& cursor) {
    if (gaps.Stop()) return false;
    progress.Update(++examined, forward && (after.valid || !o.cursorFile.empty()) ? 0 : counted);
    if (!Matches(query, item)) return true;
    writer->Add(item, &cursor);
    lastPrinted = cursor;
    ++printed;
    full = query.limit && printed >= query.limit;
    return !full;
  };
  auto gap = [&](const Gap& g) { gaps.Add(g); };
  auto saveCursor = [&]() {
    if (o.cursorFile.empty() || !lastPrinted.valid) return true;
    std::string why;
    if (WriteCursorFile(o.cursorFile, lastPrinted, &why)) return true;
    Fail(cmd, why);
    return false;
  };

  std::string why;
  if (!forward) {
    if (!log.ScanNewestFirst(visit, gap, &why)) return Fail(cmd, dir + ": " + why);
    progress.Done();
    writer->Finish();
    return gaps.Finish();
  }

  // Following without a cursor starts with the newest records that match
  // (-n N, 10 when not given; all of them with --since), oldest first.
  if (o.follow && !after.valid && o.cursorFile.empty() && !query.since) {
    const uint64_t want = o.limitGiven ? o.limit : 10;
    std::vector<std::pair<LogItem, Cursor>> newest;
    Cursor top;
    if (!log.ScanNewestFirst(
            [&](const LogItem& item, const Cursor& cursor) {
              if (!top.valid) top = cursor;
              if (newest.size() >= want) return false;
              if (Matches(query, item)) newest.push_back({item, cursor});
              return true;
            },
            gap, &why))
      return Fail(cmd, dir + ": " + why);
    for (size_t i = newest.size(); i-- > 0;) {
      writer->Add(newest[i].first, &newest[i].second);
      lastPrinted = newest[i].second;
    }
    after = top;
    query.limit = 0;  // -n chose the start; following goes on without a bound
  } else if (o.follow) {
    query.limit = 0;
  }
  fflush(stdout);

  Tail tail(log, after);
  if (o.follow) CatchInterrupt();
  for (;;) {
    Tail::Note note;
    if (!tail.Poll(visit, gap, &note, &why)) {
      writer->Finish();
      saveCursor();
      return Fail(cmd, dir + ": " + why);
    }
    SayNote(cmd, dir, note);
    fflush(stdout);
    if (!o.follow || full || gaps.Stop()) break;
    if (!saveCursor()) return kExitFailure;
    for (double waited = 0; waited < o.interval && !Interrupted(); waited += 0.05) SleepMilliseconds(50);
    if (Interrupted()) break;
  }
  progress.Done();
  writer->Finish();
  if (!saveCursor()) return kExitFailure;
  return gaps.Finish();
}

Command QueryCommand() {
  auto q = std::make_shared<QueryOptions>();
  auto limit = std::make_shared<CLI::Option*>(nullptr);
  Command c;
  c.name = "query";
  c.help = "Print records, newest first (or oldest first, after a cursor, or as the host writes them)";
  c.options = [q, limit](CLI::App* app) {
    app->add_option("--since", q->since, "Earliest time, inclusive: \"YYYY-MM-DD\", \"YYYY-MM-DD HH:MM\", \"YYYY-MM-DD HH:MM:SS\", "
                                         "now, today, yesterday, -30m, -2h, -7d");
    app->add_option("--until", q->until, "Latest time, inclusive (a day or minute runs to its last second); the same forms");
    app->add_option("--types", q->types, "Record types: numbers, ranges and names, e.g. 1,3,8-11 or login,ptz");
    app->add_option("--mask", q->mask, "Type mask as the library takes it, e.g. 0x0C00 (bit type & 31)");
    app->add_option("--user", q->user, "User: the whole name, or ~text for a case-insensitive part of it");
    app->add_option("--device", q->device, "Device name: whole, or ~text");
    app->add_option("--group", q->group, "Group name: whole, or ~text");
    app->add_option("--channel", q->channel, "Channel name: whole, or ~text");
    app->add_option("--grep", q->grep, "Text found in any text field (case-insensitive)");
    app->add_option("--info", q->info, "Information code");
    app->add_option("--detail", q->detail, "Detail code");
    *limit = app->add_option("-n,--limit", q->limit, "Print at most N records (from the oldest with --reverse or a cursor; "
                                                     "with --follow: start with the newest N, default 10)");
    app->add_flag("--reverse", q->reverse, "Oldest first");
    app->add_option("--format", q->format, "table, csv (RFC 4180) or json (JSON Lines)")->capture_default_str();
    app->add_flag("--strict", q->strict, "Stop with exit status 2 at the first counted record that cannot be read");
    app->add_flag("-f,--follow", q->follow, "Keep printing records as the host writes them (Linux; Ctrl-C ends)");
    app->add_option("--interval", q->interval, "Seconds between looks at the log while following")->capture_default_str();
    app->add_option("--fields", q->fields, "Fields to print, in this order, e.g. time,event,user,devicename (and cursor)");
    app->add_option("--encoding", q->encoding, "Encoding of the text fields as the host wrote them, e.g. CP1252 or GBK "
                                               "(shown as UTF-8); default: the bytes as they are");
    app->add_flag("--show-cursor", q->showCursor, "Add each record's cursor to the table and CSV (JSON always has it)");
    app->add_option("--after-cursor", q->afterCursor, "Only records written after the record of this cursor, oldest first");
    app->add_option("--cursor-file", q->cursorFile, "Start after the cursor in this file (if it exists), oldest first, and "
                                                   "store the cursor of the last record printed in it");
    app->footer(TypeTable());
  };
  c.run = [q, limit](const std::string& dir) {
    q->limitGiven = *limit && (*limit)->count() > 0;
    return RunQuery(dir, *q);
  };
  return c;
}

}  // namespace zklog
