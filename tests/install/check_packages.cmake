# SPDX-License-Identifier: Apache-2.0
# zklog_packages: CPack makes the Debian packages, and a Debian admin would
# take them:
#  - lintian finds no error and no warning in any .deb or -dbgsym .ddeb;
#  - each holds exactly the files it should (the libraries in the multiarch
#    folder, usr/share/doc/<package>/copyright and changelog.gz, the man
#    pages, completion, the unit and its settings in zklog) and names the
#    packages it needs; the control files: shlibs and the ldconfig trigger
#    of the library packages, zklog's postinst and conffiles, no script that
#    removes anything;
#  - unpacked into a scratch root (dpkg -x, never onto this machine): no
#    binary has an rpath or debug information, the -dbgsym packages hold the
#    debug files of their build ids, the packaged zklog runs and says the
#    version, its man pages and completion cover its help (check_docs.cmake),
#    the unit names the program, settings, group and page the packages
#    hold, the copyright files are machine-readable Apache-2.0, the changelog
#    names this version, and python3-zklog imports on the packaged library
#    and folds case through its native side;
#  - zklog's postinst, run with stubs of getent and addgroup first on PATH
#    (no systemctl, no change to this machine), makes the zklog group once
#    and only on configure, and fails when addgroup fails.
#   cmake -DBUILD=<build tree> -DCPACK=<cpack> -DDPKG_DEB=<dpkg-deb> -DLINTIAN=<lintian> -DVERSION=<x.y.z>
#         -DLIBDIR=<lib/multiarch> -DWORK=<dir> -DSOURCE=<source tree> -DPYTHON=<python3>
#         [-DWITH_TOOL=ON] [-DWITH_VIEWER=1] [-DWITH_FORWARD=1] [-DZSH=<zsh>] [-DMAN_PROGRAM=<man>]
#         -P check_packages.cmake
# (zklog only when the tool is built, libzklogviewer only with the viewer.)
cmake_minimum_required(VERSION 3.20)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(REMOVE_RECURSE ${BUILD}/packages ${WORK})
file(MAKE_DIRECTORY ${WORK}/control)
execute_process(COMMAND ${CPACK} -G DEB --config ${BUILD}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${rc}):\n${out}\n${err}")
endif()
set(failures "")

