// Over a real kernel32 there is no fault seam: tests that need it skip.
#ifndef ZKWIN32_ZKWIN32FAULT_H
#define ZKWIN32_ZKWIN32FAULT_H
#include <stdint.h>
#include "ZKWin32.h"
typedef enum ZKFaultOp {
  ZKOP_CREATE = 0, ZKOP_SEEK, ZKOP_READ, ZKOP_WRITE, ZKOP_FLUSH, ZKOP_CLOSE,
  ZKOP_FREESPACE, ZKOP_MKDIR, ZKOP_COUNT
} ZKFaultOp;
#define ZKFAULT_FOREVER 0xFFFFFFFFu
static inline int ZKFaultAvailable(void) { return 0; }
static inline void ZKFaultFail(ZKFaultOp, uint32_t, uint32_t, DWORD) {}
static inline void ZKFaultShort(ZKFaultOp, uint32_t, uint32_t, DWORD) {}
static inline void ZKFaultPathFilter(const char*) {}
static inline void ZKFaultSetFreeSpace(const char*, uint64_t) {}
static inline uint64_t ZKFaultCount(ZKFaultOp) { return 0; }
static inline void ZKFaultReset(void) {}
#endif
