# SPDX-License-Identifier: Apache-2.0
# What every shipped Windows binary carries, and the kit beside each DLL.
#
#   zklog_windows_binary(<target> "<description>")
#
# adds a VERSIONINFO resource made from ZKLogVersion.h (ZKLogVersionInfo.rc.in)
# and, for a DLL built with MinGW, writes after each link:
#   lib/<target>.def   its exports, with the LIBRARY line naming the DLL
#   lib/<target>.lib   an import library in the MSVC format, made from that
#                      .def by llvm-dlltool (Debian's llvm package), for
#                      hosts built by MSVC, clang-cl or any COFF linker
# beside MinGW's lib/lib<target>.dll.a. An MSVC build makes its own .lib and
# needs neither. Nothing here on other systems.
set(ZKLOG_WINDOWS_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
  enable_language(RC)
endif()
if(MINGW)
  find_program(ZKLOG_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
endif()

function(zklog_windows_binary target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(ZKLOG_RC_DESCRIPTION "${description}")
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZKLOG_RC_FILENAME "${name}.dll")
    set(ZKLOG_RC_FILETYPE "VFT_DLL")
  else()
    set(ZKLOG_RC_FILENAME "${name}.exe")
    set(ZKLOG_RC_FILETYPE "VFT_APP")
  endif()
  set(ZKLOG_RC_NAME "${name}")
  set(rc ${CMAKE_BINARY_DIR}/versioninfo/${target}.rc)
  configure_file(${ZKLOG_WINDOWS_CMAKE_DIR}/ZKLogVersionInfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${ZKLOG_GENERATED_INCLUDE})
  if(type STREQUAL "SHARED_LIBRARY" AND MINGW)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:${target}> -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${CMAKE_NM}
              -DDLLTOOL=${ZKLOG_LLVM_DLLTOOL} -DDEF=${CMAKE_BINARY_DIR}/lib/${name}.def
              -DLIB=${CMAKE_BINARY_DIR}/lib/${name}.lib -P ${ZKLOG_WINDOWS_CMAKE_DIR}/zklog-def.cmake
      VERBATIM)
    install(FILES ${CMAKE_BINARY_DIR}/lib/${name}.def ${CMAKE_BINARY_DIR}/lib/${name}.lib
      DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  endif()
endfunction()
