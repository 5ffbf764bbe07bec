# SPDX-License-Identifier: Apache-2.0
# Empties the per-test directories before a test run:
#   cmake -DROOT=<build>/testroot [-DWINEPREFIX=<prefix>] -P zklog-testroot.cmake
# Each <ROOT>/<test> is emptied and gets its tmp/ and drives/ again; under
# Wine the prefix's C:\REVEre (the default log directory) is removed.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "zklog-testroot: ROOT not given")
endif()
file(MAKE_DIRECTORY ${ROOT})
file(GLOB dirs LIST_DIRECTORIES true ${ROOT}/*)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY ${dir})
    file(GLOB entries LIST_DIRECTORIES true ${dir}/* ${dir}/.*)
    if(entries)
      file(REMOVE_RECURSE ${entries})
    endif()
    file(MAKE_DIRECTORY ${dir}/tmp ${dir}/drives)
  endif()
endforeach()
if(WINEPREFIX)
  file(REMOVE_RECURSE ${WINEPREFIX}/drive_c/REVEre)
endif()
