// SPDX-License-Identifier: Apache-2.0
// The page's static files, compiled into the library from viewer/web/ (the
// page needs nothing from elsewhere, so it works on an isolated recorder).
// The table is generated at build time; it is constant.
#ifndef ZKVIEWER_VIEWERASSETS_H
#define ZKVIEWER_VIEWERASSETS_H

#include <stddef.h>

namespace zkviewer {

struct Asset {
  const char* path;  // "/", "/app.js", ...
  const char* type;  // Content-Type without the charset: every file is UTF-8
  const unsigned char* data;
  size_t size;
};

// The asset served at exactly `path`, or null.
const Asset* FindAsset(const char* path);

}  // namespace zkviewer

#endif  // ZKVIEWER_VIEWERASSETS_H
