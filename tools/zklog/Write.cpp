// SPDX-License-Identifier: Apache-2.0
// zklog write: one record from the options, or many from a CSV or JSON
// Lines input that is read twice (once to check every record, once to write
// them); a bulk write that fails says how many records the log holds and
// how to write the rest once.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "CommandTable.h"
#include "Commands.h"
#include "CommandsInternal.h"
#include "Encoding.h"
#include "Fields.h"
#include "Formats.h"
#include "Platform.h"
#include "raw/RawLog.h"
#include "ZKLog/ZKLog.h"

namespace zklog {

namespace {

uint32_t Now() {
  CZKTime now;
  now.FillCurrentTime(false);
  return now.Get();
}

int ItemFromOptions(const char* cmd, const WriteOptions& o, LogItem* item) {
  *item = NewItem();
  item->time = Now();
  const std::vector<Field>& fields = Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!o.given[i]) continue;
    const Field& f = fields[i];
    std::string err;
    if (!SetFieldValue(f, FieldValue::Text(o.values[i]), std::string("--") + f.name, item, &err)) return Usage(cmd, err);
  }
  return kExitOk;
}

}  // namespace

namespace {

// The input of a bulk write, read twice: once to check every record, once
// to write them. Standard input is first copied to a temporary file.
class WriteInput {
public:
  ~WriteInput() {
    if (m_file) fclose(m_file);
    if (!m_spool.empty()) {
      std::error_code ec;
      std::filesystem::remove(Utf8Path(m_spool), ec);
    }
  }
  bool Open(const std::string& input, std::string* why) {
    name = input == "-" ? "standard input" : input;
    if (input != "-") {
      m_file = OpenFile(input, "rb");
      if (!m_file) *why = "cannot open " + input + ": " + strerror(errno);
      return m_file != 0;
    }
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) {
      *why = "no directory for a temporary copy of standard input: " + ec.message();
      return false;
    }
    for (int i = 0; i < 100 && !m_file; ++i) {
      m_spool = PathUtf8(dir / ("zklog-input-" + std::to_string(time(0)) + "-" + std::to_string(i) + ".tmp"));
      m_file = OpenFile(m_spool, "wx+b");  // never an existing file
    }
    if (!m_file) {
      *why = "cannot make a temporary copy of standard input in " + PathUtf8(dir) + ": " + strerror(errno);
      m_spool.clear();
      return false;
    }
    std::vector<char> buffer(1 << 16);
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), stdin)) > 0) {
      if (fwrite(buffer.data(), 1, n, m_file) != n) {
        *why = "cannot copy standard input to " + m_spool + ": " + strerror(errno);
        return false;
      }
    }
    return Rewind(why);
  }
  bool Rewind(std::string* why) {
    if (fflush(m_file) == 0 && fseek(m_file, 0, SEEK_SET) == 0) return true;
    *why = "cannot read " + name + " again: " + strerror(errno);
    return false;
  }
  FILE* File() const { return m_file; }
  std::string name;

private:
  FILE* m_file = 0;
  std::string m_spool;
};

bool ParseInputFormat(const std::string& text, InputFormat* format) {
  if (text == "auto") *format = InputFormat::kAuto;
  else if (text == "csv") *format = InputFormat::kCsv;
  else if (text == "json") *format = InputFormat::kJson;
  else return false;
  return true;
}

// Where the log's next record goes, counted over the whole log area
// (cluster * records per cluster + the current cluster's count), from the
// index as saved; false when the log cannot be read.
bool WriteHead(const std::string& dir, uint64_t* head, uint64_t* slots) {
  RawLog log;
  if (log.Load(dir) != LogState::kSound) return false;
  const IndexSummary s = Summarize(log);
  *slots = (uint64_t)log.logHead.logclusnum * log.RecordsPerCluster();
  *head = (uint64_t)log.logHead.curclus * log.RecordsPerCluster() + s.currentCount;
  return *slots != 0;
}

