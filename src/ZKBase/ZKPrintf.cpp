// SPDX-License-Identifier: Apache-2.0
// ZKPrintf: the debug output of every module.
//
// Nothing is printed, and nothing is formatted, until a host installs a
// handler with ZKSetPrintHandler. The write path prints a line per record, so
// the silent path is one atomic load and a return.
//
// Thread safety: s_enabled is atomic and read without a lock. The handler and
// its context form one pair guarded by s_lock; a printing thread copies the
// pair under the lock and calls the handler after releasing it, so a handler
// may itself call ZKPrintf, and a text being formatted while the handler is
// swapped may still reach the previous handler (its context must stay valid
// until the host knows no print is in flight).
#include "ZKBase/ZKBase.h"

#include <atomic>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>

namespace {

std::atomic<bool> s_enabled(false);
std::mutex s_lock;
ZKPrintHandler s_handler = 0;  // guarded by s_lock
void* s_context = 0;           // guarded by s_lock

// Texts up to this size are formatted on the stack; longer ones on the heap.
const size_t kStackText = 1024;

}  // namespace

void ZKSetPrintHandler(ZKPrintHandler handler, void* context) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_handler = handler;
  s_context = handler ? context : 0;
  s_enabled.store(handler != 0, std::memory_order_release);
}

bool ZKPrintEnabled() { return s_enabled.load(std::memory_order_acquire); }

void ZKPrintf(const char* format, ...) {
  if (!s_enabled.load(std::memory_order_acquire)) return;
  if (!format) return;

  ZKPrintHandler handler;
  void* context;
  {
    std::lock_guard<std::mutex> guard(s_lock);
    handler = s_handler;
    context = s_context;
  }
  if (!handler) return;  // uninstalled since the test above

  char stack[kStackText];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(stack, sizeof(stack), format, args);
  va_end(args);
  if (n < 0) return;  // a format the C library refuses: nothing to show

  if ((size_t)n < sizeof(stack)) {
    handler(stack, context);
    return;
  }
  char* heap = (char*)malloc((size_t)n + 1);
  if (!heap) {
    handler(stack, context);  // out of memory: the cut text is better than none
    return;
  }
  va_start(args, format);
  vsnprintf(heap, (size_t)n + 1, format, args);
  va_end(args);
  handler(heap, context);
  free(heap);
}

void ZKPrintToStderr(const char* text, void* context) {
  if (text) fputs(text, stderr);
}
