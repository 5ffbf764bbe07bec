// SPDX-License-Identifier: Apache-2.0
// IDiskSTD and IDiskFileSTD: the device and the sector files kept in the
// files of a slot directory.
#include "DiskSTD.h"

#include <stdio.h>
#include <stdlib.h>
#include <assert.h>
#include <string.h>

#include <chrono>
#include <new>
#include <thread>

#include "ZKLog/IDisk.h"

namespace {

// Every open of a log file goes through here. A sharing violation or a
// denied access is what a virus scanner, an indexer or a backup agent
// causes for a moment: the open is tried again a few times, with growing
// waits (10 + 20 + 40 + 80 + 160 ms at most), before it gives up.
HANDLE OpenLogFile(const char* path, DWORD share, DWORD disposition) {
  static const int kWaitsMs[] = {10, 20, 40, 80, 160};
  for (size_t turn = 0;; turn++) {
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, NULL, disposition,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
        turn >= sizeof(kWaitsMs) / sizeof(kWaitsMs[0]))
      return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[turn]));
    SetLastError(error);
  }
}

HANDLE OpenExclusive(const char* path, DWORD disposition) { return OpenLogFile(path, 0, disposition); }

}  // namespace

// The one translation of a failed open's Windows code into a result: the
// file is not there (a new log may be made), another open holds it, or it
// cannot be opened for any other reason.
int32_t ZKOpenFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ZK_ERR_NOLOG;
    case ERROR_SHARING_VIOLATION:
#ifdef ERROR_LOCK_VIOLATION
    case ERROR_LOCK_VIOLATION:
#endif
      return ZK_ERR_INUSE;
    default:
      return ZK_ERR_OS;
  }
}

