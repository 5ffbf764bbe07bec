// SPDX-License-Identifier: Apache-2.0
// ZKWin32Fault: the test seam of the Win32 file layer, a library of its own
// (target ZKWin32Fault) that tests, fuzzers and benchmarks link, directly or
// through ZKLogCore and ZKLogTesting; the shipped libraries do not hold it.
// Linked in, it puts its controls in the layer's call table.
//
// Every Win32 call of the layer goes through the table ZKWin32Syscalls. A
// test may replace single entries (ZKWin32SetSyscalls), or use the fault
// controls below, which sit in front of the real calls:
//  - fail the next n calls of one kind (after skipping some), once or from
//    then on, with a Windows error code;
//  - make the next n reads or writes come back short;
//  - restrict a fault to files whose path contains a text;
//  - override the free space reported for paths under a prefix;
//  - count the calls per kind;
//  - simulate power cuts: hold writes back until a flush, then keep any
//    subset of them (ZKPowerCut*).
// ZKFaultReset() puts everything back: no faults, no filter, no overrides,
// counters at 0 and the real calls in the table.
//
// The fault controls sit in front of the table: a call is counted, then
// faulted or shortened, and only then passed to the table's entry. A failed
// call does not reach the table (nothing is created, moved or flushed),
// except CloseHandle, which closes the handle all the same and then reports
// the failure. A short read or write passes the smaller count down, so it
// really moves only that many bytes.
//
// Faults are process-wide and guarded by one internal mutex, so calls from
// many threads share one rule (fail 5 writes: exactly 5 writes fail, whoever
// makes them); tests that arm faults must not run concurrently with each
// other. When no fault is armed for a kind of call, its calls cost one
// relaxed atomic load and one counter increment.
#ifndef ZKWIN32_ZKWIN32FAULT_H
#define ZKWIN32_ZKWIN32FAULT_H

#include "ZKWin32.h"

