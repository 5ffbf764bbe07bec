// SPDX-License-Identifier: Apache-2.0
// ZKWin32Internal: what the two halves of the Win32 file layer share.
//
// ZKWin32.cpp holds the host calls (the "real" table entries), the path
// mapping, the handle table and the one translation of errno values into
// Windows codes. ZKWin32Calls.cpp holds the exported entry points and the
// table in force. ZKWin32Fault.cpp, the test seam (a library of its own,
// never shipped), puts the fault controls in that table, in front of the host
// calls. A handle is an index into the handle table with the generation of
// its slot, never a pointer: a closed (stale) or foreign handle is refused
// without touching memory that may have been freed. A file's fields are
// constant from CreateFileA until CloseHandle, except m_dirSynced, which only
// calls on that handle touch (callers serialise the use of one handle, as
// with any Win32 file handle).
#ifndef ZKWIN32_ZKWIN32INTERNAL_H
#define ZKWIN32_ZKWIN32INTERNAL_H

#include <stdint.h>

#include <atomic>

#include <string>

#include "ZKWin32.h"
#include "ZKWin32Fault.h"

namespace zkwin32 {

struct ZKWin32File {
  int m_fd = -1;
  DWORD m_access = 0;        // GENERIC_READ / GENERIC_WRITE as asked for
  bool m_created = false;    // this open created the file
  bool m_dirSynced = true;   // false until a flush has made a new name durable
  std::string m_path;        // the Win32 path as given to CreateFileA
  std::string m_hostPath;    // the host path it maps to
};

// The handle table (ZKWin32.cpp). A handle names a slot and the slot's
// generation, which every release raises, so the handle of a closed file
// never names a later one. Lookups and changes hold the table's lock for a
// moment only; the file itself is used by its handle's caller.
//
// A new handle for `file` (the table takes no ownership), or
// INVALID_HANDLE_VALUE when the table is full.
HANDLE RegisterFile(ZKWin32File* file);
// The live file behind a handle, or null (invalid, closed or foreign).
ZKWin32File* FileOf(HANDLE handle);
// Takes the file out of the table and returns it (the caller deletes it);
// null for a handle FileOf refuses.
ZKWin32File* ReleaseFile(HANDLE handle);

// A table of calls as single atomics, so one entry can be swapped while
// calls run; a null entry stands for the call below (Entry). One slot per
// call of the layer's list, named as the call.
struct CallSlots {
#define ZKWIN32_SLOT(op, result, name, params, args) \
  std::atomic<decltype(ZKWin32Syscalls::name)> name{nullptr};
  ZKWIN32_CALLS(ZKWIN32_SLOT)
#undef ZKWIN32_SLOT
};

template <class F>
F Entry(const std::atomic<F>& slot, F real) {
  F f = slot.load(std::memory_order_acquire);
  return f != nullptr ? f : real;
}

// The calls in force: each entry, or the host call where it is empty.
inline ZKWin32Syscalls Resolve(const CallSlots& slots, const ZKWin32Syscalls& real) {
  ZKWin32Syscalls t;
#define ZKWIN32_RESOLVE(op, result, name, params, args) t.name = Entry(slots.name, real.name);
  ZKWIN32_CALLS(ZKWIN32_RESOLVE)
#undef ZKWIN32_RESOLVE
  return t;
}

// Puts a whole table in the slots (a null entry empties its slot).
inline void Install(CallSlots* slots, const ZKWin32Syscalls& t) {
#define ZKWIN32_INSTALL(op, result, name, params, args) \
  slots->name.store(t.name, std::memory_order_release);
  ZKWIN32_CALLS(ZKWIN32_INSTALL)
#undef ZKWIN32_INSTALL
}

// The host calls: the bottom of every table.
const ZKWin32Syscalls& RealSyscalls();

// The table the exported calls go through (ZKWin32Calls.cpp): what is in
// force, with the host call for an empty entry; and a new one (null, or a
// null entry: the host call). The fault seam of the tests installs its
// controls here; nothing else does.
ZKWin32Syscalls CallTable();
void SetCallTable(const ZKWin32Syscalls* table);

// Maps a Win32 path to a host path. False (with the Windows code in *error)
// when the path is null or the result would not fit PATH_MAX. For a path
// with a drive prefix, *drive (if given) receives the drive's folder, else
// it is emptied.
bool MapPath(const char* path, std::string* out, DWORD* error, std::string* drive = nullptr);

// Splits a byte count into the cluster geometry GetDiskFreeSpaceA reports:
// 512-byte sectors, clusters of `clusterBytes` (a multiple of 512) or a
// power-of-two multiple of it when the cluster counts would not fit 32 bits.
void SplitSpace(uint64_t freeBytes, uint64_t totalBytes, uint64_t clusterBytes,
                LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                LPDWORD totalClusters);

}  // namespace zkwin32

#endif  // ZKWIN32_ZKWIN32INTERNAL_H
