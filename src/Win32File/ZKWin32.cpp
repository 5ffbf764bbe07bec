// SPDX-License-Identifier: Apache-2.0
// ZKWin32 host calls: the Win32 file calls ZKLog makes, done with POSIX calls.
// These are the "real" entries at the bottom of the table in ZKWin32Fault.cpp;
// the exported functions of the same names sit in front of them there.
//
// How Windows behaviour is carried over:
//  - Share mode 0, and a writer's open that does not share writing, take
//    flock(LOCK_EX) on the open file description; a reader's open that
//    shares writing takes no lock; any other flock(LOCK_SH); none waits. flock belongs to
//    the open, not the process, so a second open of the same file in the
//    same process is refused just as one in another process is. A refused
//    lock is ERROR_SHARING_VIOLATION.
//  - A file that CreateFileA creates is made nameless (O_TMPFILE), locked,
//    and only then linked under its name, so nobody can open it before it is
//    locked and a name that appeared meanwhile is never replaced or removed.
//    Where the file system cannot do that, the file is created under its name
//    and locked right after; see CreateLocked.
//  - ReadFile and WriteFile move the whole count unless the file ends (read)
//    or the system fails; a failure after part of the count has moved is
//    reported as a failure, with the part in *done.
//  - FlushFileBuffers is fdatasync (which also writes the size of a grown
//    file), plus, after the first flush of a file this layer created, an
//    fsync of its directory so that the new name survives a power cut too.
//
// Host errors become Windows codes in Win32ErrorOf only, and interrupted
// calls are retried in HostCall only.
//
// State: the thread's last error (thread_local), the drive root override
// (guarded by s_rootLock) and the handle table (guarded by s_handleLock). A
// handle's file is used by one thread at a time.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ZKWin32Internal.h"

namespace zkwin32 {
namespace {

// The drive root used when neither ZKWin32SetDriveRoot nor ZKLOG_DRIVE_ROOT
// names one: C: is /var/lib/zklog/drives/c.
constexpr const char kDefaultDriveRoot[] = "/var/lib/zklog/drives";

thread_local DWORD t_lastError = ERROR_SUCCESS;

std::mutex s_rootLock;
bool s_rootSet = false;  // guarded by s_rootLock
std::string s_root;      // guarded by s_rootLock

// The handle table. A handle's value is (generation << 32) | (slot + 1):
// never null, never INVALID_HANDLE_VALUE (generations stay below 2^31).
struct HandleSlot {
  ZKWin32File* file = nullptr;
  uint32_t generation = 1;
  uint32_t nextFree = 0;  // slot + 1 of the next free slot, 0 for none
};
constexpr uint32_t kMaxHandles = 1u << 20;
std::mutex s_handleLock;
std::vector<HandleSlot> s_handles;  // guarded by s_handleLock
uint32_t s_freeHandle = 0;          // slot + 1 of the first free slot; guarded by s_handleLock

bool SlotOf(HANDLE handle, uint32_t* slot, uint32_t* generation) {
  const uint64_t v = (uint64_t)(uintptr_t)handle;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  const uint64_t index = v & 0xFFFFFFFFu;
  if (index == 0 || index > kMaxHandles) return false;
  *slot = (uint32_t)(index - 1);
  *generation = (uint32_t)(v >> 32);
  return true;
}

std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The one translation of host errors into Windows codes. `op` and `hostPath`
// give the context some codes depend on: a missing name is a missing file
// when its directory exists and a missing path otherwise.
DWORD Win32ErrorOf(int err, ZKFaultOp op, const std::string* hostPath) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:  // the name, or a directory on its way, is missing
      if (op == ZKOP_CREATE && hostPath != nullptr && IsDirectory(ParentOf(*hostPath)))
        return ERROR_FILE_NOT_FOUND;
      return ERROR_PATH_NOT_FOUND;
    case ENOTDIR:  // a component of the path is a file
      return ERROR_PATH_NOT_FOUND;
    case ELOOP:  // opening a file: its name is a symlink, which is never followed
      return op == ZKOP_CREATE ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    case EEXIST:  // Windows names an existing directory and an existing file differently
      return op == ZKOP_MKDIR ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // a directory opened as a file
    case ENXIO:   // a FIFO without a reader opened to write without blocking
      return ERROR_ACCESS_DENIED;
    case EWOULDBLOCK:  // flock: another open holds the file
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:  // lseek: the position would be negative
      return op == ZKOP_SEEK ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Runs one host call, again for as long as a signal interrupts it. On failure
// the thread's last error is set and errno is kept for the caller.
template <class Call>
auto HostCall(ZKFaultOp op, const std::string* hostPath, Call call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r != -1) return r;
    int err = errno;
    if (err == EINTR) continue;
    t_lastError = Win32ErrorOf(err, op, hostPath);
    errno = err;
    return r;
  }
}

