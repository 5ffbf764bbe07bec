// SPDX-License-Identifier: Apache-2.0
// IDisk: the disk's lifecycle (Init, Open, Format, Clear, Close, Start, Stop,
// Uninit), its settings and information, and the short m_statelock sections
// that the device, the sector files and the entry points use.
//
// Locks (their order is in ZKLogTypes.h): m_oplock for whole operations;
// m_statelock is held for a single test or update only.
#include "ZKLog/IDisk.h"

#include <new>

#include "DiskSTD.h"
#include "IDiskLog.h"
#include "ZKFSLogSystem.h"

IDisk::IDisk(CZKFSLogSystem* system, uint32_t index, uint32_t slot)
    : m_index(index),
      m_slot(slot),
      m_access(7),
      m_group(0),
      m_error(0),
      m_state(0),
      m_system(system),
      m_device(0),
      m_log(0) {
  CZKGuard guard(m_statelock);
  m_error = 0;
  m_state = 0;
}

IDisk::~IDisk() { Release(); }

// ---------------------------------------------------------------------------
// State word and error latch.

void IDisk::SetStateBits(uint32_t bits) {
  CZKGuard guard(m_statelock);
  m_state |= bits;
}

void IDisk::ClearStateBits(uint32_t bits) {
  CZKGuard guard(m_statelock);
  m_state &= ~bits;
}

bool IDisk::TestStateBits(uint32_t bits) {
  CZKGuard guard(m_statelock);
  return (m_state & bits) == bits;
}

uint32_t IDisk::GetState() {
  CZKGuard guard(m_statelock);
  return m_state;
}

int32_t IDisk::GetError() {
  CZKGuard guard(m_statelock);
  return m_error;
}

void IDisk::LatchError() {
  CZKGuard guard(m_statelock);
  m_error = ZK_ERR_LATCHED;
  m_state |= ZKDISK_ERROR;
}

void IDisk::ClearError() {
  CZKGuard guard(m_statelock);
  m_error = 0;
  m_state &= ~(uint32_t)ZKDISK_ERROR;
}

bool IDisk::IsLatched() {
  CZKGuard guard(m_statelock);
  return (m_state & ZKDISK_ERROR) != 0;
}

// ---------------------------------------------------------------------------
// Lifecycle.

int32_t IDisk::Init(const char* path, uint64_t size, uint32_t mode) {
  if (GetState() != 0) return ZK_ERR_STATE;
  if (CZKString::IsEmpty(path)) return ZK_ERR_ARG;
  if (mode != 1) return ZK_ERR_UNSUPPORTED;
  IDiskSTD* device = new (std::nothrow) IDiskSTD;
  if (!device) return ZK_ERR_NOMEM;
  m_device = device;
  m_device->SetBlockBit(8);          // always 0
  m_device->Open(this, path, size);  // cannot fail: a new device and a path that is not empty
  m_log = new (std::nothrow) IDiskLog(m_device);
  if (!m_log) {
    delete m_device;
    m_device = 0;
    return ZK_ERR_NOMEM;
  }
  SetStateBits(ZKDISK_INIT);
  ClearError();
  return 0;
}

// A clean close loses nothing: what the writer holds unsaved goes to disk
// before the log area is released. A latched error is a way out too: the
// writer writes again what the failure may have cost.
void IDisk::SaveLog() {
  if (!m_log || !TestStateBits(ZKDISK_LOGOPEN)) return;
  CZKGuard guard(m_log->m_lock);
  if (!m_log->IsReady()) return;
  if (IsLatched() && !m_log->m_lost) {
    ClearError();
    m_log->Recover();  // a failure latches the disk again; the close goes on
    return;
  }
  m_log->OnIDXLogSave();  // a failure is latched in the disk; the close goes on
}

void IDisk::Release() {
  Stop();  // -19 when it was not running: nothing to stop
  {
    CZKGuard guard(m_oplock);
    SaveLog();
    OnClose();
  }
  delete m_log;
  m_log = 0;
  delete m_device;
  m_device = 0;
  CZKGuard guard(m_statelock);
  m_error = 0;
  m_state = 0;
}

