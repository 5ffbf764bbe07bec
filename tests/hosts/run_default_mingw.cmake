# SPDX-License-Identifier: Apache-2.0
# zklog_mingw_default_host (Windows lane): Debian's default MinGW-w64 C++
# compiler (the win32 thread model, which has no std::mutex) builds cxx_host
# against the public headers and ZKLog.dll's import libraries, in a directory
# of its own with the DLLs beside it; run under Wine, it must find the same
# records as c_host (run_hosts.cmake).
#   cmake -DCOMPILER=<x86_64-w64-mingw32-g++> -DSOURCE=<cxx_host.cpp> -DINCLUDES=<dir;dir> -DLIBDIR=<lib>
#         -DDLLS=<dll;...> -DOUT=<dir> -DEMULATOR=<wine64> -DC_HOST=<c_host.exe> -DRUN_HOSTS=<run_hosts.cmake>
#         -P run_default_mingw.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(COPY ${DLLS} DESTINATION ${OUT})
set(flags "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} -std=c++17 -Wall -Werror -static-libgcc -static-libstdc++ ${flags} ${SOURCE}
                        -L${LIBDIR} -lZKLog -lZKBase -lZUZEBase -o ${OUT}/cxx_host.exe
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${COMPILER} could not build a host against the headers:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DEMULATOR=${EMULATOR} -DC_HOST=${C_HOST} -DCXX_HOST=${OUT}/cxx_host.exe
                        -DLOG=default-mingw-log -P ${RUN_HOSTS}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host built by ${COMPILER}:\n${out}\n${err}")
endif()
message(STATUS "${COMPILER} built a host that reads the log through ZKLog.dll")
