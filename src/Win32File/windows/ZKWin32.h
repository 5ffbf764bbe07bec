// SPDX-License-Identifier: Apache-2.0
// ZKWin32 on Windows: the engine's Win32 file calls, over kernel32.
//
// The engine's paths are UTF-8 on every system. The calls that take a path
// (CreateFileA, CreateDirectoryA, GetDiskFreeSpaceA in the engine's code)
// are the layer's own here: they convert the UTF-8 path to UTF-16 and call
// CreateFileW, CreateDirectoryW and GetDiskFreeSpaceW, with the "\\?\" prefix
// on a path too long for the plain form, so that any name Windows can hold
// works, whatever the ANSI code page. The calls on a handle are kernel32's.
// A path that is not UTF-8 fails with ERROR_NO_UNICODE_TRANSLATION.
#ifndef ZKWIN32_ZKWIN32_H
#define ZKWIN32_ZKWIN32_H
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#ifdef __cplusplus
#include <string>
#endif

#ifdef __cplusplus
extern "C" {
#endif

HANDLE ZKWin32CreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE templ);
BOOL ZKWin32CreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES security);
BOOL ZKWin32GetDiskFreeSpace(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                             LPDWORD freeClusters, LPDWORD totalClusters);
// The path a Win32 path names: itself (as ZKWin32MapPath elsewhere, which maps
// drive paths onto folders). The length, or 0 when it does not fit.
uint32_t ZKWin32MapPath(const char* path, char* out, uint32_t size);

#ifdef __cplusplus
}
#endif

// The engine's names for them.
#undef CreateFileA
#undef CreateDirectoryA
#undef GetDiskFreeSpaceA
#define CreateFileA ZKWin32CreateFile
#define CreateDirectoryA ZKWin32CreateDirectory
#define GetDiskFreeSpaceA ZKWin32GetDiskFreeSpace

#ifdef __cplusplus
namespace zkwin32 {
// A path as a host gives it to the library's char* entry points, in the
// layer's UTF-8: here from the ANSI code page, as the ...A calls take it (so
// every name that opens with them opens the same). False for a null path.
bool PathFromHost(const char* path, std::string* utf8);
// The UTF-16 form the ...W calls get: "\\?\" (or "\\?\UNC\") before the full
// path when the plain one is longer than the calls take. False (with the
// Windows code in *error) when `path` is not UTF-8.
bool WidePath(const char* path, std::wstring* wide, DWORD* error);
}  // namespace zkwin32
#endif

#endif  // ZKWIN32_ZKWIN32_H
