# SPDX-License-Identifier: Apache-2.0
# Writes ViewerAssets.cpp: each file of the page as a byte array, and the
# table FindAsset looks in. Run by the build (cmake -P) whenever a file of
# viewer/web/ changes.
#   -DWEB=<viewer/web> -DOUT=<generated .cpp>
set(_files index.html app.js app.css)
set(_paths "/" "/app.js" "/app.css")
set(_types text/html text/javascript text/css)  # all UTF-8 (the server says so)
set(_body "// Generated from viewer/web/ by viewer/embed-assets.cmake; do not edit.\n#include \"ViewerAssets.h\"\n#include <string.h>\nnamespace zkviewer {\nnamespace {\n")
set(_table "")
list(LENGTH _files _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE ${_last})
  list(GET _files ${_i} _f)
  list(GET _paths ${_i} _p)
  list(GET _types ${_i} _t)
  file(READ ${WEB}/${_f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "const unsigned char kFile${_i}[] = {${_bytes}0};\n")
  string(APPEND _table "    {\"${_p}\", \"${_t}\", kFile${_i}, ${_size}},\n")
endforeach()
string(APPEND _body "const Asset kAssets[] = {\n${_table}};\n}  // namespace\n")
string(APPEND _body "const Asset* FindAsset(const char* path) {\n  for (const Asset& a : kAssets)\n    if (strcmp(a.path, path) == 0) return &a;\n  return 0;\n}\n}  // namespace zkviewer\n")
file(WRITE ${OUT}.tmp "${_body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
