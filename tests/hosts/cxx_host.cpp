// SPDX-License-Identifier: Apache-2.0
// The same search as c_host's, through the C++ interface (CZKTime bounds,
// ZKLogRead into an IZKFSLogList), printed in the same form.
//
//   cxx_host <log directory>
#include <stdio.h>
#include <string.h>

#include "ZKLog/ZKLog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: cxx_host <log directory>\n");
    return 2;
  }
  if (ZKLogInitialize(argv[1]) != 0) return 1;
  ZKLOGHANDLE reader = nullptr;
  if (ZKLogOpen(&reader, nullptr) != 0) return 1;
  CZKTime since, until;
  // The bounds are given once without seconds and once with them, so both forms of text are
  // parsed.
  if (!since.Parse("2026-03-01 10:10") || !until.Parse("2026-03-01 10:30:00")) return 1;
  // The mask has one bit for each type wanted: bits 1 and 3.
  if (ZKLogSetup(reader, &since, &until, (1u << 1) | (1u << 3)) != 0) return 1;
  IZKFSLogList found;
  int32_t r;
  // The body is empty because each call adds to the same list, which is printed only once the end
  // is reached.
  while ((r = ZKLogRead(reader, &found, 5)) == 0) {
  }
  if (r != ZK_ERR_EOF) return 1;
  for (const ZKLISTNODE* node = found.GetHead(); node; node = node->next) {
    const LogItem* it = static_cast<const LogItem*>(node->data);
    CZKString text;
    CZKTime(&it->time, 0).ToString(text, true);
    printf("%s|%d|%d|%.*s|%d|%.*s|%.*s|%d|%.*s|%d\n", text.GetText(), (int)it->type, (int)it->info,
           (int)sizeof it->user, it->user, (int)it->devicetype, (int)sizeof it->devicename, it->devicename,
           (int)sizeof it->groupname, it->groupname, (int)it->chntype, (int)sizeof it->chnname, it->chnname,
           (int)it->detail);
  }
  ZKLogClose(reader);
  // Of the 40 records, one a minute with type i % 5, minutes 11, 13, 16, 18, 21, 23, 26 and 28
  // match, hence 8.
  return ZKLogInvalidate() == 0 && found.GetCount() == 8 ? 0 : 1;
}
