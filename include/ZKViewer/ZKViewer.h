// SPDX-License-Identifier: Apache-2.0
/* ZKViewer: the operation log in a browser, served from inside the host.
 *
 * A separate library (ZKLogViewer) beside ZKLog, so that a host that wants
 * no web server loads none. It reads the log through ZKLog's own reader
 * (ZKLogOpen, ZKLogSetup, ZKLogRead, ZKLogClose), which works while the host
 * writes, and never writes a record, clears or formats.
 *
 *   ZKVIEWER viewer;
 *   ZKViewerStart(NULL, &viewer);   after ZKLogInitialize: 127.0.0.1, any port
 *   ...
 *   ZKViewerStop(viewer);           before ZKLogInvalidate
 *
 * The server binds the loopback address unless told otherwise. It needs a
 * token (given, or generated at start: ZKViewerToken), on loopback too,
 * where any local account could otherwise read the log, unless the host
 * opts out there with ZKVIEWER_NO_TOKEN_ON_LOOPBACK. The browser sends it as
 * "Authorization: Bearer <token>" or once as ?token= in the URL
 * (ZKViewerUrl carries it), which the server turns into a cookie. Requests
 * whose Host or Origin header names another site are refused; a request
 * with two Host headers is answered 400.
 *
 * Every function returns 0 or a small negative code (ZKLogCodes.h).
 * Thread safety: Start and Stop of one viewer from one thread; the getters
 * from any thread while the viewer runs. Plain C types only, so that C hosts
 * and language bindings can use it as it is. */
#ifndef ZKVIEWER_ZKVIEWER_H
#define ZKVIEWER_ZKVIEWER_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZKVIEWER_BUILD)
#    define ZKVIEWER_API __declspec(dllexport)
#  else
#    define ZKVIEWER_API __declspec(dllimport)
#  endif
#else
#  define ZKVIEWER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZKViewer* ZKVIEWER;

/* A record type the page names, in a group of the type list. */
typedef struct ZKViewerType {
  int32_t type;
  const char* name;   /* e.g. "login" */
  const char* group;  /* e.g. "Sessions" */
} ZKViewerType;

/* The log's summary for the page's header, when the host knows it better
 * than the viewer (which otherwise counts the records once at start and
 * adds the new ones it sees). Times are packed RXTIME values, 0 for none. */
typedef struct ZKViewerSummary {
  uint64_t records;
  uint32_t oldest, newest;
  int32_t wrapped;       /* 1 yes, 0 no, -1 not known */
  char lastSave[64];     /* words, "" when not known */
  int32_t healthy;       /* 1 sound, 0 faults found, -1 not checked */
  char health[256];      /* words about the check */
} ZKViewerSummary;
typedef int32_t (*ZKViewerSummaryFn)(void* context, ZKViewerSummary* out);

/* Flags of ZKViewerOptions. */
enum {
  ZKVIEWER_NO_LIVE = 0x01,  /* no live updates: nothing writes this log */
  ZKVIEWER_NO_TOKEN_ON_LOOPBACK = 0x02  /* bound to loopback: no token (any
                                           local account may read the log) */
};

/* Zero (or NULL options) means the default for every field. */
typedef struct ZKViewerOptions {
  uint32_t size;            /* sizeof(ZKViewerOptions), or 0 */
  const char* address;      /* numeric address to bind; default "127.0.0.1" */
  uint16_t port;            /* 0: any free port (ZKViewerPort says which) */
  uint16_t reserved0;
  uint32_t flags;           /* ZKVIEWER_... */
  const char* token;        /* required token; default: generated at start
                               (none on loopback with
                               ZKVIEWER_NO_TOKEN_ON_LOOPBACK); 16-128 characters */
  const char* hosts;        /* further names allowed in Host and Origin,
                               comma-separated (e.g. "recorder.local"): with
                               the server's port, without a port or with 80
                               or 443 (behind a reverse proxy), and in an
                               http:// or https:// Origin */
  void* disk;               /* the IDisk* to show; default slot 0's disk */
  const char* title;        /* shown in the page's header; default "ZKLog" */
  const ZKViewerType* types;  /* type names when no catalog is given */
  uint32_t typeCount;
  uint32_t pollMs;          /* how often live updates look; default 1000 */
  ZKViewerSummaryFn summary;  /* optional */
  void* summaryContext;
  const char* catalog;      /* the event catalog (docs/CATALOG.md) naming types
                               and labelling codes; default: `types` when
                               given, else $ZKLOG_CATALOG, else the
                               system-wide file; none: types as numbers */
  const char* directory;    /* a log directory to show through the library's
                               read-only open (ZKLogOpenReadOnly): nothing is
                               written, and `disk` is not used */
} ZKViewerOptions;

ZKVIEWER_API int32_t ZKViewerStart(const ZKViewerOptions* options, ZKVIEWER* out);
ZKVIEWER_API int32_t ZKViewerStop(ZKVIEWER viewer);
ZKVIEWER_API uint16_t ZKViewerPort(ZKVIEWER viewer);
/* The token the server requires, "" when it requires none. */
ZKVIEWER_API const char* ZKViewerToken(ZKVIEWER viewer);
/* "http://ADDR:PORT/" (with ?token=... when one is required). */
ZKVIEWER_API const char* ZKViewerUrl(ZKVIEWER viewer);

#ifdef __cplusplus
}
#endif

#endif /* ZKVIEWER_ZKVIEWER_H */
