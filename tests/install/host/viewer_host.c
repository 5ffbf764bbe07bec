// SPDX-License-Identifier: Apache-2.0
/* A host in C that shows its log in a browser, built against an installed
 * ZKLog with ZKLog::ZKLogViewer (find_package) or pkg-config zklog-viewer.
 *
 *   viewer_host <log directory>   starts the viewer on the loopback address,
 *                                 prints its URL, stops it
 *
 * Exit status 0 only when the viewer started on a port and stopped. */
#include <stdio.h>
#include <string.h>

#include "ZKLog/zklog_c.h"
#include "ZKViewer/ZKViewer.h"

int main(int argc, char** argv) {
  ZKVIEWER viewer = 0;
  int32_t r;
  if (argc != 2) {
    fprintf(stderr, "usage: viewer_host <log directory>\n");
    return 2;
  }
  r = ZKLogInitialize(argv[1]);
  if (r != 0) {
    fprintf(stderr, "viewer_host: ZKLogInitialize gave %d (%s)\n", (int)r, ZKLogResultText(r));
    return 1;
  }
  r = ZKViewerStart(NULL, &viewer);
  if (r != 0 || ZKViewerPort(viewer) == 0 || strncmp(ZKViewerUrl(viewer), "http://127.0.0.1:", 17) != 0) {
    fprintf(stderr, "viewer_host: ZKViewerStart gave %d (%s)\n", (int)r, ZKLogResultText(r));
    ZKLogInvalidate();
    return 1;
  }
  printf("%s\n", ZKViewerUrl(viewer));
  r = ZKViewerStop(viewer);
  ZKLogInvalidate();
  if (r != 0) {
    fprintf(stderr, "viewer_host: ZKViewerStop gave %d\n", (int)r);
    return 1;
  }
  return 0;
}
