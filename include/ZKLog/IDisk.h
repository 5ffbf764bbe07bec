// SPDX-License-Identifier: Apache-2.0
// IDisk: one log disk, the volume behind one log slot and its directory.
//
// A disk owns its device (m_device) and its log writer (m_log), sequences
// them through Init, Open, Format, Clear, Close, Start, Stop and Uninit, and
// keeps the state word, the error latch, the access bits and the group.
// Hosts reach disks through IZKFSLogSystem::GetDisk; the order of the virtual
// operations below is part of the interface.
//
// Locks: m_oplock (whole public operations) and m_statelock (single tests
// and updates of m_state and m_error; never held across a call); their
// place among the engine's locks is in the engine's ZKLogTypes.h.
#ifndef ZKLOG_IDISK_H
#define ZKLOG_IDISK_H

#include "ZKLog/ZKLogDefs.h"

// State bits of IDisk::m_state.
enum {
  ZKDISK_RUNNING = 0x001,
  ZKDISK_LOGOPEN = 0x002,
  ZKDISK_RES10 = 0x010,
  ZKDISK_RES20 = 0x020,
  ZKDISK_ERROR = 0x080,
  ZKDISK_INIT = 0x100,
  ZKDISK_DEVOPEN = 0x200,
  // The last open failed on a log that is there (m_error says why: -23 in
  // use, -1, -16 a failed read...); nothing was changed, and Open or Start
  // tries again.
  ZKDISK_OPENFAILED = 0x400,
  ZKDISK_OLDHEAD = 0x800,
};

// Access bits of IDisk::m_access.
enum {
  ZKACCESS_BASE = 0x01,
  ZKACCESS_OLDHEAD = 0x02,
  ZKACCESS_DEFAULT4 = 0x04,
  ZKACCESS_NOREADER = 0x08,
  ZKACCESS_NOSTART = 0x10,
  ZKACCESS_KEEP40 = 0x40,
};

class ZKLOG_API IDisk : public CFSObject {
public:
  // system: the log system that made the disk (not owned).
  IDisk(CZKFSLogSystem* system, uint32_t index, uint32_t slot);
  ~IDisk() override;

  virtual int32_t Init(const char* path, uint64_t size, uint32_t mode);
  virtual int32_t Uninit();
  virtual int32_t Open();
  virtual int32_t Format(uint32_t access, uint32_t group);
  virtual int32_t Clear();
  virtual int32_t Close();
  virtual int32_t Start();
  virtual int32_t Stop();
  virtual int32_t SetAccess(uint32_t access, int32_t group);
  virtual int32_t GetAccess(uint32_t* access, uint32_t* group);
  virtual uint32_t GetLogNum();
  virtual int32_t Reserved1();
  virtual int32_t Reserved2();
  virtual int32_t Reserved3();
  virtual int32_t CheckReady();
  virtual int32_t GetDiskInfo(CZKFSDiskInfo* info);
  virtual int32_t OnGetDiskInfo(CZKFSDiskInfo* info) ZK_REQUIRES(m_oplock);
  virtual int32_t SetDiskAccess(uint32_t access);
  virtual int32_t GetDiskAccess(uint32_t* access);
  virtual int32_t SetDiskGroup(uint32_t group);
  virtual int32_t GetDiskGroup(uint32_t* group);
  virtual int32_t GetDiskType();

  // Workers of the public operations; callers hold m_oplock (the public
  // operations, and Uninit and the destructor for their last save and close).
  int32_t OnOpen() ZK_REQUIRES(m_oplock);
  int32_t OnFormat() ZK_REQUIRES(m_oplock);
  int32_t OnClose() ZK_REQUIRES(m_oplock);
  int32_t OnStart() ZK_REQUIRES(m_oplock);
  int32_t OnStop() ZK_REQUIRES(m_oplock);

  // Short m_statelock sections used by the device, the sector files and the
  // entry points.
  void SetStateBits(uint32_t bits);
  void ClearStateBits(uint32_t bits);
  bool TestStateBits(uint32_t bits);  // true when every bit is set
  uint32_t GetState();
  int32_t GetError();
  void LatchError();                 // m_error -16 and bit 0x080
  void ClearError();                 // m_error 0 and bit 0x080 cleared
  bool IsLatched();                  // bit 0x080 set

  // Constant after construction.
  uint32_t m_index;
  uint32_t m_slot;
  // Changed and read under m_oplock.
  uint32_t m_access ZK_GUARDED_BY(m_oplock);
  uint32_t m_group ZK_GUARDED_BY(m_oplock);
  CZKMutex m_statelock ZK_ACQUIRED_AFTER(m_oplock);
  int32_t m_error ZK_GUARDED_BY(m_statelock);
  uint32_t m_state ZK_GUARDED_BY(m_statelock);
  CZKMutex m_oplock;
  CZKFSLogSystem* m_system;
  // Made by Init, deleted by Uninit and the destructor (writer first).
  IDiskIO* m_device;
  IDiskLog* m_log;

private:
  IDisk(const IDisk&) = delete;
  IDisk& operator=(const IDisk&) = delete;
  void Release();      // Uninit's steps 1 to 4
  void SaveLog() ZK_REQUIRES(m_oplock);  // writes what the writer holds unsaved (log open only)
  // Leaves the disk closed after a failed open, with `result` in m_error and
  // ZKDISK_OPENFAILED set; returns `result`.
  int32_t FailOpen(int32_t result) ZK_REQUIRES(m_oplock);
};

#endif  // ZKLOG_IDISK_H
