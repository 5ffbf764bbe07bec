// SPDX-License-Identifier: Apache-2.0
// zklog_bench_probe: what one ZKLogWrite costs between saves, and what the
// writer and a reader hold on the heap.
//
//   zklog_bench_probe cpu DIR N [handler]
//       Formats a log in DIR, writes 16 records (the first save, so every
//       path has run once), then writes N more records between two
//       CALLGRIND_TOGGLE_COLLECT requests. Run it under
//       valgrind --tool=callgrind --collect-atstart=no: the collected
//       instructions are those of the N writes only. N = 15 are the writes
//       between two saves (the 16th saves); N = 0 gives the cost of the
//       requests themselves. With "handler", a ZKPrintf handler that drops
//       the text is installed (the debug lines are then formatted).
//       Prints the heap allocations the N writes made.
//   zklog_bench_probe memory DIR
//       Heap use of the writer and a reader, step by step, counted by
//       wrapping malloc and friends in this program.
//   zklog_bench_probe search DIR MASK BATCHES
//       BATCHES ZKLogRead calls of 1024 records (0: to the end) of a
//       newest-first search with type mask MASK on the log in DIR (a full
//       log made by zklog_bench), the list emptied after each; collected
//       by callgrind as above, for instructions per examined record.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <string>

#include "BenchUtil.h"

using namespace zkbench;

// ---------------------------------------------------------------------------
// Heap accounting: every allocation of the process passes here.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<bool> g_track(false);
std::atomic<uint64_t> g_allocs(0);    // allocations while tracking
std::atomic<int64_t> g_live(0);       // usable bytes allocated minus freed while tracking
std::atomic<uint64_t> g_large(0);     // allocations of 4 KiB or more
std::atomic<uint64_t> g_largeBytes(0);

// `asked`: the size the caller asked for (large blocks are reported by it).
inline void* Counted(void* p, size_t asked) {
  if (p && g_track.load(std::memory_order_relaxed)) {
    g_allocs++;
    g_live += (int64_t)malloc_usable_size(p);
    if (asked >= 4096) {
      g_large++;
      g_largeBytes += asked;
    }
  }
  return p;
}
}  // namespace

