// SPDX-License-Identifier: Apache-2.0
// `zklog demo`: a week of operation records of a video-management host,
// written into a fresh log, then the log's summary and the newest camera
// control and alarm acknowledgements of the last day.
//
// The week is made up, from a seeded generator, by a small simulation:
// operators on three shifts log in and out, watch live video, move the PTZ
// cameras and play recordings back; the admin changes settings on weekdays;
// cameras record on a daily schedule and on motion, and motion and video
// loss alarms are acknowledged by whoever is on duty.
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <memory>

#include "CommandTable.h"
#include "Commands.h"
#include "CommandsInternal.h"
#include "DemoCatalog.h"
#include "Fields.h"
#include "Formats.h"
#include "Platform.h"
#include "RecordTime.h"
#include "read/LiveRead.h"

namespace zklog {

namespace {

// The demo's record types; their names, groups and labels are in its
// catalog (demo/zklog-catalog.json), which it writes beside its log.
enum EventType : int32_t {
  // These numbers are stored in the records and looked up in the catalog, so a changed value here
  // needs the same change there.
  kEvLogin = 1,
  kEvLogout = 2,
  kEvLoginFailed = 3,
  kEvLiveViewStart = 4,
  kEvLiveViewStop = 5,
  kEvPlayback = 6,
  kEvPtz = 7,
  kEvRecordStart = 8,
  kEvRecordStop = 9,
  kEvConfigChange = 10,
  kEvAlarmAck = 11,
};

// Device and channel types of the demo's records.
enum { kDevNvr = 1, kDevCamera = 2, kDevEncoder = 3, kDevWorkstation = 4 };
enum { kChnNone = 0, kChnVideo = 1 };

// One camera channel. Several rows may share a device, as the five of NVR-MAIN-01 do; `ptz`
// decides whether Shift may send it camera commands.
struct Channel {
  const char* device;
  int32_t devicetype;
  const char* group;
  const char* name;
  bool ptz;
};

// At least one row must have ptz set: Shift draws again until it hits such a row and would
// otherwise loop forever. Adding or removing rows also changes the week that a given seed
// produces.
const Channel kChannels[] = {
    {"NVR-MAIN-01", kDevNvr, "Main Building", "CH01 Entrance", false},
    {"NVR-MAIN-01", kDevNvr, "Main Building", "CH02 Lobby", true},
    {"NVR-MAIN-01", kDevNvr, "Main Building", "CH03 Reception", false},
    {"NVR-MAIN-01", kDevNvr, "Main Building", "CH04 Corridor East", false},
    {"NVR-MAIN-01", kDevNvr, "Main Building", "CH05 Server Room", false},
    {"NVR-WH-01", kDevNvr, "Warehouse", "CH01 Dock 1", false},
    {"NVR-WH-01", kDevNvr, "Warehouse", "CH02 Dock 2", false},
    {"NVR-WH-01", kDevNvr, "Warehouse", "CH03 Aisle A", false},
    {"NVR-WH-01", kDevNvr, "Warehouse", "CH04 Yard", true},
    {"CAM-PARK-N", kDevCamera, "Parking", "CH01 North Lot", true},
    {"CAM-PARK-S", kDevCamera, "Parking", "CH01 South Lot", true},
    {"ENC-GATE", kDevEncoder, "Perimeter", "CH01 Main Gate", true},
    {"ENC-GATE", kDevEncoder, "Perimeter", "CH02 Fence West", false},
};
constexpr int kChannelCount = sizeof(kChannels) / sizeof(kChannels[0]);

// `when` is kept beside the item because item.time holds packed local time, while sorting and the
// range check work on epoch seconds.
struct Event {
  int64_t when;  // seconds since the epoch
  LogItem item;
};

// Builds the events of the seven days up to `end`. All randomness comes from m_rng in call order,
// so an added, removed or moved draw changes everything generated after it. The same seed repeats
// a week only for the same `end`, time zone and standard library, since the distributions differ
// between libraries.
class WeekMaker {
public:
  WeekMaker(int64_t end, uint32_t seed) : m_end(end), m_begin(end - 7 * 86400), m_rng(seed) {}
  std::vector<Event> Make();

private:
  // Both ends are included: Uniform(0, 99) has 100 outcomes.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_rng) < p; }
  // Waiting time with an exponential spread around the mean. The added 1 keeps it above zero, so
  // the loop in Shift moves forward with each draw.
  int Gap(double meanSeconds) { return 1 + (int)std::exponential_distribution<double>(1.0 / meanSeconds)(m_rng); }

