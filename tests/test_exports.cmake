# SPDX-License-Identifier: Apache-2.0
# The export table of the shared ZKLog.
#
#   cmake -DFORMAT=pe  -DTOOL=<x86_64-w64-mingw32-objdump> -DLIBRARY=ZKLog.dll    -P test_exports.cmake
#   cmake -DFORMAT=elf -DTOOL=<nm>                         -DLIBRARY=libZKLog.so -P test_exports.cmake
#
# A host finds the eleven entry points under their plain C names, and the
# classes that the public headers mark ZKLOG_API (IZKFSLogList, CFSObject,
# IZKInterface, IZKFSLogSystem, IDisk). Nothing of the engine inside (the
# device, the writer and reader, the log system implementation) leaves the
# library.
#
# PE: the export table must hold exactly the eleven C names and members of
# the exported classes. ELF: the dynamic symbols must include the eleven C
# names; other defined names must belong to the exported classes, be the
# linker's own, or be weak instances of the C++ library's templates.
cmake_minimum_required(VERSION 3.20)
foreach(v FORMAT TOOL LIBRARY)
  if(NOT ${v})
    message(FATAL_ERROR "test_exports: ${v} not given")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "test_exports: ${LIBRARY} does not exist")
endif()

# KIND: which shipped library (ZKLog unless given). Each may export its public
# names only; none may export the Win32 file layer or the fault seam.
if(NOT KIND)
  set(KIND ZKLog)
endif()
if(KIND STREQUAL "ZKLog")
  set(ENTRY_POINTS
    ZKLogInitialize ZKLogInvalidate ZKGetLogSystem ZKLogFormatDisk ZKLogWrite ZKLogFlush
    ZKLogClear ZKLogOpen ZKLogSetup ZKLogRead ZKLogClose
    # and the plain C interface beside them (zklog_c.h, ZKLogVersion.h)
    ZKLogVersion ZKLogVersionNumber ZKLogSetupRange ZKLogReadItems
    ZKLogResultString ZKLogTimeNow ZKLogTimeMake ZKLogTimeFromText ZKLogTimeToText
    ZKLogInitializeUtf8 ZKLogSetPrintHandler ZKLogMapPath
    ZKLogOpenReadOnly ZKLogGetReadStatus ZKLogReadLayout ZKLogReadEntries ZKLogReadSlots)
  set(EXPORTED_CLASSES IZKFSLogList CFSObject IZKInterface IZKFSLogSystem IDisk)
  # Named in the failure message when they appear.
  set(INTERNAL_CLASSES IDiskIO IDiskSTD IDiskFile IDiskFileSTD IDiskLog IDiskLogFile CZKFSLogSystem)
  # The members of the list class a host links against.
  set(REQUIRED_MANGLED
    _ZN12IZKFSLogListC1Ev                   # IZKFSLogList()
    _ZN12IZKFSLogListC1ERKS_                # IZKFSLogList(const IZKFSLogList&)
    _ZN12IZKFSLogListaSERKS_                # operator=
    _ZN12IZKFSLogListD1Ev                   # ~IZKFSLogList()
    _ZN12IZKFSLogList8ToStringER9CZKString  # ToString(CZKString&)
    _ZN12IZKFSLogList4DumpEv)               # Dump()
elseif(KIND STREQUAL "ZKBase")
  set(ENTRY_POINTS "")
  set(EXPORTED_CLASSES CZKObject CZKMutex CZKString CZKTime CZKList CZKPageBuffer
    ::ZKSetPrintHandler ::ZKPrintEnabled ::ZKPrintf ::ZKPrintToStderr)
  set(INTERNAL_CLASSES "")
  set(REQUIRED_MANGLED _ZN8CZKMutex4LockEv _ZN7CZKTime5ParseEPKc)
elseif(KIND STREQUAL "ZUZEBase")
  set(ENTRY_POINTS "")
  set(EXPORTED_CLASSES CZKFSDiskInfo)
  set(INTERNAL_CLASSES "")
  set(REQUIRED_MANGLED _ZN13CZKFSDiskInfo5ClearEv)
else()
  message(FATAL_ERROR "test_exports: KIND must be ZKLog, ZKBase or ZUZEBase, not ${KIND}")
endif()
# The file layer and its test seam stay out of every shipped library.
set(FORBIDDEN CreateFileA SetFilePointerEx ReadFile WriteFile FlushFileBuffers CloseHandle GetLastError
  SetLastError GetDiskFreeSpaceA CreateDirectoryA)
# Defined by the ELF linker in every shared object.
set(ELF_LINKER_SYMBOLS _init _fini _edata _end __bss_start)

