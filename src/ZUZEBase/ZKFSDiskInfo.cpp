// SPDX-License-Identifier: Apache-2.0
// CZKFSDiskInfo: the disk information record. A plain value owned by its
// caller; the only thing it owns is the C heap copy of its name (m_name).
#include "ZUZEBase/ZUZEBase.h"

#include <stdlib.h>
#include <string.h>

namespace {

char* CopyName(const char* name) {
  if (!name) return 0;
  size_t size = strlen(name) + 1;
  char* copy = (char*)malloc(size);
  if (copy) memcpy(copy, name, size);
  return copy;
}

}  // namespace

CZKFSDiskInfo::CZKFSDiskInfo() : m_name(0) { Clear(); }

CZKFSDiskInfo::CZKFSDiskInfo(const CZKFSDiskInfo& other) {
  // The record is plain data apart from the name, which gets its own copy.
  memcpy(static_cast<void*>(this), &other, sizeof(*this));
  m_name = CopyName(other.m_name);
}

CZKFSDiskInfo& CZKFSDiskInfo::operator=(const CZKFSDiskInfo& other) {
  if (this == &other) return *this;
  char* name = CopyName(other.m_name);
  free(m_name);
  memcpy(static_cast<void*>(this), &other, sizeof(*this));
  m_name = name;
  return *this;
}

CZKFSDiskInfo::~CZKFSDiskInfo() { free(m_name); }

void CZKFSDiskInfo::Clear() {
  free(m_name);
  memset(static_cast<void*>(this), 0, sizeof(*this));
  m_recordsize = (uint32_t)sizeof(CZKFSDiskInfo);
  m_version = 1;
}

// A name that cannot be copied leaves the record without one.
void CZKFSDiskInfo::SetName(const char* name) {
  char* copy = CopyName(name);
  free(m_name);
  m_name = copy;
}
