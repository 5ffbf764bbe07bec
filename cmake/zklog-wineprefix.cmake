# SPDX-License-Identifier: Apache-2.0
# Makes the Wine prefix of a build tree, once: cmake -DWINE=<wine64>
#   -DWINESERVER=<wineserver> -DWINEPREFIX=<dir> -P zklog-wineprefix.cmake
# Runs as the ctest fixture wine_prefix before the first Windows program. A
# prefix that is already complete (its system.reg exists) is kept.
cmake_minimum_required(VERSION 3.20)
foreach(v WINE WINESERVER WINEPREFIX)
  if(NOT ${v})
    message(FATAL_ERROR "zklog-wineprefix: ${v} not given")
  endif()
endforeach()

set(ENV{WINEPREFIX} ${WINEPREFIX})
set(ENV{WINEDEBUG} -all)
# No Mono or Gecko installer: nothing here needs them, and they would ask.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")

if(EXISTS ${WINEPREFIX}/system.reg AND EXISTS ${WINEPREFIX}/drive_c/windows)
  message(STATUS "Wine prefix ${WINEPREFIX} is ready")
  return()
endif()

file(REMOVE_RECURSE ${WINEPREFIX})
message(STATUS "Making the Wine prefix ${WINEPREFIX}")
execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE rc TIMEOUT 240)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed: ${rc}")
endif()
# wineboot returns before the server has written the registry: wait for it.
execute_process(COMMAND ${WINESERVER} -w RESULT_VARIABLE rc TIMEOUT 120)
if(NOT EXISTS ${WINEPREFIX}/system.reg)
  message(FATAL_ERROR "Wine prefix ${WINEPREFIX} incomplete (no system.reg)")
endif()
message(STATUS "Wine prefix ${WINEPREFIX} made")