  void Add(int64_t when, int32_t type, int32_t info, int32_t detail, const char* user, const Channel* ch,
           const char* workstation = 0);
  void Shift(int64_t start, int64_t end, const char* user, const char* workstation, int client);
  void AdminVisit(int64_t start);
  void Recording(int64_t dayStart);

  int64_t m_end, m_begin;
  std::mt19937 m_rng;
  std::vector<Event> m_events;
  // Who is on duty, to acknowledge alarms: (start, end, user).
  struct Duty {
    int64_t start, end;
    const char* user;
  };
  // Filled by Shift and searched by Recording, which therefore has to run after the shifts of its
  // day. Entries stay for the whole week, and the first match wins.
  std::vector<Duty> m_duty;
  // Incremented before use, so the first login carries session 1001.
  int32_t m_session = 1000;
};


using zkrecord::LocalTime;
using zkrecord::PackLocal;

// The local midnight at or before `when`.
int64_t LocalMidnight(int64_t when) {
  // The local midnight at or before `when`. tm_isdst = -1 makes mktime work out whether daylight
  // saving time holds at midnight; the flag of `when` itself would be wrong on a day when the
  // clocks change.
  struct tm tm;
  LocalTime(when, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return (int64_t)mktime(&tm);
}

int Weekday(int64_t when) {
  struct tm tm;
  LocalTime(when, &tm);
  return tm.tm_wday;  // 0 Sunday
}

// Drops events outside the week, so callers may generate whole days without looking at the limits;
// a login can thus stay without its logout at either end. A null user becomes "system". With a
// channel given, the workstation is ignored.
void WeekMaker::Add(int64_t when, int32_t type, int32_t info, int32_t detail, const char* user, const Channel* ch,
                    const char* workstation) {
  if (when < m_begin || when > m_end) return;
  Event e;
  e.when = when;
  e.item = NewItem();
  e.item.time = PackLocal(when);
  e.item.type = type;
  e.item.info = info;
  e.item.detail = detail;
  SetField(e.item.user, sizeof(e.item.user), user ? user : "system", "user", 0);
  if (ch) {
    e.item.devicetype = ch->devicetype;
    SetField(e.item.devicename, sizeof(e.item.devicename), ch->device, "devicename", 0);
    SetField(e.item.groupname, sizeof(e.item.groupname), ch->group, "groupname", 0);
    e.item.chntype = kChnVideo;
    SetField(e.item.chnname, sizeof(e.item.chnname), ch->name, "chnname", 0);
  } else if (workstation) {
    e.item.devicetype = kDevWorkstation;
    SetField(e.item.devicename, sizeof(e.item.devicename), workstation, "devicename", 0);
    SetField(e.item.groupname, sizeof(e.item.groupname), "Control Room", "groupname", 0);
    e.item.chntype = kChnNone;
  }
  m_events.push_back(e);
}

void WeekMaker::Shift(int64_t start, int64_t end, const char* user, const char* workstation, int client) {
  // The operator arrives between 5 minutes early and 10 minutes late.
  int64_t t = start + Uniform(-300, 600);
  if (Chance(0.08)) {
    Add(t - Uniform(20, 90), kEvLoginFailed, 1, 1, user, 0, workstation);
  }
  const int32_t session = ++m_session;
  Add(t, kEvLogin, client, session, user, 0, workstation);
  const int64_t login = t;
  // Duty begins at the actual login, not at the planned start, so nobody acknowledges an alarm
  // before logging in.
  m_duty.push_back({t, end, user});
  while (true) {
    t += Gap(420);
    if (t >= end) break;
    const int pick = Uniform(0, 99);
    const Channel* ch = &kChannels[Uniform(0, kChannelCount - 1)];
    // Out of 100 outcomes, 45 are live view, 30 PTZ, 15 playback and 5 manual recording; the last
    // 5 do nothing and leave a longer pause.
    if (pick < 45) {
      // Live view on a channel, watched for a while.
      const int pane = Uniform(1, 16), watched = Uniform(20, 1800);
      Add(t, kEvLiveViewStart, Uniform(0, 1), pane, user, ch);
      Add(t + watched, kEvLiveViewStop, 0, watched, user, ch);
    } else if (pick < 75) {
      // A burst of PTZ commands on a PTZ camera.
      while (!ch->ptz) ch = &kChannels[Uniform(0, kChannelCount - 1)];
      // The burst runs on its own clock. Eight commands span at most 7 * 12 = 84 seconds, and t
      // stays put, so the next activity may start before the burst ends.
      int64_t p = t;
      for (int n = Uniform(3, 8); n > 0; --n) {
        const int command = Uniform(1, 7);
        // Command 7 takes a detail of 1 to 12, the others 1 to 7.
        Add(p, kEvPtz, command, command == 7 ? Uniform(1, 12) : Uniform(1, 7), user, ch);
        p += Uniform(2, 12);
      }
    } else if (pick < 90) {
      // The shift yields one of 1, 2, 4 or 8, a single set bit.
      Add(t, kEvPlayback, 1 << Uniform(0, 3), Uniform(2, 45), user, ch);
    } else if (pick < 95) {
      // Manual recording of something worth keeping.
      const int seconds = Uniform(60, 900);
      Add(t, kEvRecordStart, 2, 0, user, ch);
      Add(t + seconds, kEvRecordStop, 2, seconds, user, ch);
    }
  }
  // The detail is the minutes from login to the planned end, not to this record's own time: a
  // login 60 seconds into an 8-hour shift gives (28800 - 60) / 60 = 479.
  Add(end + Uniform(-600, 120), kEvLogout, client, (int32_t)((end - login) / 60), user, 0, workstation);
}

// A short web session with one to four setting changes. It adds no Duty, so the admin acknowledges
// no alarms.
void WeekMaker::AdminVisit(int64_t start) {
  const int32_t session = ++m_session;
  Add(start, kEvLogin, 2, session, "admin", 0, "WEB");
  int64_t t = start;
  for (int n = Uniform(1, 4); n > 0; --n) {
    t += Uniform(60, 600);
    const Channel* ch = &kChannels[Uniform(0, kChannelCount - 1)];
    Add(t, kEvConfigChange, Uniform(1, 6), Uniform(1, 40), "admin", ch);
  }
  t += Uniform(60, 600);
  Add(t, kEvLogout, 2, (int32_t)((t - start) / 60), "admin", 0, "WEB");
}

// Adds the recording and alarm records of one day. It looks for the operator on duty in m_duty, so
// the day's Shift calls must come first.
void WeekMaker::Recording(int64_t dayStart) {
  for (int c = 0; c < kChannelCount; ++c) {
    const Channel* ch = &kChannels[c];
    // The schedule records around the clock, renewed at midnight.
    Add(dayStart + c, kEvRecordStop, 1, 86400, "system", ch);
    // The offset c staggers the channels by a second: channel 0 stops at 00:00:00 and starts at
    // 00:00:01, channel 12 stops at 00:00:12.
    Add(dayStart + c + 1, kEvRecordStart, 1, 0, "system", ch);
    // Motion: a few times a day, mostly in the daytime.
    for (int n = Uniform(1, 5); n > 0; --n) {
      // 70% fall between 7:00 and 19:00, and half of the remaining 30% land there too, so about
      // 85% of the motion is in the daytime.
      const int64_t t = dayStart + (Chance(0.7) ? Uniform(7 * 3600, 19 * 3600) : Uniform(0, 86399));
      const int seconds = Uniform(20, 300);
      Add(t, kEvRecordStart, 3, 0, "system", ch);
      Add(t + seconds, kEvRecordStop, 3, seconds, "system", ch);
      if (Chance(0.35)) {
        const int delay = Uniform(8, 240);
        // The first duty that covers both the motion and its acknowledgement takes it. On weekdays
        // two operators overlap, and the one whose Shift was called first gets it. When no duty
        // covers both moments, no acknowledgement is written.
        for (const Duty& d : m_duty)
          if (t >= d.start && t + delay < d.end) {
            Add(t + delay, kEvAlarmAck, 1, delay, d.user, ch);
            break;
          }
      }
    }
  }
  // Now and then a camera loses its video for a moment.
  if (Chance(0.6)) {
    const Channel* ch = &kChannels[Uniform(0, kChannelCount - 1)];
    const int64_t t = dayStart + Uniform(0, 86399);
    const int delay = Uniform(15, 600);
    // The same search as for motion, but with info 2. The loss itself leaves no record, only its
    // acknowledgement does.
    for (const Duty& d : m_duty)
      if (t >= d.start && t + delay < d.end) {
        Add(t + delay, kEvAlarmAck, 2, delay, d.user, ch);
        break;
      }
  }
}

// Generates day by day and sorts at the end. It hands m_events over, so a WeekMaker is good for
// one call.
std::vector<Event> WeekMaker::Make() {
  // Starts at the midnight before the week begins, so shifts already running at m_begin are
  // generated too; Add cuts off what lies earlier.
  const int64_t first = LocalMidnight(m_begin);
  // Steps 26 hours and goes back to midnight, because a day can last 23 or 25 hours. On a 25-hour
  // day a step of 24 hours would land at 23:00 of the same day, and the loop would never advance.
  for (int64_t day = first; day <= m_end; day = LocalMidnight(day + 86400 + 7200)) {
    // Asked at about noon, well away from both midnights, so a clock change cannot shift the
    // weekday.
    const int wd = Weekday(day + 43200);
    const bool weekday = wd >= 1 && wd <= 5;
    Shift(day, day + 8 * 3600, "night.guard", "WS-CONTROL-1", 1);
    Shift(day + 8 * 3600, day + 16 * 3600, weekday ? "j.novak" : "m.garcia", "WS-CONTROL-1", 1);
    if (weekday) Shift(day + 8 * 3600 + 1800, day + 16 * 3600, "m.garcia", "WS-CONTROL-2", 1);
    Shift(day + 16 * 3600, day + 24 * 3600, "s.chen", "WS-CONTROL-1", 1);
    if (weekday || Chance(0.6)) AdminVisit(day + Uniform(9 * 3600, 12 * 3600));
    if (weekday && Chance(0.5)) AdminVisit(day + Uniform(13 * 3600, 17 * 3600));
    if (wd == 3) {
      // The auditor looks back at the week from the web client.
      const int64_t t = day + 14 * 3600 + Uniform(0, 3600);
      // The playbacks run from 120 to 120 + 5 * 300 = 1620 seconds after the login, before the
      // logout at 2100 seconds, which is the 35 minutes in its detail.
      Add(t, kEvLogin, 3, ++m_session, "auditor", 0, "WEB");
      for (int n = 0; n < 6; ++n)
        Add(t + 120 + n * 300, kEvPlayback, 4, Uniform(10, 60), "auditor", &kChannels[Uniform(0, kChannelCount - 1)]);
      Add(t + 2100, kEvLogout, 3, 35, "auditor", 0, "WEB");
    }
    // Last in the day, once the day's duties are in m_duty.
    Recording(day);
  }
  // Events were added by operator and channel, not by time, but the log is written in this order.
  // The stable sort keeps events of the same second in the order they were added.
  std::stable_sort(m_events.begin(), m_events.end(), [](const Event& a, const Event& b) { return a.when < b.when; });
  return std::move(m_events);
}

std::string DefaultDemoDirectory() {
  char stamp[32];
  struct tm tm;
  LocalTime((int64_t)time(0), &tm);
  strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
  // Under the current folder: an installed zklog's own folder is no place
  // for a log (/usr/bin: a normal user may not write there).
  const std::string base = AbsoluteDirectory(".");
  std::string dir = JoinPath(base, std::string("demo-log-") + stamp);
  // The stamp is only exact to the second, so a second demo within it gets "-2", the next "-3".
  for (int n = 2; PathExists(dir); ++n) dir = JoinPath(base, std::string("demo-log-") + stamp + "-" + std::to_string(n));
  return dir;
}

}  // namespace

// Writes the log through the library, summarises it through the read-only open, then queries it
// through the library again. Each session sits in its own block so that its log is closed before
// the next one opens. The first failing step ends the run with its exit status, and what was made
// so far stays.
int RunDemo(const std::string& given, uint32_t seed) {
  const char* cmd = "demo";
  const std::string dir = given.empty() ? DefaultDemoDirectory() : AbsoluteDirectory(given);
  if (PathExists(dir) && !IsEmptyDirectory(dir))
    return Fail(cmd, dir + " is not empty; the demo makes its log in a new or empty directory");
  // Checked before the directory is created, so a refusal leaves nothing behind.
  if (int r = CheckSpaceForNewLog(cmd, dir)) return r;
  std::error_code ec;
  std::filesystem::create_directories(Utf8Path(dir), ec);
  if (ec) return Fail(cmd, "cannot create " + dir + ": " + ec.message());
  {
    // The catalog beside the log: every reader of it finds the names there.
    const std::string path = JoinPath(dir, zkrecord::kCatalogFileName);
    FILE* f = fopen(path.c_str(), "wb");
    // sizeof - 1 leaves the string's terminating zero out of the file.
    if (!f || fwrite(kDemoCatalog, 1, sizeof(kDemoCatalog) - 1, f) != sizeof(kDemoCatalog) - 1 || fclose(f) != 0)
      return Fail(cmd, "cannot write " + path);
    auto catalog = std::make_shared<Catalog>();
    std::string why;
    if (!zkrecord::ParseCatalog(kDemoCatalog, path, catalog.get(), &why)) return Fail(cmd, why);
    // Set before anything is printed, from the same text as the file, so this run's output can use
    // the demo's names.
    SetToolCatalog(catalog);
  }

  const auto started = std::chrono::steady_clock::now();
  // Taken once: the week's end and the query's 24-hour limit below count from the same moment.
  const int64_t now = (int64_t)time(0);
  std::vector<Event> events = WeekMaker(now, seed).Make();
  std::vector<LogItem> items;
  items.reserve(events.size());
  for (const Event& e : events) items.push_back(e.item);

  {
    // Leaving this block closes the library's log, which saves the records and releases the files
    // for the LiveLog below.
    LibraryLog lib;
    if (int r = lib.Open(cmd, dir, true)) return r;
    if (int r = WriteRecords(cmd, dir, items, false)) return r;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // front and back are the oldest and newest record thanks to the sort in Make. The list is never
  // empty, since the week contains midnights and each adds schedule records.
  printf("Wrote a week of a video-management host's operations, %zu records from %s to %s, in %.2f s.\n\n", items.size(),
         RxTimeText(items.front().time).c_str(), RxTimeText(items.back().time).c_str(), seconds);

  {
    LiveLog log;
    if (int r = log.Open(cmd, dir)) return r;
    PrintSummary(log, stdout);
  }

  QuerySpec query;
  {
    zkrecord::FilterContext context;
    std::string why;
    // The filter takes its values as text, as from the command line, so the time is packed and
    // formatted first.
    query.filter.Add("since", RxTimeText(PackLocal(now - 86400)), context, &why);
    query.filter.Add("types", std::to_string(kEvConfigChange) + "," + std::to_string(kEvAlarmAck), context, &why);
  }
  query.limit = 15;
  printf("\nThe newest configuration changes (config-change, type %d) and alarm acknowledgements (alarm-ack, type %d) since %s:\n\n",
         kEvConfigChange, kEvAlarmAck, RxTimeText(query.filter.Since()).c_str());
  fflush(stdout);
  {
    LibraryLog lib;
    if (int r = lib.Open(cmd, dir, true)) return r;
    if (int r = ReadRecords(cmd, lib, query, stdout, 0)) return r;
  }
  printf("\nTry:\n  zklog info %s\n  zklog query %s --since \"%s\" --types login,logout\n  zklog query %s --types ptz "
         "--limit 5 --format json\n  zklog verify %s\n",
         dir.c_str(), dir.c_str(), RxTimeText(PackLocal(now - 3 * 86400)).substr(0, 10).c_str(), dir.c_str(), dir.c_str());
  fflush(stdout);
  return kExitOk;
}

Command DemoCommand() {
  // Shared by both lambdas because they outlive this function: parsing stores --seed here, and
  // `run` reads it afterwards.
  auto seed = std::make_shared<uint32_t>(20240601);
  Command c;
  c.name = "demo";
  c.help = "Make a log with a week of a video-management host's records and show it";
  c.directory = DirectoryArg::kOptional;
  c.directoryHelp = "New or empty directory (default: a fresh demo-log-<time> in the current folder)";
  c.options = [seed](CLI::App* app) {
    app->add_option("--seed", *seed, "Seed of the made-up week")->capture_default_str();
    app->footer(TypeTable());
  };
  c.run = [seed](const std::string& dir) { return RunDemo(dir, *seed); };
  return c;
}

}  // namespace zklog
