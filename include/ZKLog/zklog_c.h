// SPDX-License-Identifier: Apache-2.0
/* zklog_c.h: ZKLog's plain C interface.
 *
 * Only C types cross it (integers, char arrays, the 512-byte LogItem and
 * opaque pointers), so a host in C, a host built by any Windows compiler, or a
 * foreign-function layer (Python's ctypes, C#) can use the library through
 * it. It holds the record layout, the result codes, helpers for the packed
 * time, the entry points whose arguments are plain already, and calls that do
 * what ZKLogSetup and ZKLogRead do without C++ types:
 *
 *   ZKLogInitialize("/srv/log");               0 = opened; check ZKLogFlush too
 *   ZKLogWrite(NULL, &item, 0);                 NULL: the log's disk
 *   ZKLogOpen(&reader, NULL);
 *   ZKLogSetupRange(reader, since, 0, mask);   RXTIME bounds, 0: none
 *   while ((r = ZKLogReadItems(reader, items, 64, &got)) == 0 || got > 0) {
 *     ... items[0 .. got-1], newest first ...
 *     if (r != 0) break;                       -3: the oldest record is passed
 *   }
 *   ZKLogClose(reader);
 *   ZKLogInvalidate();
 *
 * Every call returns 0 (or a count, where said) on success and a small
 * negative code (ZKLogResult) on failure.
 *
 * Threads: any call may come from any thread at any time, ZKLogInitialize
 * and ZKLogInvalidate included. A call that overlaps ZKLogInvalidate either
 * finishes before the log is closed or answers -19 (the log is not in a
 * usable state); none uses freed memory. A reader opened before
 * ZKLogInvalidate answers -19 afterwards and is still given back with
 * ZKLogClose, which waits while an Invalidate is running.
 */
#ifndef ZKLOG_ZKLOG_C_H
#define ZKLOG_ZKLOG_C_H

#include <stddef.h>
#include <stdint.h>

#include "ZKLog/ZKLogCodes.h"
#include "ZKLog/ZKLogExport.h"
#include "ZKLog/ZKLogVersion.h"

/* Packed local time: bits 31-26 year - 2000 (0-63), 25-22 month (1-12),
 * 21-17 day (1-31), 16-12 hour, 11-6 minute, 5-0 second. 0 is the empty
 * time, and chronological order is unsigned order. */
#ifndef ZK_RXTIME_DEFINED
#define ZK_RXTIME_DEFINED
typedef uint32_t RXTIME;
#endif

/* Packs the fields as they are (no range check: ZKLogTimeMake checks). */
static inline RXTIME ZKLogTimePack(int year, int month, int day, int hour, int minute, int second) {
  return ((RXTIME)(year - 2000) << 26) | ((RXTIME)month << 22) | ((RXTIME)day << 17) |
         ((RXTIME)hour << 12) | ((RXTIME)minute << 6) | (RXTIME)second;
}
static inline int ZKLogTimeYear(RXTIME t) { return 2000 + (int)(t >> 26); }
static inline int ZKLogTimeMonth(RXTIME t) { return (int)((t >> 22) & 0xF); }
static inline int ZKLogTimeDay(RXTIME t) { return (int)((t >> 17) & 0x1F); }
static inline int ZKLogTimeHour(RXTIME t) { return (int)((t >> 12) & 0x1F); }
static inline int ZKLogTimeMinute(RXTIME t) { return (int)((t >> 6) & 0x3F); }
static inline int ZKLogTimeSecond(RXTIME t) { return (int)(t & 0x3F); }

#pragma pack(push, 1)
/* One log record: identical at the interface, in storage and when returned.
 * Text fields end with a zero byte or at the end of their field. */
typedef struct LogItem {
  uint32_t magic;          /* 0: ZKLOG_ITEM_MAGIC for a valid record */
  uint8_t reserved0[4];    /* 4: carried unchanged */
  RXTIME time;             /* 8 */
  int32_t type;            /* 12: selects bit (type & 31) of a type mask; negative never matches */
  int32_t info;            /* 16 */
  char user[32];           /* 20 */
  int32_t devicetype;      /* 52 */
  char devicename[64];     /* 56 */
  char groupname[64];      /* 120 */
  int32_t chntype;         /* 184 */
  char chnname[64];        /* 188 */
  int32_t detail;          /* 252 */
  uint8_t reserved1[256];  /* 256: carried unchanged */
} LogItem;
#pragma pack(pop)

#define ZKLOG_ITEM_MAGIC 264u

