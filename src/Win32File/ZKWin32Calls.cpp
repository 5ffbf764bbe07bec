// SPDX-License-Identifier: Apache-2.0
// ZKWin32Calls: the Win32 file calls the engine makes, and the one table of
// functions they go through.
//
// Each call takes the entry of the table in force (s_table) and calls it; a
// null entry stands for the host call of ZKWin32.cpp. Nothing else happens
// here: the fault seam of the tests (ZKWin32Fault.cpp, a library of its own
// that only tests, fuzzers and benchmarks link) installs itself through
// SetCallTable and puts its fault controls in front of the host calls.
//
// Table entries are single atomics, so one can be swapped while calls run.
#include <atomic>

#include "ZKWin32Internal.h"

namespace zkwin32 {
namespace {

CallSlots s_table;  // a null entry means the host call

}  // namespace

ZKWin32Syscalls CallTable() {
  return Resolve(s_table, RealSyscalls());
}

void SetCallTable(const ZKWin32Syscalls* table) {
  Install(&s_table, table != nullptr ? *table : ZKWin32Syscalls{});
}

}  // namespace zkwin32

using namespace zkwin32;

// The exported calls: each takes the entry in force and calls it.
extern "C" {

#define ZKWIN32_EXPORTED_CALL(op, result, name, params, args) \
  result name params { return Entry(s_table.name, RealSyscalls().name) args; }
ZKWIN32_CALLS(ZKWIN32_EXPORTED_CALL)
#undef ZKWIN32_EXPORTED_CALL

}  // extern "C"