// close() is not retried: Linux releases the descriptor even when a signal
// interrupts it, and a second close could hit a descriptor opened meanwhile.
int HostClose(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  t_lastError = Win32ErrorOf(errno, ZKOP_CLOSE, nullptr);
  return -1;
}

int AccessMode(DWORD access) {
  bool read = (access & GENERIC_READ) != 0, write = (access & GENERIC_WRITE) != 0;
  if (read && write) return O_RDWR;
  return write ? O_WRONLY : O_RDONLY;
}

bool TmpfileUnsupported(int err) {
  // EISDIR: kernels without O_TMPFILE see O_DIRECTORY|O_RDWR.
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// The lock an open takes: LOCK_EX for share mode 0 and for a writer that
// does not share writing (so two writers never meet, as on Windows), none for
// a reader that shares writing (such an open lets any writer in, and a
// writer that shares reading lets it in), LOCK_SH otherwise.
int LockFor(DWORD access, DWORD share) {
  const bool writes = (access & GENERIC_WRITE) != 0;
  if (!writes && (share & FILE_SHARE_WRITE) != 0) return 0;
  if (share == 0 || (writes && (share & FILE_SHARE_WRITE) == 0)) return LOCK_EX;
  return LOCK_SH;
}

// Takes `lock` on fd without waiting (nothing for none).
int TakeLock(int fd, int lock) { return lock == 0 ? 0 : ::flock(fd, lock | LOCK_NB); }

// Creates hostPath as a new file whose lock is held before anyone else can
// open it. Returns the descriptor, or -1 with errno (EEXIST when the name is
// taken) and the last error set. A name that exists is never touched.
int CreateLocked(const std::string& hostPath, int accmode, int lock) {
  const std::string dir = ParentOf(hostPath);
  int fd = HostCall(ZKOP_CREATE, &hostPath,
                    [&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); });
  if (fd >= 0) {
    // Nameless, so nobody else can hold it yet.
    if (HostCall(ZKOP_CREATE, &hostPath, [&] { return TakeLock(fd, lock); }) != 0) {
      int err = errno;
      HostClose(fd);
      errno = err;
      return -1;
    }
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (HostCall(ZKOP_CREATE, &hostPath, [&] {
          return ::linkat(AT_FDCWD, self, AT_FDCWD, hostPath.c_str(), AT_SYMLINK_FOLLOW);
        }) == 0)
      return fd;
    int err = errno;
    HostClose(fd);
    // ENOENT with /proc present means the directory went away: a real answer.
    if (err != ENOENT || ::access("/proc/self/fd", X_OK) == 0) {
      errno = err;
      return -1;
    }
  } else if (!TmpfileUnsupported(errno)) {
    return -1;
  }
  // No nameless files here: create under the name, then lock. Another open
  // can slip in between and take the lock first. The file is then left in
  // place, not removed, because that open is using it; this open reports the
  // sharing violation it would have met a moment later.
  fd = HostCall(ZKOP_CREATE, &hostPath, [&] {
    return ::open(hostPath.c_str(), accmode | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  });
  if (fd < 0) return -1;
  if (HostCall(ZKOP_CREATE, &hostPath, [&] { return TakeLock(fd, lock); }) != 0) {
    int err = errno;
    HostClose(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Opens hostPath if it exists and locks it; -1 with errno ENOENT when it
// does not exist, -1 with the last error set otherwise. Only a regular file
// is opened: a symlink in the name's place is refused (O_NOFOLLOW: ELOOP),
// and so is anything else that is not a file (a FIFO, a device, a socket,
// a directory), found by fstat on a descriptor opened without blocking, so
// that a FIFO cannot hold the open for ever.
int OpenExistingLocked(const std::string& hostPath, int accmode, int lock, bool truncate) {
  int fd = HostCall(ZKOP_CREATE, &hostPath, [&] {
    return ::open(hostPath.c_str(), accmode | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  });
  if (fd < 0) return -1;
  int err = 0;
  struct stat st;
  if (HostCall(ZKOP_CREATE, &hostPath, [&] { return ::fstat(fd, &st); }) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {  // Windows refuses a directory; a FIFO or device is no log file
    err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    t_lastError = Win32ErrorOf(err, ZKOP_CREATE, &hostPath);
  } else if (HostCall(ZKOP_CREATE, &hostPath, [&] { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }) != 0) {
    err = errno;  // the file's reads and writes block as usual
  } else if (HostCall(ZKOP_CREATE, &hostPath, [&] { return TakeLock(fd, lock); }) != 0) {
    err = errno;
  } else if (truncate &&  // only once the lock is ours: the holder's data is not ours to drop
             HostCall(ZKOP_CREATE, &hostPath, [&] { return ::ftruncate(fd, 0); }) != 0) {
    err = errno;
  }
  if (err == 0) return fd;
  DWORD code = t_lastError;
  HostClose(fd);
  t_lastError = code;
  errno = err;
  return -1;
}

// MapPath for a call that uses the path: also makes the drive's folder if it
// is missing (a drive is always there, as C:\ is on Windows). A failure to
// make it is left to the call itself, which then finds the path missing.
bool MapForUse(LPCSTR path, std::string* host) {
  std::string drive;
  DWORD error = ERROR_SUCCESS;
  if (!MapPath(path, host, &error, &drive)) {
    t_lastError = error;
    return false;
  }
  if (host->empty()) {
    t_lastError = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (!drive.empty()) ::mkdir(drive.c_str(), 0755);
  return true;
}

HANDLE RealCreateFileA(LPCSTR path, DWORD access, DWORD share, LPVOID security, DWORD disposition,
                       DWORD flags, HANDLE templ) {
  if (disposition < CREATE_NEW || disposition > OPEN_ALWAYS) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  std::string host;
  if (!MapForUse(path, &host)) return INVALID_HANDLE_VALUE;
  ZKWin32File* file = new (std::nothrow) ZKWin32File;
  if (file == nullptr) {
    t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  const int accmode = AccessMode(access);
  const int lock = LockFor(access, share);
  int fd = -1;
  bool created = false;
  // A name can appear or vanish between the open and the create; each turn
  // settles on one of them, and a few turns settle any realistic race.
  for (int turn = 0; turn < 8 && fd < 0; ++turn) {
    if (disposition != CREATE_NEW) {
      fd = OpenExistingLocked(host, accmode, lock, disposition == CREATE_ALWAYS);
      if (fd >= 0 || errno != ENOENT || disposition == OPEN_EXISTING) break;
    }
    fd = CreateLocked(host, accmode, lock);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST || disposition == CREATE_NEW) break;
  }
  if (fd < 0) {
    delete file;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = RegisterFile(file);
  if (handle == INVALID_HANDLE_VALUE) {
    HostClose(fd);
    delete file;
    t_lastError = ERROR_TOO_MANY_OPEN_FILES;
    return INVALID_HANDLE_VALUE;
  }
  file->m_fd = fd;
  file->m_access = access;
  file->m_created = created;
  file->m_dirSynced = !created;
  file->m_path = path;
  file->m_hostPath = std::move(host);
  // As Windows does: OPEN_ALWAYS and CREATE_ALWAYS tell whether the file was there.
  bool existed = !created && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS);
  t_lastError = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return handle;
}

BOOL RealSetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newpos,
                          DWORD method) {
  ZKWin32File* file = FileOf(handle);
  if (file == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  int whence;
  switch (method) {
    case FILE_BEGIN:
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      t_lastError = ERROR_INVALID_PARAMETER;
      return FALSE;
  }
  if (method == FILE_BEGIN && distance.QuadPart < 0) {
    t_lastError = ERROR_NEGATIVE_SEEK;
    return FALSE;
  }
  // From the current position or the end, lseek itself refuses a negative
  // result (EINVAL), which Win32ErrorOf turns into ERROR_NEGATIVE_SEEK.
  off_t pos = HostCall(ZKOP_SEEK, nullptr,
                       [&] { return ::lseek(file->m_fd, (off_t)distance.QuadPart, whence); });
  if (pos < 0) return FALSE;
  if (newpos != nullptr) newpos->QuadPart = pos;
  return TRUE;
}

// Moves `bytes` through read or write from the file position until all have
// moved, the file ends (a read returns 0) or the system fails.
template <class Transfer>
BOOL TransferAll(ZKFaultOp op, ZKWin32File* file, DWORD bytes, LPDWORD done, Transfer transfer) {
  DWORD moved = 0;
  BOOL ok = TRUE;
  while (moved < bytes) {
    ssize_t n = HostCall(op, nullptr, [&] { return transfer(moved, bytes - moved); });
    if (n < 0) {
      ok = FALSE;
      break;
    }
    if (n == 0) break;
    moved += (DWORD)n;
  }
  if (done != nullptr) *done = moved;
  return ok;
}

// A check shared by ReadFile and WriteFile; false with the last error set.
ZKWin32File* TransferFile(HANDLE handle, const void* buffer, DWORD bytes, LPDWORD done,
                          LPVOID overlapped, DWORD needed) {
  if (done != nullptr) *done = 0;
  ZKWin32File* file = FileOf(handle);
  if (file == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (overlapped != nullptr || (buffer == nullptr && bytes != 0)) {
    t_lastError = ERROR_INVALID_PARAMETER;  // no overlapped I/O here
    return nullptr;
  }
  if ((file->m_access & needed) == 0) {
    t_lastError = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return file;
}

BOOL RealReadFile(HANDLE handle, LPVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  ZKWin32File* file = TransferFile(handle, buffer, bytes, done, overlapped, GENERIC_READ);
  if (file == nullptr) return FALSE;
  char* p = static_cast<char*>(buffer);
  return TransferAll(ZKOP_READ, file, bytes, done,
                     [&](DWORD at, DWORD n) { return ::read(file->m_fd, p + at, n); });
}

BOOL RealWriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes, LPDWORD done, LPVOID overlapped) {
  ZKWin32File* file = TransferFile(handle, buffer, bytes, done, overlapped, GENERIC_WRITE);
  if (file == nullptr) return FALSE;
  const char* p = static_cast<const char*>(buffer);
  return TransferAll(ZKOP_WRITE, file, bytes, done,
                     [&](DWORD at, DWORD n) { return ::write(file->m_fd, p + at, n); });
}

BOOL RealFlushFileBuffers(HANDLE handle) {
  ZKWin32File* file = FileOf(handle);
  if (file == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if ((file->m_access & GENERIC_WRITE) == 0) {
    t_lastError = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  if (HostCall(ZKOP_FLUSH, nullptr, [&] { return ::fdatasync(file->m_fd); }) != 0) return FALSE;
  if (!file->m_dirSynced) {
    // The name of a new file lives in its directory, which fdatasync leaves alone.
    const std::string dir = ParentOf(file->m_hostPath);
    int dfd = HostCall(ZKOP_FLUSH, &file->m_hostPath, [&] {
      return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    if (dfd < 0) return FALSE;
    int r = HostCall(ZKOP_FLUSH, nullptr, [&] { return ::fsync(dfd); });
    int err = errno;
    HostClose(dfd);
    if (r != 0 && err != EINVAL) return FALSE;  // EINVAL: directories cannot be synced here
    file->m_dirSynced = true;
  }
  return TRUE;
}

BOOL RealCloseHandle(HANDLE handle) {
  ZKWin32File* file = ReleaseFile(handle);
  if (file == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  int r = HostClose(file->m_fd);  // releases the lock with the open
  delete file;
  return r == 0 ? TRUE : FALSE;
}

BOOL RealGetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                           LPDWORD freeClusters, LPDWORD totalClusters) {
  std::string host = ".";  // no root: the drive of the current directory
  if (root != nullptr && !MapForUse(root, &host)) return FALSE;
  struct statvfs st;
  if (HostCall(ZKOP_FREESPACE, &host, [&] { return ::statvfs(host.c_str(), &st); }) != 0)
    return FALSE;
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // f_bavail: what an unprivileged writer may still use, as Windows reports
  // the space available to the caller.
  SplitSpace((uint64_t)st.f_bavail * unit, (uint64_t)st.f_blocks * unit, unit, sectorsPerCluster,
             bytesPerSector, freeClusters, totalClusters);
  return TRUE;
}

BOOL RealCreateDirectoryA(LPCSTR path, LPVOID security) {
  std::string host;
  if (!MapForUse(path, &host)) return FALSE;
  return HostCall(ZKOP_MKDIR, &host, [&] { return ::mkdir(host.c_str(), 0755); }) == 0 ? TRUE
                                                                                        : FALSE;
}

std::string DriveRoot() {
  {
    std::lock_guard<std::mutex> guard(s_rootLock);
    if (s_rootSet) return s_root;
  }
  const char* env = getenv("ZKLOG_DRIVE_ROOT");
  return env != nullptr && *env != '\0' ? env : kDefaultDriveRoot;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

HANDLE RegisterFile(ZKWin32File* file) {
  std::lock_guard<std::mutex> guard(s_handleLock);
  uint32_t slot;
  if (s_freeHandle != 0) {
    slot = s_freeHandle - 1;
    s_freeHandle = s_handles[slot].nextFree;
  } else {
    if (s_handles.size() >= kMaxHandles) return INVALID_HANDLE_VALUE;
    s_handles.emplace_back();
    slot = (uint32_t)(s_handles.size() - 1);
  }
  HandleSlot& h = s_handles[slot];
  h.file = file;
  h.nextFree = 0;
  return (HANDLE)(uintptr_t)(((uint64_t)h.generation << 32) | (slot + 1));
}

ZKWin32File* FileOf(HANDLE handle) {
  uint32_t slot, generation;
  if (!SlotOf(handle, &slot, &generation)) return nullptr;
  std::lock_guard<std::mutex> guard(s_handleLock);
  if (slot >= s_handles.size() || s_handles[slot].generation != generation) return nullptr;
  return s_handles[slot].file;
}

ZKWin32File* ReleaseFile(HANDLE handle) {
  uint32_t slot, generation;
  if (!SlotOf(handle, &slot, &generation)) return nullptr;
  std::lock_guard<std::mutex> guard(s_handleLock);
  if (slot >= s_handles.size()) return nullptr;
  HandleSlot& h = s_handles[slot];
  if (h.generation != generation || h.file == nullptr) return nullptr;
  ZKWin32File* file = h.file;
  h.file = nullptr;
  // Invariant: a generation stays below 2^31, so no handle is ever -1.
  h.generation = h.generation + 1 >= 0x80000000u ? 1 : h.generation + 1;
  h.nextFree = s_freeHandle;
  s_freeHandle = slot + 1;
  return file;
}

// Every call of the layer's list has its host call Real<name> above.
const ZKWin32Syscalls& RealSyscalls() {
#define ZKWIN32_REAL(op, result, name, params, args) Real##name,
  static const ZKWin32Syscalls s_real = {ZKWIN32_CALLS(ZKWIN32_REAL)};
#undef ZKWIN32_REAL
  return s_real;
}

bool MapPath(const char* path, std::string* out, DWORD* error, std::string* drive) {
  if (drive != nullptr) drive->clear();
  if (path == nullptr) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::string result;
  const char* rest = path;
  if (IsDriveLetter(path[0]) && path[1] == ':') {
    result = DriveRoot();
    while (!result.empty() && result.back() == '/') result.pop_back();
    result += '/';
    result += (char)(path[0] | 0x20);  // ASCII lower case
    if (drive != nullptr) *drive = result;
    rest = path + 2;
    // "C:name" is relative to the drive's current directory, here its root.
    if (*rest != '\0' && *rest != '\\' && *rest != '/') result += '/';
  }
  for (const char* p = rest; *p != '\0'; ++p) result += *p == '\\' ? '/' : *p;
  if (result.size() >= PATH_MAX) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  *out = std::move(result);
  return true;
}

bool PathFromHost(const char* path, std::string* utf8) {
  if (path == nullptr) return false;
  *utf8 = path;
  return true;
}

void SplitSpace(uint64_t freeBytes, uint64_t totalBytes, uint64_t clusterBytes,
                LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                LPDWORD totalClusters) {
  constexpr uint64_t kSector = 512;
  uint64_t cluster = clusterBytes >= kSector && clusterBytes % kSector == 0 ? clusterBytes : kSector;
  if (totalBytes < freeBytes) totalBytes = freeBytes;
  while (totalBytes / cluster > 0xFFFFFFFFu) cluster *= 2;
  // Invariant: both cluster counts fit 32 bits, and free <= total.
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = (DWORD)(cluster / kSector);
  if (bytesPerSector != nullptr) *bytesPerSector = (DWORD)kSector;
  if (freeClusters != nullptr) *freeClusters = (DWORD)(freeBytes / cluster);
  if (totalClusters != nullptr) *totalClusters = (DWORD)(totalBytes / cluster);
}

}  // namespace zkwin32

extern "C" {

DWORD GetLastError(void) { return zkwin32::t_lastError; }

void SetLastError(DWORD error) { zkwin32::t_lastError = error; }

void ZKWin32SetDriveRoot(const char* directory) {
  std::lock_guard<std::mutex> guard(zkwin32::s_rootLock);
  zkwin32::s_rootSet = directory != nullptr;
  zkwin32::s_root = directory != nullptr ? directory : "";
}

uint32_t ZKWin32MapPath(const char* path, char* out, uint32_t size) {
  std::string host;
  DWORD error = ERROR_SUCCESS;
  if (out == nullptr || !zkwin32::MapPath(path, &host, &error) || host.size() + 1 > size) return 0;
  memcpy(out, host.c_str(), host.size() + 1);
  return (uint32_t)host.size();
}

}  // extern "C"
