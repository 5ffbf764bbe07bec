// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the engine and API tests: fresh directories, capture of
// the debug output, records, raw file bytes, and the fault seam's defaults.
#ifndef ZKLOG_TESTS_ZKTESTUTIL_H
#define ZKLOG_TESTS_ZKTESTUTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "ZKLog/ZKLog.h"

namespace zktest {

// A new empty directory under the system's temporary directory (native path
// with '/' separators, which both Linux and Windows accept).
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);  // dir + "/" + name
bool Exists(const std::string& path);
uint64_t FileSize(const std::string& path);  // 0 when missing
std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Reads or writes `size` bytes at `offset` of an existing file.
std::vector<uint8_t> ReadAt(const std::string& path, uint64_t offset, size_t size);
void WriteAt(const std::string& path, uint64_t offset, const void* data, size_t size);
void FlipByte(const std::string& path, uint64_t offset);
// Files of a directory (names only, sorted).
std::vector<std::string> ListDir(const std::string& dir);

// Installs a ZKPrintf handler for its lifetime and keeps every text printed.
class PrintCapture {
public:
  PrintCapture();
  ~PrintCapture();
  std::vector<std::string> Calls() const;  // one entry per ZKPrintf call
  std::string Text() const;                // all calls joined
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;  // calls that contain text
  void Clear();
};

// A record with every field derived from seq, so that two records with
// different seq differ in every text field.
LogItem MakeItem(uint32_t seq, RXTIME time, int32_t type);
// 2026-01-01 00:00:00 plus `seconds`.
RXTIME TimeAt(uint32_t seconds);
bool SameItem(const LogItem& a, const LogItem& b);

// Items of a list, in list order.
std::vector<LogItem> Items(const CZKList& list);

// Slot 0's disk of the library's log system, or null (no reference kept).
IDisk* SlotDisk();

// Every record a fresh search of slot 0's disk returns, newest first, and the
// result that ended it (-3 when the search ran to its end).
struct Search {
  std::vector<LogItem> items;
  int32_t end = 0;
  std::vector<uint32_t> Seqs() const;  // the records' detail fields (MakeItem's seq)
};
Search SearchAll();

// The fault seam's defaults for tests: every path's drive reports 100 GiB
// free (so that formatting does not depend on the machine's free space).
// Resets every other fault. A no-op where the seam does not exist.
void ResetFaults();
bool HaveFaultSeam();

// The disk's access bits and group, read and set under its m_oplock.
inline uint32_t AccessOf(IDisk& disk) {
  CZKGuard guard(disk.m_oplock);
  return disk.m_access;
}
inline uint32_t GroupOf(IDisk& disk) {
  CZKGuard guard(disk.m_oplock);
  return disk.m_group;
}
inline void SetAccessOf(IDisk& disk, uint32_t access) {
  CZKGuard guard(disk.m_oplock);
  disk.m_access = access;
}
inline void SetGroupOf(IDisk& disk, uint32_t group) {
  CZKGuard guard(disk.m_oplock);
  disk.m_group = group;
}

}  // namespace zktest

#endif  // ZKLOG_TESTS_ZKTESTUTIL_H
