# SPDX-License-Identifier: Apache-2.0
# zklog_msvc_host: msvc_host.c built for the MSVC ABI and run under Wine.
#
#   cmake -DCLANG=<clang> -DLLD_LINK=<lld-link> -DDLLTOOL=<llvm-dlltool>
#         -DSOURCE=<msvc_host.c> -DKERNEL32_DEF=<msvc_kernel32.def>
#         -DINCLUDES=<dir;dir> -DZKLOG_LIB=<ZKLog.lib> -DDLLS=<dll;...>
#         -DEMULATOR=<wine> [-DZKLOG=<zklog.exe>] -P run_msvc_host.cmake
#
# No MSVC headers or libraries: clang's own stddef.h and stdint.h, the
# shipped ZKLog.lib, and a kernel32 import library made here from a .def of
# the three calls the host makes. The log folder must then exist under its
# UTF-8 name, holding the log's files, and zklog.exe (when given) must find
# the log sound with the host's 20 records.
cmake_minimum_required(VERSION 3.20)
set(out ${CMAKE_CURRENT_BINARY_DIR}/msvc)
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
set(incs "")
foreach(d IN LISTS INCLUDES)
  list(APPEND incs -I${d})
endforeach()
execute_process(COMMAND ${CLANG} --target=x86_64-pc-windows-msvc -ffreestanding -fno-builtin -O1
                        -Wall -Werror -std=c99 ${incs} -c ${SOURCE} -o ${out}/msvc_host.obj
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "clang (x86_64-pc-windows-msvc) could not compile ${SOURCE}")
endif()
execute_process(COMMAND ${DLLTOOL} -m i386:x86-64 -d ${KERNEL32_DEF} -l ${out}/kernel32.lib
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-dlltool could not make kernel32.lib")
endif()
execute_process(COMMAND ${LLD_LINK} /nologo /nodefaultlib /entry:mainCRTStartup /subsystem:console
                        /out:${out}/msvc_host.exe ${out}/msvc_host.obj ${ZKLOG_LIB} ${out}/kernel32.lib
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lld-link could not link msvc_host.exe against ${ZKLOG_LIB}")
endif()
foreach(dll IN LISTS DLLS)
  file(COPY ${dll} DESTINATION ${out})
endforeach()

# The folder's name as msvc_host.c spells it in UTF-8.
set(folder "msvc Žurnál 日志")
file(REMOVE_RECURSE "${folder}")
execute_process(COMMAND ${EMULATOR} ${out}/msvc_host.exe RESULT_VARIABLE rc OUTPUT_VARIABLE text
                ERROR_VARIABLE err)
message(STATUS "${text}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "msvc_host.exe failed (${rc}):\n${text}\n${err}")
endif()
file(GLOB files "${folder}/*")
list(LENGTH files count)
if(NOT IS_DIRECTORY "${folder}" OR count EQUAL 0)
  file(GLOB here "*")
  message(FATAL_ERROR "the log folder \"${folder}\" was not made under its name; here: ${here}")
endif()
message(STATUS "\"${folder}\" holds ${count} files")
if(ZKLOG)
  set(ENV{LC_ALL} C.UTF-8)  # Wine turns the UTF-8 argument into UTF-16
  execute_process(COMMAND ${EMULATOR} ${ZKLOG} verify "${folder}" RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT text MATCHES "sound: .* 20 records checked")
    message(FATAL_ERROR "zklog verify \"${folder}\" (${rc}):\n${text}\n${err}")
  endif()
  message(STATUS "${text}")
endif()
