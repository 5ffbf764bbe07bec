// SPDX-License-Identifier: Apache-2.0
// ZKWin32Fault: the test seam of the Win32 file layer, a library that only
// tests, fuzzers and benchmarks link; the shipped libraries do not hold it.
//
// Linked in, it installs its own entries in the layer's call table
// (SetCallTable, before main). Each of them does three things, in this
// order:
//  1. counts itself (s_count, relaxed atomics, always);
//  2. if a fault is armed for its kind (one relaxed load of s_armed when
//     none is), asks the fault state whether this call fails or comes back
//     short, under s_faultLock;
//  3. calls the entry of the table below it (s_table), which is the host
//     call of ZKWin32.cpp unless a test replaced it (ZKWin32SetSyscalls).
// A test that interposes on the table (a write recorder, a power-cut
// simulation holding writes back until a flush) installs its own entries and
// forwards to the ones it replaced; the fault controls stay in front of it.
//
// The power-cut simulation is such an interposer, built in: while holding,
// its entries keep writes in memory per file until a flush of that file
// passes them down, and ZKPowerCutRestore writes a seeded choice of them
// into the files once the power is off.
//
// Locks: s_faultLock guards s_fault. s_armed mirrors, per kind, whether
// s_fault holds anything for that kind; it is written under s_faultLock.
// Table entries are single atomics, so one can be swapped while calls run.
// s_powerLock guards s_power and is held for the whole of each interposed
// call; it is never taken together with s_faultLock.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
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

CallSlots s_table;  // a null entry means the host call

template <class F>
void Install(std::atomic<F>& slot, F f) {
  slot.store(f, std::memory_order_release);
}

void InstallTable(const ZKWin32Syscalls& t) { Install(&s_table, t); }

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

// ---------------------------------------------------------------------------
// Power cuts.

constexpr uint64_t kPiece = 8192;     // the unit a cut applies or drops
constexpr uint64_t kHalf = kPiece / 2;  // where a piece may tear
constexpr uint64_t kBlock = 512;        // the smallest unit a torn piece keeps or loses

struct HeldWrite {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};

struct HeldFile {
  std::vector<HeldWrite> writes;  // since the last flush that passed, in order
  bool newName = false;           // created while holding; no flush has passed since
};

struct PowerState {
  bool holding = false;
  bool off = false;
  uint32_t remaining = ZKFAULT_FOREVER;  // write/flush calls until the cut
  ZKWin32Syscalls below{};               // the table beneath the simulation
  std::map<std::string, HeldFile> files;  // by host path
};

std::mutex s_powerLock;
PowerState s_power;  // guarded by s_powerLock

// Takes one write or flush call; true when the power is (now) off.
bool PowerGoesOff() {
  if (s_power.off) return true;
  if (s_power.remaining == ZKFAULT_FOREVER) return false;
  if (s_power.remaining == 0) {
    s_power.off = true;
    s_power.remaining = ZKFAULT_FOREVER;
    return true;
  }
  --s_power.remaining;
  return false;
}

bool Position(HANDLE h, uint64_t* pos) {
  LARGE_INTEGER zero, at;
  zero.QuadPart = 0;
  if (!s_power.below.SetFilePointerEx(h, zero, &at, FILE_CURRENT)) return false;
  *pos = (uint64_t)at.QuadPart;
  return true;
}

bool MoveTo(HANDLE h, uint64_t pos) {
  LARGE_INTEGER at;
  at.QuadPart = (int64_t)pos;
  return s_power.below.SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

// The size the process sees: the file's, grown by the held writes.
bool ApparentSize(HANDLE h, const HeldFile* held, uint64_t* size) {
  uint64_t pos = 0;
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  if (!Position(h, &pos) || !s_power.below.SetFilePointerEx(h, zero, &end, FILE_END) || !MoveTo(h, pos))
    return false;
  *size = (uint64_t)end.QuadPart;
  if (held != nullptr)
    for (const HeldWrite& w : held->writes) *size = std::max(*size, w.offset + w.bytes.size());
  return true;
}

HeldFile* HeldOf(const ZKWin32File* file) {
  auto it = s_power.files.find(file->m_hostPath);
  return it != s_power.files.end() && !it->second.writes.empty() ? &it->second : nullptr;
}

HANDLE PcCreateFileA(LPCSTR path, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                     DWORD flags, HANDLE templ) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  HANDLE h = s_power.below.CreateFileA(path, access, share, security, disposition, flags, templ);
  ZKWin32File* file = FileOf(h);
  if (file == nullptr) return h;
  DWORD error = GetLastError();
  // CREATE_ALWAYS emptied the file: what was held for it is gone with it.
  if (disposition == CREATE_ALWAYS) s_power.files.erase(file->m_hostPath);
  if (file->m_created) s_power.files[file->m_hostPath].newName = true;
  SetLastError(error);
  return h;
}