namespace {

bool Seek(HANDLE file, uint64_t offset) {
  LARGE_INTEGER pos;
  pos.QuadPart = (int64_t)offset;
  return SetFilePointerEx(file, pos, NULL, FILE_BEGIN) != 0;
}

// The tests at the start of every sector transfer, in this order: the file
// is open; the disk's error latch is clear; the buffer is there and the
// sectors lie within `limit` (one transfer moves fewer than 2^19 sectors).
// Then the transfer clears bit 0x020 of the disk's state.
int32_t BeginTransfer(IDisk* owner, HANDLE file, const void* buffer, uint64_t sector, uint32_t count,
                      uint64_t limit) {
  if (!owner || file == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  if (owner->IsLatched()) return ZK_ERR_LATCHED;
  if (!buffer || count >= kMaxTransferSectors || BeyondEnd(sector, count, limit)) return ZK_ERR_ARG;
  owner->ClearStateBits(ZKDISK_RES20);
  return 0;
}

// What one kind of sector transfer prints, and where. Each format takes the
// first sector, the count and then (where it shows one) the system's error
// code; the location lines name the function and a fixed line.
struct TransferText {
  const char* func;
  bool write;
  int seekLine;
  const char* seekFailed;
  int failLine;
  const char* failed;
  int shortLine;        // 0: a short transfer prints no location line
  const char* shorter;  // null: nor a message
  int32_t shortResult;  // a sector file's short read delivers what it has: 0
  const char* written;  // null, or the line printed after every completed write
};

const char kSeekFailed[] = "Seek Disk Pointer Error... pos = 0x%llx, sectornum = 0x%08x\n";
const char kReadFailed[] = "Read Disk Error... pos = 0x%llx, sectornum = 0x%08x\n";
const char kWriteFailed[] = "Write Disk Error... pos = 0x%llx, sectornum = 0x%08x\n";

const TransferText kHeadRead = {"IDiskSTD::SectorRead", false, 99, kSeekFailed, 105, kReadFailed,
                                0, 0, ZK_ERR_SHORTREAD, 0};
const TransferText kHeadWrite = {"IDiskSTD::SectorWrite", true, 136, kSeekFailed, 142, kWriteFailed,
                                 148, 0, ZK_ERR_SHORTWRITE, 0};
const TransferText kFileRead = {"IDiskFileSTD::SectorRead", false, 475,
                                "Seek Disk Pointer Error... pos = 0x%llx, sectornum = 0x%08x error 0x%08x\n", 481,
                                "Read Disk Error... pos = 0x%llx, sectornum = 0x%08x error 0x%08x\n", 487,
                                "SectorRead... pos = 0x%llx, sectornum = 0x%08x,size %d\n", 0, 0};
const TransferText kFileWrite = {"IDiskFileSTD::SectorWrite", true, 516, kSeekFailed, 523, kWriteFailed,
                                 530, 0, ZK_ERR_SHORTWRITE, "WriteFile[0x%llx] , size = %d\n"};

// One sector transfer of `file`: the tests every transfer starts with, the
// seek, the read or write, its failure latched in the disk's error. A
// failed seek answers -21, a failed call -16, a short one t.shortResult.
// `delivered` (when given) is 0 once the tests pass and then the bytes read.
// The error code is asked for after the location line, as it always was.
int32_t Transfer(IDisk* owner, HANDLE file, void* buffer, uint64_t sector, uint32_t count, uint64_t limit,
                 const TransferText& t, uint32_t* delivered) {
  int32_t r = BeginTransfer(owner, file, buffer, sector, count, limit);
  if (r != 0) return r;
  if (delivered) *delivered = 0;
  if (!Seek(file, sector << kSectorBits)) {
    ZKLOG_LOCATION("DiskSTD", t.func, t.seekLine);
    ZKPrintf(t.seekFailed, (unsigned long long)sector, count, (uint32_t)GetLastError());
    return ZK_ERR_ARG;
  }
  const DWORD want = count << kSectorBits;
  DWORD done = 0;
  const BOOL ok = t.write ? WriteFile(file, buffer, want, &done, NULL) : ReadFile(file, buffer, want, &done, NULL);
  if (!ok) {
    ZKLOG_LOCATION("DiskSTD", t.func, t.failLine);
    ZKPrintf(t.failed, (unsigned long long)sector, count, (uint32_t)GetLastError());
    owner->LatchError();
    return ZK_ERR_LATCHED;
  }
  if (delivered) *delivered = done;
  if (t.written) ZKPrintf(t.written, (unsigned long long)(sector << kSectorBits), (int)done);
  if (done >= want) return 0;
  if (t.shortLine) ZKLOG_LOCATION("DiskSTD", t.func, t.shortLine);
  if (t.shorter) ZKPrintf(t.shorter, (unsigned long long)sector, count, (int)done);
  return t.shortResult;
}

// The head file takes any sector (no range applies to it).
const uint64_t kAnySector = ~0ull;

}  // namespace

// ---------------------------------------------------------------------------
// IDiskSTD

IDiskSTD::IDiskSTD() {}

IDiskSTD::~IDiskSTD() {}

int32_t IDiskSTD::GetDiskType() { return 1; }
int32_t IDiskSTD::OnDeviceOpened() { return 0; }
int32_t IDiskSTD::Reserved7() { return 0; }

char* IDiskSTD::MakePath(const char* name) const {
  if (CZKString::IsEmpty(m_directory)) return 0;
  size_t n = strlen(m_directory);
  CZKString path(0, (uint32_t)(n + strlen(name) + 2));
  if (m_directory[n - 1] == '\\')
    path.Append("%s%s", m_directory, name);
  else
    path.Append("%s\\%s", m_directory, name);
  return path.Clone();
}

int32_t IDiskSTD::Open(IDisk* disk, const char* directory, uint64_t size) {
  int32_t r = IDiskIO::Open(disk, directory, size);
  if (r != 0) return r;
  free(m_headpath);
  m_headpath = 0;
  if (CZKString::IsEmpty(directory)) return ZK_ERR_OS;
  m_headpath = MakePath(ZKLOG_HEAD_FILE);
  return 0;
}

int32_t IDiskSTD::OpenDevice() {
  if (m_handle != INVALID_HANDLE_VALUE) return 0;
  if (!m_owner || !m_headpath || !m_directory) return ZK_ERR_STATE;
  m_handle = OpenExclusive(m_headpath, OPEN_EXISTING);
  if (m_handle == INVALID_HANDLE_VALUE) return ZKOpenFailure(GetLastError());
  // A read that fails closes the file again; a head file shorter than a
  // sector stays open with what it holds (-4), for the head check to judge.
  int32_t r = SectorRead(HeadPage(), 0, 1);
  if (r != 0 && r != ZK_ERR_SHORTREAD) CloseDevice();
  return r;
}

int32_t IDiskSTD::FormatDevice() {
  if (!m_owner || !m_headpath || !m_directory) return ZK_ERR_STATE;
  if (m_handle == INVALID_HANDLE_VALUE) {
    m_handle = OpenExclusive(m_headpath, OPEN_ALWAYS);
    if (m_handle == INVALID_HANDLE_VALUE) {
      const int32_t r = ZKOpenFailure(GetLastError());
      return r == ZK_ERR_INUSE ? r : ZK_ERR_OS;
    }
  }
  if (m_capacity == 0) {
    // An acceptable head in the file keeps its capacity; otherwise the
    // capacity is the free space of the drive that holds the head file.
    SectorRead(HeadPage(), 0, 1);  // a head that cannot be read fails CheckDiskHead below
    const DISKHEAD* head = HeadPage();
    if (CheckDiskHead() == 0 && head) {
      m_capacity = head->sectornum;
    } else {
      int32_t r = 0;
      const char* slash = strchr(m_headpath, '\\');
      if (!slash) {
        r = ZK_ERR_STATE;
      } else {
        CZKString root;
        root.AppendSTR(m_headpath, (uint32_t)(slash - m_headpath + 1));
        DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
        if (!GetDiskFreeSpaceA(root.GetText(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                               &totalClusters))
          r = ZK_ERR_OS;
        else
          m_capacity = (uint64_t)freeClusters * bytesPerSector * sectorsPerCluster / kSectorSize;
      }
      if (r != 0) {
        CloseDevice();
        return r;
      }
    }
  }
  // The common part: a cleared head page and a new head in it.
  return IDiskIO::FormatDevice();
}

int32_t IDiskSTD::OpenFile(IDiskFile** file, const char* name, uint64_t start, uint64_t count) {
  IDiskFile* window = new (std::nothrow) IDiskFile;
  if (!window) return ZK_ERR_NOMEM;
  window->m_owner = m_owner;
  *file = window;
  return window->Open(name, start, count);
}

int32_t IDiskSTD::CloseFile(IDiskFile** file) {
  if (file && *file) {
    (*file)->Close();
    delete *file;
    *file = 0;
  }
  return 0;
}

// Makes a sector file of `path` for the caller; on failure the caller's
// pointer is null and nothing is left behind.
static int32_t OpenSectorFile(IDisk* owner, IDiskFile** file, const char* path, uint64_t count) {
  IDiskFileSTD* f = new (std::nothrow) IDiskFileSTD;
  if (!f) return ZK_ERR_NOMEM;
  f->m_owner = owner;
  *file = f;
  int32_t r = f->Open(path, 0, count);
  if (r != 0) {
    delete f;
    *file = 0;
  }
  return r;
}

int32_t IDiskSTD::OpenTable(IDiskFile** file, uint32_t index) {
  if (!m_owner || !m_directory || !m_headbuf || m_handle == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  const DISKHEAD* head = HeadPage();
  if (!head) return ZK_ERR_STATE;
  if (head->version == ZKDISK_VERSION_OLD)
    return OpenFile(file, 0, head->sectortable, (uint32_t)(head->bootnum - head->sectortable));
  if (index >= head->tablenum) return ZK_ERR_ARG;
  char name[32];
  snprintf(name, sizeof(name), ZKLOG_TABLE_FILE, index);
  char* path = MakePath(name);
  if (!path) return ZK_ERR_OS;
  int32_t r = OpenSectorFile(m_owner, file, path, (uint32_t)(head->bootnum - head->sectortable));
  free(path);
  return r;
}

int32_t IDiskSTD::OpenLogData(IDiskFile** file) {
  if (!m_owner || !m_directory || !m_headbuf || m_handle == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  const DISKHEAD* head = HeadPage();
  if (!head) return ZK_ERR_STATE;
  if (head->disklognum == 0 || head->disklogpos == 0 || head->version <= ZKDISK_VERSION_OLD)
    return ZK_ERR_UNSUPPORTED;
  char* path = MakePath(ZKLOG_DATA_FILE);
  if (!path) return ZK_ERR_OS;
  int32_t r = OpenSectorFile(m_owner, file, path, head->disklognum);
  free(path);
  return r;
}

int32_t IDiskSTD::SectorRead(void* buffer, uint64_t sector, uint32_t count) {
  CZKGuard guard(m_iolock);
  return Transfer(m_owner, m_handle, buffer, sector, count, kAnySector, kHeadRead, 0);
}

int32_t IDiskSTD::SectorWrite(const void* buffer, uint64_t sector, uint32_t count) {
  CZKGuard guard(m_iolock);
  return Transfer(m_owner, m_handle, const_cast<void*>(buffer), sector, count, kAnySector, kHeadWrite, 0);
}

int32_t IDiskSTD::Flush() {
  CZKGuard guard(m_iolock);
  if (!m_owner || m_handle == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  return FlushFileBuffers(m_handle) ? 0 : ZK_ERR_OS;
}

// ---------------------------------------------------------------------------
// IDiskFileSTD

IDiskFileSTD::IDiskFileSTD()
    : m_handle(INVALID_HANDLE_VALUE), m_growbase(0), m_growstep(0), m_filesize(0), m_sizeknown(false) {}

IDiskFileSTD::~IDiskFileSTD() {
  if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
  m_sectorbase = 0;
  m_sectornum = 0;
}

int32_t IDiskFileSTD::Open(const char* path, uint64_t start, uint64_t count) {
  if (!path || count == 0) return ZK_ERR_ARG;
  if (m_handle != INVALID_HANDLE_VALUE || !m_owner) return ZK_ERR_STATE;
  // The data file lets readers in (a read-only open of the log); the head
  // file, opened exclusively, keeps a second writer out.
  const DWORD share = strstr(path, ZKLOG_DATA_FILE) ? FILE_SHARE_READ : 0;
  m_handle = OpenLogFile(path, share, OPEN_EXISTING);
  if (m_handle == INVALID_HANDLE_VALUE) {
    // Only a file that is not there is made anew; one that is there but
    // cannot be opened is left alone.
    const int32_t failure = ZKOpenFailure(GetLastError());
    if (failure != ZK_ERR_NOLOG) return failure;
    m_handle = OpenLogFile(path, share, CREATE_NEW);
    if (m_handle == INVALID_HANDLE_VALUE) {
      const int32_t r = ZKOpenFailure(GetLastError());
      return r == ZK_ERR_INUSE ? r : ZK_ERR_OS;  // not there and not made
    }
    m_created = true;
    if (strstr(path, "table")) {
      // A new table file is extended with zeros where its sectors lie.
      const DISKHEAD* head = m_owner->m_device ? m_owner->m_device->HeadPage() : 0;
      if (!head || count >= kMaxTransferSectors) {
        Close();
        return head ? ZK_ERR_ARG : ZK_ERR_STATE;
      }
      const uint64_t first = (uint64_t)(uint32_t)(head->filetblpos - head->sectortable) + start;
      if (!Seek(m_handle, first << kSectorBits)) {
        Close();
        return ZK_ERR_OS;
      }
      const DWORD bytes = (DWORD)count << kSectorBits;
      void* zeros = calloc(1, bytes);
      DWORD done = 0;
      BOOL ok = zeros && WriteFile(m_handle, zeros, bytes, &done, NULL);
      free(zeros);
      if (!ok) {
        ZKLOG_LOCATION("DiskSTD", "IDiskFileSTD::Open", 424);
        ZKPrintf("Write Disk Error... pos = 0x%llx, sectornum = 0x%08x, error 0x%08x\n",
                 (unsigned long long)start, (uint32_t)count, (uint32_t)GetLastError());
        m_owner->LatchError();
        return ZK_ERR_LATCHED;
      }
    }
  }
  m_sectorbase = start;
  m_sectornum = count;
  return 0;
}

int32_t IDiskFileSTD::Close() {
  if (m_handle != INVALID_HANDLE_VALUE) {
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }
  m_growstep = 0;
  m_sizeknown = false;
  return 0;
}

void IDiskFileSTD::SetGrowth(uint64_t base, uint32_t step) {
  m_growstep = 0;
  if (step == 0 || step >= kMaxTransferSectors || m_handle == INVALID_HANDLE_VALUE) return;
  // Without the size the file is never grown ahead: zeros must not land on
  // sectors that hold data.
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(m_handle, zero, &end, FILE_END) || end.QuadPart < 0) return;
  m_filesize = (uint64_t)end.QuadPart;
  m_sizeknown = true;
  if (m_filesize >= ((m_sectorbase + m_sectornum) << kSectorBits)) return;
  m_growbase = base;
  m_growstep = step;
}

// Invariant: zeros are written only where the file does not reach, so no
// byte that the file holds is ever changed by them; the sectors given are
// written exactly as in a plain write. The zeros before the sectors (from
// g_zerosectors), the sectors and the zeros after them go out in that
// order from one file position: no buffer of an extent's size is needed.
bool IDiskFileSTD::WriteGrowing(const void* buffer, uint64_t sector, uint32_t count, int32_t* r) {
  if (m_growstep == 0 || sector < m_growbase) return false;
  const uint64_t end = sector + count;
  if ((end << kSectorBits) <= m_filesize) return false;  // the file reaches: a plain write
  // The tests of every transfer come first (the plain write repeats them).
  *r = BeginTransfer(m_owner, m_handle, buffer, sector, count, m_sectorbase + m_sectornum);
  if (*r != 0) return true;
  const uint64_t step = m_growstep;
  const uint64_t extent = m_growbase + (sector - m_growbase) / step * step;
  uint64_t stop = m_growbase + ((end - 1 - m_growbase) / step + 1) * step;
  if (stop > m_sectorbase + m_sectornum) stop = m_sectorbase + m_sectornum;
  // The first sector the file does not reach, but not before the extent
  // and not after the first sector written.
  uint64_t from = (m_filesize + kSectorSize - 1) >> kSectorBits;
  if (from < extent) from = extent;
  if (from > sector) from = sector;
  assert(from <= sector && stop >= end);
  if (stop - from > step) return false;  // wider than one extent: no growth ahead
  const TransferText& t = kFileWrite;
  if (!Seek(m_handle, from << kSectorBits)) {
    ZKLOG_LOCATION("DiskSTD", t.func, t.seekLine);
    ZKPrintf(t.seekFailed, (unsigned long long)from, (uint32_t)(stop - from), (uint32_t)GetLastError());
    *r = ZK_ERR_ARG;
    return true;
  }
  uint64_t at = from;
  uint64_t written = 0;  // bytes from `from` on
  DWORD error = 0;
  bool failed = false;
  while (at < stop && !failed) {
    const bool given = at >= sector && at < end;
    const uint64_t until = given ? end : (at < sector ? sector : stop);
    uint64_t n = until - at;
    if (!given && n > kZeroSectors) n = kZeroSectors;
    const void* from_ = given ? (const uint8_t*)buffer + ((at - sector) << kSectorBits) : g_zerosectors;
    DWORD done = 0;
    if (!WriteFile(m_handle, from_, (DWORD)n << kSectorBits, &done, NULL)) {
      error = GetLastError();
      failed = true;
    }
    written += done;
    if (done < ((DWORD)n << kSectorBits)) break;
    at += n;
  }
  if ((from << kSectorBits) + written > m_filesize) m_filesize = (from << kSectorBits) + written;
  if (m_filesize >= ((m_sectorbase + m_sectornum) << kSectorBits)) m_growstep = 0;  // grown to its end
  const uint64_t need = (end - from) << kSectorBits;
  if (failed && written < need) {
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
      // Room for the sectors may remain where an extent does not fit: the
      // file is written as given from now on.
      m_growstep = 0;
      return false;
    }
    ZKLOG_LOCATION("DiskSTD", t.func, t.failLine);
    ZKPrintf(t.failed, (unsigned long long)sector, count, (uint32_t)error);
    m_owner->LatchError();
    *r = ZK_ERR_LATCHED;
    return true;
  }
  ZKPrintf(t.written, (unsigned long long)(from << kSectorBits), (int)written);
  if (written < need) {
    // Short before the end of the sectors given: they are written as given.
    m_growstep = 0;
    return false;
  }
  // Zeros that did not all go out (a full disk) leave the file shorter:
  // the next write beyond it grows it again.
  *r = 0;
  return true;
}

int32_t IDiskFileSTD::SectorRead(void* buffer, uint64_t sector, uint32_t count) {
  // The file ends inside the range on a short read: the rest of the buffer
  // is unchanged and m_lastread says how much came.
  return Transfer(m_owner, m_handle, buffer, sector, count, m_sectorbase + m_sectornum, kFileRead, &m_lastread);
}

int32_t IDiskFileSTD::SectorWrite(const void* buffer, uint64_t sector, uint32_t count) {
  int32_t r = 0;
  if (WriteGrowing(buffer, sector, count, &r)) return r;
  uint32_t done = 0;
  r = Transfer(m_owner, m_handle, const_cast<void*>(buffer), sector, count, m_sectorbase + m_sectornum, kFileWrite,
               &done);
  if ((sector << kSectorBits) + done > m_filesize) m_filesize = (sector << kSectorBits) + done;
  return r;
}

int32_t IDiskFileSTD::Flush() {
  if (!m_owner || m_handle == INVALID_HANDLE_VALUE) return ZK_ERR_STATE;
  return FlushFileBuffers(m_handle) ? 0 : ZK_ERR_OS;
}

int32_t IDiskFileSTD::GetSize(uint64_t* bytes) {
  if (!m_owner || m_handle == INVALID_HANDLE_VALUE || !bytes) return ZK_ERR_STATE;
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  // Every transfer sets the file pointer first, so moving it here is free.
  if (!SetFilePointerEx(m_handle, zero, &end, FILE_END)) return ZK_ERR_ARG;
  *bytes = (uint64_t)end.QuadPart;
  return 0;
}
