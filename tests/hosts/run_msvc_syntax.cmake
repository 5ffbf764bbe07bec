# SPDX-License-Identifier: Apache-2.0
# zklog_msvc_syntax (Windows lane): the engine, its base libraries (with
# ZKBase's header-only ZKCondition.h) and the Windows file layer parsed by
# clang for the MSVC target (x86_64-pc-windows-msvc, -fsyntax-only), and the
# public headers as a host built by MSVC sees them.
#
#   cmake -DCLANG=<clang> -DSOURCE_DIR=<repo> -DGENERATED=<build>/include
#         -DMINGW_CXX=<MinGW libstdc++ headers> -DMINGW_INCLUDE=<MinGW C headers> -P run_msvc_syntax.cmake
#
# There are no MSVC headers here, so the sources are parsed over MinGW's C
# headers and libstdc++: -fgnuc-version=12 lets those headers take their GCC
# branches, and -D__declspec=__declspec makes MinGW's _mingw.h find
# __declspec, which is a keyword for this target. Our own files are held to
# -Wpedantic -Wgnu -Wvla -Werror: a GNU-only construct in them (a statement
# expression, a variable-length array, a zero-length array, case ranges,
# ...) fails. The public headers need no library at all: zklog_c.h and
# ZKViewer.h in C99, ZKLog.h and the other C++ headers in C++17 with
# -ffreestanding and no C++ library headers.
cmake_minimum_required(VERSION 3.20)
set(target --target=x86_64-pc-windows-msvc)
set(strict -Wall -Wpedantic -Wgnu -Wvla -Werror)
file(GLOB sources ${SOURCE_DIR}/src/modules/ZKLOG/*.cpp ${SOURCE_DIR}/src/ZKBase/*.cpp ${SOURCE_DIR}/src/ZKBase/*.h
     ${SOURCE_DIR}/src/ZUZEBase/*.cpp ${SOURCE_DIR}/src/Win32File/ZKWin32Windows.cpp)
set(failed "")
foreach(src IN LISTS sources)
  execute_process(COMMAND ${CLANG} ${target} -x c++ -std=c++17 -fsyntax-only -fgnuc-version=12 -D__declspec=__declspec
                          ${strict} -Wno-\#warnings -nostdinc++ -isystem ${MINGW_CXX} -isystem ${MINGW_CXX}/x86_64-w64-mingw32
                          -isystem ${MINGW_INCLUDE} -DZKLOG_BUILD -DZKBASE_BUILD -DZUZEBASE_BUILD
                          -I${SOURCE_DIR}/include -I${GENERATED} -I${SOURCE_DIR}/src/modules/ZKLOG
                          -I${SOURCE_DIR}/src/Win32File/windows ${src}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failed "${src}:\n${err}")
  endif()
endforeach()
set(work ${CMAKE_CURRENT_BINARY_DIR}/msvc-syntax)
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/headers.c "#include \"ZKLog/zklog_c.h\"\n#include \"ZKViewer/ZKViewer.h\"\n")
file(WRITE ${work}/headers.cpp "#include \"ZKLog/ZKLog.h\"\n#include \"ZKLog/IZKFSLogSystem.h\"\n#include \"ZKLog/ZKLogFormat.h\"\n#include \"ZKViewer/ZKViewer.h\"\n#include \"ZUZEBase/ZUZEBase.h\"\n")
execute_process(COMMAND ${CLANG} ${target} -x c -std=c99 -fsyntax-only -ffreestanding ${strict}
                        -I${SOURCE_DIR}/include -I${GENERATED} ${work}/headers.c
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  list(APPEND failed "the C headers:\n${err}")
endif()
execute_process(COMMAND ${CLANG} ${target} -x c++ -std=c++17 -fsyntax-only -ffreestanding -nostdinc++ ${strict}
                        -I${SOURCE_DIR}/include -I${GENERATED} ${work}/headers.cpp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  list(APPEND failed "the C++ headers:\n${err}")
endif()
list(LENGTH sources count)
if(failed)
  list(JOIN failed "\n" text)
  message(FATAL_ERROR "not clean for the MSVC target:\n${text}")
endif()
message(STATUS "${count} sources and the public headers parse for x86_64-pc-windows-msvc")
