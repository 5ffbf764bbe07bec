// SPDX-License-Identifier: Apache-2.0
// The log system: the reference-counted root (IZKInterface,
// IZKFSLogSystem) and its implementation with the disk table.
#include "ZKFSLogSystem.h"

#include <stdlib.h>

#include <new>

#include "ZKWin32.h"

#include "ZKLog/IDisk.h"

// ---------------------------------------------------------------------------
// IZKInterface

IZKInterface::IZKInterface() : m_refcount(1) {}
IZKInterface::~IZKInterface() {}

int32_t IZKInterface::AddRef() {
  CZKGuard guard(m_reflock);
  return ++m_refcount;
}

int32_t IZKInterface::Release() {
  CZKGuard guard(m_reflock);
  return --m_refcount;
}

// ---------------------------------------------------------------------------
// IZKFSLogSystem

IZKFSLogSystem::IZKFSLogSystem() : m_state(0), m_diskmax(1) {}
IZKFSLogSystem::~IZKFSLogSystem() {}

int32_t IZKFSLogSystem::Release() {
  int32_t count;
  {
    CZKGuard guard(m_reflock);
    count = --m_refcount;
  }
  if (count > 0) return count;
  delete this;
  return 0;
}

const char* IZKFSLogSystem::GetName() { return "REVERE"; }
const char* IZKFSLogSystem::GetTypeName() { return "REVERE"; }
int32_t IZKFSLogSystem::GetDiskMax(uint32_t) { return (int32_t)m_diskmax; }

int32_t IZKFSLogSystem::GetDiskIndex(uint32_t slot, uint32_t) {
  return slot < m_diskmax ? (int32_t)slot : -1;
}

IDisk* IZKFSLogSystem::GetDisk(uint32_t, uint32_t, bool) { return 0; }
int32_t IZKFSLogSystem::FormatDisk(uint32_t, uint32_t, uint32_t) { return 0; }

// ---------------------------------------------------------------------------
// CZKFSLogSystem

CZKFSLogSystem::CZKFSLogSystem(const char* path) : m_disk(0) {
  if (path) m_path = path;
}

// Disks still in the table (a host that called Create itself and released
// the system without Destroy) are closed and deleted here, so that their
// files are saved and released.
CZKFSLogSystem::~CZKFSLogSystem() { Destroy(); }

IDisk* CZKFSLogSystem::GetDisk(uint32_t index, uint32_t reserved, bool map) {
  const int32_t i = map ? GetDiskIndex(index, reserved) : (int32_t)index;
  if (i < 0 || i >= GetDiskMax(0)) return 0;
  if (!m_disk) return 0;
  return m_disk[i];
}

int32_t CZKFSLogSystem::FormatDisk(uint32_t index, uint32_t access, uint32_t group) {
  IDisk* disk = GetDisk(index, 0, false);
  if (!disk) return ZK_ERR_ARG;
  return disk->Format(access, group);
}

int32_t CZKFSLogSystem::Create() {
  ZKPrintf("CZKFSLogSystem Create------------------>Enter!\n");
  ZKPrintf("m_slotsata %d \n", (int)m_diskmax);
  ZKPrintf("m_disk = %p, m_state = 0x%08x, m_diskmax = %d\n", (void*)m_disk, m_state, GetDiskMax(0));
  if (m_state != 0 && m_disk) return ZK_ERR_STATE;
  const int32_t n = GetDiskMax(0);
  if (n == 0) {
    ZKPrintf("CZKFileSystem::%s(%d)--------->The total slotnum is 0\n", "CZKFSLogSystem::Create", 176);
    return ZK_ERR_UNSUPPORTED;
  }
  m_disk = (IDisk**)calloc((size_t)(uint32_t)n, sizeof(IDisk*));
  if (!m_disk) {
    ZKPrintf("CZKFileSystem::%s(%d)--------->Not enough memory\n", "CZKFSLogSystem::Create", 182);
    return ZK_ERR_OS;
  }
  SetupSlots();
  m_state |= 0x1;
  ZKPrintf("CZKFSLogSystem Create------------------>Leave! m_state = 0x%08x\n", m_state);
  return 0;
}

void CZKFSLogSystem::SetupSlots() {
  CZKString directory(m_path);
  for (uint32_t s = 0; s < m_diskmax; s++) {
    const int32_t i = GetDiskIndex(s, 1);
    if (i < 0 || i >= GetDiskMax(0)) continue;
    IDisk* disk = new (std::nothrow) IDisk(this, (uint32_t)i, s);
    if (!disk) continue;
    m_disk[i] = disk;
    if (m_path.m_length == 0 || !m_path.m_text) {
      directory.Empty();
      directory.Append("%s", ZKLOG_DEFAULT_DIR);
    }
    // One level only: a missing parent leaves the disk made but not opened.
    if (!CreateDirectoryA(directory.GetText(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) continue;
    // A disk that fails either stays in its slot, unusable: its operations
    // answer -19, and its state says how far it got.
    disk->Init(directory.GetText(), 0, 1);
    disk->Open();
  }
}

int32_t CZKFSLogSystem::Destroy() {
  if (!m_disk) return 0;
  for (int32_t i = 0; i < GetDiskMax(0); i++) {
    if (!m_disk[i]) continue;
    m_disk[i]->Uninit();
    delete m_disk[i];
    m_disk[i] = 0;
  }
  free(m_disk);
  m_disk = 0;
  m_state = 0;
  return 0;
}
