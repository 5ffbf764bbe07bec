// SPDX-License-Identifier: Apache-2.0
// Over a real kernel32 there is no fault seam: tests that need it skip. The
// table holds the layer's calls over kernel32 (ZKWin32Windows.cpp for those
// that take a path) and cannot be replaced.
#ifndef ZKWIN32_ZKWIN32FAULT_H
#define ZKWIN32_ZKWIN32FAULT_H
#include <stdint.h>
#include "ZKWin32.h"
typedef enum ZKFaultOp {
  // The kinds run from 0 in the order of the table's members' calls by name, not by position:
  // ZKOP_MKDIR is 7, so ZKOP_COUNT is 8 and can size an array with one slot per kind.
  ZKOP_CREATE = 0, ZKOP_SEEK, ZKOP_READ, ZKOP_WRITE, ZKOP_FLUSH, ZKOP_CLOSE,
  ZKOP_FREESPACE, ZKOP_MKDIR, ZKOP_COUNT
} ZKFaultOp;
#define ZKFAULT_FOREVER 0xFFFFFFFFu
typedef struct ZKWin32Syscalls {
  // ZKWin32.h defines CreateFileA, GetDiskFreeSpaceA and CreateDirectoryA as macros, so these
  // members really carry the ZKWin32... names; code that uses them needs the same macros in force.
  HANDLE (WINAPI *CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL (WINAPI *SetFilePointerEx)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
  BOOL (WINAPI *ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL (WINAPI *WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL (WINAPI *FlushFileBuffers)(HANDLE);
  BOOL (WINAPI *CloseHandle)(HANDLE);
  BOOL (WINAPI *GetDiskFreeSpaceA)(LPCSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD);
  BOOL (WINAPI *CreateDirectoryA)(LPCSTR, LPSECURITY_ATTRIBUTES);
} ZKWin32Syscalls;
// Tests ask this first: the stubs below accept every call silently, so an armed fault would simply
// never fire.
static inline int ZKFaultAvailable(void) { return 0; }
static inline ZKWin32Syscalls ZKWin32RealSyscalls(void) {
  // The initialiser goes by position, so its order must follow the struct's members.
  ZKWin32Syscalls t = {CreateFileA, SetFilePointerEx, ReadFile, WriteFile,
                       FlushFileBuffers, CloseHandle, GetDiskFreeSpaceA, CreateDirectoryA};
  return t;
}
// Returned by value: changing the copy alters no call.
static inline ZKWin32Syscalls ZKWin32GetSyscalls(void) { return ZKWin32RealSyscalls(); }
static inline void ZKWin32SetSyscalls(const ZKWin32Syscalls*) {}
static inline const char* ZKWin32HandlePath(HANDLE) { return 0; }
static inline void ZKFaultFail(ZKFaultOp, uint32_t, uint32_t, DWORD) {}
static inline void ZKFaultShort(ZKFaultOp, uint32_t, uint32_t, DWORD) {}
static inline void ZKFaultPathFilter(const char*) {}
static inline void ZKFaultSetFreeSpace(const char*, uint64_t) {}
static inline uint64_t ZKFaultCount(ZKFaultOp) { return 0; }
static inline void ZKFaultReset(void) {}
typedef struct ZKPowerCutStats {
  uint32_t held, whole, torn, dropped, filesLost, torn512;
} ZKPowerCutStats;
static inline void ZKPowerCutBegin(void) {}
static inline void ZKPowerCutAfter(uint32_t) {}
// Stays 0 even after ZKPowerCutAfter(0), so a loop that writes until the power goes off would not
// end here.
static inline int ZKPowerCutIsOff(void) { return 0; }
static inline uint32_t ZKPowerCutHeld(void) { return 0; }
static inline int ZKPowerCutRestore(uint64_t, ZKPowerCutStats* stats) {
  // Zeroed despite the failure result, so a caller that passes stats never reads indeterminate
  // counts; null is accepted.
  if (stats) { ZKPowerCutStats none = {0, 0, 0, 0, 0, 0}; *stats = none; }
  return -1;
}
static inline void ZKPowerCutEnd(void) {}
#endif
