#include <stdio.h>
#include <string.h>

#include "ZKLog/zklog_c.h"

int main(void) {
  LogItem item, found[16];
  ZKLOGHANDLE reader = NULL;
  uint32_t got = 0, total = 0, i;
  char when[20];
  int32_t r;

  /* Opens the log in ./operations-log, or creates it there (the parent must
   * exist); the name is UTF-8. ZKLogFlush tells whether the log is open. */
  ZKLogInitializeUtf8("operations-log");
  r = ZKLogFlush(NULL);

  if (r == 0) {
    memset(&item, 0, sizeof item);
    item.magic = ZKLOG_ITEM_MAGIC; /* 264 */
    item.time = ZKLogTimeNow();
    item.type = 3; /* the host's own record types, 0-31 */
    snprintf(item.user, sizeof item.user, "%s", "operator1");
    snprintf(item.devicename, sizeof item.devicename, "%s", "Gate camera");
    r = ZKLogWrite(NULL, &item, 1); /* flag 1: on disk before it returns */
  }

  if (r == 0) r = ZKLogOpen(&reader, NULL);
  if (r == 0) {
    /* type 3 since 2026 began, newest first */
    r = ZKLogSetupRange(reader, ZKLogTimeMake(2026, 1, 1, 0, 0, 0), 0, 1u << 3);
    while (r == 0) {
      r = ZKLogReadItems(reader, found, 16, &got); /* -3: past the oldest record */
      for (i = 0; i < got; ++i, ++total) {
        ZKLogTimeToText(found[i].time, when, sizeof when);
        printf("%s  %.32s  %.64s\n", when, found[i].user, found[i].devicename);
      }
    }
    if (r == ZK_ERR_EOF) r = 0;
    printf("%u records\n", (unsigned)total);
    ZKLogClose(reader);
  }

  if (r != 0) fprintf(stderr, "operations log: %d (%s)\n", (int)r, ZKLogResultString(r));
  if (ZKLogInvalidate() < 0 || r != 0) return 1; /* saves what is pending, closes the log */
  return 0;
}
