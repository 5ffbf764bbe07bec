// SPDX-License-Identifier: Apache-2.0
/* How a ZKLog function or class is exported: ZKLOG_API marks what a host may
 * call, everything else stays inside the library. Plain C, so that the C
 * header (zklog_c.h) can use it too. */
#ifndef ZKLOG_ZKLOGEXPORT_H
#define ZKLOG_ZKLOGEXPORT_H

#if defined(_WIN32)
#  if defined(ZKLOG_BUILD)
#    define ZKLOG_API __declspec(dllexport)
#  else
#    define ZKLOG_API __declspec(dllimport)
#  endif
#else
#  define ZKLOG_API __attribute__((visibility("default")))
#endif

#endif /* ZKLOG_ZKLOGEXPORT_H */
