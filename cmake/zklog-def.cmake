# SPDX-License-Identifier: Apache-2.0
# The .def and the MSVC-style import library of a DLL, from its export table.
#
#   cmake -DDLL=<x.dll> -DOBJDUMP=<objdump> -DNM=<nm> -DDLLTOOL=<llvm-dlltool>
#         -DDEF=<x.def> -DLIB=<x.lib> -P zklog-def.cmake
#
# The .def names the DLL on its LIBRARY line and lists every exported name;
# names of data (C++ vtables and type information, which the DLL's symbol
# table marks as data) carry DATA, so that an import library gives them no
# call thunk. The .lib is made from the .def by llvm-dlltool.
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${rc}")
endif()
string(FIND "${out}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
  message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${out}" ${at} -1 table)
string(REGEX REPLACE "\r" "" table "${table}")
string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")

# Data symbols of the DLL (nm types B, D, R, and their local forms).
set(data "")
execute_process(COMMAND ${NM} ${DLL} OUTPUT_VARIABLE syms RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0)
  string(REGEX MATCHALL "[^\n]+" lines "${syms}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [BbDdRr] (.+)$")
      list(APPEND data "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

get_filename_component(dllname ${DLL} NAME)
set(text "LIBRARY ${dllname}\nEXPORTS\n")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] +" "" name "${entry}")
  string(STRIP "${name}" name)
  list(FIND data "${name}" i)
  if(i GREATER_EQUAL 0)
    string(APPEND text "    ${name} DATA\n")
  else()
    string(APPEND text "    ${name}\n")
  endif()
endforeach()
file(WRITE ${DEF} "${text}")
execute_process(COMMAND ${DLLTOOL} -m i386:x86-64 -d ${DEF} -l ${LIB} -D ${dllname} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} could not make ${LIB} from ${DEF}: ${rc}")
endif()
