// SPDX-License-Identifier: Apache-2.0
// Result codes of every ZKLog operation: 0 is success.
#ifndef ZKLOG_ZKLOGCODES_H
#define ZKLOG_ZKLOGCODES_H

enum ZKLogResult {
  ZK_OK = 0,
  ZK_ERR_OS = -1,          // an operating-system call failed; empty directory; no table or system
  ZK_ERR_NOMEM = -2,       // no memory for a page buffer, a flag array or a record copy
  ZK_ERR_EOF = -3,         // the search passed the oldest record; readers forbidden (access 0x08)
  ZK_ERR_SHORTREAD = -4,   // a read of the head file returned fewer bytes than asked for
  ZK_ERR_SHORTWRITE = -5,  // a write returned fewer bytes than asked for
  ZK_ERR_TOOSMALL = -6,    // the volume is too small for a head
  ZK_ERR_FORMATTED = -10,  // ZKLogFormatDisk, after every format request
  ZK_ERR_NOHANDLE = -12,   // no reader handle given
  ZK_ERR_LATCHED = -16,    // the disk's error latch is set, or a sector transfer just failed
  ZK_ERR_STATE = -19,      // wrong state or missing object
  ZK_ERR_UNSUPPORTED = -20,
  ZK_ERR_ARG = -21,        // bad argument, range beyond a file, failed seek
  ZK_ERR_BADHEAD = -22,    // a head or log head that is not acceptable
  ZK_ERR_INUSE = -23,      // another open holds a file of the log (a running host, a scanner, a backup)
  ZK_ERR_NOLOG = -24,      // the directory holds no log (its head file or data file is not there)
};

// A short English phrase for a result code.
static inline const char* ZKLogResultText(int code) {
  switch (code) {
    case ZK_OK: return "success";
    case ZK_ERR_OS: return "an operating-system call failed";
    case ZK_ERR_NOMEM: return "out of memory";
    case ZK_ERR_EOF: return "no further record (or readers are not allowed on this disk)";
    case ZK_ERR_SHORTREAD: return "a read of the head file came back short";
    case ZK_ERR_SHORTWRITE: return "a write came back short";
    case ZK_ERR_TOOSMALL: return "the volume is too small for a log";
    case ZK_ERR_FORMATTED: return "format requested";
    case ZK_ERR_NOHANDLE: return "no reader handle";
    case ZK_ERR_LATCHED: return "the disk's error latch is set (a sector read or write failed)";
    case ZK_ERR_STATE: return "the log is not in a usable state";
    case ZK_ERR_UNSUPPORTED: return "not supported";
    case ZK_ERR_ARG: return "bad argument";
    case ZK_ERR_BADHEAD: return "the head or log head is not acceptable";
    case ZK_ERR_INUSE: return "a file of the log is in use by another open";
    case ZK_ERR_NOLOG: return "no log in this directory";
    default: return "unknown result";
  }
}

#endif  // ZKLOG_ZKLOGCODES_H
