# SPDX-License-Identifier: Apache-2.0
# What ZKLogViewer exports: its five C entry points and nothing else (no
# class of its own, nothing of the HTTP or JSON libraries inside it).
#
#   cmake -DFORMAT=pe  -DTOOL=<x86_64-w64-mingw32-objdump> -DLIBRARY=ZKLogViewer.dll    -P test_viewer_exports.cmake
#   cmake -DFORMAT=elf -DTOOL=<nm>                         -DLIBRARY=libZKLogViewer.so -P test_viewer_exports.cmake
cmake_minimum_required(VERSION 3.20)
set(WANT ZKViewerPort ZKViewerStart ZKViewerStop ZKViewerToken ZKViewerUrl)
if(FORMAT STREQUAL "pe")
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  # The name table: "[Ordinal/Name Pointer] Table", then "\t[   0] ZKViewerPort" lines.
  string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table" "" out "${out}")
  string(REGEX REPLACE "\n\n.*" "" out "${out}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" lines "${out}")
  set(names "")
  foreach(l ${lines})
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" n "${l}")
    list(APPEND names ${n})
  endforeach()
else()
  execute_process(COMMAND ${TOOL} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  # Strong definitions only: the weak ones (W, V, u) are instances of the
  # C++ library's templates that every user of them may carry.
  string(REGEX MATCHALL "[0-9a-f]+ [TDBR] [^\n]+" lines "${out}")
  set(names "")
  foreach(l ${lines})
    string(REGEX REPLACE "^[0-9a-f]+ [TDBR] " "" n "${l}")
    string(REGEX REPLACE "@.*" "" n "${n}")
    list(APPEND names ${n})
  endforeach()
  # Defined by the linker in every shared object.
  list(REMOVE_ITEM names _init _fini _edata _end __bss_start)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "test_viewer_exports: ${TOOL} failed on ${LIBRARY}")
endif()
list(SORT names)
if(NOT names STREQUAL "${WANT}")
  message(FATAL_ERROR "test_viewer_exports: ${LIBRARY} exports\n  ${names}\nwhere it should export\n  ${WANT}")
endif()
message(STATUS "${LIBRARY} exports exactly: ${names}")