/* Compile-time checks of the layout, in C99 as in C++. */
#define ZKLOG_C_CHECK(name, cond) typedef char zklog_check_##name[(cond) ? 1 : -1]
ZKLOG_C_CHECK(item_size, sizeof(LogItem) == 512);
ZKLOG_C_CHECK(item_time, offsetof(LogItem, time) == 8);
ZKLOG_C_CHECK(item_type, offsetof(LogItem, type) == 12);
ZKLOG_C_CHECK(item_info, offsetof(LogItem, info) == 16);
ZKLOG_C_CHECK(item_user, offsetof(LogItem, user) == 20);
ZKLOG_C_CHECK(item_devicetype, offsetof(LogItem, devicetype) == 52);
ZKLOG_C_CHECK(item_devicename, offsetof(LogItem, devicename) == 56);
ZKLOG_C_CHECK(item_groupname, offsetof(LogItem, groupname) == 120);
ZKLOG_C_CHECK(item_chntype, offsetof(LogItem, chntype) == 184);
ZKLOG_C_CHECK(item_chnname, offsetof(LogItem, chnname) == 188);
ZKLOG_C_CHECK(item_detail, offsetof(LogItem, detail) == 252);
ZKLOG_C_CHECK(item_reserved1, offsetof(LogItem, reserved1) == 256);
#undef ZKLOG_C_CHECK

/* A reader handle and a disk: opaque to the host. NULL for the disk means
 * the log's own disk (slot 0). */
#ifdef __cplusplus
class IDisk;
class IDiskLogFile;
typedef IDiskLogFile* ZKLOGHANDLE;
#define ZKLOG_C_DISK IDisk
#else
struct IDisk;
typedef struct IDiskLogFile* ZKLOGHANDLE;
#define ZKLOG_C_DISK struct IDisk
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points that take plain arguments (ZKLog.h has all eleven).
 *
 * Opening the log: ZKLogInitialize takes the directory as the system's
 * char* paths are (on Windows the ANSI code page, as the ...A calls take
 * it; elsewhere the bytes of the name, UTF-8 by convention);
 * ZKLogInitializeUtf8 takes it in UTF-8 on every system (-21 when it is not
 * well-formed UTF-8, and nothing is opened). A Windows host should use
 * ZKLogInitializeUtf8: every name Windows can hold works, whatever the code
 * page (names beyond MAX_PATH too). Both answer alike otherwise, and NULL
 * means the default directory. */
ZKLOG_API int32_t ZKLogInitialize(const char* path);
ZKLOG_API int32_t ZKLogInitializeUtf8(const char* path);
ZKLOG_API int32_t ZKLogInvalidate(void);
ZKLOG_API int32_t ZKLogFormatDisk(void);
ZKLOG_API int32_t ZKLogWrite(ZKLOG_C_DISK* disk, const LogItem* item, uint32_t flush);
ZKLOG_API int32_t ZKLogFlush(ZKLOG_C_DISK* disk);
ZKLOG_API int32_t ZKLogClear(ZKLOG_C_DISK* disk);
ZKLOG_API int32_t ZKLogOpen(ZKLOGHANDLE* handle, ZKLOG_C_DISK* disk);
ZKLOG_API int32_t ZKLogClose(ZKLOGHANDLE handle);

/* ZKLogSetup with packed times: records from `begin` to `end` (each 0: no
 * bound) whose type's bit is set in `mask`; restarts the search at the
 * newest record. Same results as ZKLogSetup. */
ZKLOG_API int32_t ZKLogSetupRange(ZKLOGHANDLE handle, RXTIME begin, RXTIME end, uint32_t mask);

/* Stores the next matching records, newest first, into items[0 .. capacity-1]
 * and their number in *got (always set when got is given). 0: the array is
 * full and the search goes on; -3: the search has passed the oldest record
 * (the *got records stored before are valid, and every later call gives -3
 * with none until the next ZKLogSetupRange); -12 without a handle; -21 for a
 * null array or count or a capacity of 0; others as ZKLogRead. */
ZKLOG_API int32_t ZKLogReadItems(ZKLOGHANDLE handle, LogItem* items, uint32_t capacity, uint32_t* got);

/* ---------------------------------------------------------------------------
 * A read-only open: reads the log of `directory` from its files as they
 * stand, and never creates, formats, mends, saves or holds a lock on anything
 * (a moment's open that would not share with a writer tells whether a host
 * holds the log). It reads a log that a running host holds (ZKLOG_RS_LIVE;
 * where the host holds its head file alone, from the data file alone), and
 * each cluster it loads is a consistent snapshot (its entry, its records,
 * its entry again, once more while they changed). What it finds wrong it
 * reports in a ZKLogReadStatus, never silently: records the index counts
 * beyond the end of the data file (what a search gives stops before them),
 * entries that a torn save may have left (a search loads those clusters
 * instead of trusting their entry), and, as searches load clusters, counted
 * records without the record magic and entries that disagree with their
 * records.
 *
 *   ZKLOGHANDLE reader; ZKLogReadStatus st;
 *   if (ZKLogOpenReadOnly("/srv/log", &reader, &st) != 0) ... st.problem says why
 *   ZKLogSetupRange(reader, 0, 0, 0xFFFFFFFFu);   then ZKLogReadItems as for ZKLogOpen's
 *   ZKLogGetReadStatus(reader, &st);              what the searches found so far
 *   ZKLogClose(reader);
 *
 * The handle takes ZKLogSetup, ZKLogSetupRange, ZKLogRead, ZKLogReadItems
 * and ZKLogClose like one from ZKLogOpen, needs no ZKLogInitialize, and
 * belongs to the thread that uses it. */
