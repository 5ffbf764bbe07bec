// SPDX-License-Identifier: Apache-2.0
// IDiskSTD: the file-backed device. All of a disk lives in its slot
// directory: the head file logconfig.config (sector 0: the head), the log
// data file ruzovuzera.log and the table files table%u.idx. IDiskFileSTD is a
// sector file on an operating-system file of its own.
//
// Locks: m_iolock is held for the whole of each SectorRead, SectorWrite and
// Flush of the head file; inside it the disk's m_statelock is taken briefly
// (the order is in ZKLogTypes.h). Sector files have no lock: their callers (the writer, under its lock)
// serialise each object.
#ifndef ZKLOG_DISKSTD_H
#define ZKLOG_DISKSTD_H

#include "IDiskIO.h"

// The result for an open that failed with Windows code `error`: -24 when
// the file is not there (the only case in which a new log may be made), -23
// when another open holds it, -1 otherwise.
int32_t ZKOpenFailure(DWORD error);

class IDiskSTD : public IDiskIO {
public:
  IDiskSTD();
  ~IDiskSTD() override;

  int32_t Open(IDisk* disk, const char* directory, uint64_t size) override;
  int32_t GetDiskType() override;
  int32_t OpenDevice() override;
  int32_t FormatDevice() override;
  int32_t OpenFile(IDiskFile** file, const char* name, uint64_t start, uint64_t count) override;
  int32_t CloseFile(IDiskFile** file) override;
  int32_t OpenTable(IDiskFile** file, uint32_t index) override;
  int32_t OpenLogData(IDiskFile** file) override;
  int32_t OnDeviceOpened() override;
  int32_t Reserved7() override;
  int32_t SectorRead(void* buffer, uint64_t sector, uint32_t count) override;
  int32_t SectorWrite(const void* buffer, uint64_t sector, uint32_t count) override;
  int32_t Flush() override;

  // The path of `name` in the slot directory ("%s\%s", or "%s%s" when the
  // directory ends with a backslash); C heap, null without a directory.
  char* MakePath(const char* name) const;

  CZKMutex m_iolock;
};

class IDiskFileSTD : public IDiskFile {
public:
  IDiskFileSTD();
  ~IDiskFileSTD() override;
  int32_t Open(const char* path, uint64_t start, uint64_t count) override;
  int32_t Close() override;
  int32_t SectorRead(void* buffer, uint64_t sector, uint32_t count) override;
  int32_t SectorWrite(const void* buffer, uint64_t sector, uint32_t count) override;
  int32_t Flush() override;
  // Learns the size of the file (one FILE_END seek); without it the file
  // does not grow ahead.
  void SetGrowth(uint64_t base, uint32_t step) override;
  uint64_t KnownSize() const override { return m_sizeknown ? m_filesize : 0; }
  int32_t GetSize(uint64_t* bytes) override;

  HANDLE m_handle;
  // Growth ahead (SetGrowth). m_filesize is the file's size in bytes as far
  // as this object has seen it: from the seek, raised by every write.
  uint64_t m_growbase;
  uint32_t m_growstep;  // 0: the file is written as given
  uint64_t m_filesize;
  bool m_sizeknown;  // SetGrowth found the size

private:
  // A write beyond the end of the file, with the zeros of its extent; false
  // when this write is not one (or the extent does not fit): then the
  // plain write follows. *r is the transfer's result when true.
  bool WriteGrowing(const void* buffer, uint64_t sector, uint32_t count, int32_t* r);
};

#endif  // ZKLOG_DISKSTD_H
