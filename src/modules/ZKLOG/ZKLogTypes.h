// The shared types and constants of the engine: the on-disk layout
// (ZKLog/ZKLogFormat.h), the public types (ZKLog/ZKLog.h) and what only the
// engine's own files use.
#ifndef ZKLOG_ZKLOGTYPES_H
#define ZKLOG_ZKLOGTYPES_H

#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"

static_assert(sizeof(LogItem) == kRecordSize, "a record is one LogItem");

// m_idxflag bits (the writer's marks of its index sectors, in memory only).
#define ZKIDX_DIRTY 0x04u

// The debug line that names a place in the code: source file, function, line.
#define ZKLOG_LOCATION(source, func, line) \
  ZKPrintf("%s====>(Func = %s, line = %d)\n", source, func, line)

#endif  // ZKLOG_ZKLOGTYPES_H