// A bulk write that failed after `written` records of this run were handed
// to the library: how many of them the log holds (its write head moved by
// that much since `headBefore`), where the input goes on after them, and the
// command that writes the rest once. The library is closed by then.
int ReportWriteFailure(const char* cmd, const std::string& dir, const WriteOptions& o, WriteInput& input,
                       InputFormat format, uint64_t headBefore, uint64_t written, const std::string& what,
                       int32_t code) {
  std::string text = dir + ": " + what + " failed: " + std::to_string(code) + " (" + ZKLogResultText(code) + ")";
  uint64_t head = 0, slots = 0;
  std::string why;
  if (!WriteHead(dir, &head, &slots) || written >= slots) {
    fprintf(stderr, "zklog %s: %s; %llu records were handed to the library, and how many of them the log holds "
                    "cannot be told (its index cannot be read); 'zklog query %s' shows the newest\n",
            cmd, text.c_str(), (unsigned long long)written, dir.c_str());
    return kExitFailure;
  }
  const uint64_t saved = std::min<uint64_t>((head + slots - headBefore) % slots, written);
  const uint64_t done = o.skip + saved;  // input records now in the log or left out
  // The line of the first record not saved: read the input again up to it.
  uint64_t line = 0;
  if (input.Rewind(&why)) {
    RecordReader reader(input.File(), format);
    LogItem item;
    std::string err;
    uint64_t n = 0;
    while (n < done && reader.Next(&item, &err) > 0) ++n;
    if (n == done) line = reader.NextLine();
  }
  text += "; " + std::to_string(saved) + " of the " + std::to_string(written) + " records of this run are saved in " +
          dir;
  if (saved) text += " (input records " + std::to_string(o.skip + 1) + "-" + std::to_string(done) + ")";
  text += ", the rest are not. The next to write is input record " + std::to_string(done + 1);
  if (line) text += ", line " + std::to_string(line) + " of " + input.name;
  if (o.input == "-")
    text += "; to write the rest once, give the same input again with --skip " + std::to_string(done);
  else
    text += "; to write the rest once: zklog write " + dir + " --input " + o.input + " --skip " + std::to_string(done);
  fprintf(stderr, "zklog %s: %s\n", cmd, text.c_str());
  return kExitFailure;
}

}  // namespace

namespace {

// The steps of RunWrite answer an exit status, or kGoOn to go on.
constexpr int kGoOn = -1;

// Reads and checks every record of the input before the first is written
// (one record held at a time); *total: how many it holds.
int CheckInput(const char* cmd, const std::string& dir, const WriteOptions& o, WriteInput& input, InputFormat* format,
               uint64_t* total) {
  for (bool g : o.given)
    if (g) return Usage(cmd, "give the record's fields as options or --input, not both");
  if (!ParseInputFormat(o.inputFormat, format)) return Usage(cmd, "--input-format must be auto, csv or json");
  std::string why;
  if (!input.Open(o.input, &why)) return Fail(cmd, why);
  CatchInterrupt();
  RecordReader reader(input.File(), *format);
  Progress progress("checked");
  *total = 0;
  for (;;) {
    LogItem item;
    std::string err;
    int r = reader.Next(&item, &err);
    if (r == 0) break;
    if (r < 0) return Fail(cmd, input.name + ": " + err + "; nothing was written");
    progress.Update(++*total, 0);
    if (Interrupted()) {
      progress.Done();
      fprintf(stderr, "zklog %s: interrupted while checking %s (%llu records checked); nothing was written\n", cmd,
              input.name.c_str(), (unsigned long long)*total);
      return kExitInterrupted;
    }
  }
  progress.Done();
  if (*total == 0) return Fail(cmd, input.name + " holds no record; nothing was written");
  if (o.skip > *total)
    return Usage(cmd, "--skip " + std::to_string(o.skip) + ": " + input.name + " holds only " + std::to_string(*total) +
                          " records; nothing was written");
  if (o.skip == *total) {
    printf("wrote 0 records to %s (--skip %llu leaves out every record of %s)\n", dir.c_str(),
           (unsigned long long)o.skip, input.name.c_str());
    return kExitOk;
  }
  if (!input.Rewind(&why)) return Fail(cmd, why + "; nothing was written");
  return kGoOn;
}

// A log to write to: the one there (sound and writable), or with --create a
// new directory for the library to make one in.
int PrepareLog(const char* cmd, const std::string& dir, const WriteOptions& o) {
  RawLog log;
  LogState s = log.Load(dir);
  if (s == LogState::kNoDirectory || s == LogState::kNoLog) {
    if (!o.create) return Fail(cmd, log.problem + "; nothing was written (--create makes a new log there)");
    if (int r = CheckSpaceForNewLog(cmd, dir)) return r;
    std::error_code ec;
    std::filesystem::create_directories(Utf8Path(dir), ec);
    if (ec) return Fail(cmd, "cannot create " + dir + ": " + ec.message());
    return kGoOn;
  }
  if (int r = CheckExistingLog(cmd, dir, &log)) return r;
  log.Close();
  if (int r = CheckWritable(cmd, dir)) return r;
  return kGoOn;
}

// Writes the records of the checked input (after the first o.skip) to the
// open log `lib` and saves them; a failure or an interrupt says what was
// saved and how to go on. *written: the records written.
int WriteInputRecords(const char* cmd, const std::string& dir, const WriteOptions& o, WriteInput& input,
                      InputFormat format, uint64_t total, uint64_t headBefore, LibraryLog& lib, uint64_t* written) {
  RecordReader reader(input.File(), format);
  Progress progress("written");
  uint64_t skipped = 0;
  bool interrupted = false;
  *written = 0;
  for (;;) {
    LogItem item;
    std::string err;
    int r = reader.Next(&item, &err);
    if (r == 0) break;
    if (r < 0)
      return Fail(cmd, input.name + " changed while it was written: " + err + " (" + std::to_string(*written) +
                           " records written before it)");
    if (skipped < o.skip) {
      ++skipped;
      continue;
    }
    if (!reader.TimeGiven()) item.time = Now();
    int32_t w = ZKLogWrite(0, &item, o.flush ? 1 : 0);
    if (w != 0) {
      progress.Done();
      ZKLogFlush(0);
      lib.Close();
      return ReportWriteFailure(cmd, dir, o, input, format, headBefore, *written,
                                "ZKLogWrite of input record " + std::to_string(o.skip + *written + 1) + " (input line " +
                                    std::to_string(reader.Line()) + ")", w);
    }
    progress.Update(++*written, total - o.skip);
    if (Interrupted()) {
      interrupted = true;
      break;
    }
  }
  progress.Done();
  int32_t r = ZKLogFlush(0);
  if (r != 0) {
    lib.Close();
    return ReportWriteFailure(cmd, dir, o, input, format, headBefore, *written,
                              "ZKLogFlush after " + std::to_string(*written) + " records", r);
  }
  if (!interrupted) return kGoOn;
  lib.Close();
  fprintf(stderr, "zklog %s: interrupted: %llu of %llu records were written to %s and saved; the next to write is "
                  "record %llu, input line %llu of %s (--skip %llu writes the rest)\n", cmd,
          (unsigned long long)*written, (unsigned long long)(total - o.skip), dir.c_str(),
          (unsigned long long)(o.skip + *written + 1), (unsigned long long)reader.NextLine(), input.name.c_str(),
          (unsigned long long)(o.skip + *written));
  return kExitInterrupted;
}

}  // namespace

