// SPDX-License-Identifier: Apache-2.0
// The shared types and constants of the engine: the on-disk layout
// (ZKLog/ZKLogFormat.h), the public types (ZKLog/ZKLog.h) and what only the
// engine's own files use.
#ifndef ZKLOG_ZKLOGTYPES_H
#define ZKLOG_ZKLOGTYPES_H

#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"

static_assert(sizeof(LogItem) == kRecordSize, "a record is one LogItem");

// The engine's lock order, from outside in (a thread holding one of them
// takes only those below it; every other file points here):
//   1. IDisk::m_oplock          a disk's whole public operations
//   2. IDiskLog::m_lock         the writer: its fields, the index image, the
//                               data page, the bound readers, the save queue
//   3. IDiskLog::m_filelock     the log file's transfers and flushes (held
//                               without m_lock only by a shared save's I/O)
//   4. IDiskSTD::m_iolock       one transfer or flush of the head file
//   5. IDisk::m_statelock       one test or update of the state word and the
//                               error latch; always last, never held across
//                               a call
// CZKSaveQueue's mutex is taken only inside m_lock, around its count of
// save ends, and a waiter holds it only until it sleeps. Readers have no
// lock (one thread at a time uses one reader).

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