# --- Read the table -----------------------------------------------------------
# symbols: the exported names; weak: (ELF) the names defined weak.
set(symbols "")
set(weak "")
if(FORMAT STREQUAL "pe")
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} -p ${LIBRARY} failed: ${rc}")
  endif()
  # The name pointer table: "\t[   3] ZKLogWrite", up to the next blank line.
  string(FIND "${out}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    message(FATAL_ERROR "${LIBRARY} has no export name table:\n${out}")
  endif()
  string(SUBSTRING "${out}" ${at} -1 table)
  string(REGEX REPLACE "\r" "" table "${table}")
  string(REGEX REPLACE "\n[ \t]*\n.*" "" table "${table}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] +" "" name "${entry}")
    string(STRIP "${name}" name)
    list(APPEND symbols "${name}")
  endforeach()
elseif(FORMAT STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} -D --defined-only ${LIBRARY} failed: ${rc}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>"
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) +([^ @]+)")
      list(APPEND symbols "${CMAKE_MATCH_2}")
      if(CMAKE_MATCH_1 MATCHES "^[WwVvu]$")
        list(APPEND weak "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
else()
  message(FATAL_ERROR "test_exports: FORMAT must be pe or elf, not ${FORMAT}")
endif()

list(LENGTH symbols count)
message(STATUS "${LIBRARY}: ${count} exported names")
if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()

# --- Classify -----------------------------------------------------------------
# The outermost scope of an Itanium-mangled name: a class or namespace name,
# "std" for the C++ library, or "::name" for a function at global scope.
function(zk_scope_of symbol out)
  set(s "${symbol}")
  string(REGEX REPLACE "^_ZTh(n?[0-9]+)_" "_Z" s "${s}")                # this-adjusting thunk
  string(REGEX REPLACE "^_ZTv(n?[0-9]+)_(n?[0-9]+)_" "_Z" s "${s}")     # virtual thunk
  set(is_type FALSE)
  if(s MATCHES "^_ZT[VITS]")                                             # vtable, VTT, typeinfo, its name
    set(is_type TRUE)
  endif()
  string(REGEX REPLACE "^_ZT[VITSWH]" "_Z" s "${s}")
  string(REGEX REPLACE "^_ZGV" "_Z" s "${s}")                            # guard variable
  string(REGEX REPLACE "^_ZZ" "_Z" s "${s}")                             # local static
  if(s MATCHES "^_ZN[rVKRO]*(St|Sa|Sb|Ss|Si|So|Sd)" OR s MATCHES "^_ZS[tabsiod]")
    set(${out} "std" PARENT_SCOPE)
    return()
  endif()
  set(prefix "")
  if(s MATCHES "^_ZN[rVKRO]*([0-9]+)")
    set(len "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^(_ZN[rVKRO]*)[0-9]+.*" "\\1" head "${s}")
  elseif(s MATCHES "^_Z([0-9]+)")
    set(len "${CMAKE_MATCH_1}")
    set(head "_Z")
    if(NOT is_type)
      set(prefix "::")
    endif()
  else()
    set(${out} "?" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${head}${len}" skip)
  string(SUBSTRING "${s}" ${skip} ${len} name)
  set(${out} "${prefix}${name}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(name IN LISTS ENTRY_POINTS REQUIRED_MANGLED)
  if(NOT name IN_LIST symbols)
    list(APPEND failures "missing export: ${name}")
  endif()
endforeach()

foreach(sym IN LISTS symbols)
  string(REGEX MATCH "^(ZKFault|ZKPowerCut|ZKWin32)" seam "${sym}")
  if(sym IN_LIST FORBIDDEN OR seam)
    list(APPEND failures "the file layer or its fault seam is exported: ${sym}")
    continue()
  endif()
  if(NOT sym MATCHES "^_Z")
    # A plain name: an entry point, or (ELF) the linker's own.
    if(sym IN_LIST ENTRY_POINTS)
      continue()
    endif()
    if(FORMAT STREQUAL "elf" AND sym IN_LIST ELF_LINKER_SYMBOLS)
      continue()
    endif()
    list(APPEND failures "unexpected export: ${sym}")
    continue()
  endif()
  zk_scope_of("${sym}" scope)
  if(scope IN_LIST EXPORTED_CLASSES)
    continue()
  endif()
  # Weak instances of the C++ library's templates keep default visibility in
  # an ELF object; they are not part of ZKLog's interface.
  if(FORMAT STREQUAL "elf" AND sym IN_LIST weak AND scope MATCHES "^(std|__gnu_cxx|__cxxabiv1)$")
    continue()
  endif()
  if(scope IN_LIST INTERNAL_CLASSES)
    list(APPEND failures "engine internal exported: ${sym} (class ${scope})")
  else()
    list(APPEND failures "unexpected export: ${sym} (scope ${scope})")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  list(JOIN symbols "\n  " all)
  message(FATAL_ERROR "export table of ${LIBRARY} is wrong:\n  ${text}\nexported names:\n  ${all}")
endif()
message(STATUS "export table of ${LIBRARY}: the public names of ${KIND} only")
