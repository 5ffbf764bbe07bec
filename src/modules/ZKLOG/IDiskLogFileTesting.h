// SPDX-License-Identifier: Apache-2.0
// The reader's test seam, for tests and fuzzers only (never included by the
// engine or a shipped program): a search that loads every cluster, to
// compare with the one that passes over the clusters its index entry rules
// out.
#ifndef ZKLOG_IDISKLOGFILETESTING_H
#define ZKLOG_IDISKLOGFILETESTING_H

#include "IDiskLogFile.h"

struct IDiskLogFileTesting {
  // Whether searches skip the clusters that their entry rules out (on by
  // default; a test that turns it off turns it on again).
  static void SkipClusters(bool on) { IDiskLogFile::s_skipclusters.store(on, std::memory_order_relaxed); }
};

#endif  // ZKLOG_IDISKLOGFILETESTING_H
