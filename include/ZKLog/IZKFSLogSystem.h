// SPDX-License-Identifier: Apache-2.0
// The reference-counted log system interface that ZKGetLogSystem hands out.
// The order of the virtual operations is part of the interface.
//
// Thread safety: only the reference count is locked (m_reflock). The disk
// table is changed by Create and Destroy, which must not run while another
// thread works on the system.
#ifndef ZKLOG_IZKFSLOGSYSTEM_H
#define ZKLOG_IZKFSLOGSYSTEM_H

#include "ZKLog/ZKLogDefs.h"

class ZKLOG_API IZKInterface : public CZKObject {
public:
  IZKInterface();
  ~IZKInterface() override;
  virtual int32_t AddRef();
  virtual int32_t Release();  // never deletes at this level
  virtual const char* GetName() = 0;
  virtual const char* GetTypeName() = 0;

protected:
  CZKMutex m_reflock;
  int32_t m_refcount ZK_GUARDED_BY(m_reflock);
};

class ZKLOG_API IZKFSLogSystem : public IZKInterface {
public:
  IZKFSLogSystem();
  ~IZKFSLogSystem() override;
  int32_t Release() override;  // deletes the object when the count reaches 0
  const char* GetName() override;
  const char* GetTypeName() override;
  virtual int32_t GetDiskMax(uint32_t reserved);
  virtual int32_t GetDiskIndex(uint32_t slot, uint32_t reserved);
  virtual IDisk* GetDisk(uint32_t index, uint32_t reserved, bool map);
  virtual int32_t FormatDisk(uint32_t index, uint32_t access, uint32_t group);
  virtual int32_t Create() = 0;
  virtual int32_t Destroy() = 0;

  uint32_t m_state;    // 0x1: created
  uint32_t m_diskmax;  // number of slots
protected:
  CZKMutex m_syslock;  // never locked
};

#endif  // ZKLOG_IZKFSLOGSYSTEM_H
