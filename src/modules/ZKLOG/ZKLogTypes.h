// The shared types and constants of the engine: the on-disk layout
// (ZKLog/ZKLogFormat.h), the public types (ZKLog/ZKLog.h) and what only the
// engine's own files use.
#ifndef ZKLOG_ZKLOGTYPES_H
#define ZKLOG_ZKLOGTYPES_H

#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"

static_assert(sizeof(LogItem) == kRecordSize, "a record is one LogItem");

// m_idxflag bits (the writer's marks of its index sectors, in memory only):
// 0x04 the sector is to be written at the next save; 0x08 (sector 0 only) an
// entry in it changed, not only the log head; 0x20 a shared save in
// progress writes a copy of it; 0x10 marked again since that copy (the
// shared save then leaves its marks set).
#define ZKIDX_DIRTY 0x04u
#define ZKIDX_ENTRIES 0x08u
#define ZKIDX_AGAIN 0x10u
#define ZKIDX_COPIED 0x20u

// The debug line that names a place in the code: source file, function, line.
#define ZKLOG_LOCATION(source, func, line) \
  ZKPrintf("%s====>(Func = %s, line = %d)\n", source, func, line)

#endif  // ZKLOG_ZKLOGTYPES_H
