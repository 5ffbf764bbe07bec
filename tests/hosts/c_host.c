// SPDX-License-Identifier: Apache-2.0
/* A host in C over zklog_c.h alone.
 *
 *   c_host <log directory> write   writes the 40 records of the search below
 *   c_host <log directory> query   prints what the search finds, one line a record
 *   c_host <log directory> readonly  the same search through the read-only open
 *                                  (no ZKLogInitialize; nothing is written)
 *
 * The search: records from base + 10 min to base + 30 min of types 1 and 3,
 * read 3 at a time into an array (so the reads stop and go on). cxx_host
 * runs the same search through the C++ interface; the two outputs must be
 * the same text. Exit status 0 only when every call answered as expected. */
#include <stdio.h>
#include <string.h>

#include "ZKLog/zklog_c.h"

#define CHECK(call, want)                                                              \
  do {                                                                                 \
    int32_t r_ = (call);                                                               \
    if (r_ != (want)) {                                                                \
      fprintf(stderr, "c_host: %s gave %d (%s), not %d\n", #call, (int)r_,             \
              ZKLogResultText(r_), (int)(want));                                       \
      return 1;                                                                        \
    }                                                                                  \
  } while (0)

static RXTIME base_time(void) { return ZKLogTimePack(2026, 3, 1, 10, 0, 0); }

static int write_records(void) {
  int i;
  for (i = 0; i < 40; ++i) {
    LogItem item;
    memset(&item, 0, sizeof item);
    item.magic = ZKLOG_ITEM_MAGIC;
    item.time = ZKLogTimeMake(2026, 3, 1, 10, i, 0);
    item.type = i % 5;
    item.info = 1000 + i;
    snprintf(item.user, sizeof item.user, "op%d", i);
    item.devicetype = 7;
    snprintf(item.devicename, sizeof item.devicename, "Gate camera %d", i);
    snprintf(item.groupname, sizeof item.groupname, "North");
    item.chntype = 2;
    snprintf(item.chnname, sizeof item.chnname, "ch%d", i % 4);
    item.detail = -i;
    CHECK(ZKLogWrite(NULL, &item, 0), 0);
  }
  CHECK(ZKLogFlush(NULL), 0);
  return 0;
}

static int query_records(const char* readOnly) {
  ZKLOGHANDLE reader = NULL;
  ZKLogReadStatus status;
  LogItem items[3];
  uint32_t got = 0, total = 0, i;
  int32_t r;
  char text[20], bad[8];
  RXTIME since, until = 0;
  CHECK(ZKLogTimeFromText("2026-03-01 10:10", &since), 0);
  CHECK(ZKLogTimeToText(base_time() + (30u << 6), text, sizeof text), 19);
  CHECK(strcmp(text, "2026-03-01 10:30:00"), 0);
  CHECK(ZKLogTimeFromText(text, &until), 0);
  CHECK(ZKLogTimeToText(until, bad, sizeof bad), ZK_ERR_ARG);
  if (readOnly) {
    CHECK(ZKLogOpenReadOnly(readOnly, &reader, &status), 0);
    CHECK((int32_t)(status.flags & ~ZKLOG_RS_LIVE), 0);
    CHECK((int32_t)status.counted, 40);
  } else {
    CHECK(ZKLogOpen(&reader, NULL), 0);
  }
  CHECK(ZKLogSetupRange(reader, since, until, (1u << 1) | (1u << 3)), 0);
  do {
    r = ZKLogReadItems(reader, items, 3, &got);
    if (r != 0 && r != ZK_ERR_EOF) CHECK(r, 0);
    for (i = 0; i < got; ++i) {
      const LogItem* it = &items[i];
      ZKLogTimeToText(it->time, text, sizeof text);
      printf("%s|%d|%d|%.*s|%d|%.*s|%.*s|%d|%.*s|%d\n", text, (int)it->type, (int)it->info,
             (int)sizeof it->user, it->user, (int)it->devicetype, (int)sizeof it->devicename,
             it->devicename, (int)sizeof it->groupname, it->groupname, (int)it->chntype,
             (int)sizeof it->chnname, it->chnname, (int)it->detail);
    }
    total += got;
  } while (r == 0);
  /* Passed the oldest: nothing more until the next setup. */
  CHECK(ZKLogReadItems(reader, items, 3, &got), ZK_ERR_EOF);
  CHECK((int32_t)got, 0);
  CHECK(ZKLogReadItems(NULL, items, 3, &got), ZK_ERR_NOHANDLE);
  CHECK(ZKLogReadItems(reader, items, 0, &got), ZK_ERR_ARG);
  CHECK(ZKLogClose(reader), 0);
  CHECK((int32_t)total, 8);
  return 0;
}

int main(int argc, char** argv) {
  int status;
  if (argc != 3 ||
      (strcmp(argv[2], "write") != 0 && strcmp(argv[2], "query") != 0 && strcmp(argv[2], "readonly") != 0)) {
    fprintf(stderr, "usage: c_host <log directory> write|query|readonly\n");
    return 2;
  }
  if (strcmp(ZKLogVersion(), ZKLOG_VERSION_STRING) != 0 || ZKLogVersionNumber() != ZKLOG_VERSION_NUMBER) {
    fprintf(stderr, "c_host: library %s, headers %s\n", ZKLogVersion(), ZKLOG_VERSION_STRING);
    return 1;
  }
  if (strcmp(argv[2], "readonly") == 0) return query_records(argv[1]);
  CHECK(ZKLogInitialize(argv[1]), 0);
  status = strcmp(argv[2], "write") == 0 ? write_records() : query_records(NULL);
  CHECK(ZKLogInvalidate(), 0);
  return status;
}
