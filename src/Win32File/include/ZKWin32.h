// SPDX-License-Identifier: Apache-2.0
// ZKWin32: the Win32 file calls that ZKLog makes, for systems without the
// Windows API. Only the calls, flags and error codes the engine uses are here,
// with the semantics the engine relies on:
//
//  - CreateFileA with share mode 0 opens a file exclusively: no other open of
//    the same file succeeds, from this process or another, until it is
//    closed (ERROR_SHARING_VIOLATION). Any other share mode is taken as
//    sharing both reading and writing: such opens exclude only exclusive
//    ones. Dispositions CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING and
//    OPEN_ALWAYS; after OPEN_ALWAYS or CREATE_ALWAYS, GetLastError is
//    ERROR_ALREADY_EXISTS when the file was there and 0 when it was created.
//    Handles are not inherited by programs this process starts.
//  - ReadFile and WriteFile move the whole count from the file position and
//    advance it, as a synchronous Windows transfer does; a read that meets
//    the end of the file succeeds with a short count (0 at the end). A
//    system failure is reported as a failure even when part of the count
//    had moved (*done tells how much). No overlapped I/O.
//  - SetFilePointerEx from FILE_BEGIN, FILE_CURRENT or FILE_END; a position
//    before the start fails with ERROR_NEGATIVE_SEEK and does not move.
//  - FlushFileBuffers puts the file's data and size on stable storage, and
//    the name of a file that this layer created.
//  - CreateDirectoryA creates one level: ERROR_ALREADY_EXISTS when the name
//    exists, ERROR_PATH_NOT_FOUND when its parent does not.
//  - GetDiskFreeSpaceA reports 512-byte sectors and clusters of the file
//    system's block size, made larger when a count would not fit 32 bits.
//  - GetLastError is per thread and carries Windows error codes.
//
// Paths: '\' and '/' both separate. A drive prefix "X:" maps to a drive root
// directory, by default /var/lib/zklog/drives/x; ZKWin32SetDriveRoot or the
// environment variable ZKLOG_DRIVE_ROOT (one directory holding one folder per
// drive letter) moves it; ZKWin32SetDriveRoot wins over the variable. Other
// paths are used as they are. As on Windows, where C:\ is always there, a
// drive's folder is made (mode 0755) the first time CreateFileA,
// CreateDirectoryA or GetDiskFreeSpaceA use that drive; the drive root
// itself is never made, so with a missing root every drive path fails with
// ERROR_PATH_NOT_FOUND. A path that maps to PATH_MAX bytes or more fails with
// ERROR_FILENAME_EXCED_RANGE.
//
// Paths are the bytes of the name (UTF-8 by convention); on Windows the layer
// of the same name takes UTF-8 and converts it for the ...W calls (windows/ZKWin32.h).
//
// Every call goes through one table of functions (ZKWin32Syscalls, below,
// made from the list of calls ZKWIN32_CALLS) so that tests can replace one
// entry at a time; see ZKWin32Fault.h.
#ifndef ZKWIN32_ZKWIN32_H
#define ZKWIN32_ZKWIN32_H

#include <stdint.h>

#define ZKWIN32_API __attribute__((visibility("default")))

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  int64_t QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u

#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_WRITE_PROTECT 19
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_FILE_TOO_LARGE 223
#define ERROR_IO_DEVICE 1117

// The file calls of the layer, one row each:
//   X(op, result, name, (parameters), (arguments))
// `op` names the call's ZKFaultOp (ZKOP_<op>, ZKWin32Fault.h). This one list
// makes the declarations below, the layer's call table (ZKWin32Syscalls),
// the table in force and the exported calls in front of it
// (ZKWin32Calls.cpp), the host calls' table (ZKWin32.cpp) and the fault
// seam's table and counters (ZKWin32Fault.cpp): a call added here is missing
// nowhere, and a call without a host call or a seam entry does not build.
#define ZKWIN32_CALLS(X)                                                                          \
  X(CREATE, HANDLE, CreateFileA,                                                                  \
    (LPCSTR path, DWORD access, DWORD share, LPVOID security, DWORD disposition, DWORD flags,     \
     HANDLE templ),                                                                               \
    (path, access, share, security, disposition, flags, templ))                                   \
  X(SEEK, BOOL, SetFilePointerEx,                                                                 \
    (HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newpos, DWORD method),                   \
    (file, distance, newpos, method))                                                             \
  X(READ, BOOL, ReadFile, (HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped), \
    (file, buffer, bytes, done, overlapped))                                                      \
  X(WRITE, BOOL, WriteFile,                                                                       \
    (HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped),                  \
    (file, buffer, bytes, done, overlapped))                                                      \
  X(FLUSH, BOOL, FlushFileBuffers, (HANDLE file), (file))                                         \
  X(CLOSE, BOOL, CloseHandle, (HANDLE file), (file))                                              \
  X(FREESPACE, BOOL, GetDiskFreeSpaceA,                                                           \
    (LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,        \
     LPDWORD totalClusters),                                                                      \
    (root, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters))                       \
  X(MKDIR, BOOL, CreateDirectoryA, (LPCSTR path, LPVOID security), (path, security))

// The layer's call table: one function per call of the list. Tests replace
// entries through the fault seam (ZKWin32Fault.h).
#define ZKWIN32_TABLE_ENTRY(op, result, name, params, args) result(*name) params;
typedef struct ZKWin32Syscalls {
  ZKWIN32_CALLS(ZKWIN32_TABLE_ENTRY)
} ZKWin32Syscalls;
#undef ZKWIN32_TABLE_ENTRY

#ifdef __cplusplus
extern "C" {
#endif

#define ZKWIN32_DECLARE(op, result, name, params, args) ZKWIN32_API result name params;
ZKWIN32_CALLS(ZKWIN32_DECLARE)
#undef ZKWIN32_DECLARE
ZKWIN32_API DWORD GetLastError(void);
ZKWIN32_API void SetLastError(DWORD error);

// Drive roots: the directory that holds one folder per drive letter ("c" for
// C:); null restores the default (ZKLOG_DRIVE_ROOT, else /var/lib/zklog/drives).
ZKWIN32_API void ZKWin32SetDriveRoot(const char* directory);
// The host path a Win32 path maps to; returns the length, or 0 when it does
// not fit in size bytes.
ZKWIN32_API uint32_t ZKWin32MapPath(const char* path, char* out, uint32_t size);

#ifdef __cplusplus
}

#include <string>

namespace zkwin32 {
// A path as a host gives it to the library's char* entry points, in the
// layer's encoding: here the bytes as they are (UTF-8 by convention; on
// Windows the ANSI code page is converted). False for a null path.
bool PathFromHost(const char* path, std::string* utf8);
}  // namespace zkwin32
#endif

#endif  // ZKWIN32_ZKWIN32_H