#define ZKLOG_RS_LIVE 0x01u       /* a running host holds the log (where it holds the head file alone: read from the data file) */
#define ZKLOG_RS_CUT 0x02u        /* the data file ends before records the index counts */
#define ZKLOG_RS_UNREADABLE 0x04u /* counted records without the record magic (found by loads) */
#define ZKLOG_RS_DISAGREE 0x08u   /* an entry's type mask or span disagrees with its records (found by loads) */
#define ZKLOG_RS_TORN 0x10u       /* an entry a save may have torn disagrees with its records */
#define ZKLOG_RS_BADHEAD 0x20u    /* a field of the head or the log head is not acceptable (the open fails) */
#define ZKLOG_RS_COUNTHIGH 0x40u  /* an entry counts more records than a cluster holds */

typedef struct ZKLogReadStatus {
  int32_t result;       /* the open's result: 0, -24 no log, -23 in use, -22 bad head, -1 ... */
  uint32_t flags;       /* ZKLOG_RS_* */
  uint32_t curclus;     /* the cluster being filled, as last read */
  uint32_t clusters;    /* clusters a search visits (at the open, as the next three) */
  uint64_t counted;     /* records their entries count (each at most a cluster's) */
  uint64_t cut;         /* of them, beyond the end of the data file */
  uint64_t unreadable;  /* of them, loaded without the record magic */
  uint32_t disagreeing; /* clusters whose entry disagrees with the records loaded */
  uint32_t reserved;
  uint64_t datasize;    /* bytes of the data file when it was opened */
  char problem[256];    /* the first problem in words ("" when none); ends with a zero byte */
} ZKLogReadStatus;

/* Opens `directory` read-only and starts a search over every record, as
 * ZKLogOpen does for the host's own log. 0 with *handle set; otherwise
 * *handle is NULL: -24 no log there, -23 the data file is held exclusively,
 * -22 a bad field in the head or the log head (status->problem names it),
 * -20 a head without a log area, -3 a head whose access bits forbid readers
 * (0x08, as for ZKLogOpen), -1 a file that cannot be opened or read,
 * -21 without a directory or handle. `status` (may be NULL) is filled in
 * either case. */
ZKLOG_API int32_t ZKLogOpenReadOnly(const char* directory, ZKLOGHANDLE* handle, ZKLogReadStatus* status);

/* What the read-only open found and what the handle's loads have found
 * since; -20 for a handle of ZKLogOpen (its writer mends at open), -12
 * without a handle, -21 without `status`. */
ZKLOG_API int32_t ZKLogGetReadStatus(ZKLOGHANDLE handle, ZKLogReadStatus* status);

/* ---------------------------------------------------------------------------
 * The log's layout, its index entries and its record slots, for readers that
 * walk the log themselves (a follower that names each record by its slot, an
 * overview counted from the index). The layout and the entries come from
 * either kind of handle: a read-only one reads them from the files as they
 * stand, one of ZKLogOpen from the writer's image in memory. The slots only
 * from a read-only handle.
 *
 * A record's slot: record `position` (0 .. percluster-1) of cluster
 * `cluster` (0 .. clusters-1). The writer fills cluster curclus from
 * position 0 on; the newest cluster is curclus, the one before it is older,
 * and so on down to cluster 0, then (once the log has wrapped) from
 * clusters-1 down to curclus+1. */
#define ZKLOG_ENTRY_FILLING 0x10u  /* the cluster is being filled */

typedef struct ZKLogLayout {
  uint32_t clusters;    /* clusters of the log */
  uint32_t percluster;  /* record slots a cluster holds */
  uint32_t persector;   /* record slots a data sector holds (a save writes whole sectors) */
  uint32_t curclus;     /* the cluster being filled, now */
  uint32_t wrapped;     /* 1 once the writer has come round to cluster 0 again */
  uint32_t live;        /* 1 when a running host holds the log (a read-only handle) */
  uint64_t datasize;    /* bytes of the data file now (0 for a handle of ZKLogOpen) */
  /* The head file's fields; all 0 where it could not be read (a host that
   * holds it exclusively, as on Windows): then headread is 0. */
  uint32_t headread;
  uint32_t version;     /* the head's format version */
  uint32_t access;      /* its access bits */
  uint32_t group;       /* its group number */
  uint64_t sectornum;   /* the capacity, in sectors of 8 KiB */
  uint32_t blocknum;    /* the capacity's blocks */
  uint32_t logsectors;  /* sectors of the log area in the data file */
} ZKLogLayout;