function(run_out out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit ${rc}\n${o}\n${e}")
  endif()
  set(${out} "${o}" PARENT_SCOPE)
endfunction()

set(L ${LIBDIR})
set(headers
  usr/include/ZKBase/ZKBase.h usr/include/ZKLog/IDisk.h usr/include/ZKLog/IZKFSLogSystem.h usr/include/ZKLog/ZKLog.h
  usr/include/ZKLog/ZKLogCodes.h usr/include/ZKLog/ZKLogDefs.h usr/include/ZKLog/ZKLogExport.h
  usr/include/ZKLog/ZKLogFormat.h usr/include/ZKLog/ZKLogVersion.h usr/include/ZKLog/zklog_c.h
  usr/include/ZUZEBase/ZUZEBase.h usr/include/ZKViewer/ZKViewer.h)
macro(doc package)
  list(APPEND expect_${package} usr/share/doc/${package}/changelog.gz usr/share/doc/${package}/copyright)
endmacro()
set(expect_libzklog${major}
  "usr/${L}/libZKBase.so.${major} -> libZKBase.so.${VERSION}" usr/${L}/libZKBase.so.${VERSION}
  "usr/${L}/libZKLog.so.${major} -> libZKLog.so.${VERSION}" usr/${L}/libZKLog.so.${VERSION}
  "usr/${L}/libZUZEBase.so.${major} -> libZUZEBase.so.${VERSION}" usr/${L}/libZUZEBase.so.${VERSION})
doc(libzklog${major})
set(expect_libzklog-dev ${headers}
  usr/${L}/cmake/ZKLog/ZKLogConfig.cmake usr/${L}/cmake/ZKLog/ZKLogConfigVersion.cmake
  usr/${L}/cmake/ZKLog/ZKLogTargets-BUILDTYPE.cmake usr/${L}/cmake/ZKLog/ZKLogTargets.cmake
  "usr/${L}/libZKBase.so -> libZKBase.so.${major}" "usr/${L}/libZKLog.so -> libZKLog.so.${major}"
  "usr/${L}/libZUZEBase.so -> libZUZEBase.so.${major}" usr/${L}/pkgconfig/zklog.pc)
doc(libzklog-dev)
set(expect_python3-zklog usr/lib/python3/dist-packages/zklog/__init__.py usr/lib/python3/dist-packages/zklog/__main__.py
  usr/lib/python3/dist-packages/zklog/catalog.py usr/lib/python3/dist-packages/zklog/filters.py
  usr/lib/python3/dist-packages/zklog/when.py usr/lib/python3/dist-packages/zklog/_native.py
  usr/lib/python3/dist-packages/zklog/_zkrecord.so)
doc(python3-zklog)
# The man pages: zklog's and one per command that zklog --help lists.
run_out(main_help ${BUILD}/bin/zklog --help)
string(REGEX MATCH "\nSubcommands:\n.*" listed "${main_help}")
string(REGEX MATCHALL "\n  [a-z]+ " listed "${listed}")
set(expect_zklog usr/bin/zklog usr/share/man/man1/zklog.1.gz usr/share/bash-completion/completions/zklog
  usr/share/zsh/vendor-completions/_zklog lib/systemd/system/zklog-forward.service etc/default/zklog-forward)
foreach(c IN LISTS listed)
  string(STRIP "${c}" c)
  list(APPEND expect_zklog usr/share/man/man1/zklog-${c}.1.gz)
endforeach()
doc(zklog)
set(depends_libzklog${major} "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(depends_libzklog-dev "libzklog${major} (= ${VERSION})")
set(depends_python3-zklog "libzklog${major} (= ${VERSION}), libutf8proc2, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, python3:any")
set(tool_depends "libutf8proc2, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, adduser")
set(depends_zklog "libzklog${major} (= ${VERSION}), ${tool_depends}")
set(packages libzklog${major} libzklog-dev python3-zklog)
set(dbgsym libzklog${major} python3-zklog)
if(WITH_VIEWER)
  set(expect_libzklogviewer${major}
    "usr/${L}/libZKLogViewer.so.${major} -> libZKLogViewer.so.${VERSION}" usr/${L}/libZKLogViewer.so.${VERSION})
  doc(libzklogviewer${major})
  list(APPEND expect_libzklog-dev "usr/${L}/libZKLogViewer.so -> libZKLogViewer.so.${major}"
    usr/${L}/pkgconfig/zklog-viewer.pc)
  set(depends_libzklogviewer${major}
    "libzklog${major} (= ${VERSION}), libcpp-httplib0.11, libutf8proc2, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  set(depends_libzklog-dev "libzklogviewer${major} (= ${VERSION}), libzklog${major} (= ${VERSION})")
  set(depends_zklog "libzklogviewer${major} (= ${VERSION}), libzklog${major} (= ${VERSION}), ${tool_depends}")
  list(APPEND packages libzklogviewer${major})
  list(APPEND dbgsym libzklogviewer${major})
endif()
if(WITH_FORWARD)
  string(APPEND depends_zklog ", libgnutls30")
endif()
if(WITH_TOOL)
  list(APPEND packages zklog)
  list(APPEND dbgsym zklog)
endif()

# --- Each package: there, its files, its dependencies, its control files ----
set(debs "")
foreach(package IN LISTS packages)
  set(deb ${BUILD}/packages/${package}_${VERSION}_amd64.deb)
  if(NOT EXISTS ${deb})
    list(APPEND failures "no package ${deb}")
    continue()
  endif()
  list(APPEND debs ${deb})
  run_out(listing ${DPKG_DEB} -c ${deb})
  # "-rw-r--r-- root/root 1234 2026-01-01 00:00 ./usr/lib/x" -> "usr/lib/x"; directories left out.
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(files "")
  foreach(line IN LISTS lines)
    if(line MATCHES " \\./(.*[^/])$")
      set(name "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "ZKLogTargets-[a-z]+\\.cmake$" "ZKLogTargets-BUILDTYPE.cmake" name "${name}")
      list(APPEND files "${name}")
    endif()
  endforeach()
  list(SORT files)
  set(want ${expect_${package}})
  list(SORT want)
  if(NOT files STREQUAL want)
    list(JOIN files "\n    " got_text)
    list(JOIN want "\n    " want_text)
    list(APPEND failures "${package} holds\n    ${got_text}\n  and should hold\n    ${want_text}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} Depends OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT depends STREQUAL depends_${package})
    list(APPEND failures "${package} depends on '${depends}', not '${depends_${package}}'")
  endif()
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} Maintainer OUTPUT_VARIABLE maintainer OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT maintainer STREQUAL "ZKLog developers <dev@zklog.org>")
    list(APPEND failures "${package}: maintainer '${maintainer}'")
  endif()
  set(control ${WORK}/control/${package})
  run_out(ignored ${DPKG_DEB} -e ${deb} ${control})
  foreach(script prerm postrm preinst)
    if(EXISTS ${control}/${script})
      list(APPEND failures "${package} has a ${script}: nothing of the packages is removed or undone by a script")
    endif()
  endforeach()
  if(package MATCHES "^libzklog(viewer)?${major}$")
    file(READ ${control}/triggers triggers)
    if(NOT triggers STREQUAL "activate-noawait ldconfig\n" OR EXISTS ${control}/postinst)
      list(APPEND failures "${package}: ldconfig is not left to the trigger ('${triggers}')")
    endif()
    file(STRINGS ${control}/shlibs shlibs)
    foreach(line IN LISTS expect_${package})
      if(line MATCHES "/lib([A-Za-z]+)\\.so\\.${major} -> ")
        set(entry "lib${CMAKE_MATCH_1} ${major} ${package} (>= ${VERSION})")
        if(NOT entry IN_LIST shlibs)
          list(APPEND failures "${package}: shlibs lacks '${entry}' (${shlibs})")
        endif()
      endif()
    endforeach()
  elseif(package STREQUAL "zklog")
    file(READ ${control}/conffiles conffiles)
    if(NOT conffiles STREQUAL "/etc/default/zklog-forward\n")
      list(APPEND failures "zklog: conffiles '${conffiles}'")
    endif()
    if(NOT EXISTS ${control}/postinst)
      list(APPEND failures "zklog has no postinst (the zklog group)")
    endif()
  elseif(EXISTS ${control}/postinst)
    list(APPEND failures "${package} has a postinst")
  endif()
endforeach()
foreach(package IN LISTS dbgsym)
  set(ddeb ${BUILD}/packages/${package}-dbgsym_${VERSION}_amd64.ddeb)
  if(NOT EXISTS ${ddeb})
    list(APPEND failures "no debug package ${ddeb}")
  else()
    list(APPEND debs ${ddeb})
  endif()
endforeach()

# --- lintian -------------------------------------------------------------------
execute_process(COMMAND ${LINTIAN} --fail-on error,warning ${debs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]+" tags "${out}")
if(NOT rc EQUAL 0 OR tags)
  list(APPEND failures "lintian (exit ${rc}) on ${debs}:\n${out}${err}")
endif()

# --- Unpacked into a scratch root -------------------------------------------
set(root ${WORK}/root)
foreach(deb IN LISTS debs)
  run_out(ignored ${DPKG_DEB} -x ${deb} ${root})
endforeach()
file(GLOB_RECURSE elves LIST_DIRECTORIES false ${root}/usr/bin/* ${root}/usr/${L}/*.so.*
     ${root}/usr/lib/python3/dist-packages/zklog/*.so)
foreach(f IN LISTS elves)
  if(IS_SYMLINK ${f})
    continue()
  endif()
  run_out(dynamic readelf -d ${f})
  if(dynamic MATCHES "RPATH|RUNPATH")
    list(APPEND failures "${f} has an rpath")
  endif()
  run_out(sections readelf -S ${f})
  if(sections MATCHES "\\.debug_|\\.symtab")
    list(APPEND failures "${f} is not stripped")
  endif()
  run_out(notes readelf -n ${f})
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    list(APPEND failures "${f} has no build id")
  elseif(NOT EXISTS ${root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
    list(APPEND failures "${f}: no debug file of its build id in a -dbgsym package")
  endif()
endforeach()
foreach(package IN LISTS packages)
  set(copyright ${root}/usr/share/doc/${package}/copyright)
  if(EXISTS ${copyright})
    file(READ ${copyright} text)
    if(NOT text MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       OR NOT text MATCHES "\nFiles: \\*\nCopyright: [^\n]+\nLicense: Apache-2.0\n"
       OR NOT text MATCHES "/usr/share/common-licenses/Apache-2.0")
      list(APPEND failures "${package}: the copyright file is not machine-readable Apache-2.0")
    endif()
  endif()
  if(EXISTS ${root}/usr/share/doc/${package}/changelog.gz)
    run_out(changelog gzip -dc ${root}/usr/share/doc/${package}/changelog.gz)
    if(NOT changelog MATCHES "^zklog \\(${VERSION}\\) unstable; urgency=medium\n")
      list(APPEND failures "${package}: the changelog does not start with this version ${VERSION}")
    endif()
  endif()
endforeach()
foreach(package IN LISTS dbgsym)
  set(link ${root}/usr/share/doc/${package}-dbgsym)
  file(READ_SYMLINK ${link} target)
  if(NOT target STREQUAL package)
    list(APPEND failures "${package}-dbgsym: usr/share/doc/${package}-dbgsym is not a link to ${package}")
  endif()
endforeach()

set(ENV{LD_LIBRARY_PATH} ${root}/usr/${L})
if(WITH_TOOL)
  set(zklog ${root}/usr/bin/zklog)
  run_out(version ${zklog} --version)
  if(NOT version STREQUAL "zklog ${VERSION}\n")
    list(APPEND failures "the packaged zklog says '${version}', not 'zklog ${VERSION}'")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DZKLOG=${zklog} -DMAN=${root}/usr/share/man/man1
                  -DBASH_COMPLETION=${root}/usr/share/bash-completion/completions/zklog
                  -DZSH_COMPLETION=${root}/usr/share/zsh/vendor-completions/_zklog -DWORK=${WORK}/docs
                  -DZSH=${ZSH} -DMAN_PROGRAM=${MAN_PROGRAM} -P ${CMAKE_CURRENT_LIST_DIR}/check_docs.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failures "the packaged man pages and completion:\n${out}${err}")
  endif()

  # The unit: the program, settings, group and page the packages hold.
  file(READ ${root}/lib/systemd/system/zklog-forward.service unit)
  if(NOT unit MATCHES "\nExecStart=/usr/bin/zklog forward [^\n]*--to [^\n]*--cursor-file [^\n]*--follow")
    list(APPEND failures "zklog-forward.service: ExecStart is not /usr/bin/zklog forward --to ... --cursor-file ... --follow")
  endif()
  run_out(forward_help ${zklog} forward --help)
  foreach(o --to --cursor-file --follow)
    if(NOT forward_help MATCHES "[ ,]${o} ")
      list(APPEND failures "zklog forward has no ${o}, which the unit passes")
    endif()
  endforeach()
  if(NOT unit MATCHES "\nEnvironmentFile=/etc/default/zklog-forward\n" OR NOT EXISTS ${root}/etc/default/zklog-forward)
    list(APPEND failures "zklog-forward.service: its EnvironmentFile is not the packaged /etc/default/zklog-forward")
  endif()
  file(STRINGS ${root}/etc/default/zklog-forward settings REGEX "^[A-Z_]+=")
  foreach(s IN LISTS settings)
    string(REGEX REPLACE "=.*" "" s "${s}")
    if(NOT unit MATCHES "\\$\\{?${s}\\}?")
      list(APPEND failures "zklog-forward.service does not use ${s} of its settings")
    endif()
  endforeach()
  if(NOT unit MATCHES "\nSupplementaryGroups=zklog\n")
    list(APPEND failures "zklog-forward.service does not join the group zklog")
  endif()
  if(NOT unit MATCHES "\nDocumentation=man:zklog-forward\\(1\\)\n" OR NOT EXISTS ${root}/usr/share/man/man1/zklog-forward.1.gz)
    list(APPEND failures "zklog-forward.service: Documentation= is not the packaged zklog-forward(1)")
  endif()

  # postinst against stubs of getent and addgroup (and of what must never run).
  set(stubs ${WORK}/stubs)
  file(MAKE_DIRECTORY ${stubs})
  file(WRITE ${stubs}/getent "#!/bin/sh\n[ \"$1\" = group ] || exit 2\ngrep -qx \"$2\" \"$STUB_GROUPS\" && { echo \"$2:x:999:\"; exit 0; }\nexit 2\n")
  file(WRITE ${stubs}/addgroup "#!/bin/sh\necho \"addgroup $*\" >> \"$STUB_CALLS\"\n[ -z \"$STUB_FAIL\" ] || exit 1\nfor name; do :; done\necho \"$name\" >> \"$STUB_GROUPS\"\n")
  foreach(forbidden groupadd groupdel delgroup deluser userdel useradd adduser systemctl deb-systemd-helper)
    file(WRITE ${stubs}/${forbidden} "#!/bin/sh\necho \"${forbidden} $*\" >> \"$STUB_CALLS\"\nexit 1\n")
  endforeach()
  file(GLOB stub_files ${stubs}/*)
  file(CHMOD ${stub_files} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  # arguments | groups before | addgroup fails | exit 0 | calls | groups after
  set(cases
    "configure|||yes|addgroup --system --quiet zklog|zklog"
    "configure 0.9.0|zklog||yes||zklog"
    "configure|zklog||yes||zklog"
    "configure 1.0.0|adm||yes|addgroup --system --quiet zklog|adm,zklog"
    "abort-upgrade 1.0.0|||yes||"
    "abort-remove|zklog||yes||zklog"
    "configure||fail|no|addgroup --system --quiet zklog|"
    "triggered|||no||")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" f "${case}")
    list(GET f 0 arguments)
    list(GET f 1 before)
    list(GET f 2 fail)
    list(GET f 3 ok)
    list(GET f 4 want_calls)
    list(GET f 5 want_groups)
    string(REPLACE "," "\n" before "${before}")
    if(before STREQUAL "")
      file(WRITE ${WORK}/groups "")
    else()
      file(WRITE ${WORK}/groups "${before}\n")
    endif()
    file(WRITE ${WORK}/calls "")
    separate_arguments(args UNIX_COMMAND "${arguments}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=${stubs}:/usr/bin:/bin STUB_GROUPS=${WORK}/groups
                            STUB_CALLS=${WORK}/calls STUB_FAIL=${fail} /bin/sh ${WORK}/control/zklog/postinst ${args}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(READ ${WORK}/calls calls)
    string(STRIP "${calls}" calls)
    file(STRINGS ${WORK}/groups groups)
    list(JOIN groups "," groups)
    if((ok AND NOT rc EQUAL 0) OR (NOT ok AND rc EQUAL 0) OR NOT calls STREQUAL want_calls
       OR NOT groups STREQUAL want_groups)
      list(APPEND failures "postinst ${arguments} (groups before: '${before}'): exit ${rc}, ran '${calls}', groups '${groups}'; "
                           "expected exit ${ok}, '${want_calls}', '${want_groups}'\n${out}${err}")
    endif()
  endforeach()
endif()

# python3-zklog from the scratch root, on the packaged library.
set(ENV{PYTHONPATH} ${root}/usr/lib/python3/dist-packages)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{ZKLOG_LIBRARY} ${root}/usr/${L}/libZKLog.so.${major})
execute_process(COMMAND ${PYTHON} -c "import zklog\nprint(zklog.__file__)\nprint(zklog.version())\nprint(zklog.fold('MÜLLER'))"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "${root}/usr/lib/python3/dist-packages/zklog/__init__.py\n${VERSION}\nmüller\n")
  list(APPEND failures "python3-zklog from the package: exit ${rc}\n${out}${err}")
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${packages} ${VERSION}: lintian-clean, the expected files, dependencies, scripts and docs")