#ifdef __cplusplus
extern "C" {
#endif

// One kind per call of the layer's list (ZKWIN32_CALLS in ZKWin32.h), in its
// order: ZKOP_CREATE (CreateFileA), ZKOP_SEEK (SetFilePointerEx), ZKOP_READ,
// ZKOP_WRITE, ZKOP_FLUSH, ZKOP_CLOSE, ZKOP_FREESPACE (GetDiskFreeSpaceA),
// ZKOP_MKDIR (CreateDirectoryA).
#define ZKFAULT_OP(op, result, name, params, args) ZKOP_##op,
typedef enum ZKFaultOp {
  ZKWIN32_CALLS(ZKFAULT_OP)
  ZKOP_COUNT
} ZKFaultOp;
#undef ZKFAULT_OP

#define ZKFAULT_FOREVER 0xFFFFFFFFu

// The call table, ZKWin32Syscalls, is the layer's own (ZKWin32.h).

// True where the seam exists (this library is linked); false over a real kernel32.
ZKWIN32_API int ZKFaultAvailable(void);

// The table in force, and the real calls below it. A null entry in a table
// given to ZKWin32SetSyscalls stands for the real call, so a test may fill in
// only the entries it replaces. An entry that wraps another must forward to
// the entry it replaced (taken from ZKWin32GetSyscalls before installing),
// never to the exported function of the same name, which would come back to
// it. ZKWin32GetSyscalls never returns null entries.
ZKWIN32_API ZKWin32Syscalls ZKWin32GetSyscalls(void);
ZKWIN32_API ZKWin32Syscalls ZKWin32RealSyscalls(void);
ZKWIN32_API void ZKWin32SetSyscalls(const ZKWin32Syscalls* table);  // null: the real calls

// The path a handle was opened with, as given to CreateFileA; null for a
// handle that is not an open file of this layer. Valid until it is closed.
ZKWIN32_API const char* ZKWin32HandlePath(HANDLE file);

// After `skip` further calls of `op` pass, fail the next `count` calls
// (ZKFAULT_FOREVER: all of them) with `error`. A count of 0 disarms. Arming
// again replaces the rule for `op`.
ZKWIN32_API void ZKFaultFail(ZKFaultOp op, uint32_t skip, uint32_t count, DWORD error);
// After `skip` calls pass, the next `count` reads or writes move at most
// `bytes` (op ZKOP_READ or ZKOP_WRITE; others are ignored). A call that a
// ZKFaultFail rule fails does not count here.
ZKWIN32_API void ZKFaultShort(ZKFaultOp op, uint32_t skip, uint32_t count, DWORD bytes);
// Only calls on files whose path contains `text` are faulted (null: all);
// the path of a handle is the one given to CreateFileA, and the path of
// CreateDirectoryA and GetDiskFreeSpaceA is their argument. Calls on other
// files neither fail nor count towards a rule's `skip` or `count`.
ZKWIN32_API void ZKFaultPathFilter(const char* text);
// GetDiskFreeSpaceA on a root under `prefix` (a Win32 path such as "C:\")
// reports `bytes` free, rounded down to whole clusters. Prefix and root are
// compared as the host paths they map to, a whole path component at a time
// ("C:\a" covers "c:/a/b", not "C:\ab"); the longest covering prefix wins.
// The root must still exist: a missing one fails as before. The reported
// drive size grows to the free space if it is smaller. Setting a prefix
// again replaces its value; a null prefix drops every override.
ZKWIN32_API void ZKFaultSetFreeSpace(const char* prefix, uint64_t bytes);
// Calls of `op` since the last reset (faulted ones included).
ZKWIN32_API uint64_t ZKFaultCount(ZKFaultOp op);
// Also ends a power-cut simulation (below): held writes are written out if
// the power is on, dropped if it is off.
ZKWIN32_API void ZKFaultReset(void);

// --- Power cuts -------------------------------------------------------------
// While holding, WriteFile keeps what it is given in memory instead of
// passing it down, and FlushFileBuffers passes down every write held for its
// file (by host path, whichever handle wrote it), in order, before the
// flush itself; a flush that fails keeps them held. Reads and FILE_END seeks
// see the held writes, as a process sees its own writes in the page cache:
// a read returns the file as if every held write had been made (a file
// grows with a held write beyond its end, the gap reading as zeros). The
// files stand for the simulated disk: a flush while holding writes into
// them and does not sync the machine's own storage.
// ZKPowerCutAfter arms the cut: once that many further WriteFile and
// FlushFileBuffers calls have gone by, the power goes off, and that call and
// every later WriteFile and FlushFileBuffers fails with ERROR_IO_DEVICE
// (nothing more is held; reads still see what is). Then, with the library's
// handles closed, ZKPowerCutRestore builds the on-disk state that the cut
// left: from the writes held, cut into pieces at 8 KiB file offsets, it
// applies a subset in some order, each piece whole or torn (only one of its
// 4 KiB halves written, or any subset of its 512-byte blocks), and drops
// the rest. A file created while holding
// whose name no flush had made durable may be lost altogether. The choice
// is a function of the seed alone. Afterwards the power is on again and
// holding goes on, with nothing held.
//
// The simulation sits between the fault controls and the table in force
// when holding began (a failed call never reaches it); a test must not
// replace the table while holding. Calls are serialised by one lock.
typedef struct ZKPowerCutStats {
  uint32_t held;       // 8 KiB pieces held when the power went off
  uint32_t whole;      // applied whole
  uint32_t torn;       // applied as one 4 KiB half or some of its 512-byte blocks
  uint32_t dropped;    // not applied
  uint32_t filesLost;  // new files whose name the cut removed
  uint32_t torn512;    // of the torn: those kept as 512-byte blocks
} ZKPowerCutStats;

// Starts holding writes (no-op if already holding).
ZKWIN32_API void ZKPowerCutBegin(void);
// The power goes off at the (calls + 1)-th WriteFile or FlushFileBuffers
// from now; ZKFAULT_FOREVER disarms.
ZKWIN32_API void ZKPowerCutAfter(uint32_t calls);
// Non-zero once the power is off (until ZKPowerCutRestore).
ZKWIN32_API int ZKPowerCutIsOff(void);
// 8 KiB pieces held now (a write of 16 KiB at offset 0 is two).
ZKWIN32_API uint32_t ZKPowerCutHeld(void);
// Cuts the power if it is still on, then writes the state the cut leaves
// into the files (see above). Returns 0, or -1 if a file could not be
// written (what could be written is). `stats` may be null.
ZKWIN32_API int ZKPowerCutRestore(uint64_t seed, ZKPowerCutStats* stats);
// Stops holding: held writes are written out if the power is on, dropped
// if it is off.
ZKWIN32_API void ZKPowerCutEnd(void);

#ifdef __cplusplus
}
#endif

#endif  // ZKWIN32_ZKWIN32FAULT_H
