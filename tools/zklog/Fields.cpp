// SPDX-License-Identifier: Apache-2.0
// The tool's catalog of this run (see Fields.h).
#include "Fields.h"

#include <stdio.h>

namespace zklog {

namespace {
// Holds the catalog that the rest of the tool reads type names and severities from. It starts out
// null, and EventTypeName then answers with an empty string.
std::shared_ptr<const Catalog> s_catalog;
}  // namespace

// Borrowed: the pointer may dangle once the catalog is replaced; ToolCatalogShared keeps it alive.
const Catalog* ToolCatalog() { return s_catalog.get(); }
std::shared_ptr<const Catalog> ToolCatalogShared() { return s_catalog; }
void SetToolCatalog(std::shared_ptr<const Catalog> catalog) { s_catalog = std::move(catalog); }

void UseCatalog(const char* cmd, const std::string& option, const std::string& dir) {
  std::string warning;
  s_catalog = zkrecord::OpenCatalog(option, dir, &warning);
  if (!warning.empty()) fprintf(stderr, "zklog %s: warning: %s\n", cmd, warning.c_str());
}

std::string EventTypeName(int32_t type) { return s_catalog ? s_catalog->Name(type) : std::string(); }

}  // namespace zklog
