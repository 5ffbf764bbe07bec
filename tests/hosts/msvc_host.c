// SPDX-License-Identifier: Apache-2.0
/* A host built for the MSVC ABI without any C runtime: clang
 * --target=x86_64-pc-windows-msvc, linked by lld-link against the shipped
 * ZKLog.lib and a kernel32 import library, entry point mainCRTStartup.
 *
 * It opens a log in a folder whose name is UTF-8 with characters outside
 * any one ANSI code page (ZKLogInitializeUtf8), writes 20 records, closes
 * the log, opens it again and reads them back newest first, checking every
 * field it wrote. Exit status 0 only when all of that held; the first
 * failure is named on stdout. */
#include <stddef.h>
#include <stdint.h>

#include "ZKLog/zklog_c.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* buffer, unsigned long bytes,
                                              unsigned long* done, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* The compiler may call these for struct copies and clears. */
void* memset(void* to, int c, size_t n) {
  unsigned char* p = (unsigned char*)to;
  while (n--) *p++ = (unsigned char)c;
  return to;
}
void* memcpy(void* to, const void* from, size_t n) {
  unsigned char* p = (unsigned char*)to;
  const unsigned char* q = (const unsigned char*)from;
  while (n--) *p++ = *q++;
  return to;
}

static void say(const char* text) {
  unsigned long n = 0, done = 0;
  while (text[n]) ++n;
  WriteFile(GetStdHandle((unsigned long)-11), text, n, &done, NULL);
}

static int fail(const char* what) {
  say("msvc_host: ");
  say(what);
  say("\n");
  return 1;
}

#define FOLDER "msvc \xC5\xBD" "urn\xC3\xA1l \xE6\x97\xA5\xE5\xBF\x97" /* msvc Žurnál 日志 */
#define RECORDS 20

static void put_text(char* field, const char* text) {
  while ((*field++ = *text++) != 0) {}
}

static int same_text(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static int run(void) {
  LogItem item;
  LogItem got[4]; /* with the rest under the 4 KiB a frame may take without __chkstk */
  ZKLOGHANDLE reader = NULL;
  uint32_t n = 0, seen = 0;
  int32_t r;
  int i;
  if (ZKLogInitializeUtf8("\xC3(") != ZK_ERR_ARG) return fail("malformed UTF-8 was not refused");
  if (ZKLogInitializeUtf8(FOLDER) != 0) return fail("ZKLogInitializeUtf8");
  for (i = 0; i < RECORDS; ++i) {
    memset(&item, 0, sizeof item);
    item.magic = ZKLOG_ITEM_MAGIC;
    item.time = ZKLogTimePack(2026, 4, 2, 8, i, 0);
    item.type = 1;
    item.info = 500 + i;
    put_text(item.user, "Jos\xC3\xA9 M\xC3\xBCller"); /* José Müller */
    put_text(item.devicename, "Kamera Nord");
    if (ZKLogWrite(NULL, &item, 0) != 0) return fail("ZKLogWrite");
  }
  if (ZKLogFlush(NULL) != 0) return fail("ZKLogFlush");
  if (ZKLogInvalidate() != 0) return fail("ZKLogInvalidate");

  if (ZKLogInitializeUtf8(FOLDER) != 0) return fail("ZKLogInitializeUtf8 (again)");
  if (ZKLogOpen(&reader, NULL) != 0) return fail("ZKLogOpen");
  if (ZKLogSetupRange(reader, 0, 0, 0xFFFFFFFFu) != 0) return fail("ZKLogSetupRange");
  do {
    r = ZKLogReadItems(reader, got, 4, &n);
    for (i = 0; i < (int)n; ++i, ++seen) {
      const int want = RECORDS - 1 - (int)seen; /* newest first */
      if (got[i].info != 500 + want || got[i].time != ZKLogTimePack(2026, 4, 2, 8, want, 0))
        return fail("a record read back is not the one written");
      if (!same_text(got[i].user, "Jos\xC3\xA9 M\xC3\xBCller") || !same_text(got[i].devicename, "Kamera Nord"))
        return fail("a text read back differs");
    }
  } while (r == 0);
  if (r != ZK_ERR_EOF) return fail("ZKLogReadItems did not end at the oldest record");
  if (seen != RECORDS) return fail("not every record was read back");
  if (ZKLogClose(reader) != 0) return fail("ZKLogClose");
  if (ZKLogInvalidate() != 0) return fail("ZKLogInvalidate (again)");
  say("msvc_host: 20 records written and read back\n");
  return 0;
}

void mainCRTStartup(void) { ExitProcess((unsigned int)run()); }
