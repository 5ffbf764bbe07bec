// SPDX-License-Identifier: Apache-2.0
// CZKObject: the root of the class tree. It holds nothing; its only job is
// the virtual destructor, so that every object can be deleted through a
// base pointer.
#include "ZKBase/ZKBase.h"

CZKObject::~CZKObject() {}
