// SPDX-License-Identifier: Apache-2.0
// zklog serve in a zklog built without the viewer (ZKLOG_BUILD_VIEWER=OFF):
// the command is there and says so.
#include <string>

#include "Commands.h"
#include "CommandsInternal.h"

namespace zklog {

int RunServe(const std::string&, const ServeOptions&) {
  return Fail("serve", "this zklog was built without the viewer (ZKLOG_BUILD_VIEWER=OFF)");
}

}  // namespace zklog
