// SPDX-License-Identifier: Apache-2.0
// Export macro and the small types every public ZKLog header shares.
#ifndef ZKLOG_ZKLOGDEFS_H
#define ZKLOG_ZKLOGDEFS_H

#include <stddef.h>
#include <stdint.h>

#include "ZKBase/ZKBase.h"
#include "ZUZEBase/ZUZEBase.h"
#include "ZKLog/ZKLogExport.h"
#include "ZKLog/ZKLogVersion.h"

class IDisk;
class IDiskIO;
class IDiskLog;
class IDiskLogFile;
class CZKFSLogSystem;

// Root of the library's own file-system classes.
class ZKLOG_API CFSObject : public CZKObject {
public:
  CFSObject() {}
  ~CFSObject() override;
};

#endif  // ZKLOG_ZKLOGDEFS_H