BOOL PcSetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newpos, DWORD method) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  ZKWin32File* file = FileOf(h);
  HeldFile* held = file != nullptr ? HeldOf(file) : nullptr;
  if (method != FILE_END || held == nullptr)
    return s_power.below.SetFilePointerEx(h, distance, newpos, method);
  uint64_t size = 0;
  if (!ApparentSize(h, held, &size)) return FALSE;
  if (distance.QuadPart < 0 && (uint64_t)(-distance.QuadPart) > size) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  LARGE_INTEGER at;
  at.QuadPart = (int64_t)size + distance.QuadPart;
  return s_power.below.SetFilePointerEx(h, at, newpos, FILE_BEGIN);
}

BOOL PcReadFile(HANDLE h, LPVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  ZKWin32File* file = FileOf(h);
  HeldFile* held = file != nullptr ? HeldOf(file) : nullptr;
  uint64_t pos = 0, size = 0;
  if (held == nullptr || overlapped != nullptr || buffer == nullptr || !Position(h, &pos) ||
      !ApparentSize(h, held, &size))
    return s_power.below.ReadFile(h, buffer, bytes, done, overlapped);
  DWORD got = 0;
  if (!s_power.below.ReadFile(h, buffer, bytes, &got, nullptr)) {
    if (done != nullptr) *done = got;
    return FALSE;
  }
  const uint64_t want = pos >= size ? 0 : std::min<uint64_t>(bytes, size - pos);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (got < want) memset(out + got, 0, (size_t)(want - got));  // a gap reads as zeros
  for (const HeldWrite& w : held->writes) {
    const uint64_t from = std::max(pos, w.offset);
    const uint64_t to = std::min(pos + want, w.offset + w.bytes.size());
    if (from < to) memcpy(out + (from - pos), w.bytes.data() + (from - w.offset), (size_t)(to - from));
  }
  if (!MoveTo(h, pos + want)) return FALSE;
  if (done != nullptr) *done = (DWORD)want;
  return TRUE;
}

