// ZKWin32 on Windows: the engine's Win32 file calls are kernel32's own.
#ifndef ZKWIN32_ZKWIN32_H
#define ZKWIN32_ZKWIN32_H
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif  // ZKWIN32_ZKWIN32_H
