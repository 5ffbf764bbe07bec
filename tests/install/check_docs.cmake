# SPDX-License-Identifier: Apache-2.0
# The man pages and shell completion of zklog against the program's own
# help, wherever they are (the build tree: zklog_docs; a Debian package
# unpacked: zklog_packages).
#   cmake -DZKLOG=<zklog> -DMAN=<dir of the *.1.gz> -DBASH_COMPLETION=<file> -DZSH_COMPLETION=<file>
#         -DWORK=<scratch dir> [-DZSH=<zsh>] [-DMAN_PROGRAM=<man>] -P check_docs.cmake
# Checks:
#  - a page for zklog and for every command `zklog --help` lists;
#  - every option `zklog --help-all` shows for a command is in that command's
#    page (the program's own in zklog.1); every command that takes record
#    types (--type, --types, --exclude-types) tells in its help where their
#    names come from (the event catalog and its lookup order), and its page
#    has that section line for line;
#  - man renders every page without a warning;
#  - bash completes the commands, a command's options, directories as the
#    log, and after --type, --types (after a comma too) and --exclude-types
#    the names and groups of the catalog zklog would use: a demo log's
#    (made here with zklog demo), $ZKLOG_CATALOG's, --catalog's, in that
#    order of precedence, and none without a catalog;
#  - zsh reads _zklog (zsh -n), it names every command and option, the type
#    options complete from the catalog, and its catalog lookup finds the
#    same names as bash's.
cmake_minimum_required(VERSION 3.20)
set(failures "")
foreach(v ZKLOG MAN BASH_COMPLETION ZSH_COMPLETION WORK)
  get_filename_component(${v} "${${v}}" ABSOLUTE)
endforeach()

function(run_out out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit ${rc}\n${o}\n${e}")
  endif()
  set(${out} "${o}" PARENT_SCOPE)
  set(${out}_err "${e}" PARENT_SCOPE)
endfunction()

# The page's text with roff's escaped hyphens plain again.
function(page_text name out)
  if(NOT EXISTS ${MAN}/${name}.1.gz)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  run_out(t gzip -dc ${MAN}/${name}.1.gz)
  string(REPLACE "\\-" "-" t "${t}")
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

# --help-all, split into the program's part and each command's.
run_out(all ${ZKLOG} --help-all)
string(REPLACE ";" "," all "${all}")
string(REPLACE "\n" ";" all_lines "${all}")
set(section zklog)
set(commands "")
foreach(l IN LISTS all_lines)
  if(l MATCHES "^([a-z]+)$")
    set(section ${CMAKE_MATCH_1})
    list(APPEND commands ${section})
  elseif(l MATCHES "^ +(-[a-zA-Z],)?(--[a-z][a-z0-9-]*)")
    if(CMAKE_MATCH_1)
      string(REPLACE "," "" short "${CMAKE_MATCH_1}")
      list(APPEND options_${section} ${short})
    endif()
    list(APPEND options_${section} ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT commands)
  message(FATAL_ERROR "zklog --help-all shows no command")
endif()
run_out(main_help ${ZKLOG} --help)
foreach(c IN LISTS commands)
  if(NOT main_help MATCHES "\n  ${c} ")
    list(APPEND failures "--help-all shows a command '${c}' that --help does not list")
  endif()
endforeach()

# A demo log, whose catalog zklog demo writes beside it, and a second
# catalog (a group name with a space); the names each offers, as
# `zklog query --list-types` must print them: every type's name, then every
# group's, in the order they first appear.
function(catalog_names file out)
  file(READ ${file} json)
  string(JSON n LENGTH "${json}" types)
  math(EXPR last "${n} - 1")
  set(names "")
  set(groups "")
  foreach(i RANGE ${last})
    string(JSON name GET "${json}" types ${i} name)
    list(APPEND names "${name}")
    string(JSON group ERROR_VARIABLE no_group GET "${json}" types ${i} group)
    if(NOT no_group AND NOT group STREQUAL "" AND NOT group IN_LIST groups)
      list(APPEND groups "${group}")
    endif()
  endforeach()
  set(${out} ${names} ${groups} PARENT_SCOPE)
endfunction()
set(WORKDIR ${WORK}/completion)
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR}/logdir-a ${WORKDIR}/logdir-b)
file(WRITE ${WORKDIR}/logfile "")
run_out(ignored ${ZKLOG} demo ${WORKDIR}/demo-log)
if(NOT EXISTS ${WORKDIR}/demo-log/zklog-catalog.json)
  message(FATAL_ERROR "zklog demo ${WORKDIR}/demo-log wrote no zklog-catalog.json beside its log")
