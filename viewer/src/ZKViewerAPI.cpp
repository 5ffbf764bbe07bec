// SPDX-License-Identifier: Apache-2.0
// The exported C entry points of ZKLogViewer: each ZKVIEWER is a CZKViewer.
#include <stddef.h>
#include <string.h>

#include <new>

#include "CZKViewer.h"
#include "ZKViewer/ZKViewer.h"

// Fields are only ever appended: a caller built with an older header gives
// the shorter size, and every field it knows stays where it was.
static_assert(offsetof(ZKViewerOptions, summaryContext) == (sizeof(void*) == 8 ? 80 : 48),
              "the fields of ZKViewerOptions keep their places");
static_assert(offsetof(ZKViewerOptions, catalog) == (sizeof(void*) == 8 ? 88 : 52), "catalog after the summary");
static_assert(offsetof(ZKViewerOptions, directory) == (sizeof(void*) == 8 ? 96 : 56), "directory comes last");
static_assert(sizeof(ZKViewerOptions) == (sizeof(void*) == 8 ? 104 : 60),
              "ZKViewerOptions grew by the catalog and the directory alone");

struct ZKViewer {
  zkviewer::CZKViewer viewer;
};

extern "C" {

ZKVIEWER_API int32_t ZKViewerStart(const ZKViewerOptions* options, ZKVIEWER* out) {
  if (!out) return ZK_ERR_ARG;
  *out = 0;
  ZKViewerOptions o;
  memset(&o, 0, sizeof(o));
  if (options) {
    // A caller built with an older, shorter struct gives its size.
    size_t n = options->size && options->size < sizeof(o) ? options->size : sizeof(o);
    memcpy(&o, options, n);
  }
  ZKViewer* v = new (std::nothrow) ZKViewer;
  if (!v) return ZK_ERR_NOMEM;
  int32_t r;
  try {
    r = v->viewer.Start(o);
  } catch (...) {
    r = ZK_ERR_NOMEM;
  }
  if (r != 0) {
    delete v;
    return r;
  }
  *out = v;
  return 0;
}

ZKVIEWER_API int32_t ZKViewerStop(ZKVIEWER viewer) {
  if (!viewer) return ZK_ERR_ARG;
  delete viewer;
  return 0;
}

ZKVIEWER_API uint16_t ZKViewerPort(ZKVIEWER viewer) { return viewer ? viewer->viewer.Port() : 0; }

ZKVIEWER_API const char* ZKViewerToken(ZKVIEWER viewer) { return viewer ? viewer->viewer.Token().c_str() : ""; }

ZKVIEWER_API const char* ZKViewerUrl(ZKVIEWER viewer) { return viewer ? viewer->viewer.Url().c_str() : ""; }

}  // extern "C"
