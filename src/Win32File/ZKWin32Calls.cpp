// ZKWin32Calls: the Win32 file calls the engine makes, and the one table of
// functions they go through.
//
// Each call takes the entry of the table in force (s_table) and calls it; a
// null entry stands for the host call of ZKWin32.cpp. Nothing else happens
// here: the fault seam of the tests (ZKWin32Fault.cpp, a library of its own
// that only tests, fuzzers and benchmarks link) installs itself through
// SetCallTable and puts its fault controls in front of the host calls.
//
// Table entries are single atomics, so one can be swapped while calls run.
#include <atomic>

#include "ZKWin32Internal.h"

namespace zkwin32 {
namespace {

CallSlots s_table;  // a null entry means the host call

}  // namespace

ZKWin32Syscalls CallTable() {
  return Resolve(s_table, RealSyscalls());
}

void SetCallTable(const ZKWin32Syscalls* table) {
  const ZKWin32Syscalls t = table != nullptr ? *table : ZKWin32Syscalls{};
  s_table.createFile.store(t.CreateFileA, std::memory_order_release);
  s_table.seek.store(t.SetFilePointerEx, std::memory_order_release);
  s_table.read.store(t.ReadFile, std::memory_order_release);
  s_table.write.store(t.WriteFile, std::memory_order_release);
  s_table.flush.store(t.FlushFileBuffers, std::memory_order_release);
  s_table.close.store(t.CloseHandle, std::memory_order_release);
  s_table.freeSpace.store(t.GetDiskFreeSpaceA, std::memory_order_release);
  s_table.mkdir.store(t.CreateDirectoryA, std::memory_order_release);
}

}  // namespace zkwin32

using namespace zkwin32;

extern "C" {

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                   DWORD flags, HANDLE templ) {
  return Entry(s_table.createFile, RealSyscalls().CreateFileA)(path, access, share, security,
                                                                disposition, flags, templ);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newpos, DWORD method) {
  return Entry(s_table.seek, RealSyscalls().SetFilePointerEx)(file, distance, newpos, method);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  return Entry(s_table.read, RealSyscalls().ReadFile)(file, buffer, bytes, done, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  return Entry(s_table.write, RealSyscalls().WriteFile)(file, buffer, bytes, done, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
  return Entry(s_table.flush, RealSyscalls().FlushFileBuffers)(file);
}

BOOL CloseHandle(HANDLE file) {
  return Entry(s_table.close, RealSyscalls().CloseHandle)(file);
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
  return Entry(s_table.freeSpace, RealSyscalls().GetDiskFreeSpaceA)(root, sectorsPerCluster,
                                                                     bytesPerSector, freeClusters,
                                                                     totalClusters);
}

BOOL CreateDirectoryA(LPCSTR path, LPVOID security) {
  return Entry(s_table.mkdir, RealSyscalls().CreateDirectoryA)(path, security);
}

}  // extern "C"
