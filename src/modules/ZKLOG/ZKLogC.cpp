// The plain C interface of zklog_c.h beside the eleven entry points: the
// library's version, and (below) the calls a host without C++ types uses.
// Every call here works through the same reader and writer as the C++ ones.
#include "ZKLog/ZKLog.h"

extern "C" ZKLOG_API const char* ZKLogVersion(void) {
  return ZKLOG_VERSION_STRING;
}

extern "C" ZKLOG_API int32_t ZKLogVersionNumber(void) {
  return ZKLOG_VERSION_NUMBER;
}
