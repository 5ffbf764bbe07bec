// SPDX-License-Identifier: Apache-2.0
// A small host for the browser test: it opens a log, serves it with the
// viewer as a host would (defaults, loopback, any port), and writes one
// record every --every-ms (user "live-N") until it has written --max or is
// told to stop (SIGTERM, SIGINT, or its standard input closing).
//
//   zkviewer_test_host DIR [--every-ms 200] [--max 300]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ZKLog/ZKLog.h"
#include "ZKViewer/ZKViewer.h"

namespace {
volatile sig_atomic_t s_stop = 0;
void OnStop(int) { s_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: zkviewer_test_host DIR [--every-ms N] [--max N]\n");
    return 1;
  }
  unsigned everyMs = 200, max = 300;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--every-ms")) everyMs = (unsigned)atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--max")) max = (unsigned)atoi(argv[i + 1]);
  }
  if (ZKLogInitialize(argv[1]) != 0) {
    fprintf(stderr, "zkviewer_test_host: cannot open the log in %s\n", argv[1]);
    return 2;
  }
  // What a host adds to show its log in a browser:
  ZKVIEWER viewer = 0;
  int32_t r = ZKViewerStart(NULL, &viewer);
  if (r != 0) {
    fprintf(stderr, "zkviewer_test_host: ZKViewerStart failed: %d\n", r);
    ZKLogInvalidate();
    return 2;
  }
  printf("zkviewer_test_host: serving at %s\n", ZKViewerUrl(viewer));
  fflush(stdout);
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  std::atomic<bool> inputClosed{false};
  std::thread watchInput([&] {
    char buf[64];
    while (fgets(buf, sizeof(buf), stdin)) {
    }
    inputClosed = true;
  });
  watchInput.detach();

  for (unsigned n = 0; n < max && !s_stop && !inputClosed; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    LogItem item;
    memset(&item, 0, sizeof(item));
    item.magic = ZKLOG_ITEM_MAGIC;
    CZKTime now;
    now.FillCurrentTime(false);
    item.time = now.Get();
    item.type = 4;  // live-view-start
    item.detail = (int32_t)n;
    snprintf(item.user, sizeof(item.user), "live-%u", n);
    snprintf(item.devicename, sizeof(item.devicename), "CAM-LIVE");
    snprintf(item.groupname, sizeof(item.groupname), "Test host");
    snprintf(item.chnname, sizeof(item.chnname), "Cam %u", n % 4);
    ZKLogWrite(NULL, &item, 0);
  }
  while (!s_stop && !inputClosed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ZKViewerStop(viewer);
  ZKLogInvalidate();
  return 0;
}