endif()
catalog_names(${WORKDIR}/demo-log/zklog-catalog.json demo_names)
if(NOT "login" IN_LIST demo_names OR NOT "Sessions" IN_LIST demo_names)
  message(FATAL_ERROR "the demo's catalog names no login or Sessions: ${demo_names}")
endif()
file(WRITE ${WORKDIR}/other-catalog.json [=[
{"zklog-catalog": 1, "types": [
  {"type": 1, "name": "door-open", "group": "Doors and gates"},
  {"type": 2, "name": "door-shut", "group": "Doors and gates"},
  {"type": 3, "name": "gate-open"}]}
]=])
set(other_names "door-open;door-shut;gate-open;Doors and gates")
# Without a catalog on the command line or in the environment, the
# system-wide one is the last resort; the names without any catalog are
# those of the system-wide file where this machine has one.
set(system_names "")
if(EXISTS /etc/zklog/catalog.json)
  catalog_names(/etc/zklog/catalog.json system_names)
endif()
unset(ENV{ZKLOG_CATALOG})

run_out(listed ${ZKLOG} query --list-types ${WORKDIR}/demo-log)
string(REGEX REPLACE "\n$" "" listed "${listed}")
string(REPLACE "\n" ";" listed "${listed}")
if(NOT listed STREQUAL demo_names)
  list(APPEND failures "zklog query --list-types <demo log> prints '${listed}', not the catalog's '${demo_names}'")
endif()

# Every command that takes record types tells where their names come from.
set(catalog_section "")
foreach(c IN LISTS commands)
  set(takes_types FALSE)
  foreach(o --type --types --exclude-types)
    if(o IN_LIST options_${c})
      set(takes_types TRUE)
    endif()
  endforeach()
  if(NOT takes_types)
    continue()
  endif()
  run_out(h ${ZKLOG} ${c} --help)
  string(REGEX MATCH "\nEvent catalog:\n(  [^\n]*\n)+" section "${h}")
  if(section STREQUAL "")
    list(APPEND failures "zklog ${c} --help takes record types but has no 'Event catalog:' section")
    continue()
  endif()
  foreach(word --catalog ZKLOG_CATALOG zklog-catalog.json docs/CATALOG.md "query --list-types")
    string(FIND "${section}" "${word}" at)
    if(at EQUAL -1)
      list(APPEND failures "zklog ${c} --help: its 'Event catalog:' section does not name ${word}")
    endif()
  endforeach()
  set(catalog_section "${section}")
endforeach()
if(catalog_section STREQUAL "")
  list(APPEND failures "no command of zklog --help-all takes --type, --types or --exclude-types")
endif()

# Man pages.
set(pages zklog ${commands})
foreach(page IN LISTS pages)
  if(page STREQUAL "zklog")
    set(name zklog)
  else()
    set(name zklog-${page})
  endif()
  page_text(${name} text)
  if(text STREQUAL "")
    list(APPEND failures "no man page ${name}.1.gz in ${MAN}")
    continue()
  endif()
  if(NOT text MATCHES "\\.SH NAME\n${name} - ")
    list(APPEND failures "${name}.1: no NAME line '${name} - ...'")
  endif()
  foreach(o IN LISTS options_${page})
    if(NOT text MATCHES "\\\\fB${o}\\\\fR")
      list(APPEND failures "${name}.1 leaves out ${o}")
    endif()
  endforeach()
  if(page STREQUAL "zklog")
    run_out(h ${ZKLOG} --help)
  else()
    run_out(h ${ZKLOG} ${page} --help)
  endif()
  # The help's "Event catalog:" section, line for line in the page's EVENT
  # CATALOG (the page drops the help's indent of two).
  string(REGEX MATCH "\nEvent catalog:\n(  [^\n]*\n)+" section "${h}")
  if(NOT section STREQUAL "")
    string(FIND "${text}" ".SH EVENT CATALOG\n.nf\n" at)
    if(at EQUAL -1)
      list(APPEND failures "${name}.1 has no EVENT CATALOG section, which its --help has")
    else()
      string(SUBSTRING "${text}" ${at} -1 rest)
      string(REGEX REPLACE "^\nEvent catalog:\n" "" section "${section}")
      string(REGEX REPLACE "\n$" "" section "${section}")
      string(REPLACE ";" "@SEMI@" section "${section}")
      string(REPLACE "\n" ";" section_lines "${section}")
      foreach(l IN LISTS section_lines)
        string(SUBSTRING "${l}" 2 -1 l)
        string(REPLACE "@SEMI@" ";" l "${l}")
        string(FIND "${rest}" "\n${l}\n" found)
        if(found EQUAL -1)
          list(APPEND failures "${name}.1: its EVENT CATALOG leaves out the help's line '${l}'")
        endif()
      endforeach()
    endif()
  endif()
  if(MAN_PROGRAM)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
                    ${MAN_PROGRAM} --warnings -E UTF-8 -l -Tutf8 -Z ${MAN}/${name}.1.gz
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE warnings)
    if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
      list(APPEND failures "man ${name}.1: exit ${rc}: ${warnings}")
    endif()
  endif()