int RunWrite(const std::string& dir, const WriteOptions& o) {
  const char* cmd = "write";
  UseCatalog(cmd, o.catalog, dir);
  {
    std::string why;
    if (!SetTextEncoding(o.encoding, &why)) return Usage(cmd, "--encoding: " + why);
  }
  LogItem single;
  WriteInput input;
  InputFormat format = InputFormat::kAuto;
  uint64_t total = 1;
  if (!o.input.empty()) {
    const int r = CheckInput(cmd, dir, o, input, &format, &total);
    if (r != kGoOn) return r;
  } else {
    if (o.skip) return Usage(cmd, "--skip goes with --input");
    const Field* type = FindField("type");
    if (!o.given[type - &Fields()[0]])
      return Usage(cmd, "give --type (and the other fields) for one record, or --input FILE|- for many");
    if (int r = ItemFromOptions(cmd, o, &single)) return r;
  }
  if (int r = PrepareLog(cmd, dir, o); r != kGoOn) return r;
  // Where the log's next record goes before this run: a failure counts the
  // records it saved from there.
  uint64_t headBefore = 0, slots = 0;
  if (!o.input.empty() && !WriteHead(dir, &headBefore, &slots)) headBefore = 0;
  LibraryLog lib;
  if (int r = lib.Open(cmd, dir, true)) return r;
  if (o.input.empty()) {
    if (int r = WriteRecords(cmd, dir, {single}, o.flush)) return r;
  } else {
    const int r = WriteInputRecords(cmd, dir, o, input, format, total, headBefore, lib, &total);
    if (r != kGoOn) return r;
  }
  lib.Close();
  printf("wrote %llu record%s to %s\n", (unsigned long long)total, total == 1 ? "" : "s", dir.c_str());
  return kExitOk;
}

// --- verify -----------------------------------------------------------------

// --- The row of the command table ------------------------------------------

Command WriteCommand() {
  auto w = std::make_shared<WriteOptions>();
  auto given = std::make_shared<std::vector<CLI::Option*>>();
  Command c;
  c.name = "write";
  c.help = "Write one record from options, or many from CSV or JSON Lines";
  c.options = [w, given](CLI::App* app) {
    app->add_option("--input", w->input, "CSV or JSON Lines file, '-' for standard input (the fields 'query' prints)");
    app->add_option("--input-format", w->inputFormat, "auto, csv or json")->capture_default_str();
    app->add_flag("--flush", w->flush, "Save each record as it is written (the log is always saved at the end)");
    app->add_flag("--create", w->create, "Make a new log when the directory has none");
    app->add_option("--encoding", w->encoding, "Store text fields in this encoding, e.g. CP1252 or GBK (the input is UTF-8); "
                                               "default: the bytes as given");
    app->add_option("--skip", w->skip, "With --input: leave out its first N records (a failed or interrupted run "
                                       "names the N that resumes it)");
    const std::vector<Field>& fields = Fields();
    w->values.assign(fields.size(), "");
    given->assign(fields.size(), nullptr);
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      if (f.kind == FieldKind::kEvent || f.kind == FieldKind::kHex || f.kind == FieldKind::kLabel) continue;
      (*given)[i] = app->add_option(std::string("--") + f.name, w->values[i], f.help);
    }
    app->add_option("--catalog", w->catalog, "The event catalog whose type names --type and the input may use");
    app->footer(TypeTable());
  };
  c.run = [w, given](const std::string& dir) {
    w->given.assign(given->size(), false);
    for (size_t i = 0; i < given->size(); ++i) w->given[i] = (*given)[i] && (*given)[i]->count() > 0;
    return RunWrite(dir, *w);
  };
  return c;
}

}  // namespace zklog
