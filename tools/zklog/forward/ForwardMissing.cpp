// SPDX-License-Identifier: Apache-2.0
// zklog forward in a zklog built without GnuTLS (MinGW has no package of
// it): the command is there and says so.
#include <string>

#include "../Commands.h"
#include "../CommandsInternal.h"

namespace zklog {

int RunForward(const std::string&, const ForwardOptions&) {
  return Fail("forward", "this zklog is built without forwarding (it needs GnuTLS, which this build of zklog has not; "
                         "the Linux build has it)");
}

}  // namespace zklog
