// The exported entry points, the list class, and the library-wide state.
//
// The library-wide lock guards s_logsystem and s_initcount only. It is held
// while the system is made, across AddRef in ZKGetLogSystem and Release in
// ZKLogInvalidate; every other entry point holds it just long enough to read
// s_logsystem. ZKLogInitialize and ZKLogInvalidate run while no other call
// is in progress.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "IDiskLog.h"
#include "ZKFSLogSystem.h"

namespace {

CZKMutex s_liblock;  // made when the library is loaded
CZKFSLogSystem* s_logsystem ZK_GUARDED_BY(s_liblock) = 0;
int32_t s_initcount ZK_GUARDED_BY(s_liblock) = 0;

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

extern "C" ZKLOG_API int32_t ZKLogInitialize(const char* path) {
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

extern "C" ZKLOG_API int32_t ZKLogInvalidate(void) {
  CZKFSLogSystem* system = CurrentSystem();
  if (!system) return ZK_ERR_STATE;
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
  CZKFSLogSystem* system = CurrentSystem();
  if (!system) return ZK_ERR_STATE;
  system->FormatDisk(0, 0, 0xFFFFFFFFu);  // the request's answer is always -10, whatever the format did
  return ZK_ERR_FORMATTED;
}

extern "C" ZKLOG_API int32_t ZKLogWrite(IDisk* disk, const LogItem* item, uint32_t flush) {
  disk = FindDisk(disk);
  IDiskLog* log = OpenWriter(disk);
  if (!log) return ClosedResult(disk);
  CZKGuard guard(log->m_lock);
  if (!item) return ZK_ERR_ARG;
  if (!log->IsReady()) return ZK_ERR_STATE;
  return log->Write(item, flush);
}

extern "C" ZKLOG_API int32_t ZKLogFlush(IDisk* disk) {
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
  disk = FindDisk(disk);
  if (!disk) return ZK_ERR_STATE;
  return disk->Clear();
}

extern "C" ZKLOG_API int32_t ZKLogOpen(ZKLOGHANDLE* handle, IDisk* disk) {
  if (!handle) return ZK_ERR_ARG;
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
  return handle->Setup(begin, end, mask);
}

extern "C" ZKLOG_API int32_t ZKLogRead(ZKLOGHANDLE handle, CZKList* list, uint32_t count) {
  if (!handle) return ZK_ERR_NOHANDLE;
  if (!list) return ZK_ERR_ARG;
  return handle->ReadNext(list, count);
}

extern "C" ZKLOG_API int32_t ZKLogClose(ZKLOGHANDLE handle) {
  if (!handle) return ZK_ERR_NOHANDLE;
  delete handle;
  return 0;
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
