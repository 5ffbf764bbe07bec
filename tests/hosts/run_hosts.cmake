# SPDX-License-Identifier: Apache-2.0
# zklog_c_host: c_host writes a fresh log in LOG and searches it; cxx_host
# searches it through the C++ interface; both must print the same 8 records.
#   cmake [-DEMULATOR=wine64] -DC_HOST=c_host -DCXX_HOST=cxx_host -DLOG=<dir> -P run_hosts.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${LOG})

function(run out)
  execute_process(COMMAND ${EMULATOR} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit ${rc}\n${text}\n${err}")
  endif()
  string(REPLACE "\r" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run(ignored ${C_HOST} ${LOG} write)
run(from_c ${C_HOST} ${LOG} query)
run(from_cxx ${CXX_HOST} ${LOG})
run(from_readonly ${C_HOST} ${LOG} readonly)

string(REGEX MATCHALL "[^\n]+" lines "${from_c}")
list(LENGTH lines n)
if(NOT n EQUAL 8)
  message(FATAL_ERROR "c_host found ${n} records, not 8:\n${from_c}")
endif()
# Newest first: minute 28 of type 3 down to minute 11 of type 1.
list(GET lines 0 first)
list(GET lines 7 last)
if(NOT first STREQUAL "2026-03-01 10:28:00|3|1028|op28|7|Gate camera 28|North|2|ch0|-28" OR
   NOT last STREQUAL "2026-03-01 10:11:00|1|1011|op11|7|Gate camera 11|North|2|ch3|-11")
  message(FATAL_ERROR "c_host's records are not the ones written:\n${from_c}")
endif()
if(NOT from_c STREQUAL from_cxx)
  message(FATAL_ERROR "the C and the C++ interface found different records:\nC:\n${from_c}\nC++:\n${from_cxx}")
endif()
if(NOT from_c STREQUAL from_readonly)
  message(FATAL_ERROR "the read-only open found other records:\nC:\n${from_c}\nread-only:\n${from_readonly}")
endif()
message(STATUS "c_host, its read-only open and cxx_host: the same ${n} records")
