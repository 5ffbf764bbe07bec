# SPDX-License-Identifier: Apache-2.0
# zklog_unicode_paths (Windows lane, under Wine): log folders named with
# spaces and with characters outside any one ANSI code page.
#
#   cmake -DEMULATOR=<wine> -DZKLOG=<zklog.exe> -DC_HOST=<c_host.exe> -DSCRIPT=<script>
#         -P run_unicode_paths.cmake
#
# For each folder zklog.exe (its command line reaches it as UTF-16) makes a
# log and writes the same user name twice, once stored as UTF-8 and once as
# CP1252 (--encoding CP1252); a query finds each by the name, without and
# with --encoding CP1252, and verify finds the log sound. The folder must
# exist under its own name, and on a console (Wine's, on a pseudo-terminal
# that script(1) gives it) the name and the user show as they are. Then
# c_host, a host in C through ZKLogInitialize (the ANSI code page), writes a
# log in "VMS Host Café" and in a folder whose path is longer than MAX_PATH,
# and both are read back.
cmake_minimum_required(VERSION 3.20)
set(ENV{LC_ALL} C.UTF-8)  # Wine turns the UTF-8 arguments into UTF-16

function(zklog)
  execute_process(COMMAND ${EMULATOR} ${ZKLOG} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "zklog ${line} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect text what)
  string(FIND "${out}" "${text}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${what}: no \"${text}\" in\n${out}")
  endif()
endfunction()

set(user "José Müller")
foreach(folder "VMS Host logs" "Žurnál 日志 ÆØÅ")
  file(REMOVE_RECURSE "${folder}")
  zklog(write "${folder}" --create --type 10 --user "${user}" --info 2)
  zklog(write "${folder}" --type 10 --user "${user}" --info 3 --encoding CP1252)
  if(NOT IS_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${folder}")
    file(GLOB here "*")
    message(FATAL_ERROR "\"${folder}\" was not made under its name; here: ${here}")
  endif()
  # Stored as UTF-8: found by the name as it is.
  zklog(query "${folder}" --user "${user}" --format csv)
  expect("10,,2,${user}," "${folder}: the UTF-8 record")
  string(FIND "${out}" "10,,3," at)
  if(NOT at LESS 0)
    message(FATAL_ERROR "${folder}: the CP1252 record matched the UTF-8 name:\n${out}")
  endif()
  # Stored as CP1252: found and shown by the same name through --encoding.
  zklog(query "${folder}" --encoding CP1252 --user "${user}" --format csv)
  expect("10,,3,${user}," "${folder}: the CP1252 record")
  # A part of the name, case-insensitively.
  zklog(query "${folder}" --user "~josé" --format csv)
  expect("10,,2,${user}," "${folder}: --user ~josé")
  zklog(verify "${folder}")
  expect("sound" "${folder}: verify")

  # On a console: WriteConsoleW shows the UTF-8 the tool writes, whatever
  # the console's code page.
  set(transcript ${CMAKE_CURRENT_BINARY_DIR}/console.txt)
  file(REMOVE ${transcript})
  execute_process(COMMAND ${SCRIPT} -qec "stty cols 400 rows 50; ${EMULATOR} ${ZKLOG} query '${folder}' --user '~josé'; ${EMULATOR} ${ZKLOG} verify '${folder}'" ${transcript}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
  file(READ ${transcript} out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${folder}: zklog on a console failed (${rc}):\n${out}")
  endif()
  expect("${user}" "${folder}: the console's query")
  expect("${folder}: sound" "${folder}: the console's verify")
  message(STATUS "${folder}: written, found in UTF-8 and CP1252, verified, shown on a console")
endforeach()

# A host through the ANSI entry point (its argv in the ANSI code page, CP1252
# here), in a folder with spaces and a character of that code page: the
# folder gets the name the ...A calls would give it.
set(folder "VMS Host Café")
file(REMOVE_RECURSE "${folder}")
execute_process(COMMAND ${EMULATOR} ${C_HOST} "${folder}" write RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "c_host write in \"${folder}\" failed (${rc}): ${err}")
endif()
if(NOT IS_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${folder}")
  file(GLOB here "*")
  message(FATAL_ERROR "c_host did not make \"${folder}\"; here: ${here}")
endif()
zklog(query "${folder}" --format csv)
expect("Gate camera 39" "${folder}: the host's newest record")
zklog(verify "${folder}")
expect("sound" "${folder}: verify")
message(STATUS "${folder}: the host's log read back and verified")

# A log folder whose path is longer than MAX_PATH (260): the layer gives
# such paths the \\?\ prefix before their full form.
set(long "long")
foreach(i RANGE 1 5)
  string(APPEND long "/level ${i} of a deep folder tree, with a long name each time")
endforeach()
file(MAKE_DIRECTORY "${long}")
string(LENGTH "${CMAKE_CURRENT_BINARY_DIR}/${long}/log" length)
if(length LESS 300)
  message(FATAL_ERROR "the long path is only ${length} characters")
endif()
execute_process(COMMAND ${EMULATOR} ${C_HOST} "${long}/log" write RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "c_host write in a ${length}-character path failed (${rc}): ${err}")
endif()
execute_process(COMMAND ${EMULATOR} ${C_HOST} "${long}/log" query RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "\n" lines "${out}")
list(LENGTH lines count)
if(NOT rc EQUAL 0 OR count LESS 1)
  message(FATAL_ERROR "c_host query in a ${length}-character path failed (${rc}): ${out}${err}")
endif()
file(GLOB files "${long}/log/*")
list(LENGTH files nfiles)
if(NOT nfiles EQUAL 2)
  message(FATAL_ERROR "the long path's log folder holds ${nfiles} files, not 2")
endif()
message(STATUS "a ${length}-character path: the host's log written and read back (${count} lines)")
