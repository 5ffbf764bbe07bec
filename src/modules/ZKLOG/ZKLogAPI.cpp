// SPDX-License-Identifier: Apache-2.0
// The exported entry points, the list class, and the library-wide state.
//
// The library-wide lock guards s_logsystem and s_initcount only. It is held
// while the system is made, across AddRef in ZKGetLogSystem and Release in
// ZKLogInvalidate; every other entry point holds it just long enough to read
// s_logsystem.
//
// The call gate: every entry point that reaches the system, a disk or a
// reader counts itself in s_calls for its whole length (CallScope) and
// answers -19 when it finds the gate shut. ZKLogInitialize and
// ZKLogInvalidate shut the gate, wait until s_calls is 0, change the system,
// and open it again; they run one at a time (s_lifelock). So a call that
// overlaps them either finishes before the system changes or answers -19,
// and none touches a system or disk that is being destroyed. On the write
// path this costs two atomic additions and a load.
//
// Invariant: while s_closing is false, s_calls counts calls that may use the
// system; the increment comes before the load of s_closing and the store of
// s_closing before the load of s_calls (both sequentially consistent), so a
// call and a closer cannot both miss each other.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "IDiskLog.h"
#include "ZKFSLogSystem.h"

namespace {

CZKMutex s_liblock;  // made when the library is loaded
CZKFSLogSystem* s_logsystem ZK_GUARDED_BY(s_liblock) = 0;
int32_t s_initcount ZK_GUARDED_BY(s_liblock) = 0;

CZKMutex s_lifelock;  // one ZKLogInitialize or ZKLogInvalidate at a time
std::atomic<int32_t> s_calls(0);
std::atomic<bool> s_closing(false);

// One entry point's stay in the library; Open() is false when the gate is
// shut, and the call then answers -19 without touching anything.
class CallScope {
public:
  CallScope() {
    s_calls.fetch_add(1, std::memory_order_seq_cst);
    m_open = !s_closing.load(std::memory_order_seq_cst);
  }
  ~CallScope() { s_calls.fetch_sub(1, std::memory_order_release); }
  bool Open() const { return m_open; }

private:
  CallScope(const CallScope&);
  CallScope& operator=(const CallScope&);
  bool m_open;
};

// Shuts the gate and waits for the calls inside to leave; opens it again
// when it goes. Held with s_lifelock.
class ClosedGate {
public:
  ClosedGate() {
    s_closing.store(true, std::memory_order_seq_cst);
    while (s_calls.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  ~ClosedGate() { s_closing.store(false, std::memory_order_seq_cst); }

private:
  ClosedGate(const ClosedGate&);
  ClosedGate& operator=(const ClosedGate&);
};

CZKFSLogSystem* CurrentSystem() {
  CZKGuard guard(s_liblock);
  return s_logsystem;
}

// The given disk, else slot 0's disk of the log system.
IDisk* FindDisk(IDisk* disk) {
  if (disk) return disk;
  CZKFSLogSystem* system = CurrentSystem();
  return system ? system->GetDisk(0, 0, false) : 0;
}

// The writer of a disk whose log is open, or null.
IDiskLog* OpenWriter(IDisk* disk) {
  if (!disk || !disk->m_log) return 0;
  if (!disk->TestStateBits(ZKDISK_LOGOPEN)) return 0;
  return disk->m_log;
}

// What a call that needs the writer answers while it has none: the reason
// the disk's open failed (-23 in use, ...), else -19.
int32_t ClosedResult(IDisk* disk) {
  return disk && disk->TestStateBits(ZKDISK_OPENFAILED) ? disk->GetError() : ZK_ERR_STATE;
}

}  // namespace

CZKMutex& ZKLibraryLock() { return s_liblock; }

CFSObject::~CFSObject() {}

// ---------------------------------------------------------------------------
// Entry points.

namespace {

// True when `text` is well-formed UTF-8: no stray continuation byte, no
// overlong form, no surrogate, nothing beyond U+10FFFF.
bool IsUtf8(const char* text) {
  const unsigned char* p = (const unsigned char*)text;
  while (*p) {
    const unsigned c = *p;
    int more;
    unsigned low = 0x80, high = 0xBF;  // the range of the byte after the lead
    if (c < 0x80) more = 0;
    else if (c >= 0xC2 && c <= 0xDF) more = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < more; ++i, ++p) {
      if (*p < low || *p > high) return false;
      low = 0x80, high = 0xBF;
    }
  }
  return true;
}

// Opens the log system on `path` (UTF-8; null: the default directory).
int32_t Initialize(const char* path) {
  CZKGuard life(s_lifelock);
  ClosedGate gate;
  CZKFSLogSystem* system;
  {
    CZKGuard guard(s_liblock);
    s_initcount++;
    if (!s_logsystem) s_logsystem = new (std::nothrow) CZKFSLogSystem(path);
    system = s_logsystem;
    if (!system) s_initcount--;  // nothing was initialised
  }
  if (!system) return ZK_ERR_STATE;
  system->Create();  // the system exists: a disk that did not open answers -19 from then on
  return 0;
}

}  // namespace

// The path in the host's encoding (the ANSI code page on Windows), turned
// into the UTF-8 the file layer takes.
extern "C" ZKLOG_API int32_t ZKLogInitialize(const char* path) {
  if (!path) return Initialize(path);
  std::string utf8;
  if (!zkwin32::PathFromHost(path, &utf8)) return ZK_ERR_NOMEM;
  return Initialize(utf8.c_str());
}

extern "C" ZKLOG_API int32_t ZKLogInitializeUtf8(const char* path) {
  if (path && !IsUtf8(path)) return ZK_ERR_ARG;
  return Initialize(path);
}

extern "C" ZKLOG_API int32_t ZKLogInvalidate(void) {
  CZKGuard life(s_lifelock);
  CZKFSLogSystem* system = CurrentSystem();
  if (!system) return ZK_ERR_STATE;
  ClosedGate gate;  // the calls in progress finish first; later ones answer -19
  system->Destroy();  // always 0
  CZKGuard guard(s_liblock);
  if (s_initcount > 0) {
    s_initcount--;
    if (s_initcount > 0) return s_initcount;
  }
  if (s_logsystem) s_logsystem->Release();
  s_logsystem = 0;
  return 0;
}

extern "C" ZKLOG_API int32_t ZKGetLogSystem(IZKFSLogSystem** system) {
  if (!system) return ZK_ERR_ARG;
  *system = 0;
  CZKFSLogSystem* current;
  {
    CZKGuard guard(s_liblock);
    if (!s_logsystem) s_logsystem = new (std::nothrow) CZKFSLogSystem(0);
    if (s_logsystem) s_logsystem->AddRef();
    current = s_logsystem;
  }
  *system = current;
  return current ? 0 : ZK_ERR_OS;
}

extern "C" ZKLOG_API int32_t ZKLogFormatDisk(void) {
  CallScope call;
  if (!call.Open()) return ZK_ERR_STATE;
  CZKFSLogSystem* system = CurrentSystem();
  if (!system) return ZK_ERR_STATE;
  system->FormatDisk(0, 0, 0xFFFFFFFFu);  // the request's answer is always -10, whatever the format did
  return ZK_ERR_FORMATTED;
}

extern "C" ZKLOG_API int32_t ZKLogWrite(IDisk* disk, const LogItem* item, uint32_t flush) {
  CallScope call;
  if (!call.Open()) return ZK_ERR_STATE;
  disk = FindDisk(disk);
  IDiskLog* log = OpenWriter(disk);
  if (!log) return ClosedResult(disk);
  CZKGuard guard(log->m_lock);
  if (!item) return ZK_ERR_ARG;
  if (!log->IsReady()) return ZK_ERR_STATE;
  return log->Write(item, flush);
}

extern "C" ZKLOG_API int32_t ZKLogFlush(IDisk* disk) {
  CallScope call;
  if (!call.Open()) return ZK_ERR_STATE;
  if (!disk) {
    CZKFSLogSystem* system = CurrentSystem();
    if (!system) return ZK_ERR_STATE;
    if (system->GetDiskMax(0) == 0) return ZK_ERR_STATE;
    for (int32_t i = 0; !disk; i++) {
      if (i >= system->GetDiskMax(0)) return ZK_ERR_STATE;
      disk = system->GetDisk((uint32_t)i, 0, false);
    }
  }
  IDiskLog* log = OpenWriter(disk);
  if (!log) return ClosedResult(disk);
  CZKGuard guard(log->m_lock);
  if (!log->IsReady()) return ZK_ERR_STATE;
  // Shared with the writers and flushes of other threads that ask at once.
  // A save with nothing left to write succeeds even while an earlier save's
  // failure is latched: SaveDurable answers -16 then.
  return log->SaveDurable();
}

extern "C" ZKLOG_API int32_t ZKLogClear(IDisk* disk) {
  CallScope call;
  if (!call.Open()) return ZK_ERR_STATE;
  disk = FindDisk(disk);
  if (!disk) return ZK_ERR_STATE;
  return disk->Clear();
}

extern "C" ZKLOG_API int32_t ZKLogOpen(ZKLOGHANDLE* handle, IDisk* disk) {
  if (!handle) return ZK_ERR_ARG;
  CallScope call;
  if (!call.Open()) return ZK_ERR_STATE;
  disk = FindDisk(disk);
  if (!disk) return ZK_ERR_STATE;
  IDiskLogFile* reader = new (std::nothrow) IDiskLogFile;
  if (!reader) {
    *handle = 0;
    return ZK_ERR_NOMEM;
  }
  int32_t r = reader->Open(disk);
  if (r != 0) {
    delete reader;
    *handle = 0;
    return r;
  }
  *handle = reader;
  return 0;
}

extern "C" ZKLOG_API int32_t ZKLogSetup(ZKLOGHANDLE handle, const CZKTime* begin, const CZKTime* end,
                                        uint32_t mask) {
  if (!handle) return ZK_ERR_NOHANDLE;
  CallScope call;
  if (!call.Open()) return ZK_ERR_STATE;
  return handle->Setup(begin, end, mask);
}

extern "C" ZKLOG_API int32_t ZKLogRead(ZKLOGHANDLE handle, CZKList* list, uint32_t count) {
  if (!handle) return ZK_ERR_NOHANDLE;
  if (!list) return ZK_ERR_ARG;
  CallScope call;
  if (!call.Open()) return ZK_ERR_STATE;
  return handle->ReadNext(list, count);
}

extern "C" ZKLOG_API int32_t ZKLogClose(ZKLOGHANDLE handle) {
  if (!handle) return ZK_ERR_NOHANDLE;
  // A reader is always given back: while the gate is shut, this waits for it
  // to open (the log's end unbinds every reader, which is then deleted alone).
  for (;;) {
    {
      CallScope call;
      if (call.Open()) {
        delete handle;
        return 0;
      }
    }  // out of the count before waiting: the closer waits for it to be 0
    while (s_closing.load(std::memory_order_seq_cst)) std::this_thread::yield();
  }
}

// ---------------------------------------------------------------------------
// IZKFSLogList

IZKFSLogList::IZKFSLogList() : CZKList(10) { SetItemSize(sizeof(LogItem)); }

IZKFSLogList::IZKFSLogList(const IZKFSLogList& other) : CZKList(other) {}

IZKFSLogList& IZKFSLogList::operator=(const IZKFSLogList& other) {
  CZKList::operator=(other);
  return *this;
}

IZKFSLogList::~IZKFSLogList() { RemoveAll(); }

#define ZK_FIELD(f) (int)strnlen(f, sizeof(f)), f

void IZKFSLogList::ToString(CZKString& text) {
  text.Append("<==============IZKFSLogList(count = %d)===============>\n", (int)m_count);
  for (const ZKLISTNODE* node = m_head; node; node = node->next) {
    const LogItem* item = static_cast<const LogItem*>(node->data);
    CZKTime(&item->time, 0).ToString(text, true);
    text.Append(" type = %d, info = %d, user = %.*s, devicetype = %d, devicename = %.*s, ", item->type,
                item->info, ZK_FIELD(item->user), item->devicetype, ZK_FIELD(item->devicename));
    text.Append(" groupname = %.*s, chntype = %d, chnname = %.*s, detail = %d\n", ZK_FIELD(item->groupname),
                item->chntype, ZK_FIELD(item->chnname), item->detail);
  }
}

void IZKFSLogList::Dump() {
  CZKString text;
  ToString(text);
  ZKPrintf("%s\n", text.GetText());
}
