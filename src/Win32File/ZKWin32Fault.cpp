// ZKWin32Fault: the exported Win32 file calls, the table they go through and
// the fault controls in front of it.
//
// Each exported call does three things, in this order:
//  1. counts itself (s_count, relaxed atomics, always);
//  2. if a fault is armed for its kind (one relaxed load of s_armed when
//     none is), asks the fault state whether this call fails or comes back
//     short, under s_faultLock;
//  3. calls the entry of the table in force (s_table), which is the host
//     call of ZKWin32.cpp unless a test replaced it.
// A test that interposes on the table (a write recorder, a power-cut
// simulation holding writes back until a flush) installs its own entries and
// forwards to the ones it replaced; the fault controls stay in front of it.
//
// Locks: s_faultLock guards s_fault. s_armed mirrors, per kind, whether
// s_fault holds anything for that kind; it is written under s_faultLock.
// Table entries are single atomics, so one can be swapped while calls run.
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ZKWin32Internal.h"

namespace zkwin32 {
namespace {

// One armed rule: after `skip` calls pass, the next `count` calls are hit.
struct Rule {
  uint32_t skip = 0;
  uint32_t count = 0;  // 0: not armed; ZKFAULT_FOREVER: never runs out
  DWORD value = 0;     // the error code, or the byte limit of a short transfer

  bool Armed() const { return count != 0; }
  // Takes one call; true when it is hit.
  bool Take() {
    if (count == 0) return false;
    if (skip != 0) {
      --skip;
      return false;
    }
    if (count != ZKFAULT_FOREVER) --count;
    return true;
  }
};

struct FaultState {
  Rule fail[ZKOP_COUNT];
  Rule shortIo[ZKOP_COUNT];  // ZKOP_READ and ZKOP_WRITE only
  bool filtered = false;
  std::string filter;  // faults hit only files whose path contains this
  std::vector<std::pair<std::string, uint64_t>> space;  // Win32 prefix, free bytes
};

std::mutex s_faultLock;
FaultState s_fault;                    // guarded by s_faultLock
std::atomic<uint32_t> s_armed{0};      // bit (1 << op): s_fault holds something for op
// One cache line per kind, so that threads doing different calls do not
// contend for one line on every call.
struct alignas(64) Counter {
  std::atomic<uint64_t> n{0};
};
Counter s_count[ZKOP_COUNT];

struct Table {
  std::atomic<decltype(ZKWin32Syscalls::CreateFileA)> createFile{nullptr};
  std::atomic<decltype(ZKWin32Syscalls::SetFilePointerEx)> seek{nullptr};
  std::atomic<decltype(ZKWin32Syscalls::ReadFile)> read{nullptr};
  std::atomic<decltype(ZKWin32Syscalls::WriteFile)> write{nullptr};
  std::atomic<decltype(ZKWin32Syscalls::FlushFileBuffers)> flush{nullptr};
  std::atomic<decltype(ZKWin32Syscalls::CloseHandle)> close{nullptr};
  std::atomic<decltype(ZKWin32Syscalls::GetDiskFreeSpaceA)> freeSpace{nullptr};
  std::atomic<decltype(ZKWin32Syscalls::CreateDirectoryA)> mkdir{nullptr};
};
Table s_table;  // a null entry means the host call

template <class F>
F Entry(const std::atomic<F>& slot, F real) {
  F f = slot.load(std::memory_order_acquire);
  return f != nullptr ? f : real;
}

template <class F>
void Install(std::atomic<F>& slot, F f) {
  slot.store(f, std::memory_order_release);
}

void InstallTable(const ZKWin32Syscalls& t) {
  Install(s_table.createFile, t.CreateFileA);
  Install(s_table.seek, t.SetFilePointerEx);
  Install(s_table.read, t.ReadFile);
  Install(s_table.write, t.WriteFile);
  Install(s_table.flush, t.FlushFileBuffers);
  Install(s_table.close, t.CloseHandle);
  Install(s_table.freeSpace, t.GetDiskFreeSpaceA);
  Install(s_table.mkdir, t.CreateDirectoryA);
}

// Called with s_faultLock held whenever s_fault changes.
void UpdateArmed() {
  uint32_t mask = 0;
  for (int op = 0; op < ZKOP_COUNT; ++op)
    if (s_fault.fail[op].Armed() || s_fault.shortIo[op].Armed()) mask |= 1u << op;
  if (!s_fault.space.empty()) mask |= 1u << ZKOP_FREESPACE;
  s_armed.store(mask, std::memory_order_relaxed);
}

// What the fault state decided for one call.
struct Verdict {
  bool fail = false;
  DWORD error = 0;
  bool shorten = false;
  DWORD limit = 0;
};

// Counts a call of `op` and, when faults are armed for it, takes it through
// the rules. `path` is asked for only then: the path of the call's file.
template <class PathOf>
Verdict Consult(ZKFaultOp op, PathOf path) {
  s_count[op].n.fetch_add(1, std::memory_order_relaxed);
  Verdict v;
  if ((s_armed.load(std::memory_order_relaxed) & (1u << op)) == 0) return v;
  std::lock_guard<std::mutex> guard(s_faultLock);
  if (s_fault.filtered) {
    const char* p = path();
    // A call the filter passes over does not count towards any rule.
    if (p == nullptr || strstr(p, s_fault.filter.c_str()) == nullptr) return v;
  }
  if (s_fault.fail[op].Take()) {
    v.fail = true;
    v.error = s_fault.fail[op].value;
  } else if (s_fault.shortIo[op].Take()) {  // a failed call never reaches the short rule
    v.shorten = true;
    v.limit = s_fault.shortIo[op].value;
  }
  UpdateArmed();
  return v;
}

Verdict ConsultPath(ZKFaultOp op, const char* path) {
  return Consult(op, [path] { return path; });
}

Verdict ConsultHandle(ZKFaultOp op, HANDLE handle) {
  return Consult(op, [handle]() -> const char* {
    ZKWin32File* file = FileOf(handle);
    return file != nullptr ? file->m_path.c_str() : nullptr;
  });
}

// True when host path `root` is `prefix` or lies below it.
bool Under(std::string root, std::string prefix) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (root.compare(0, prefix.size(), prefix) != 0) return false;
  return root.size() == prefix.size() || prefix.back() == '/' || root[prefix.size()] == '/';
}

// The free-space override for `root` (longest prefix wins), if any.
bool SpaceOverride(LPCSTR root, uint64_t* bytes) {
  if ((s_armed.load(std::memory_order_relaxed) & (1u << ZKOP_FREESPACE)) == 0) return false;
  std::string host = ".", prefix;
  DWORD error = 0;
  if (root != nullptr && !MapPath(root, &host, &error)) return false;
  std::lock_guard<std::mutex> guard(s_faultLock);
  size_t best = 0;
  bool found = false;
  for (const auto& entry : s_fault.space) {
    if (!MapPath(entry.first.c_str(), &prefix, &error) || !Under(host, prefix)) continue;
    if (!found || prefix.size() > best) {
      found = true;
      best = prefix.size();
      *bytes = entry.second;
    }
  }
  return found;
}

}  // namespace
}  // namespace zkwin32

