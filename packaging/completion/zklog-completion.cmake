# Bash and zsh completion of zklog, made from the tool's own help: its
# commands, each command's options (and which of them take a value), and the
# record type names of the types table, which --type and --types complete
# (--types as a comma-separated list). A file option (--input, --cursor-file,
# --ca-file, --cert, --key) completes file names, the log directory directory
# names.
#   cmake -DZKLOG=<zklog> -DOUT=<dir> -P zklog-completion.cmake
# Writes <dir>/zklog (bash) and <dir>/_zklog (zsh).
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../zklog-help.cmake)

set(file_options --input --cursor-file --ca-file --cert --key)
set(type_options --type --types)

# Text for a zsh description inside '...': no quotes, brackets or colons.
function(zsh_text text out)
  string(REPLACE "@SEMI@" "," text "${text}")
  string(REPLACE ":" "," text "${text}")
  string(REGEX REPLACE "@LB@|@RB@|[][:'\\\\`$]" "" text "${text}")
  string(REGEX REPLACE " *\\(.*$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

help_lines(main --help)
parse_help(main)
set(commands "")
set(zsh_commands "")
foreach(item IN LISTS ITEMS_Subcommands)
  string(REPLACE "@TAB@" ";" item "${item}")
  list(GET item 0 c)
  list(GET item 1 d)
  list(APPEND commands ${c})
  zsh_text("${d}" d)
  string(APPEND zsh_commands "    '${c}:${d}'\n")
endforeach()
if(NOT commands)
  message(FATAL_ERROR "zklog --help lists no command")
endif()

# The record type names, from the types table of the commands that show it.
set(types "")
foreach(c IN LISTS commands)
  help_lines(lines ${c} --help)
  parse_help(lines)
  # The types table: "  11 alarm-ack   info: ...".
  set(in_types FALSE)
  foreach(l IN LISTS FOOTER)
    if(l MATCHES "^Record types known by name:$")
      set(in_types TRUE)
    elseif(in_types AND l MATCHES "^ +[0-9]+ +([a-z][a-z0-9-]*) ")
      list(APPEND types ${CMAKE_MATCH_1})
    elseif(in_types)
      set(in_types FALSE)
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES types)
list(JOIN types " " types)

set(bash_cases "")
set(zsh_cases "")
foreach(c IN LISTS commands)
  help_lines(lines ${c} --help)
  parse_help(lines)
  set(all "")
  set(valued "")
  set(zsh_specs "")
  foreach(item IN LISTS ITEMS_Options)
    string(REPLACE "@TAB@" ";" item "${item}")
    list(GET item 0 name)
    list(GET item 1 desc)
    set(rest "")
    if(name MATCHES "^([^ ]+) (.+)$")
      set(name ${CMAKE_MATCH_1})
      set(rest ${CMAKE_MATCH_2})
    endif()
    string(REPLACE "," ";" flags "${name}")
    zsh_text("${desc}" zdesc)
    foreach(f IN LISTS flags)
      list(APPEND all ${f})
      if(rest STREQUAL "")
        string(APPEND zsh_specs "      '${f}[${zdesc}]'\n")
      else()
        list(APPEND valued ${f})
        if(f IN_LIST type_options)
          if(f STREQUAL "--types")
            set(action "_values -s , type ${types}")
          else()
            set(action "(${types})")
          endif()
        elseif(f IN_LIST file_options)
          set(action "_files")
        else()
          set(action " ")
        endif()
        string(APPEND zsh_specs "      '${f}[${zdesc}]:value:${action}'\n")
      endif()
    endforeach()
  endforeach()
  if(ITEMS_Positionals)
    string(APPEND zsh_specs "      '1:log directory:_files -/'\n")
  endif()
  list(JOIN all " " all)
  list(JOIN valued " " valued)
  string(APPEND bash_cases "    ${c}) opts=\"${all}\"; valued=\"${valued}\" ;;\n")
  string(APPEND zsh_cases "    ${c})\n      _arguments -s \\\n${zsh_specs}      ;;\n")
  string(REPLACE "'\n      '" "' \\\n      '" zsh_cases "${zsh_cases}")
endforeach()
list(JOIN commands " " command_words)
list(JOIN file_options "|" file_case)
list(JOIN type_options "|" type_case)

file(WRITE ${OUT}/zklog "# bash completion of zklog: commands, options, record type names.
# Made from zklog's own help when zklog was built.
_zklog() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
  local types=\"${types}\"
  COMPREPLY=()
  if [ \"\$COMP_CWORD\" -eq 1 ]; then
    COMPREPLY=(\$(compgen -W \"${command_words} --help --help-all --version\" -- \"\$cur\"))
    return 0
  fi
  local opts='' valued=''
  case \${COMP_WORDS[1]} in
${bash_cases}    *) return 0 ;;
  esac
  case \" \$valued \" in
    *\" \$prev \"*)
      case \$prev in
        --types)
          local done=''
          case \$cur in *,*) done=\${cur%,*}, ;; esac
          COMPREPLY=(\$(compgen -P \"\$done\" -W \"\$types\" -- \"\${cur##*,}\")) ;;
        ${type_case}) COMPREPLY=(\$(compgen -W \"\$types\" -- \"\$cur\")) ;;
        ${file_case}) COMPREPLY=(\$(compgen -f -- \"\$cur\")) ;;
      esac
      return 0 ;;
  esac
  case \$cur in
    -*) COMPREPLY=(\$(compgen -W \"\$opts\" -- \"\$cur\")) ;;
    *) COMPREPLY=(\$(compgen -d -- \"\$cur\")) ;;
  esac
  return 0
}
complete -F _zklog zklog
")

file(WRITE ${OUT}/_zklog "#compdef zklog
# zsh completion of zklog: commands, options, record type names.
# Made from zklog's own help when zklog was built.
_zklog_types=(${types})

_zklog() {
  local -a commands
  commands=(
${zsh_commands}  )
  if (( CURRENT == 2 )); then
    _describe -t commands 'zklog command' commands
    _arguments '--help[Print help]' '--help-all[Help on every command]' '--version[Print the version]'
    return
  fi
  local command=\$words[2]
  shift words
  (( CURRENT-- ))
  case \$command in
${zsh_cases}  esac
}

_zklog \"\$@\"
")
