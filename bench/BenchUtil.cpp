// SPDX-License-Identifier: Apache-2.0
// Directory and file helpers of the benchmarks (POSIX; the benchmarks run
// on the Linux build).
#include "BenchUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace zkbench {

// Adds a slash only when dir lacks one: "a" and "a/" with "b" both give "a/b".
std::string JoinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A path that does not exist is no error to remove_all, so callers can clear a directory before
// its first use.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    fprintf(stderr, "cannot remove %s: %s\n", path.c_str(), ec.message().c_str());
    exit(2);
  }
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    fprintf(stderr, "cannot create %s: %s\n", path.c_str(), ec.message().c_str());
    exit(2);
  }
}

// Best effort, unlike SyncFile: a failed open or fsync is ignored.
void SyncDir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void SyncFile(const std::string& path) {
  // Read-only is enough: fsync flushes the file's dirty pages whichever descriptor wrote them.
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
    exit(2);
  }
  if (fsync(fd) != 0) {
    fprintf(stderr, "fsync %s: %s\n", path.c_str(), strerror(errno));
    exit(2);
  }
  close(fd);
  // A new file's name lives in its directory, which the file's own fsync need not cover.
  SyncDir(std::filesystem::path(path).parent_path().string());
}

}  // namespace zkbench