BOOL PcWriteFile(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  ZKWin32File* file = FileOf(h);
  if (file == nullptr || overlapped != nullptr || (buffer == nullptr && bytes != 0) ||
      (file->m_access & GENERIC_WRITE) == 0)
    return s_power.below.WriteFile(h, buffer, bytes, done, overlapped);  // fails as it would
  if (done != nullptr) *done = 0;
  if (PowerGoesOff()) {
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  uint64_t pos = 0;
  if (!Position(h, &pos) || !MoveTo(h, pos + bytes)) return FALSE;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  s_power.files[file->m_hostPath].writes.push_back(HeldWrite{pos, std::vector<uint8_t>(p, p + bytes)});
  if (done != nullptr) *done = bytes;
  return TRUE;
}

BOOL PcFlushFileBuffers(HANDLE h) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  ZKWin32File* file = FileOf(h);
  if (file == nullptr || (file->m_access & GENERIC_WRITE) == 0)
    return s_power.below.FlushFileBuffers(h);  // fails as it would
  if (PowerGoesOff()) {
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  auto it = s_power.files.find(file->m_hostPath);
  if (it != s_power.files.end() && !it->second.writes.empty()) {
    std::vector<HeldWrite>& writes = it->second.writes;
    uint64_t pos = 0;
    if (!Position(h, &pos)) return FALSE;
    size_t n = 0;
    for (; n < writes.size(); ++n) {
      DWORD moved = 0;
      const HeldWrite& w = writes[n];
      if (!MoveTo(h, w.offset) ||
          !s_power.below.WriteFile(h, w.bytes.data(), (DWORD)w.bytes.size(), &moved, nullptr) ||
          moved != w.bytes.size())
        break;
    }
    writes.erase(writes.begin(), writes.begin() + (ptrdiff_t)n);  // what went down is the file's now
    DWORD error = GetLastError();
    MoveTo(h, pos);
    if (!writes.empty()) {
      SetLastError(error);
      return FALSE;
    }
  }
  // The files stand for the disk of the simulation: what is in them has
  // survived, so the machine's own storage is not asked to sync.
  if (it != s_power.files.end()) s_power.files.erase(it);  // name durable, nothing held
  return TRUE;
}

void InstallPowerCut() {
  Install(s_table.CreateFileA, &PcCreateFileA);
  Install(s_table.SetFilePointerEx, &PcSetFilePointerEx);
  Install(s_table.ReadFile, &PcReadFile);
  Install(s_table.WriteFile, &PcWriteFile);
  Install(s_table.FlushFileBuffers, &PcFlushFileBuffers);
}

void UninstallPowerCut() {
  Install(s_table.CreateFileA, s_power.below.CreateFileA);
  Install(s_table.SetFilePointerEx, s_power.below.SetFilePointerEx);
  Install(s_table.ReadFile, s_power.below.ReadFile);
  Install(s_table.WriteFile, s_power.below.WriteFile);
  Install(s_table.FlushFileBuffers, s_power.below.FlushFileBuffers);
}

// Writes bytes at offset of a host file (no Win32 handle: the library's may
// be gone, and a held name may belong to no open handle). Not synced: the
// files stand for the simulated disk. False on failure.
bool WriteHost(const std::string& hostPath, uint64_t offset, const uint8_t* bytes, size_t size) {
  int fd = ::open(hostPath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < size) {
    ssize_t n = ::pwrite(fd, bytes + done, size - done, (off_t)(offset + done));
    if (n > 0)
      done += (size_t)n;
    else if (n == 0 || errno != EINTR)
      ok = false;
  }
  ::close(fd);
  return ok;
}

// Passes every held write to its file, in order (the power stayed on).
void WriteOutHeld() {
  for (const auto& f : s_power.files)
    for (const HeldWrite& w : f.second.writes) WriteHost(f.first, w.offset, w.bytes.data(), w.bytes.size());
  s_power.files.clear();
}

// One 8 KiB-aligned piece of a held write.
struct Piece {
  const std::string* path;
  uint64_t offset;
  const uint8_t* bytes;
  size_t size;
};

std::vector<Piece> HeldPieces() {
  std::vector<Piece> pieces;
  for (const auto& f : s_power.files)
    for (const HeldWrite& w : f.second.writes) {
      uint64_t at = w.offset;
      const uint64_t end = w.offset + w.bytes.size();
      while (at < end) {
        const uint64_t next = std::min(end, (at / kPiece + 1) * kPiece);
        pieces.push_back(Piece{&f.first, at, w.bytes.data() + (at - w.offset), (size_t)(next - at)});
        at = next;
      }
    }
  return pieces;
}

// The fault controls: the entries this seam puts in the layer's call table.
// Each counts and consults the rules, then calls the entry of the table
// below it (s_table, which tests replace through ZKWin32SetSyscalls).
HANDLE FrontCreateFileA(LPCSTR path, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                        DWORD flags, HANDLE templ) {
  Verdict v = ConsultPath(ZKOP_CREATE, path);
  if (v.fail) {
    SetLastError(v.error);
    return INVALID_HANDLE_VALUE;
  }
  return Entry(s_table.CreateFileA, RealSyscalls().CreateFileA)(path, access, share, security,
                                                                disposition, flags, templ);
}

BOOL FrontSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newpos, DWORD method) {
  Verdict v = ConsultHandle(ZKOP_SEEK, file);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  return Entry(s_table.SetFilePointerEx, RealSyscalls().SetFilePointerEx)(file, distance, newpos, method);
}

BOOL FrontReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  Verdict v = ConsultHandle(ZKOP_READ, file);
  if (v.fail) {
    if (done != nullptr) *done = 0;
    SetLastError(v.error);
    return FALSE;
  }
  if (v.shorten && bytes > v.limit) bytes = v.limit;
  return Entry(s_table.ReadFile, RealSyscalls().ReadFile)(file, buffer, bytes, done, overlapped);
}

BOOL FrontWriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  Verdict v = ConsultHandle(ZKOP_WRITE, file);
  if (v.fail) {
    if (done != nullptr) *done = 0;
    SetLastError(v.error);
    return FALSE;
  }
  if (v.shorten && bytes > v.limit) bytes = v.limit;
  return Entry(s_table.WriteFile, RealSyscalls().WriteFile)(file, buffer, bytes, done, overlapped);
}

BOOL FrontFlushFileBuffers(HANDLE file) {
  Verdict v = ConsultHandle(ZKOP_FLUSH, file);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  return Entry(s_table.FlushFileBuffers, RealSyscalls().FlushFileBuffers)(file);
}

BOOL FrontCloseHandle(HANDLE file) {
  Verdict v = ConsultHandle(ZKOP_CLOSE, file);
  BOOL ok = Entry(s_table.CloseHandle, RealSyscalls().CloseHandle)(file);
  if (v.fail) {  // the handle is gone all the same, as after a failed close on Windows
    SetLastError(v.error);
    return FALSE;
  }
  return ok;
}