int32_t IDisk::Uninit() {
  Release();
  return 0;
}

int32_t IDisk::OnOpen() {
  { CZKGuard order(ZKLibraryLock()); }
  {
    CZKGuard guard(m_statelock);
    if (!(m_state & ZKDISK_INIT)) return ZK_ERR_STATE;
    if (m_state & ZKDISK_DEVOPEN) return ZK_ERR_STATE;
    m_state &= ~(uint32_t)ZKDISK_OPENFAILED;  // a new attempt
  }
  ClearError();
  // Only a slot without a head file gets a new, empty log store. A head
  // file that is there but cannot be opened or read (held by another open,
  // no permission, not a file, a failed read) is left as it is: the disk
  // stays closed with the reason in its error, and a later Open or Start
  // tries again.
  int32_t r = m_device->OpenDevice();
  if (r == ZK_ERR_NOLOG) return OnFormat();
  // A head file shorter than a sector (a format cut short) is judged by
  // what it holds, like any other head: the check refuses it unless the
  // whole head landed.
  if (r != 0 && r != ZK_ERR_SHORTREAD) return FailOpen(r);
  SetStateBits(ZKDISK_DEVOPEN);
  m_device->OnDeviceOpened();  // a file-backed device has nothing to do here (0)
  // A rejected head is left untouched; the log stays closed.
  if (m_device->CheckDiskHead() != 0) return 0;
  {
    CZKGuard guard(m_log->m_lock);
    r = m_log->OnOpen();
    if (r != 0) m_log->OnClose();
  }
  // No data file: the head stays, the log area is new.
  if (r == ZK_ERR_NOLOG) return OnFormat();
  // A data file that is there but cannot be opened or read: as for the head.
  if (r == ZK_ERR_INUSE || r == ZK_ERR_OS || r == ZK_ERR_LATCHED) return FailOpen(r);
  const DISKHEAD* head = m_device->HeadPage();
  if (!head) {
    ZKLOG_LOCATION("IDisk", "IDisk::OnOpen", 224);
    return ZK_ERR_STATE;
  }
  m_access = head->access;
  m_group = head->group;
  DumpDiskHead(head);
  SetStateBits(ZKDISK_LOGOPEN | (head->version == ZKDISK_VERSION_OLD ? ZKDISK_OLDHEAD : 0));
  OnStart();
  ClearError();
  return 0;
}

int32_t IDisk::FailOpen(int32_t result) {
  ZKLOG_LOCATION("IDisk", "IDisk::FailOpen", 0);
  ZKPrintf("IDisk::OnOpen: the log could not be opened (%d: %s); its files are left as they are\n", (int)result,
           ZKLogResultText(result));
  OnClose();  // also clears the latch a failed read set: the next open must be able to read
  if (m_device) m_device->CloseDevice();  // the head file is not kept while the disk is closed
  CZKGuard guard(m_statelock);
  m_error = result;
  m_state |= ZKDISK_OPENFAILED;
  return result;
}

int32_t IDisk::OnFormat() {
  if (!TestStateBits(ZKDISK_INIT)) return ZK_ERR_STATE;
  OnClose();
  int32_t r = m_device->FormatDevice();
  if (r != 0) return r;
  SetStateBits(ZKDISK_DEVOPEN);
  {
    CZKGuard guard(m_log->m_lock);
    if (m_log->OnFormat() != 0) m_log->OnClose();
  }
  DISKHEAD* head = m_device->HeadPage();
  if (!head) {
    r = ZK_ERR_STATE;
  } else {
    r = m_device->SectorWrite(head, 0, 1);
    if (r == 0) r = m_device->Flush();
  }
  if (r == 0) {
    SetStateBits(ZKDISK_LOGOPEN);
    return 0;
  }
  ZKLOG_LOCATION("IDisk", "IDisk::OnFormat", 258);
  CZKGuard guard(m_log->m_lock);
  m_log->OnClose();
  return r;
}