using namespace zkwin32;

extern "C" {

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                   DWORD flags, HANDLE templ) {
  Verdict v = ConsultPath(ZKOP_CREATE, path);
  if (v.fail) {
    SetLastError(v.error);
    return INVALID_HANDLE_VALUE;
  }
  return Entry(s_table.createFile, RealSyscalls().CreateFileA)(path, access, share, security,
                                                                disposition, flags, templ);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newpos, DWORD method) {
  Verdict v = ConsultHandle(ZKOP_SEEK, file);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  return Entry(s_table.seek, RealSyscalls().SetFilePointerEx)(file, distance, newpos, method);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  Verdict v = ConsultHandle(ZKOP_READ, file);
  if (v.fail) {
    if (done != nullptr) *done = 0;
    SetLastError(v.error);
    return FALSE;
  }
  if (v.shorten && bytes > v.limit) bytes = v.limit;
  return Entry(s_table.read, RealSyscalls().ReadFile)(file, buffer, bytes, done, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  Verdict v = ConsultHandle(ZKOP_WRITE, file);
  if (v.fail) {
    if (done != nullptr) *done = 0;
    SetLastError(v.error);
    return FALSE;
  }
  if (v.shorten && bytes > v.limit) bytes = v.limit;
  return Entry(s_table.write, RealSyscalls().WriteFile)(file, buffer, bytes, done, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
  Verdict v = ConsultHandle(ZKOP_FLUSH, file);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  return Entry(s_table.flush, RealSyscalls().FlushFileBuffers)(file);
}

BOOL CloseHandle(HANDLE file) {
  Verdict v = ConsultHandle(ZKOP_CLOSE, file);
  BOOL ok = Entry(s_table.close, RealSyscalls().CloseHandle)(file);
  if (v.fail) {  // the handle is gone all the same, as after a failed close on Windows
    SetLastError(v.error);
    return FALSE;
  }
  return ok;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
  Verdict v = ConsultPath(ZKOP_FREESPACE, root);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
  if (!Entry(s_table.freeSpace, RealSyscalls().GetDiskFreeSpaceA)(root, &spc, &bps, &freeC,
                                                                   &totalC))
    return FALSE;
  uint64_t bytes = 0;
  if (SpaceOverride(root, &bytes)) {
    // Only the free space is made up; the drive keeps its size unless the
    // made-up free space exceeds it.
    uint64_t total = (uint64_t)totalC * spc * bps;
    SplitSpace(bytes, total, 4096, &spc, &bps, &freeC, &totalC);
  }
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = spc;
  if (bytesPerSector != nullptr) *bytesPerSector = bps;
  if (freeClusters != nullptr) *freeClusters = freeC;
  if (totalClusters != nullptr) *totalClusters = totalC;
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPVOID security) {
  Verdict v = ConsultPath(ZKOP_MKDIR, path);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  return Entry(s_table.mkdir, RealSyscalls().CreateDirectoryA)(path, security);
}

int ZKFaultAvailable(void) { return 1; }

ZKWin32Syscalls ZKWin32GetSyscalls(void) {
  const ZKWin32Syscalls& real = RealSyscalls();
  ZKWin32Syscalls t;
  t.CreateFileA = Entry(s_table.createFile, real.CreateFileA);
  t.SetFilePointerEx = Entry(s_table.seek, real.SetFilePointerEx);
  t.ReadFile = Entry(s_table.read, real.ReadFile);
  t.WriteFile = Entry(s_table.write, real.WriteFile);
  t.FlushFileBuffers = Entry(s_table.flush, real.FlushFileBuffers);
  t.CloseHandle = Entry(s_table.close, real.CloseHandle);
  t.GetDiskFreeSpaceA = Entry(s_table.freeSpace, real.GetDiskFreeSpaceA);
  t.CreateDirectoryA = Entry(s_table.mkdir, real.CreateDirectoryA);
  return t;
}

ZKWin32Syscalls ZKWin32RealSyscalls(void) { return RealSyscalls(); }

void ZKWin32SetSyscalls(const ZKWin32Syscalls* table) {
  InstallTable(table != nullptr ? *table : ZKWin32Syscalls{});
}

const char* ZKWin32HandlePath(HANDLE file) {
  ZKWin32File* f = FileOf(file);
  return f != nullptr ? f->m_path.c_str() : nullptr;
}

void ZKFaultFail(ZKFaultOp op, uint32_t skip, uint32_t count, DWORD error) {
  if (op < 0 || op >= ZKOP_COUNT) return;
  std::lock_guard<std::mutex> guard(s_faultLock);
  s_fault.fail[op] = Rule{skip, count, error};
  UpdateArmed();
}

void ZKFaultShort(ZKFaultOp op, uint32_t skip, uint32_t count, DWORD bytes) {
  if (op != ZKOP_READ && op != ZKOP_WRITE) return;
  std::lock_guard<std::mutex> guard(s_faultLock);
  s_fault.shortIo[op] = Rule{skip, count, bytes};
  UpdateArmed();
}

void ZKFaultPathFilter(const char* text) {
  std::lock_guard<std::mutex> guard(s_faultLock);
  s_fault.filtered = text != nullptr;
  s_fault.filter = text != nullptr ? text : "";
}

void ZKFaultSetFreeSpace(const char* prefix, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(s_faultLock);
  if (prefix == nullptr) {
    s_fault.space.clear();
  } else {
    bool replaced = false;
    for (auto& entry : s_fault.space)
      if (entry.first == prefix) {
        entry.second = bytes;
        replaced = true;
      }
    if (!replaced) s_fault.space.emplace_back(prefix, bytes);
  }
  UpdateArmed();
}

uint64_t ZKFaultCount(ZKFaultOp op) {
  if (op < 0 || op >= ZKOP_COUNT) return 0;
  return s_count[op].n.load(std::memory_order_relaxed);
}

void ZKFaultReset(void) {
  std::lock_guard<std::mutex> guard(s_faultLock);
  s_fault = FaultState();
  UpdateArmed();
  for (Counter& count : s_count) count.n.store(0, std::memory_order_relaxed);
  InstallTable(ZKWin32Syscalls{});
}

}  // extern "C"
