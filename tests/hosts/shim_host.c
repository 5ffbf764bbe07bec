// SPDX-License-Identifier: Apache-2.0
/* A Linux host with a Win32 shim of its own: it defines CreateFileA,
 * WriteFile, CloseHandle and the rest of the names the library's hidden
 * file layer uses. The library must neither call these nor be disturbed by
 * them: a record is written, saved and found again, and the shim counts no
 * call. Exit status 0 only then.
 *
 *   shim_host <log directory> */
#include <stdio.h>
#include <string.h>

#include "ZKLog/zklog_c.h"

static int s_calls = 0;

void* CreateFileA(const char* path, unsigned access, unsigned share, void* security, unsigned disposition,
                  unsigned flags, void* templ) {
  (void)path, (void)access, (void)share, (void)security, (void)disposition, (void)flags, (void)templ;
  ++s_calls;
  return (void*)(long)-1;
}
int ReadFile(void* f, void* b, unsigned n, unsigned* done, void* o) {
  (void)f, (void)b, (void)n, (void)o;
  ++s_calls;
  if (done) *done = 0;
  return 0;
}
int WriteFile(void* f, const void* b, unsigned n, unsigned* done, void* o) {
  (void)f, (void)b, (void)n, (void)o;
  ++s_calls;
  if (done) *done = 0;
  return 0;
}
int FlushFileBuffers(void* f) { (void)f; ++s_calls; return 0; }
int CloseHandle(void* f) { (void)f; ++s_calls; return 0; }
int CreateDirectoryA(const char* p, void* s) { (void)p, (void)s; ++s_calls; return 0; }
unsigned GetLastError(void) { ++s_calls; return 5; }

int main(int argc, char** argv) {
  LogItem item, found[4];
  ZKLOGHANDLE reader = NULL;
  uint32_t got = 0;
  int32_t r;
  if (argc != 2) return 2;
  ZKLogInitialize(argv[1]);
  memset(&item, 0, sizeof item);
  item.magic = ZKLOG_ITEM_MAGIC;
  item.time = ZKLogTimeNow();
  item.type = 5;
  strcpy(item.user, "shim");
  r = ZKLogFlush(NULL);
  if (r == 0) r = ZKLogWrite(NULL, &item, 1);
  if (r == 0) r = ZKLogOpen(&reader, NULL);
  if (r == 0) r = ZKLogSetupRange(reader, 0, 0, 1u << 5);
  if (r == 0) r = ZKLogReadItems(reader, found, 4, &got);
  if (reader) ZKLogClose(reader);
  ZKLogInvalidate();
  if (r != ZK_ERR_EOF || got != 1 || strcmp(found[0].user, "shim") != 0 || s_calls != 0) {
    fprintf(stderr, "shim_host: result %d, %u records, the host's shim called %d times\n", (int)r,
            (unsigned)got, s_calls);
    return 1;
  }
  return 0;
}