int32_t IDisk::OnClose() {
  ZKLOG_LOCATION("IDisk", "IDisk::OnClose", 268);
  ClearStateBits(ZKDISK_LOGOPEN | ZKDISK_DEVOPEN | ZKDISK_OLDHEAD | ZKDISK_OPENFAILED);
  if (m_log) {
    CZKGuard guard(m_log->m_lock);
    m_log->OnClose();
  }
  ClearError();
  return 0;
}

int32_t IDisk::OnStart() {
  ZKPrintf("m_access = 0x%x m_state========0x%x\n", m_access, GetState());
  // A failed open is tried again (OnOpen starts the disk when it opens).
  if (TestStateBits(ZKDISK_OPENFAILED) && !TestStateBits(ZKDISK_DEVOPEN)) return OnOpen();
  {
    CZKGuard guard(m_statelock);
    if (!(m_state & ZKDISK_LOGOPEN)) return ZK_ERR_STATE;
    if (!(m_state & ZKDISK_DEVOPEN)) return ZK_ERR_STATE;
    if (m_state & ZKDISK_RUNNING) return 0;
  }
  if (m_access & ZKACCESS_NOSTART) return 0;
  bool latched;
  {
    CZKGuard guard(m_statelock);
    latched = (m_state & ZKDISK_ERROR) != 0;
    m_state |= ZKDISK_RUNNING;
    m_error = 0;
    m_state &= ~(uint32_t)ZKDISK_ERROR;
  }
  // A latched failure may have cost a save whose records and index entries
  // the writer still holds: the writer writes its data page and its index
  // image again before anything is acknowledged (or, if it had to give a
  // data page up, takes the log area again as the disk holds it).
  if (latched && m_log) {
    CZKGuard guard(m_log->m_lock);
    if (m_log->IsReady()) m_log->Recover();  // a failure latches the disk again
  }
  return 0;
}

int32_t IDisk::OnStop() {
  CZKGuard guard(m_statelock);
  if (!(m_state & ZKDISK_RUNNING)) return ZK_ERR_STATE;
  m_state &= ~(uint32_t)(ZKDISK_RUNNING | ZKDISK_RES10 | ZKDISK_RES20);
  return 0;
}

int32_t IDisk::Open() {
  CZKGuard guard(m_oplock);
  return OnOpen();
}

int32_t IDisk::Clear() {
  CZKGuard guard(m_oplock);
  return OnFormat();
}

int32_t IDisk::Close() {
  CZKGuard guard(m_oplock);
  SaveLog();
  return OnClose();
}

int32_t IDisk::Start() {
  CZKGuard guard(m_oplock);
  return OnStart();
}

int32_t IDisk::Stop() {
  CZKGuard guard(m_oplock);
  return OnStop();
}

int32_t IDisk::Format(uint32_t access, uint32_t group) {
  CZKGuard guard(m_oplock);
  const bool running = TestStateBits(ZKDISK_RUNNING);
  if (!TestStateBits(ZKDISK_INIT)) return ZK_ERR_STATE;
  if (access != 0) m_access = access;
  const DISKHEAD* head = m_device ? m_device->HeadPage() : 0;
  if (head && head->version == ZKDISK_VERSION_OLD) m_access |= ZKACCESS_OLDHEAD;
  m_access |= ZKACCESS_BASE;
  ZKPrintf("m_access ========%x m_state %x\n", m_access, GetState());
  m_access &= 0x4F;
  ZKPrintf("m_access ========%x m_state %x\n", m_access, GetState());
  if (group <= 15) m_group = group;
  if (running) OnStop();
  ZKLOG_LOCATION("IDisk", "IDisk::Format", 159);
  OnFormat();  // a failed format leaves the log closed, and OnStart answers -19 for it
  return OnStart();
}

// ---------------------------------------------------------------------------
// Settings and information.

int32_t IDisk::SetAccess(uint32_t access, int32_t group) {
  CZKGuard guard(m_oplock);
  const bool running = TestStateBits(ZKDISK_RUNNING);
  if (!TestStateBits(ZKDISK_DEVOPEN)) return ZK_ERR_STATE;
  bool changed = false;
  if (access != 0 && access != m_access) {
    m_access = access;
    changed = true;
  }
  if (group >= 0 && (uint32_t)group != m_group) {
    m_group = (uint32_t)group;
    changed = true;
  }
  if (!changed) return 0;
  if (running) OnStop();
  // The disk takes the new bits even when the head cannot be written (the
  // head page keeps them too); a refused restart shows in the disk's state.
  m_device->SetAccess(m_access, m_group);
  if (running) OnStart();
  return 0;
}

