#include <stdio.h>

#include "ZKLog/ZKLog.h"

int main() {
  // Opens the log in ./operations-log, or creates it there (the parent must
  // exist). ZKLogInitialize answers 0 whatever became of the log; ZKLogFlush
  // tells whether it is open.
  ZKLogInitialize("operations-log");
  int32_t r = ZKLogFlush(nullptr);

  CZKTime now;
  now.FillCurrentTime();
  if (r == 0) {
    LogItem item = {};
    item.magic = ZKLOG_ITEM_MAGIC;  // 264
    item.time = now.Get();
    item.type = 3;  // the host's own record types, 0-31
    snprintf(item.user, sizeof item.user, "%s", "operator1");
    snprintf(item.devicename, sizeof item.devicename, "%s", "Gate camera");
    r = ZKLogWrite(nullptr, &item, 1);  // flag 1: on disk before it returns
  }

  ZKLOGHANDLE reader = nullptr;
  if (r == 0) r = ZKLogOpen(&reader, nullptr);
  if (r == 0) {
    CZKTime since;
    since.Parse("2026-01-01 00:00");
    r = ZKLogSetup(reader, &since, nullptr, 1u << 3);  // type 3 since 2026 began, newest first
    IZKFSLogList found;
    while (r == 0) r = ZKLogRead(reader, &found, 1024);  // -3: past the oldest record
    if (r == ZK_ERR_EOF) {
      r = 0;
      CZKString text;
      found.ToString(text);
      puts(text.GetText());
    }
    ZKLogClose(reader);
  }

  if (r != 0) fprintf(stderr, "operations log: %d (%s)\n", (int)r, ZKLogResultText(r));
  if (ZKLogInvalidate() < 0 || r != 0) return 1;  // saves what is pending, closes the log
  return 0;
}
