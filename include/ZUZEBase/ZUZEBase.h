// SPDX-License-Identifier: Apache-2.0
// ZUZEBase: the file-system base library. It owns the disk information
// record that a disk fills for its host (CZKFSDiskInfo). The record is a plain
// value owned by its caller; it has no lock.
#ifndef ZUZEBASE_ZUZEBASE_H
#define ZUZEBASE_ZUZEBASE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZUZEBASE_BUILD)
#    define ZUZEBASE_API __declspec(dllexport)
#  else
#    define ZUZEBASE_API __declspec(dllimport)
#  endif
#else
#  define ZUZEBASE_API __attribute__((visibility("default")))
#endif

// The record's layout is fixed: disks write the fields at these offsets.
class ZUZEBASE_API CZKFSDiskInfo {
public:
  CZKFSDiskInfo();
  CZKFSDiskInfo(const CZKFSDiskInfo& other);
  CZKFSDiskInfo& operator=(const CZKFSDiskInfo& other);
  ~CZKFSDiskInfo();

  void Clear();                    // every field 0, no name
  void SetName(const char* name);  // keeps a copy; null clears it
  const char* GetName() const { return m_name ? m_name : ""; }

  uint32_t m_recordsize;  // 0x00: sizeof(CZKFSDiskInfo)
  uint32_t m_version;     // 0x04: 1
  uint32_t m_type;        // 0x08: disk type (1: file-backed)
  uint32_t m_slot;        // 0x0C
  uint32_t m_index;       // 0x10
  uint32_t m_state;       // 0x14
  uint32_t m_access;      // 0x18
  uint32_t m_reserved1;   // 0x1C
  int32_t m_error;        // 0x20
  uint32_t m_group;       // 0x24
  uint32_t m_blocknum;    // 0x28
  uint32_t m_size;        // 0x2C: size in units of 2048 sectors (16 MiB)
  uint64_t m_used;        // 0x30
  uint64_t m_free;        // 0x38
  char* m_name;           // 0x40: owned copy of the name
  uint8_t m_reserved2[0x30];  // 0x48
  uint64_t m_createtime;  // 0x78: RXTIME in the low 32 bits
  uint64_t m_reserved3;   // 0x80
  uint64_t m_updatetime;  // 0x88: RXTIME in the low 32 bits
  uint64_t m_reserved4;   // 0x90
};

static_assert(offsetof(CZKFSDiskInfo, m_type) == 0x08, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_slot) == 0x0C, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_index) == 0x10, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_state) == 0x14, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_access) == 0x18, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_error) == 0x20, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_group) == 0x24, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_blocknum) == 0x28, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_size) == 0x2C, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_used) == 0x30, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_free) == 0x38, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_createtime) == 0x78, "CZKFSDiskInfo layout");
static_assert(offsetof(CZKFSDiskInfo, m_updatetime) == 0x88, "CZKFSDiskInfo layout");

#endif  // ZUZEBASE_ZUZEBASE_H
