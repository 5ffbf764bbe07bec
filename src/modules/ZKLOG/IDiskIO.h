// SPDX-License-Identifier: Apache-2.0
// IDiskIO: the device of a disk. A device belongs to one disk (m_owner, not
// owned), knows the disk's directory and capacity, holds the head file open
// and the disk's DISKHEAD in its head page (page 0 of m_headbuf), moves whole
// 8 KiB sectors, and opens the sector files in which the log store keeps its
// data. IDiskFile is a window: a run of device sectors.
//
// Locks: IDiskIO takes none itself. Its callers serialise it (the disk's
// m_oplock, the writer's lock); the file-backed device guards each head-file
// transfer with its I/O lock, and the disk's m_statelock is taken briefly
// for the error latch (the order is in ZKLogTypes.h).
#ifndef ZKLOG_IDISKIO_H
#define ZKLOG_IDISKIO_H

#include "ZKLogTypes.h"
#include "ZKWin32.h"

class IDiskFile;

// True when the run [sector, sector + count) does not lie within [0, limit):
// the range test of every sector transfer, of the device and of a window.
inline bool BeyondEnd(uint64_t sector, uint64_t count, uint64_t limit) {
  return sector > limit || count > limit - sector;
}

class IDiskIO : public CFSObject {
public:
  IDiskIO();
  ~IDiskIO() override;

  virtual int32_t Reserved1();
  // Binds the device to its disk. `disk` must outlive the device.
  virtual int32_t Open(IDisk* disk, const char* directory, uint64_t size);
  virtual int32_t Close();
  // Runs under the owner's m_oplock (IDisk::OnFormat through FormatDevice),
  // which the lock analysis cannot follow through m_owner.
  virtual int32_t InitHead(DISKHEAD* head) ZK_NO_THREAD_SAFETY_ANALYSIS;
  virtual int32_t GetDiskType() = 0;
  virtual int32_t Reserved2();
  virtual int32_t OpenDevice() = 0;
  virtual int32_t Reserved3();
  virtual int32_t Reserved4();
  virtual int32_t Reserved5();
  virtual int32_t Reserved6();
  virtual int32_t FormatDevice();
  virtual int32_t CloseDevice();
  virtual int32_t SetAccess(uint32_t access, uint32_t group);
  virtual int32_t SetBlockBit(uint32_t bits);
  virtual int32_t OpenFile(IDiskFile** file, const char* name, uint64_t start, uint64_t count) = 0;
  virtual int32_t CloseFile(IDiskFile** file) = 0;
  virtual int32_t OpenTable(IDiskFile** file, uint32_t index) = 0;
  virtual int32_t OpenLogData(IDiskFile** file) = 0;
  virtual int32_t OnDeviceOpened() = 0;
  virtual int32_t Reserved7() = 0;
  virtual int64_t Reserved8();
  virtual int32_t Reserved9();
  virtual int32_t Reserved10();
  virtual int32_t Reserved11();
  virtual int32_t Reserved12();
  virtual int32_t SectorRead(void* buffer, uint64_t sector, uint32_t count);
  virtual int32_t SectorWrite(const void* buffer, uint64_t sector, uint32_t count);
  virtual int32_t Flush();

  int32_t CheckDiskHead();
  // The head page when it is available (head buffer made, head file open,
  // page 0 present), else null.
  DISKHEAD* HeadPage() const;
  bool IsHeadFileOpen() const { return m_handle != INVALID_HANDLE_VALUE; }

  IDisk* m_owner;
  uint64_t m_capacity;  // sectors; 0 until settled
  char* m_headpath;     // owned (C heap)
  char* m_directory;    // owned (C heap)
  uint32_t m_blockbits;
  HANDLE m_handle;             // the head file
  CZKPageBuffer* m_headbuf;    // two pages; page 0 is the head page
  CZKPageBuffer* m_headview;   // one page over page 1 of m_headbuf

protected:
  void ReleaseAll();  // Close's steps 2 and 3
};

// Prints a head (nothing for null).
void DumpDiskHead(const DISKHEAD* head);

// Zeros to write from: kZeroSectors sectors that are never written (they
// cost no memory of their own). A file grows with them, and the writer
// zeroes the part of a cluster that its index does not count yet.
enum { kZeroSectors = 64 };
extern const uint8_t* const g_zerosectors;

// A window: sectors [m_sectorbase, m_sectorbase + m_sectornum) of the
// owner's device. `m_owner` must remain live while the window is in use.
class IDiskFile : public CFSObject {
public:
  IDiskFile();
  ~IDiskFile() override;
  virtual int32_t Open(const char* path, uint64_t start, uint64_t count);
  virtual int32_t Close();
  virtual int32_t SectorRead(void* buffer, uint64_t sector, uint32_t count);
  virtual int32_t SectorWrite(const void* buffer, uint64_t sector, uint32_t count);
  virtual int32_t Flush();
  // Grow in whole extents of `step` sectors from sector `base` on: a write
  // that reaches beyond the end of the file writes zeros up to the end of
  // its extent in the same transfer. A window has no file of its own and
  // ignores it; step 0 turns it off.
  virtual void SetGrowth(uint64_t base, uint32_t step);
  // Bytes of the file as far as this object knows them (0: unknown; a
  // window knows none).
  virtual uint64_t KnownSize() const;
  // The size in bytes of the file behind a sector file; -20 for a window.
  virtual int32_t GetSize(uint64_t* bytes);

  IDisk* m_owner;
  uint64_t m_sectorbase;
  uint64_t m_sectornum;
  // Bytes that the last SectorRead delivered (a short read at the end of a
  // file delivers fewer than asked for).
  uint32_t m_lastread;
  // Open made the file because it was not there (a sector file only).
  bool m_created;
};

#endif  // ZKLOG_IDISKIO_H