/* One cluster's index entry as it stands; count may exceed percluster in a
 * damaged log (its slots then end at percluster). */
typedef struct ZKLogEntry {
  uint32_t flag;        /* ZKLOG_ENTRY_FILLING */
  uint32_t typemask;    /* bit (type & 31) of each record's type */
  uint32_t count;       /* records the entry counts, from position 0 */
  RXTIME starttime;     /* the earliest and latest record time, 0 when none */
  RXTIME endtime;
} ZKLogEntry;

/* The layout as it stands now (a read-only handle reads its log head again).
 * -12 without a handle, -21 without `layout`, -19 while there is no log, -22
 * when the files no longer hold the log that was opened (formatted anew). */
ZKLOG_API int32_t ZKLogReadLayout(ZKLOGHANDLE handle, ZKLogLayout* layout);

/* The entries of clusters first .. first+count-1 into entries[0 .. count-1],
 * in one read; a cluster that holds no records of the log (beyond the write
 * position of a log that has not wrapped) gets a zero entry. -21 for a range
 * beyond the clusters or a null array; others as ZKLogReadLayout. */
ZKLOG_API int32_t ZKLogReadEntries(ZKLOGHANDLE handle, uint32_t first, uint32_t count, ZKLogEntry* entries);

/* The slots from..from+max-1 of `cluster` (at most to the cluster's end), as
 * stored, whatever they hold (a counted record without the record magic is
 * delivered as it is), with the entry they belong to: entry, slots and entry
 * again are read, again while the two entries differ, so that every slot
 * the entry counts is the record the writer saved there. *read: the slots
 * the data file holds whole (fewer when it ends before them). 0; -20 for a
 * handle of ZKLogOpen; -21 for a cluster that holds no records of the log, a
 * position beyond it, or null pointers; -19 when the entry keeps changing
 * faster than it can be read; -1 when a read fails (*read then says how far
 * it got). */
ZKLOG_API int32_t ZKLogReadSlots(ZKLOGHANDLE handle, uint32_t cluster, uint32_t from, uint32_t max, LogItem* slots,
                                 ZKLogEntry* entry, uint32_t* read);

/* ZKLogResultText's phrase for a result code, for hosts that cannot use the
 * inline function (static text). */
ZKLOG_API const char* ZKLogResultString(int32_t code);

/* The present local time; 0 outside 2000-2063. */
ZKLOG_API RXTIME ZKLogTimeNow(void);
/* The packed time of the fields, or 0 when one is out of range (year
 * 2000-2063, a day the month has). */
ZKLOG_API RXTIME ZKLogTimeMake(int year, int month, int day, int hour, int minute, int second);
/* Parses "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" into
 * *time: 0, or -21 (then *time is unchanged). */
ZKLOG_API int32_t ZKLogTimeFromText(const char* text, RXTIME* time);
/* Writes "YYYY-MM-DD HH:MM:SS" (the empty time: "0000-00-00 00:00:00") and a
 * zero byte: the length (19), or -21 when size is below 20 or text is null. */
ZKLOG_API int32_t ZKLogTimeToText(RXTIME time, char* text, uint32_t size);

/* Where the library's debug output goes: NULL (the default) keeps it silent;
 * otherwise the handler receives each formatted message as one UTF-8 text,
 * from any thread, with `context`. The same as ZKBase's ZKSetPrintHandler,
 * for hosts in C and other compilers. */
typedef void (*ZKLogPrintHandler)(const char* text, void* context);
ZKLOG_API void ZKLogSetPrintHandler(ZKLogPrintHandler handler, void* context);

/* The path the library's files get for the UTF-8 path of a host's
 * configuration: on Linux a drive path ("C:\REVEre") names a folder under
 * the drive root (ZKLOG_DRIVE_ROOT, else /var/lib/zklog/drives) and other
 * paths are used as they are; on Windows the path itself. The length
 * written (with a zero byte after it), or 0 when path or out is NULL or the
 * result does not fit in size bytes. */
ZKLOG_API uint32_t ZKLogMapPath(const char* path, char* out, uint32_t size);

#ifdef __cplusplus
}
#endif

#undef ZKLOG_C_DISK

#endif /* ZKLOG_ZKLOG_C_H */