BOOL FrontGetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                            LPDWORD freeClusters, LPDWORD totalClusters) {
  Verdict v = ConsultPath(ZKOP_FREESPACE, root);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
  if (!Entry(s_table.GetDiskFreeSpaceA, RealSyscalls().GetDiskFreeSpaceA)(root, &spc, &bps, &freeC,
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

BOOL FrontCreateDirectoryA(LPCSTR path, LPVOID security) {
  Verdict v = ConsultPath(ZKOP_MKDIR, path);
  if (v.fail) {
    SetLastError(v.error);
    return FALSE;
  }
  return Entry(s_table.CreateDirectoryA, RealSyscalls().CreateDirectoryA)(path, security);
}

// Linking the seam in puts its controls in front of the host calls, before
// main, so that every call of the process is counted.
struct FrontInstaller {
  FrontInstaller() {
    // Every call of the layer's list has its control Front<name> above.
#define ZKWIN32_FRONT(op, result, name, params, args) Front##name,
    const ZKWin32Syscalls front = {ZKWIN32_CALLS(ZKWIN32_FRONT)};
#undef ZKWIN32_FRONT
    SetCallTable(&front);
  }
};
FrontInstaller s_front;

}  // namespace
}  // namespace zkwin32

using namespace zkwin32;

extern "C" {

int ZKFaultAvailable(void) { return 1; }

ZKWin32Syscalls ZKWin32GetSyscalls(void) {
  return Resolve(s_table, RealSyscalls());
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
  ZKPowerCutEnd();
  std::lock_guard<std::mutex> guard(s_faultLock);
  s_fault = FaultState();
  UpdateArmed();
  for (Counter& count : s_count) count.n.store(0, std::memory_order_relaxed);
  InstallTable(ZKWin32Syscalls{});
}

void ZKPowerCutBegin(void) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  if (s_power.holding) return;
  s_power = PowerState();
  s_power.below = ZKWin32GetSyscalls();
  s_power.holding = true;
  InstallPowerCut();
}

void ZKPowerCutAfter(uint32_t calls) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  s_power.remaining = calls;
}

int ZKPowerCutIsOff(void) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  return s_power.off ? 1 : 0;
}

uint32_t ZKPowerCutHeld(void) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  return (uint32_t)HeldPieces().size();
}

int ZKPowerCutRestore(uint64_t seed, ZKPowerCutStats* stats) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  ZKPowerCutStats st = {};
  std::mt19937_64 rng(seed);
  // How much of what was held reaches the disk varies from cut to cut:
  // none, a quarter, half, three quarters or all of it, on average.
  const uint32_t keep = (uint32_t)(rng() % 5);  // in quarters
  bool ok = true;
  // A new name that no flush made durable may vanish, and its writes with it.
  std::vector<std::string> lost;
  for (const auto& f : s_power.files)
    if (f.second.newName && rng() % 2 == 0) lost.push_back(f.first);
  std::vector<Piece> pieces = HeldPieces();
  st.held = (uint32_t)pieces.size();
  // Any subset, in any order: shuffle, then keep each piece by chance.
  for (size_t i = pieces.size(); i > 1; --i) std::swap(pieces[i - 1], pieces[rng() % i]);
  for (const Piece& p : pieces) {
    if (rng() % 4 >= keep || std::find(lost.begin(), lost.end(), *p.path) != lost.end()) {
      st.dropped++;
      continue;
    }
    // A piece that spans a 4 KiB boundary may tear there: one half only;
    // or, as a disk that writes 512-byte sectors may leave it, as any
    // subset of its 512-byte blocks.
    const uint64_t cut = (p.offset / kHalf + 1) * kHalf;
    if (cut < p.offset + p.size && rng() % 8 == 0) {
      st.torn++;
      if (rng() % 2 == 0) {
        st.torn512++;
        for (uint64_t at = p.offset; at < p.offset + p.size;) {
          const uint64_t next = std::min(p.offset + p.size, (at / kBlock + 1) * kBlock);
          if (rng() % 2 == 0) ok = WriteHost(*p.path, at, p.bytes + (at - p.offset), (size_t)(next - at)) && ok;
          at = next;
        }
        continue;
      }
      const size_t first = (size_t)(cut - p.offset);
      if (rng() % 2 == 0)
        ok = WriteHost(*p.path, p.offset, p.bytes, first) && ok;
      else
        ok = WriteHost(*p.path, cut, p.bytes + first, p.size - first) && ok;
      continue;
    }
    st.whole++;
    ok = WriteHost(*p.path, p.offset, p.bytes, p.size) && ok;
  }
  for (const std::string& path : lost)
    if (::unlink(path.c_str()) == 0) st.filesLost++;
  s_power.files.clear();
  s_power.off = false;
  s_power.remaining = ZKFAULT_FOREVER;
  if (stats != nullptr) *stats = st;
  return ok ? 0 : -1;
}

void ZKPowerCutEnd(void) {
  std::lock_guard<std::mutex> guard(s_powerLock);
  if (!s_power.holding) return;
  if (!s_power.off) WriteOutHeld();
  UninstallPowerCut();
  s_power = PowerState();
}

}  // extern "C"
