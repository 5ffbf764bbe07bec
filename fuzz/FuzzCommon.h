// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the fuzz targets and the seed generator: a working
// directory of the process, whole-file writes at offsets, and the library's
// debug output sent nowhere (but formatted, so that the print paths run).
#ifndef ZKLOG_FUZZ_FUZZCOMMON_H
#define ZKLOG_FUZZ_FUZZCOMMON_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZKLog/ZKLog.h"
#include "ZKLog/ZKLogFormat.h"
#include "ZKWin32Fault.h"

namespace zkfuzz {

constexpr uint64_t kSec = kSectorSize;

const std::string& WorkDir();
inline std::string HeadPath() { return WorkDir() + "/" ZKLOG_HEAD_FILE; }
inline std::string DataPath() { return WorkDir() + "/" ZKLOG_DATA_FILE; }

// One directory per process, made on first use under TMPDIR (or /tmp) and
// removed with its files when the process exits.
inline const std::string& WorkDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    const char* tmp = getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/zklog-fuzz-XXXXXX";
    std::vector<char> buf(d.begin(), d.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    atexit([] {
      unlink(HeadPath().c_str());
      unlink(DataPath().c_str());
      rmdir(WorkDir().c_str());
    });
    return std::string(buf.data());
  }());
  return dir;
}

// Replaces a file with `size` bytes of `data` (size 0: an empty file; a
// null data with size 0 and `remove`: no file at all).
inline void PutFile(const std::string& path, const uint8_t* data, size_t size, bool remove = false) {
  unlink(path.c_str());
  if (remove) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += (size_t)n;
  }
  close(fd);
}

inline void WriteAt(const std::string& path, uint64_t offset, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  if (size && pwrite(fd, data, size, (off_t)offset) != (ssize_t)size) abort();
  close(fd);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

inline void Discard(const char*, void*) {}

// A flush that asks nothing of the machine's storage: the files of a run are
// thrown away, and syncing them would make every run wait for the disk.
inline BOOL NoSync(HANDLE file) { return ZKWin32HandlePath(file) != nullptr; }

// Once per process: debug output formatted and dropped, a fixed free space
// for formats (so that a run does not depend on the machine's disk), and
// flushes that do not sync.
inline void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  ZKSetPrintHandler(Discard, 0);
  ZKFaultSetFreeSpace("/", 100ull << 30);
  ZKWin32Syscalls table = ZKWin32GetSyscalls();
  table.FlushFileBuffers = NoSync;
  ZKWin32SetSyscalls(&table);
}

// A record whose fields all derive from seq.
inline LogItem Record(uint32_t seq, RXTIME time) {
  LogItem item;
  memset(&item, 0, sizeof(item));
  item.magic = ZKLOG_ITEM_MAGIC;
  item.time = time;
  item.type = (int32_t)(seq % 32);
  item.info = (int32_t)seq;
  snprintf(item.user, sizeof(item.user), "user%u", seq % 97);
  snprintf(item.devicename, sizeof(item.devicename), "device-%u", seq);
  snprintf(item.groupname, sizeof(item.groupname), "group-%u", seq % 13);
  snprintf(item.chnname, sizeof(item.chnname), "channel-%u", seq);
  item.detail = (int32_t)seq;
  return item;
}

// Reads a search to its end, at most `calls` reads of `num` records each.
inline int32_t Drain(ZKLOGHANDLE h, uint32_t num, int calls) {
  int32_t r = 0;
  for (int i = 0; i < calls && r == 0; i++) {
    IZKFSLogList list;
    r = ZKLogRead(h, &list, num);
    // Every returned block is a whole record: touch all of it.
    volatile uint32_t sum = 0;
    for (const ZKLISTNODE* n = list.GetHead(); n; n = n->next) {
      const uint8_t* p = static_cast<const uint8_t*>(n->data);
      for (size_t k = 0; k < sizeof(LogItem); k += 64) sum += p[k];
    }
    (void)sum;
  }
  return r;
}

}  // namespace zkfuzz

#endif  // ZKLOG_FUZZ_FUZZCOMMON_H
