// SPDX-License-Identifier: Apache-2.0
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
//
// Threads: every entry point may be called from any thread at any time,
// ZKLogInitialize and ZKLogInvalidate included. A call that overlaps
// ZKLogInvalidate (or ZKLogInitialize) either finishes before the log is
// closed or answers -19 (ZK_ERR_STATE); none uses freed memory. Readers
// opened before ZKLogInvalidate answer -19 afterwards and are still given
// back with ZKLogClose (which waits while an Invalidate is running). The
// system and disk pointers a host takes through ZKGetLogSystem are its own
// to keep valid: their methods are not guarded, so a host that calls them
// must not end the library meanwhile.
#ifndef ZKLOG_ZKLOG_H
#define ZKLOG_ZKLOG_H

#include "ZKLog/ZKLogDefs.h"
#include "ZKLog/ZKLogCodes.h"
#include "ZKLog/IDisk.h"
#include "ZKLog/IZKFSLogSystem.h"
#include "ZKLog/zklog_c.h"  // LogItem, ZKLOGHANDLE, the plain C calls

// LogItem (the 512-byte record, with checks of its layout) is in zklog_c.h.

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

// Paths: ZKLogInitialize takes the system's char* encoding (the ANSI code
// page on Windows), ZKLogInitializeUtf8 UTF-8 on every system; a Windows
// host should use ZKLogInitializeUtf8 (zklog_c.h says more).
extern "C" {
ZKLOG_API int32_t ZKLogInitialize(const char* path);
ZKLOG_API int32_t ZKLogInitializeUtf8(const char* path);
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
