// SPDX-License-Identifier: Apache-2.0
// `zklog query`: records of a log, read through the library's read-only
// open by the live reader (LiveRead.h) — newest first, oldest first (--reverse), after a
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
#include "read/Cursor.h"
#include "Encoding.h"
#include "Fields.h"
#include "read/LiveRead.h"
#include "Platform.h"
#include "RecordFilter.h"
#include "Terminal.h"

namespace zklog {

int ParseQuery(const char* cmd, const QueryOptions& o, QuerySpec* query) {
  zkrecord::FilterContext context;
  context.catalog = ToolCatalogShared();
  context.now = (int64_t)time(0);
  std::string why, name;
  for (const auto& c : o.criteria) {
    for (const std::string& v : c.second) {
      if (!query->filter.Add(c.first, v, context, &why)) {
        const std::string option = c.first == "q" ? "--grep" : "--" + c.first;
        return Usage(cmd, option + " \"" + v + "\": " + why);
      }
    }
  }
  if (!query->filter.Finish(&name, &why)) {
    if (name == "since") return Usage(cmd, "--since is later than --until");
    return Usage(cmd, why == "give types or mask, not both" ? "give --types or --mask, not both" : "--" + name + ": " + why);
  }
  if (o.format == "table") query->format = OutputFormat::kTable;
  else if (o.format == "csv") query->format = OutputFormat::kCsv;
  else if (o.format == "json") query->format = OutputFormat::kJson;
  else return Usage(cmd, "--format must be table, csv or json");
  if (!ParseColorWord(o.color)) return Usage(cmd, "--color must be auto, always or never");
  query->limit = o.limit;
  query->writer.showCursor = o.showCursor;
  query->writer.labels = o.labels;
  query->writer.csvGuard = o.csvGuard;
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

// The cursor a query starts after: --after-cursor, or the one in
// --cursor-file when it exists. 0, or the exit status.
int StartCursor(const char* cmd, const QueryOptions& o, Cursor* after) {
  if (!o.afterCursor.empty()) Cursor::Parse(o.afterCursor, after);
  if (o.cursorFile.empty()) return 0;
  std::string why;
  return ReadCursorFile(o.cursorFile, after, &why) < 0 ? Fail(cmd, why) : 0;
}

// Prints the newest `want` records that match, oldest first; *after: the
// newest record of the log (matching or not), where following goes on;
// *lastPrinted: the last one printed.
bool PrintNewest(LiveLog& log, const QuerySpec& query, uint64_t want, const GapVisit& gap, RecordWriter* writer,
                 Cursor* after, Cursor* lastPrinted, std::string* why) {
  std::vector<std::pair<LogItem, Cursor>> newest;
  Cursor top;
  auto visit = [&](const LogItem& item, const Cursor& cursor) {
    if (!top.valid) top = cursor;
    if (newest.size() >= want) return false;
    if (Matches(query, item)) newest.push_back({item, cursor});
    return true;
  };
  if (!log.ScanNewestFirst(visit, gap, why)) return false;
  for (size_t i = newest.size(); i-- > 0;) {
    writer->Add(newest[i].first, &newest[i].second);
    *lastPrinted = newest[i].second;
  }
  *after = top;
  return true;
}

}  // namespace

int RunQuery(const std::string& dir, const QueryOptions& o) {
  const char* cmd = "query";
  QuerySpec query;
  UseCatalog(cmd, o.catalog, dir);
  if (int r = ParseQuery(cmd, o, &query)) return r;
#if defined(_WIN32)
  if (o.follow)
    return Fail(cmd, "--follow is not available on Windows: a running host opens the log exclusively, which forbids any "
                     "other open (and an open by zklog would keep the host from starting)");
#endif
  Cursor after;
  if (int r = StartCursor(cmd, o, &after)) return r;
  const bool forward = o.reverse || o.follow || after.valid || !o.cursorFile.empty();

  LiveLog log;
  if (int r = log.Open(cmd, dir)) return r;
  if (log.Live())
    fprintf(stderr, "zklog %s: live read: a running host holds the log in %s; it is read without a lock, as saved "
                    "(the host saves every 16 records and on flush)\n", cmd, dir.c_str());

  // On a terminal: the table fits its width, failures and alarms in colour,
  // and everything through the pager (not while following).
  const bool terminal = StdoutIsTerminal();
  query.writer.color = ColorWanted(o.color, terminal);
  if (terminal && !o.full) query.writer.maxWidth = TerminalColumns();
  Pager pager;
  if (terminal && !o.noPager && !o.follow) pager.Start();
  std::unique_ptr<RecordWriter> writer = MakeRecordWriter(query.format, stdout, query.writer);
  // An export to a file or a pipe shows how far it got; records printed on
  // the terminal are their own.
  Progress progress("examined", !terminal && !o.follow);
  GapReport gaps(cmd, dir, o.strict);
  uint64_t printed = 0, examined = 0;
  const uint64_t counted = o.follow ? 0 : log.Summarize().records;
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
  if (o.follow && !after.valid && o.cursorFile.empty() && !query.filter.Since()) {
    if (!PrintNewest(log, query, o.limitGiven ? o.limit : 10, gap, writer.get(), &after, &lastPrinted, &why))
      return Fail(cmd, dir + ": " + why);
  }
  if (o.follow) query.limit = 0;  // -n chose the start; following goes on without a bound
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

namespace {

// --list-types: the names --types takes, from the catalog that this command
// line would use (its --catalog and log directory, else as FindCatalog
// looks): each type's name, then each group's, one a line. It runs while
// the command line is parsed, as --version does, so that it needs no log
// directory (shell completion asks it for the names before one is typed).
// A catalog that cannot be read is named on stderr, exit status 2.
[[noreturn]] void ListCatalogNames(CLI::App* app) {
  const CLI::Option* d = app->get_option_no_throw("directory");
  const CLI::Option* c = app->get_option_no_throw("--catalog");
  const std::string dir = d && d->count() ? d->as<std::string>() : std::string();
  const std::string option = c && c->count() ? c->as<std::string>() : std::string();
  std::string warning;
  std::shared_ptr<const zkrecord::Catalog> catalog = zkrecord::OpenCatalog(option, dir, &warning);
  if (!warning.empty()) {
    fprintf(stderr, "zklog query: warning: %s\n", warning.c_str());
    throw CLI::RuntimeError(kExitFailure);
  }
  if (catalog) {
    for (const zkrecord::CatalogType& t : catalog->types) printf("%s\n", t.name.c_str());
    for (const std::string& g : catalog->Groups()) printf("%s\n", g.c_str());
  }
  fflush(stdout);
  throw CLI::Success();
}

}  // namespace

Command QueryCommand() {
  auto q = std::make_shared<QueryOptions>();
  auto limit = std::make_shared<CLI::Option*>(nullptr);
  Command c;
  c.name = "query";
  c.help = "Print records, newest first (or oldest first, after a cursor, or as the host writes them)";
  c.options = [q, limit](CLI::App* app) {
    // The filter's criteria, from the record library's table: each one an
    // option by its name (--grep for q), repeatable where values mean either.
    for (const zkrecord::FilterCriterion& c : zkrecord::FilterCriteria()) {
      const std::string name = c.name;
      const std::string option = name == "q" ? "--grep" : "--" + name;
      std::vector<std::string>* values = &q->criteria[name];
      // One value an occurrence; every occurrence kept (Filter::Add refuses a
      // second one where values cannot mean either).
      app->add_option(option, *values, c.help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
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
    app->add_option("--catalog", q->catalog, "The event catalog (names, groups, labels); default: $ZKLOG_CATALOG, "
                                             "zklog-catalog.json beside the log, then the system-wide one");
    app->add_flag_callback("--list-types", [app] { ListCatalogNames(app); },
                           "Print the type and group names of the catalog found (as --types takes them), one a "
                           "line, and exit; needs no log directory");
    app->add_flag("--labels", q->labels, "Add the catalog's labels beside info, detail, devicetype and chntype");
    app->add_flag("--csv-guard", q->csvGuard, "CSV: put ' before text cells that begin with = + - @ tab or CR, so that a "
                                              "spreadsheet does not run them as formulas");
    app->add_flag("--no-pager", q->noPager, "On a terminal: print without $PAGER (less -FRSX when not set)");
    app->add_flag("--full", q->full, "On a terminal: keep long fields whole instead of fitting the table to the width");
    app->add_option("--color", q->color, "Colour failures and alarms by the catalog's severity: auto (a terminal without "
                                         "NO_COLOR), always or never")->capture_default_str();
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
