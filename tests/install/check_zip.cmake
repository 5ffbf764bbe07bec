# SPDX-License-Identifier: Apache-2.0
# zklog_zip (Windows lane): CPack's zip holds the DLLs and zklog.exe in bin/,
# for each DLL its .def (with its LIBRARY line), MSVC-style .lib and MinGW
# .dll.a in lib/, the headers, README.md and LICENSE, and nothing of the
# tests or the fault seam. Every binary is stripped, carries a VERSIONINFO
# of the project's version and has its debug information in the -debug.zip
# beside the zip.
#   cmake -DBUILD=<build-win> -DCPACK=<cpack> -DVERSION=<x.y.z> -DOBJDUMP=<objdump>
#         -DWINDRES=<windres> -DLICENSE=<LICENSE> -P check_zip.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${BUILD}/packages)
execute_process(COMMAND ${CPACK} -G ZIP --config ${BUILD}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}\n${err}")
endif()
set(zip ${BUILD}/packages/zklog-${VERSION}-win64.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${zip}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(files "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^zklog-${VERSION}-win64/" "" name "${line}")
  string(REGEX REPLACE "ZKLogTargets-[a-z]+\\.cmake$" "ZKLogTargets-BUILDTYPE.cmake" name "${name}")
  if(NOT name MATCHES "/$")
    list(APPEND files "${name}")
  endif()
endforeach()
set(dlls ZKBase ZKLog ZUZEBase)
if(WITH_VIEWER)
  list(APPEND dlls ZKLogViewer)
endif()
set(want bin/zklog.exe README.md LICENSE examples/example.c)
foreach(d IN LISTS dlls)
  list(APPEND want bin/${d}.dll lib/lib${d}.dll.a lib/${d}.def lib/${d}.lib)
endforeach()
list(APPEND want
  lib/cmake/ZKLog/ZKLogConfig.cmake lib/cmake/ZKLog/ZKLogConfigVersion.cmake
  lib/cmake/ZKLog/ZKLogTargets-BUILDTYPE.cmake lib/cmake/ZKLog/ZKLogTargets.cmake lib/pkgconfig/zklog.pc
  include/ZKBase/ZKBase.h include/ZKLog/IDisk.h include/ZKLog/IZKFSLogSystem.h include/ZKLog/ZKLog.h
  include/ZKLog/ZKLogCodes.h include/ZKLog/ZKLogDefs.h include/ZKLog/ZKLogExport.h include/ZKLog/ZKLogFormat.h
  include/ZKLog/ZKLogVersion.h include/ZKLog/zklog_c.h include/ZUZEBase/ZUZEBase.h
  include/ZKViewer/ZKViewer.h)
list(SORT files)
list(SORT want)
if(NOT files STREQUAL want)
  list(JOIN files "\n  " got_text)
  list(JOIN want "\n  " want_text)
  message(FATAL_ERROR "${zip} holds\n  ${got_text}\nand should hold\n  ${want_text}")
endif()

# The contents, unpacked.
set(unpack ${BUILD}/packages/unpacked)
file(REMOVE_RECURSE ${unpack})
file(MAKE_DIRECTORY ${unpack})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${unpack} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
set(top ${unpack}/zklog-${VERSION}-win64)
file(READ ${top}/LICENSE got_license)
file(READ ${LICENSE} want_license)
if(NOT got_license STREQUAL want_license)
  message(FATAL_ERROR "the zip's LICENSE is not the repository's")
endif()

# Each binary: stripped (no symbol table, no .debug_ sections), a debug link,
# and a VERSIONINFO with the version.
foreach(bin IN LISTS dlls ITEMS zklog)
  if(bin STREQUAL "zklog")
    set(file ${top}/bin/zklog.exe)
  else()
    set(file ${top}/bin/${bin}.dll)
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${file} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR sections MATCHES "\\.debug_" OR NOT sections MATCHES "\\.gnu_debuglink")
    message(FATAL_ERROR "${file} is not stripped with a debug link:\n${sections}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -t ${file} OUTPUT_VARIABLE symbols)
  if(symbols MATCHES "\\[ *[0-9]+\\]")
    message(FATAL_ERROR "${file} still has a symbol table")
  endif()
  execute_process(COMMAND ${WINDRES} -i ${file} -O rc OUTPUT_VARIABLE rcText RESULT_VARIABLE rc)
  string(REPLACE "." ", " commas "${VERSION}")
  if(NOT rc EQUAL 0 OR NOT rcText MATCHES "FILEVERSION ${commas}, 0"
     OR NOT rcText MATCHES "VALUE \"ProductVersion\", \"${VERSION}\"")
    message(FATAL_ERROR "${file}: no VERSIONINFO of ${VERSION}:\n${rcText}")
  endif()
endforeach()

# Each DLL's .def names it and lists its C entry points; the .lib is an
# import library of that DLL.
foreach(d IN LISTS dlls)
  file(STRINGS ${top}/lib/${d}.def first LIMIT_COUNT 1)
  if(NOT first STREQUAL "LIBRARY ${d}.dll")
    message(FATAL_ERROR "${d}.def begins with \"${first}\", not \"LIBRARY ${d}.dll\"")
  endif()
  execute_process(COMMAND ${OBJDUMP} -a ${top}/lib/${d}.lib OUTPUT_VARIABLE members RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT members MATCHES "${d}\\.dll")
    message(FATAL_ERROR "${d}.lib is no import library of ${d}.dll:\n${members}")
  endif()
endforeach()
file(STRINGS ${top}/lib/ZKLog.def def)
foreach(name ZKLogInitialize ZKLogInitializeUtf8 ZKLogWrite ZKLogReadItems ZKLogSetPrintHandler)
  list(FIND def "    ${name}" at)
  if(at LESS 0)
    message(FATAL_ERROR "ZKLog.def does not list ${name}")
  endif()
endforeach()

# The debug archive beside the zip: one .debug file per binary.
set(debugzip ${BUILD}/packages/zklog-${VERSION}-win64-debug.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${debugzip} OUTPUT_VARIABLE dlisting RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "no debug archive ${debugzip}")
endif()
foreach(bin IN LISTS dlls ITEMS zklog)
  if(bin STREQUAL "zklog")
    set(n zklog.exe.debug)
  else()
    set(n ${bin}.dll.debug)
  endif()
  if(NOT dlisting MATCHES "zklog-${VERSION}-win64-debug/${n}")
    message(FATAL_ERROR "${debugzip} holds no ${n}:\n${dlisting}")
  endif()
endforeach()
message(STATUS "${zip}: stripped DLLs and zklog.exe with VERSIONINFO, each DLL's .def, .lib and .dll.a, "
               "the headers, README.md and LICENSE; debug information in ${debugzip}")
