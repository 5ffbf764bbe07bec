// SPDX-License-Identifier: Apache-2.0
// CZKFSLogSystem: the library's log system. It owns one IDisk per slot (one
// slot), makes and opens them in Create and deletes them in Destroy.
//
// Thread safety: only the reference count is locked. m_state and m_disk are
// changed by Create and Destroy, which run while no other call is in
// progress (ZKLogInitialize and ZKLogInvalidate).
#ifndef ZKLOG_ZKFSLOGSYSTEM_H
#define ZKLOG_ZKFSLOGSYSTEM_H

#include "ZKLogTypes.h"

// The library-wide lock of the entry points (ZKLogAPI.cpp): it guards the log
// system pointer and the initialisation count, and is held while the system
// is made and around its AddRef and Release. Disk operations take it and
// release it at once, to order themselves after a system being made.
CZKMutex& ZKLibraryLock();

class CZKFSLogSystem : public IZKFSLogSystem {
public:
  explicit CZKFSLogSystem(const char* path);
  ~CZKFSLogSystem() override;

  IDisk* GetDisk(uint32_t index, uint32_t reserved, bool map) override;
  int32_t FormatDisk(uint32_t index, uint32_t access, uint32_t group) override;
  int32_t Create() override;
  int32_t Destroy() override;

  CZKMutex m_objlock;  // never locked
  IDisk** m_disk;      // C heap table of m_diskmax entries, between Create and Destroy
  CZKString m_path;

private:
  void SetupSlots();
};

#endif  // ZKLOG_ZKFSLOGSYSTEM_H