// Default visibility: the build hides symbols unless told otherwise, and the
// libraries must bind to these.
#define ZK_BENCH_EXPORT __attribute__((visibility("default")))
extern "C" {
ZK_BENCH_EXPORT void* malloc(size_t n) { return Counted(__libc_malloc(n), n); }
ZK_BENCH_EXPORT void* calloc(size_t n, size_t m) { return Counted(__libc_calloc(n, m), n * m); }
ZK_BENCH_EXPORT void* realloc(void* p, size_t n) {
  if (p && g_track.load(std::memory_order_relaxed)) g_live -= (int64_t)malloc_usable_size(p);
  return Counted(__libc_realloc(p, n), n);
}
ZK_BENCH_EXPORT int posix_memalign(void** out, size_t align, size_t n) {
  void* p = Counted(__libc_memalign(align, n), n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
ZK_BENCH_EXPORT void free(void* p) {
  if (p && g_track.load(std::memory_order_relaxed)) g_live -= (int64_t)malloc_usable_size(p);
  __libc_free(p);
}
}

namespace {

struct Phase {
  uint64_t allocs0;
  int64_t live0;
  uint64_t large0, largeBytes0;
  Phase()
      : allocs0(g_allocs.load()), live0(g_live.load()), large0(g_large.load()), largeBytes0(g_largeBytes.load()) {}
  uint64_t Allocs() const { return g_allocs.load() - allocs0; }
  int64_t Live() const { return g_live.load() - live0; }
  uint64_t Large() const { return g_large.load() - large0; }
  uint64_t LargeBytes() const { return g_largeBytes.load() - largeBytes0; }
};

void Fail(const char* what, int code) {
  fprintf(stderr, "zklog_bench_probe: %s (%d)\n", what, code);
  exit(1);
}

uint64_t g_printed = 0;
void DropText(const char* text, void*) { g_printed += strlen(text); }

void FreshLog(const std::string& dir) {
  RemoveTree(dir);
  MakeDirs(dir);
  int32_t r = ZKLogInitialize(dir.c_str());
  if (r != 0) Fail("ZKLogInitialize", r);
}

int Cpu(const std::string& dir, int n, bool handler) {
  LogItem items[32];
  for (int i = 0; i < 32; i++) MakeRecord((uint64_t)i, &items[i]);
  FreshLog(dir);
  if (handler) ZKSetPrintHandler(DropText, 0);
  for (int i = 0; i < 16; i++) {
    int32_t r = ZKLogWrite(NULL, &items[i], 0);
    if (r != 0) Fail("ZKLogWrite", r);
  }
  g_track = true;
  Phase phase;
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < n; i++) ZKLogWrite(NULL, &items[16 + i], 0);
  CALLGRIND_TOGGLE_COLLECT;
  g_track = false;
  printf("writes %d, handler %s, heap allocations during the writes %llu\n", n, handler ? "yes" : "no",
         (unsigned long long)phase.Allocs());
  ZKSetPrintHandler(0, 0);
  ZKLogInvalidate();
  return 0;
}

void Line(const char* step, const Phase& p, const char* expect) {
  printf("  %-52s %8llu allocs %10lld bytes live  (%llu blocks >= 4 KiB, asked %llu bytes)  %s\n", step,
         (unsigned long long)p.Allocs(), (long long)p.Live(), (unsigned long long)p.Large(),
         (unsigned long long)p.LargeBytes(), expect);
}

int Memory(const std::string& dir) {
  std::vector<LogItem> items = MakeRecords(0, 4096);
  RemoveTree(dir);
  MakeDirs(dir);
  printf("heap use (usable bytes of the blocks, as malloc_usable_size reports them):\n");
  g_track = true;
  {
    Phase p;
    int32_t r = ZKLogInitialize(dir.c_str());
    if (r != 0) Fail("ZKLogInitialize", r);
    Line("ZKLogInitialize (fresh log: system, disk, device, writer)", p,
         "writer: 64 KiB index + 16 KiB pages, their save copies; device: head pages");
  }
  {
    Phase p;
    for (int i = 0; i < 15; i++) ZKLogWrite(NULL, &items[i], 0);
    Line("15 ZKLogWrite between saves", p, "expect 0 allocs");
  }
  {
    Phase p;
    for (int i = 15; i < 4096; i++) ZKLogWrite(NULL, &items[i], 0);
    Line("4081 ZKLogWrite with their saves and 3 cluster changes", p, "expect 0 allocs");
  }
  ZKLOGHANDLE h = 0;
  {
    Phase p;
    int32_t r = ZKLogOpen(&h, NULL);
    if (r != 0) Fail("ZKLogOpen", r);
    Line("ZKLogOpen", p, "reader + 512 KiB cluster buffer");
  }
  IZKFSLogList list;
  {
    Phase p;
    int32_t r = ZKLogRead(h, &list, 1024);
    if (r != 0) Fail("ZKLogRead", r);
    char expect[96];
    snprintf(expect, sizeof(expect), "%d records returned: expect %d blocks + the list's node blocks",
             list.GetCount(), list.GetCount());
    Line("ZKLogRead 1024, all pass", p, expect);
  }
  {
    Phase p;
    list.RemoveAll();
    Line("list.RemoveAll", p, "gives it back");
  }
  {
    Phase p;
    ZKLogSetup(h, 0, 0, 0);
    int32_t r = ZKLogRead(h, &list, 1024);
    if (r != 0) Fail("ZKLogRead", r);
    Line("ZKLogSetup mask 0 + ZKLogRead 1024 (none pass)", p, "expect 0 allocs: nothing per examined record");
  }
  {
    Phase p;
    ZKLogSetup(h, 0, 0, 1u << 3);
    int32_t r;
    while ((r = ZKLogRead(h, &list, 1024)) == 0) {
    }
    char expect[96];
    snprintf(expect, sizeof(expect), "%d records returned: expect %d blocks + the list's node blocks",
             list.GetCount(), list.GetCount());
    Line("ZKLogSetup type 3 + ZKLogRead to the end", p, expect);
    list.RemoveAll();
  }
  {
    Phase p;
    ZKLogClose(h);
    ZKLogInvalidate();
    Line("ZKLogClose + ZKLogInvalidate", p, "gives everything back");
  }
  g_track = false;
  return 0;
}

// One newest-first search of a whole log in DIR with `mask` (ZKLogRead
// batches of 1024, the records released), collected by callgrind; `limit`
// clusters' worth of records (0: all) bounds it.
int Search(const std::string& dir, uint32_t mask, uint32_t batches) {
  int32_t r = ZKLogInitialize(dir.c_str());
  if (r != 0) Fail("ZKLogInitialize", r);
  ZKLOGHANDLE h = 0;
  r = ZKLogOpen(&h, NULL);
  if (r != 0) Fail("ZKLogOpen", r);
  IZKFSLogList list;
  ZKLogSetup(h, 0, 0, mask);
  uint64_t examined = 0, returned = 0;
  CALLGRIND_TOGGLE_COLLECT;
  for (uint32_t b = 0; !batches || b < batches; b++) {
    r = ZKLogRead(h, &list, 1024);
    returned += (uint64_t)list.GetCount();
    list.RemoveAll();
    if (r != 0) break;
    examined += 1024;
  }
  CALLGRIND_TOGGLE_COLLECT;
  printf("search mask 0x%08x: %llu batches of 1024 examined, %llu records returned (last result %d)\n", mask,
         (unsigned long long)(examined / 1024), (unsigned long long)returned, r);
  ZKLogClose(h);
  ZKLogInvalidate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "cpu") == 0)
    return Cpu(argv[2], atoi(argv[3]), argc >= 5 && strcmp(argv[4], "handler") == 0);
  if (argc == 3 && strcmp(argv[1], "memory") == 0) return Memory(argv[2]);
  if (argc == 5 && strcmp(argv[1], "search") == 0)
    return Search(argv[2], (uint32_t)strtoul(argv[3], 0, 0), (uint32_t)atoi(argv[4]));
  fprintf(stderr, "usage: zklog_bench_probe cpu DIR N [handler] | memory DIR | search DIR MASK BATCHES\n");
  return 2;
}