int32_t IDisk::GetAccess(uint32_t* access, uint32_t* group) {
  CZKGuard guard(m_oplock);
  if (access) *access = m_access;
  if (group) *group = m_group;
  return 0;
}

uint32_t IDisk::GetLogNum() {
  CZKGuard guard(m_oplock);
  const DISKHEAD* head = m_device ? m_device->HeadPage() : 0;
  return head ? head->disklognum : 0;
}

// One placeholder under three names.
static int32_t TouchHeadWhenRunning(IDisk* disk) {
  CZKGuard guard(disk->m_oplock);
  if (disk->TestStateBits(ZKDISK_RUNNING) && disk->m_device) (void)disk->m_device->HeadPage();
  return 0;
}

int32_t IDisk::Reserved1() { return TouchHeadWhenRunning(this); }
int32_t IDisk::Reserved2() { return TouchHeadWhenRunning(this); }
int32_t IDisk::Reserved3() { return TouchHeadWhenRunning(this); }

int32_t IDisk::CheckReady() {
  if (!TestStateBits(ZKDISK_RUNNING)) return ZK_ERR_STATE;
  CZKGuard guard(m_oplock);
  return m_device && m_device->HeadPage() ? 0 : ZK_ERR_STATE;
}

int32_t IDisk::GetDiskInfo(CZKFSDiskInfo* info) {
  CZKGuard guard(m_oplock);
  return OnGetDiskInfo(info);
}

int32_t IDisk::OnGetDiskInfo(CZKFSDiskInfo* info) {
  if (!info) return ZK_ERR_ARG;
  info->Clear();
  info->m_index = m_index;
  info->m_slot = m_slot;
  info->m_state = GetState();
  info->m_access = m_access;
  info->m_error = GetError();
  info->m_group = m_group;
  if (!TestStateBits(ZKDISK_DEVOPEN)) return 0;
  if (!m_device) return 0;
  info->m_type = (uint32_t)m_device->GetDiskType();
  info->SetName(m_device->m_headpath);
  info->m_size = (uint32_t)(m_device->m_capacity >> 11);
  const DISKHEAD* head = m_device->HeadPage();
  if (!head) return 0;
  { CZKGuard order(ZKLibraryLock()); }
  if (!TestStateBits(ZKDISK_LOGOPEN)) return 0;
  info->m_size = (uint32_t)(head->sectornum >> 11);
  info->m_blocknum = head->blocknum;
  CZKTime empty;
  info->m_createtime = empty.m_time;
  info->m_updatetime = empty.m_time;
  info->m_used = 0;
  info->m_free = 0;
  return 0;
}

int32_t IDisk::SetDiskAccess(uint32_t access) {
  const uint32_t value = access & 0x07;
  uint32_t current, group;
  {
    CZKGuard guard(m_oplock);
    current = m_access;
    group = m_group;
  }
  if (value == current) return 0;
  if (!(value & ZKACCESS_BASE)) return ZK_ERR_ARG;
  return SetAccess(value, (int32_t)group);
}

int32_t IDisk::GetDiskAccess(uint32_t* access) {
  if (!access) return ZK_ERR_STATE;
  CZKGuard guard(m_oplock);
  *access = m_access;
  return 0;
}

int32_t IDisk::SetDiskGroup(uint32_t group) {
  if (group >= 16) return ZK_ERR_ARG;
  uint32_t access;
  {
    CZKGuard guard(m_oplock);
    access = m_access;
  }
  return SetAccess(access, (int32_t)group);
}

int32_t IDisk::GetDiskGroup(uint32_t* group) {
  if (!group) return ZK_ERR_STATE;
  CZKGuard guard(m_oplock);
  *group = m_group;
  return 0;
}

int32_t IDisk::GetDiskType() { return m_device ? m_device->GetDiskType() : 0; }
