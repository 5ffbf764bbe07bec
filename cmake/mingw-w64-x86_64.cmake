# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Windows with Debian's MinGW-w64, tests run under Wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The -posix compilers are used because the -win32 thread model has no
# std::mutex or std::thread. The top-level CMakeLists.txt links libgcc,
# libstdc++ and winpthread statically into every DLL and EXE (-static), so
# that the binaries load on a bare Windows (or Wine) without MinGW's DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZKLOG_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZKLOG_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZKLOG_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZKLOG_MINGW_TRIPLE}-windres)
# CMake cannot derive the binutils prefix from a compiler name ending in
# -posix, so name them here.
find_program(CMAKE_AR NAMES ${ZKLOG_MINGW_TRIPLE}-gcc-ar-posix ${ZKLOG_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${ZKLOG_MINGW_TRIPLE}-gcc-ranlib-posix ${ZKLOG_MINGW_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_NM NAMES ${ZKLOG_MINGW_TRIPLE}-nm REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${ZKLOG_MINGW_TRIPLE}-objdump REQUIRED)
find_program(CMAKE_STRIP NAMES ${ZKLOG_MINGW_TRIPLE}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${ZKLOG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (Debian's wine64 package).
find_program(ZKLOG_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ZKLOG_WINE64)
  find_program(ZKLOG_WINE64 NAMES wine64)
endif()
if(ZKLOG_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZKLOG_WINE64})
endif()

# The libraries depend on kernel32 alone; link nothing else by default.
set(CMAKE_C_STANDARD_LIBRARIES "-lkernel32" CACHE STRING "Libraries linked into every C target")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lkernel32" CACHE STRING "Libraries linked into every C++ target")
