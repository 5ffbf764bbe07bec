# zklog_install: installs the build tree into a fresh prefix under WORK and
# builds the hosts of tests/hosts against it from outside, once through
# find_package(ZKLog) and once through pkg-config zklog, and runs them: both
# builds must find the same records in a log that the other wrote.
#   cmake -DBUILD=<build tree> -DWORK=<dir> -DHOSTS=<tests/hosts> -DGENERATOR=<gen>
#         -DCC=<c compiler> -DCXX=<c++ compiler> -DPKG_CONFIG=<pkg-config> [-DWITH_TOOL=ON]
#         -P run_install.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  cmake_parse_arguments(R "" "OUTPUT" "" ${ARGN})
  execute_process(COMMAND ${R_UNPARSED_ARGUMENTS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${WORK})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${R_UNPARSED_ARGUMENTS}: exit ${rc}\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
set(installed include/ZKLog/zklog_c.h include/ZKLog/ZKLogVersion.h lib/libZKLog.so.1
  lib/cmake/ZKLog/ZKLogConfig.cmake lib/pkgconfig/zklog.pc)
if(WITH_TOOL)
  list(APPEND installed bin/zklog)
endif()
foreach(f IN LISTS installed)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "cmake --install left out ${f}")
  endif()
endforeach()

# find_package: CMake links the installed libraries by path.
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/host -B ${WORK}/cmake-host -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DHOSTS=${HOSTS} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-host)

# pkg-config: plain compiler lines, the libraries found at run time beside
# the prefix's (LD_LIBRARY_PATH).
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(${PKG_CONFIG} --cflags --libs zklog OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --modversion zklog OUTPUT version)
string(STRIP "${version}" version)
run(${CC} -std=c99 -Wall -Werror -pedantic ${HOSTS}/c_host.c ${flags} -o ${WORK}/pc_c_host)
run(${CXX} -std=c++17 -Wall -Werror ${HOSTS}/cxx_host.cpp ${flags} -o ${WORK}/pc_cxx_host)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)

# Written by one build, read by both.
run(${WORK}/cmake-host/c_host log write)
run(${WORK}/pc_c_host log query OUTPUT a)
run(${WORK}/cmake-host/c_host log query OUTPUT b)
run(${WORK}/pc_cxx_host log OUTPUT c)
run(${WORK}/cmake-host/cxx_host log OUTPUT d)
string(REGEX MATCHALL "[^\n]+" lines "${a}")
list(LENGTH lines n)
if(NOT n EQUAL 8 OR NOT a STREQUAL b OR NOT a STREQUAL c OR NOT a STREQUAL d)
  message(FATAL_ERROR "the installed hosts disagree:\n${a}\n--\n${b}\n--\n${c}\n--\n${d}")
endif()
# The installed tool runs from its prefix and reads the same log.
if(WITH_TOOL)
  run(${prefix}/bin/zklog query log --since "2026-03-01 10:28" --until "2026-03-01 10:28" OUTPUT tool_out)
  if(NOT tool_out MATCHES "op28")
    message(FATAL_ERROR "the installed zklog did not find the record of 10:28:\n${tool_out}")
  endif()
endif()
message(STATUS "installed ZKLog ${version}: find_package and pkg-config hosts found the same ${n} records")
