# SPDX-License-Identifier: Apache-2.0
# Reading zklog's own help, for the man pages (man/zklog-man.cmake) and the
# shell completion (completion/zklog-completion.cmake): both are made from
# what the program says of itself, so neither can drift from it.
#   include(zklog-help.cmake), then help_lines(<var> <arguments of zklog>)
#   and parse_help(<var>); ZKLOG names the program.

# Help text as a CMake list of lines. Semicolons and square brackets would
# split or join CMake's lists: they travel as @SEMI@, @LB@ and @RB@.
function(help_lines out)
  execute_process(COMMAND ${ZKLOG} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zklog ${ARGN}: exit ${rc}")
  endif()
  string(REPLACE ";" "@SEMI@" text "${text}")
  string(REPLACE "[" "@LB@" text "${text}")
  string(REPLACE "]" "@RB@" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help of one program or command as lists:
#   DESCRIPTION_LINE  the first line (unless it is "Usage:")
#   USAGE             the usage line without "Usage: "
#   ITEMS_<section>   "name@TAB@description" of each item of Positionals,
#                     Options and Subcommands
#   FOOTER            the lines after the last section
macro(parse_help lines)
  set(DESCRIPTION_LINE "")
  set(USAGE "")
  set(ITEMS_Positionals "")
  set(ITEMS_Options "")
  set(ITEMS_Subcommands "")
  set(FOOTER "")
  set(_section "")
  set(_pending "")
  set(_first TRUE)
  foreach(l IN LISTS ${lines})
    if(_first AND NOT l MATCHES "^Usage: ")
      set(DESCRIPTION_LINE "${l}")
    elseif(l MATCHES "^Usage: (.*)$")
      set(USAGE "${CMAKE_MATCH_1}")
    elseif(l MATCHES "^(Positionals|Options|Subcommands):$")
      set(_section ${CMAKE_MATCH_1})
    elseif(l STREQUAL "")
      if(_section STREQUAL "footer")
        list(APPEND FOOTER "")
      endif()
    elseif(NOT _section STREQUAL "" AND NOT _section STREQUAL "footer" AND l MATCHES "^  [^ ]")
      # CLI11 puts the description at column 30, or on the next line when
      # the name reaches it.
      string(LENGTH "${l}" n)
      set(_desc "")
      if(n GREATER 30)
        string(SUBSTRING "${l}" 28 2 gap)
        string(SUBSTRING "${l}" 30 -1 _desc)
      endif()
      if(n GREATER 30 AND gap STREQUAL "  ")
        string(SUBSTRING "${l}" 2 28 _name)
        string(STRIP "${_name}" _name)
        list(APPEND ITEMS_${_section} "${_name}@TAB@${_desc}")
        set(_pending "")
      else()
        string(STRIP "${l}" _pending)
      endif()
    elseif(NOT _pending STREQUAL "" AND l MATCHES "^                              (.*)$")
      list(APPEND ITEMS_${_section} "${_pending}@TAB@${CMAKE_MATCH_1}")
      set(_pending "")
    else()
      set(_section footer)
      list(APPEND FOOTER "${l}")
    endif()
    set(_first FALSE)
  endforeach()
endmacro()

