# zklog_zip (Windows lane): CPack's zip holds the DLLs and zklog.exe in bin/,
# the import libraries and ZKLog.def in lib/, and the headers, and nothing of
# the tests or the fault seam.
#   cmake -DBUILD=<build-win> -DCPACK=<cpack> -DVERSION=<x.y.z> -P check_zip.cmake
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
set(want
  bin/ZKBase.dll bin/ZKLog.dll bin/ZUZEBase.dll bin/zklog.exe
  lib/libZKBase.dll.a lib/libZKLog.dll.a lib/libZUZEBase.dll.a lib/ZKLog.def
  lib/cmake/ZKLog/ZKLogConfig.cmake lib/cmake/ZKLog/ZKLogConfigVersion.cmake
  lib/cmake/ZKLog/ZKLogTargets-BUILDTYPE.cmake lib/cmake/ZKLog/ZKLogTargets.cmake lib/pkgconfig/zklog.pc
  include/ZKBase/ZKBase.h include/ZKLog/IDisk.h include/ZKLog/IZKFSLogSystem.h include/ZKLog/ZKLog.h
  include/ZKLog/ZKLogCodes.h include/ZKLog/ZKLogDefs.h include/ZKLog/ZKLogExport.h include/ZKLog/ZKLogFormat.h
  include/ZKLog/ZKLogVersion.h include/ZKLog/zklog_c.h include/ZUZEBase/ZUZEBase.h
  include/ZKViewer/ZKViewer.h)
if(WITH_VIEWER)
  list(APPEND want bin/ZKLogViewer.dll lib/libZKLogViewer.dll.a)
endif()
list(SORT files)
list(SORT want)
if(NOT files STREQUAL want)
  list(JOIN files "\n  " got_text)
  list(JOIN want "\n  " want_text)
  message(FATAL_ERROR "${zip} holds\n  ${got_text}\nand should hold\n  ${want_text}")
endif()
message(STATUS "${zip}: the DLLs, zklog.exe, the import libraries, ZKLog.def and the headers")
