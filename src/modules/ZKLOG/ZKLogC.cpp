// SPDX-License-Identifier: Apache-2.0
// The plain C interface of zklog_c.h beside the eleven entry points: the
// library's version, a search set up with packed times, records read into a
// host array, and the time conversions. Every call here goes through the
// entry points (ZKLogSetup, ZKLogRead) and so through the same reader and
// writer as a C++ host's.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "IDiskLog.h"
#include "ReadOnlyLog.h"
#include "ZKLog/ZKLog.h"
#include "ZKWin32.h"

extern "C" ZKLOG_API const char* ZKLogVersion(void) {
  return ZKLOG_VERSION_STRING;
}

extern "C" ZKLOG_API int32_t ZKLogVersionNumber(void) {
  return ZKLOG_VERSION_NUMBER;
}

extern "C" ZKLOG_API int32_t ZKLogSetupRange(ZKLOGHANDLE handle, RXTIME begin, RXTIME end, uint32_t mask) {
  CZKTime since(&begin, 0), until(&end, 0);
  return ZKLogSetup(handle, begin != 0 ? &since : nullptr, end != 0 ? &until : nullptr, mask);
}

extern "C" ZKLOG_API int32_t ZKLogReadItems(ZKLOGHANDLE handle, LogItem* items, uint32_t capacity,
                                            uint32_t* got) {
  if (got) *got = 0;
  if (!handle) return ZK_ERR_NOHANDLE;
  if (!items || !got || capacity == 0) return ZK_ERR_ARG;
  IZKFSLogList found;
  int32_t r = 0;
  uint32_t stored = 0;
  while (stored < capacity && r == 0) {
    // Invariant: no more records are examined than the array has room for,
    // so every match of this round fits and none is dropped.
    r = ZKLogRead(handle, &found, capacity - stored);
    while (void* block = found.RemoveHead()) {
      memcpy(&items[stored++], block, sizeof(LogItem));
      free(block);
    }
  }
  *got = stored;
  return r;
}

extern "C" ZKLOG_API int32_t ZKLogOpenReadOnly(const char* directory, ZKLOGHANDLE* handle, ZKLogReadStatus* status) {
  if (handle) *handle = 0;
  CZKReadOnlyLog* log = new (std::nothrow) CZKReadOnlyLog;
  IDiskLogFile* reader = log ? new (std::nothrow) IDiskLogFile : 0;
  if (!reader) {
    delete log;
    if (status) {
      memset(status, 0, sizeof(*status));
      status->result = ZK_ERR_NOMEM;
    }
    return ZK_ERR_NOMEM;
  }
  int32_t r = handle ? log->Open(directory) : ZK_ERR_ARG;
  if (status) {
    log->GetStatus(status);
    if (r != 0) status->result = r;
  }
  if (r != 0) {
    delete reader;
    delete log;
    return r;
  }
  r = reader->OpenSource(log, true);  // the reader owns the log from here on
  if (r != 0) {
    delete reader;
    if (status) status->result = r;
    return r;
  }
  *handle = reader;
  return 0;
}

extern "C" ZKLOG_API int32_t ZKLogGetReadStatus(ZKLOGHANDLE handle, ZKLogReadStatus* status) {
  if (!handle) return ZK_ERR_NOHANDLE;
  if (!status) return ZK_ERR_ARG;
  return handle->GetStatus(status);
}

extern "C" ZKLOG_API int32_t ZKLogReadLayout(ZKLOGHANDLE handle, ZKLogLayout* layout) {
  if (!handle) return ZK_ERR_NOHANDLE;
  if (!layout) return ZK_ERR_ARG;
  return handle->ReadLayout(layout);
}

extern "C" ZKLOG_API int32_t ZKLogReadEntries(ZKLOGHANDLE handle, uint32_t first, uint32_t count,
                                              ZKLogEntry* entries) {
  if (!handle) return ZK_ERR_NOHANDLE;
  return handle->ReadEntries(first, count, entries);
}

extern "C" ZKLOG_API int32_t ZKLogReadSlots(ZKLOGHANDLE handle, uint32_t cluster, uint32_t from, uint32_t max,
                                            LogItem* slots, ZKLogEntry* entry, uint32_t* read) {
  if (read) *read = 0;
  if (!handle) return ZK_ERR_NOHANDLE;
  return handle->ReadSlots(cluster, from, max, slots, entry, read);
}

extern "C" ZKLOG_API const char* ZKLogResultString(int32_t code) {
  return ZKLogResultText(code);
}

extern "C" ZKLOG_API RXTIME ZKLogTimeNow(void) {
  CZKTime now;
  now.FillCurrentTime(false);
  return now.Get();
}

extern "C" ZKLOG_API RXTIME ZKLogTimeMake(int year, int month, int day, int hour, int minute, int second) {
  return CZKTime::Make(year, month, day, hour, minute, second);
}

extern "C" ZKLOG_API int32_t ZKLogTimeFromText(const char* text, RXTIME* time) {
  if (!text || !time) return ZK_ERR_ARG;
  CZKTime parsed;
  if (!parsed.Parse(text)) return ZK_ERR_ARG;
  *time = parsed.Get();
  return 0;
}

extern "C" ZKLOG_API int32_t ZKLogTimeToText(RXTIME time, char* text, uint32_t size) {
  if (!text) return ZK_ERR_ARG;
  CZKString out;
  CZKTime(&time, 0).ToString(out, true);
  if (out.GetLength() + 1 > size) return ZK_ERR_ARG;
  memcpy(text, out.GetText(), out.GetLength() + 1);
  return (int32_t)out.GetLength();
}

extern "C" ZKLOG_API void ZKLogSetPrintHandler(ZKLogPrintHandler handler, void* context) {
  ZKSetPrintHandler(handler, context);
}

extern "C" ZKLOG_API uint32_t ZKLogMapPath(const char* path, char* out, uint32_t size) {
  return ZKWin32MapPath(path, out, size);
}