endforeach()

# bash: what _zklog offers for the words typed so far (the last one being
# completed).
# COMPLETE_ENV: environment settings for bash (VAR=value ...); the zklog
# under test comes first on PATH, as the one the completion asks for names.
get_filename_component(zklog_dir ${ZKLOG} DIRECTORY)
set(COMPLETE_ENV "")
function(bash_complete out)
  list(LENGTH ARGN n)
  math(EXPR cword "${n} - 1")
  list(JOIN ARGN " " words)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZKLOG_CATALOG "PATH=${zklog_dir}:$ENV{PATH}" ${COMPLETE_ENV}
    bash --norc --noprofile -c
    "source \"$1\"; COMP_WORDS=(${words}); COMP_CWORD=${cword}; _zklog; printf '%s\\n' \"\${COMPREPLY[@]}\"" bash
    ${BASH_COMPLETION}
    RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e WORKING_DIRECTORY ${WORKDIR})
  if(NOT rc EQUAL 0 OR NOT e STREQUAL "")
    message(FATAL_ERROR "bash completion of '${words}': exit ${rc}\n${e}")
  endif()
  string(REGEX REPLACE "\n$" "" o "${o}")
  string(REPLACE "\n" ";" o "${o}")
  set(${out} "${o}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS ${BASH_COMPLETION})
  list(APPEND failures "no bash completion ${BASH_COMPLETION}")
else()
  bash_complete(got zklog "''")
  foreach(c IN LISTS commands)
    if(NOT c IN_LIST got)
      list(APPEND failures "bash: 'zklog <TAB>' does not offer ${c} (offers ${got})")
    endif()
  endforeach()
  foreach(c IN LISTS commands)
    bash_complete(got zklog ${c} --)
    foreach(o IN LISTS options_${c})
      if(o MATCHES "^--" AND NOT o IN_LIST got)
        list(APPEND failures "bash: 'zklog ${c} --<TAB>' does not offer ${o}")
      endif()
    endforeach()
  endforeach()
  # The catalog's names after the type options: <environment> <expected>
  # <words typed>, in bash's words (it breaks --catalog=FILE at '='), paths
  # relative to WORKDIR. A name with a space comes quoted.
  string(REPLACE "Doors and gates" "Doors\\ and\\ gates" other_offered "${other_names}")
  set(demo_env ZKLOG_CATALOG=${WORKDIR}/demo-log/zklog-catalog.json)
  set(other_env ZKLOG_CATALOG=${WORKDIR}/other-catalog.json)
  set(none_env ZKLOG_CATALOG=${WORKDIR}/no-such-catalog.json)
  function(expect_names env expected)
    set(COMPLETE_ENV ${${env}})
    bash_complete(got ${ARGN})
    if(NOT got STREQUAL "${expected}")
      list(JOIN ARGN " " typed)
      list(APPEND failures "bash (${env}): '${typed}<TAB>' offers '${got}', not '${expected}'")
      set(failures "${failures}" PARENT_SCOPE)
    endif()
  endfunction()
  set(no_env "")
  # The log directory's catalog, for each type option.
  expect_names(no_env "${demo_names}" zklog write demo-log --type "''")
  expect_names(no_env "login,login;login,logout;login,login-failed" zklog query demo-log --types login,lo)
  expect_names(no_env "Sessions" zklog query demo-log --exclude-types Sess)
  expect_names(no_env "1,record-start;1,record-stop" zklog query --since today demo-log --types 1,re)
  # $ZKLOG_CATALOG without a log directory, and over the log directory's.
  expect_names(demo_env "${demo_names}" zklog query --types "''")
  expect_names(other_env "${other_offered}" zklog query demo-log --types "''")
  expect_names(other_env "Doors\\ and\\ gates" zklog query demo-log --types "'Doors\\ a'")
  # --catalog over both, as --catalog FILE and --catalog=FILE.
  expect_names(demo_env "${other_offered}" zklog query --catalog other-catalog.json demo-log --types "''")
  expect_names(demo_env "gate-open" zklog write --catalog = other-catalog.json demo-log --type g)
  # No catalog: the value of another option is no log directory; a catalog
  # that cannot be read offers nothing and prints nothing.
  expect_names(no_env "${system_names}" zklog write --input demo-log --type "''")
  expect_names(no_env "${system_names}" zklog query logdir-a --types "''")
  expect_names(none_env "" zklog query --types "''")
  bash_complete(got zklog info log)
  if(NOT got STREQUAL "logdir-a;logdir-b")
    list(APPEND failures "bash: 'zklog info log<TAB>' offers '${got}', not the directories alone")
  endif()
  bash_complete(got zklog nosuchcommand --)
  if(NOT got STREQUAL "")
    list(APPEND failures "bash: an unknown command's options complete as '${got}'")
  endif()
endif()

if(NOT EXISTS ${ZSH_COMPLETION})
  list(APPEND failures "no zsh completion ${ZSH_COMPLETION}")
else()
  file(READ ${ZSH_COMPLETION} zsh_text)
  if(NOT zsh_text MATCHES "^#compdef zklog\n")
    list(APPEND failures "_zklog does not start with #compdef zklog")
  endif()
  foreach(c IN LISTS commands)
    if(NOT zsh_text MATCHES "'${c}:" OR NOT zsh_text MATCHES "\n    ${c}\\)\n")
      list(APPEND failures "_zklog leaves out the command ${c}")
    endif()
  endforeach()
  foreach(c IN LISTS commands)
    foreach(o IN LISTS options_${c})
      if(NOT zsh_text MATCHES "'${o}\\[")
        list(APPEND failures "_zklog leaves out ${o} (of ${c})")
      endif()
    endforeach()
  endforeach()
  foreach(want "'--type\\[[^'\n]*\\]:value:_zklog_type'" "'--types\\[[^'\n]*\\]:value:_zklog_type_list'"
               "'--exclude-types\\[[^'\n]*\\]:value:_zklog_type_list'")
    if(NOT zsh_text MATCHES "${want}")
      list(APPEND failures "_zklog does not complete a type option from the catalog (no ${want})")
    endif()
  endforeach()
  if(ZSH)
    execute_process(COMMAND ${ZSH} -n ${ZSH_COMPLETION} RESULT_VARIABLE rc ERROR_VARIABLE e)
    if(NOT rc EQUAL 0)
      list(APPEND failures "zsh -n _zklog: exit ${rc}: ${e}")
    endif()
    # The catalog lookup of _zklog: the names it finds for the --catalog
    # (opt_args) and the log directory (line) _arguments passes it.
    function(expect_zsh_names env expected catalog dir)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZKLOG_CATALOG ${${env}}
        ${ZSH} -f -c "source \"$1\"; typeset -A opt_args; opt_args=(); [[ -n $3 ]] && opt_args[--catalog]=$3; line=($4); _zklog_program=$2; typeset -a names; _zklog_catalog_names; print -rl -- $names"
        zsh ${ZSH_COMPLETION} ${ZKLOG} "${catalog}" "${dir}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e WORKING_DIRECTORY ${WORKDIR})
      string(REGEX REPLACE "\n$" "" o "${o}")
      string(REPLACE "\n" ";" o "${o}")
      if(NOT rc EQUAL 0 OR NOT e STREQUAL "" OR NOT o STREQUAL "${expected}")
        list(APPEND failures "zsh (${env}, --catalog '${catalog}', directory '${dir}'): _zklog finds '${o}', not '${expected}' (exit ${rc}: ${e})")
        set(failures "${failures}" PARENT_SCOPE)
      endif()
    endfunction()
    expect_zsh_names(no_env "${demo_names}" "" demo-log)
    expect_zsh_names(other_env "${other_names}" "" demo-log)
    expect_zsh_names(demo_env "${other_names}" other-catalog.json demo-log)
    expect_zsh_names(no_env "${system_names}" "" logdir-a)
  endif()
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH commands n)
message(STATUS "man pages and completion of zklog and its ${n} commands: every option, the catalog's names")
