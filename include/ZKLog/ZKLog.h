// ZKLog: the operation log of a video-management host.
//
// A host writes fixed 512-byte records (LogItem) with ZKLogWrite and reads
// them back, newest first, filtered by a time range and a type mask, through
// a reader handle (ZKLogOpen, ZKLogSetup, ZKLogRead, ZKLogClose) into an
// IZKFSLogList. ZKLogInitialize opens (or creates) the log in a directory;
// ZKLogInvalidate closes it. Records are on disk after every 16th record, at
// each cluster change, on ZKLogFlush or a write with the flush flag, and when
// the log is closed by ZKLogInvalidate.
//
// Every function returns 0 (or a count, where said) on success and a small
// negative code on failure (ZKLogCodes.h names them).
#ifndef ZKLOG_ZKLOG_H
#define ZKLOG_ZKLOG_H

#include "ZKLog/ZKLogDefs.h"
#include "ZKLog/ZKLogCodes.h"
#include "ZKLog/IDisk.h"
#include "ZKLog/IZKFSLogSystem.h"

#pragma pack(push, 1)
// One log record: identical at the interface, in storage and when returned.
// Text fields end with a zero byte or at the end of their field.
struct LogItem {
  uint32_t magic;          // 0: ZKLOG_ITEM_MAGIC for a valid record
  uint8_t reserved0[4];    // 4: carried unchanged
  RXTIME time;             // 8
  int32_t type;            // 12: selects bit (type & 31) of a type mask; negative never matches
  int32_t info;            // 16
  char user[32];           // 20
  int32_t devicetype;      // 52
  char devicename[64];     // 56
  char groupname[64];      // 120
  int32_t chntype;         // 184
  char chnname[64];        // 188
  int32_t detail;          // 252
  uint8_t reserved1[256];  // 256: carried unchanged
};
#pragma pack(pop)

#define ZKLOG_ITEM_MAGIC 264u

static_assert(sizeof(LogItem) == 512, "LogItem is 512 bytes");
static_assert(offsetof(LogItem, magic) == 0, "LogItem layout");
static_assert(offsetof(LogItem, reserved0) == 4, "LogItem layout");
static_assert(offsetof(LogItem, time) == 8, "LogItem layout");
static_assert(offsetof(LogItem, type) == 12, "LogItem layout");
static_assert(offsetof(LogItem, info) == 16, "LogItem layout");
static_assert(offsetof(LogItem, user) == 20, "LogItem layout");
static_assert(offsetof(LogItem, devicetype) == 52, "LogItem layout");
static_assert(offsetof(LogItem, devicename) == 56, "LogItem layout");
static_assert(offsetof(LogItem, groupname) == 120, "LogItem layout");
static_assert(offsetof(LogItem, chntype) == 184, "LogItem layout");
static_assert(offsetof(LogItem, chnname) == 188, "LogItem layout");
static_assert(offsetof(LogItem, detail) == 252, "LogItem layout");
static_assert(offsetof(LogItem, reserved1) == 256, "LogItem layout");

// The list in which ZKLogRead collects records: each item is a 512-byte
// LogItem block from the C heap, owned by the list. Copies copy the records.
class ZKLOG_API IZKFSLogList : public CZKList {
public:
  IZKFSLogList();
  IZKFSLogList(const IZKFSLogList& other);
  IZKFSLogList& operator=(const IZKFSLogList& other);
  ~IZKFSLogList() override;

  virtual void ToString(CZKString& text);
  virtual void Dump();
};

// A reader handle: opaque to the host.
typedef IDiskLogFile* ZKLOGHANDLE;

extern "C" {
ZKLOG_API int32_t ZKLogInitialize(const char* path);
ZKLOG_API int32_t ZKLogInvalidate(void);
ZKLOG_API int32_t ZKGetLogSystem(IZKFSLogSystem** system);
ZKLOG_API int32_t ZKLogFormatDisk(void);
ZKLOG_API int32_t ZKLogWrite(IDisk* disk, const LogItem* item, uint32_t flush);
ZKLOG_API int32_t ZKLogFlush(IDisk* disk);
ZKLOG_API int32_t ZKLogClear(IDisk* disk);
ZKLOG_API int32_t ZKLogOpen(ZKLOGHANDLE* handle, IDisk* disk);
ZKLOG_API int32_t ZKLogSetup(ZKLOGHANDLE handle, const CZKTime* begin, const CZKTime* end, uint32_t mask);
ZKLOG_API int32_t ZKLogRead(ZKLOGHANDLE handle, CZKList* list, uint32_t count);
ZKLOG_API int32_t ZKLogClose(ZKLOGHANDLE handle);
}

#endif  // ZKLOG_ZKLOG_H
