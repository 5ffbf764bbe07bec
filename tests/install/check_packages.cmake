# zklog_packages: CPack makes the three Debian packages, and each holds
# exactly the files it should and names the packages it needs.
#   cmake -DBUILD=<build tree> -DCPACK=<cpack> -DDPKG_DEB=<dpkg-deb> -DVERSION=<x.y.z> [-DWITH_TOOL=ON]
#         [-DWITH_VIEWER=1] [-DWITH_FORWARD=1] -P check_packages.cmake
# (zklog only when the tool is built, libzklogviewer only with the viewer.)
cmake_minimum_required(VERSION 3.20)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(REMOVE_RECURSE ${BUILD}/packages)
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}\n${err}")
endif()

set(headers
  include/ZKBase/ZKBase.h include/ZKLog/IDisk.h include/ZKLog/IZKFSLogSystem.h include/ZKLog/ZKLog.h
  include/ZKLog/ZKLogCodes.h include/ZKLog/ZKLogDefs.h include/ZKLog/ZKLogExport.h include/ZKLog/ZKLogFormat.h
  include/ZKLog/ZKLogVersion.h include/ZKLog/zklog_c.h include/ZUZEBase/ZUZEBase.h
  include/ZKViewer/ZKViewer.h)
set(expect_libzklog${major}
  "lib/libZKBase.so.${major} -> libZKBase.so.${VERSION}" lib/libZKBase.so.${VERSION}
  "lib/libZKLog.so.${major} -> libZKLog.so.${VERSION}" lib/libZKLog.so.${VERSION}
  "lib/libZUZEBase.so.${major} -> libZUZEBase.so.${VERSION}" lib/libZUZEBase.so.${VERSION})
set(expect_libzklog-dev ${headers}
  lib/cmake/ZKLog/ZKLogConfig.cmake lib/cmake/ZKLog/ZKLogConfigVersion.cmake
  lib/cmake/ZKLog/ZKLogTargets-BUILDTYPE.cmake lib/cmake/ZKLog/ZKLogTargets.cmake
  "lib/libZKBase.so -> libZKBase.so.${major}" "lib/libZKLog.so -> libZKLog.so.${major}"
  "lib/libZUZEBase.so -> libZUZEBase.so.${major}" lib/pkgconfig/zklog.pc)
set(expect_zklog bin/zklog)
set(depends_libzklog${major} "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(depends_libzklog-dev "libzklog${major} (= ${VERSION})")
set(depends_zklog "libzklog${major} (= ${VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
if(WITH_VIEWER)
  set(expect_libzklogviewer${major}
    "lib/libZKLogViewer.so.${major} -> libZKLogViewer.so.${VERSION}" lib/libZKLogViewer.so.${VERSION})
  list(APPEND expect_libzklog-dev "lib/libZKLogViewer.so -> libZKLogViewer.so.${major}")
  set(depends_libzklogviewer${major}
    "libzklog${major} (= ${VERSION}), libcpp-httplib0.11, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  set(depends_libzklog-dev "libzklogviewer${major} (= ${VERSION}), libzklog${major} (= ${VERSION})")
  set(depends_zklog "libzklogviewer${major} (= ${VERSION}), libzklog${major} (= ${VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
endif()

if(WITH_FORWARD)
  string(APPEND depends_zklog ", libgnutls30")
endif()

set(failures "")
set(packages libzklog${major} libzklog-dev)
if(WITH_VIEWER)
  list(APPEND packages libzklogviewer${major})
endif()
if(WITH_TOOL)
  list(APPEND packages zklog)
endif()
foreach(package IN LISTS packages)
  set(deb ${BUILD}/packages/${package}_${VERSION}_amd64.deb)
  if(NOT EXISTS ${deb})
    list(APPEND failures "no package ${deb}")
    continue()
  endif()
  execute_process(COMMAND ${DPKG_DEB} -c ${deb} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  # "-rw-r--r-- root/root 1234 2026-01-01 00:00 ./usr/lib/x" -> "lib/x"; directories left out.
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(files "")
  foreach(line IN LISTS lines)
    if(line MATCHES " \\./usr/(.*[^/])$")
      set(name "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "ZKLogTargets-[a-z]+\\.cmake$" "ZKLogTargets-BUILDTYPE.cmake" name "${name}")
      list(APPEND files "${name}")
    elseif(NOT line MATCHES "/$")
      list(APPEND failures "${package}: a file outside /usr: ${line}")
    endif()
  endforeach()
  list(SORT files)
  set(want ${expect_${package}})
  list(SORT want)
  if(NOT files STREQUAL want)
    list(JOIN files "\n    " got_text)
    list(JOIN want "\n    " want_text)
    list(APPEND failures "${package} holds\n    ${got_text}\n  and should hold\n    ${want_text}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} Depends OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT depends STREQUAL depends_${package})
    list(APPEND failures "${package} depends on '${depends}', not '${depends_${package}}'")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${packages} ${VERSION}: the expected files and dependencies")
