# SPDX-License-Identifier: Apache-2.0
# zklog_install: installs the build tree into a fresh prefix under WORK and
# builds the hosts of tests/hosts against it from outside, once through
# find_package(ZKLog) and once through pkg-config zklog, and runs them: both
# builds must find the same records in a log that the other wrote. With the
# viewer, a viewer host (host/viewer_host.c) is built against
# ZKLog::ZKLogViewer and against pkg-config zklog-viewer, and both start and
# stop a viewer on that log. The Python module (with its native side) is
# imported from the prefix's site-packages, and as pip installs it from the
# build tree's python-package/ into a prefix of its own; the tool's man pages and completion are in the prefix.
#   cmake -DBUILD=<build tree> -DWORK=<dir> -DHOSTS=<tests/hosts> -DGENERATOR=<gen>
#         -DCC=<c compiler> -DCXX=<c++ compiler> -DPKG_CONFIG=<pkg-config> -DLIBDIR=<lib dir>
#         -DPYTHON_SITE=<site-packages under the prefix> -DPYTHON=<python3> -DVERSION=<x.y.z>
#         -DSOURCE=<source tree> [-DWITH_TOOL=ON] [-DWITH_VIEWER=1] -P run_install.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)

function(run)
  cmake_parse_arguments(R "" "OUTPUT" "" ${ARGN})
  execute_process(COMMAND ${R_UNPARSED_ARGUMENTS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${WORK})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${R_UNPARSED_ARGUMENTS}: exit ${rc}\n${out}\n${err}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
set(installed include/ZKLog/zklog_c.h include/ZKLog/ZKLogVersion.h ${LIBDIR}/libZKLog.so.1
  ${LIBDIR}/cmake/ZKLog/ZKLogConfig.cmake ${LIBDIR}/pkgconfig/zklog.pc ${PYTHON_SITE}/zklog/__init__.py)
if(WITH_TOOL)
  list(APPEND installed bin/zklog share/man/man1/zklog.1.gz share/man/man1/zklog-query.1.gz
    share/bash-completion/completions/zklog share/zsh/site-functions/_zklog)
endif()
if(WITH_VIEWER)
  list(APPEND installed ${LIBDIR}/libZKLogViewer.so.1 ${LIBDIR}/pkgconfig/zklog-viewer.pc include/ZKViewer/ZKViewer.h)
endif()
foreach(f IN LISTS installed)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "cmake --install left out ${f}")
  endif()
endforeach()

# find_package: CMake links the installed libraries by path.
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/host -B ${WORK}/cmake-host -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DHOSTS=${HOSTS} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-host)

# pkg-config: plain compiler lines, the libraries found at run time beside
# the prefix's (LD_LIBRARY_PATH).
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs zklog OUTPUT flags)
string(STRIP "${flags}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --modversion zklog OUTPUT version)
string(STRIP "${version}" version)
run(${CC} -std=c99 -Wall -Werror -pedantic ${HOSTS}/c_host.c ${flags} -o ${WORK}/pc_c_host)
run(${CXX} -std=c++17 -Wall -Werror ${HOSTS}/cxx_host.cpp ${flags} -o ${WORK}/pc_cxx_host)
if(WITH_VIEWER)
  run(${PKG_CONFIG} --cflags --libs zklog-viewer OUTPUT viewer_flags)
  string(STRIP "${viewer_flags}" viewer_flags)
  separate_arguments(viewer_flags UNIX_COMMAND "${viewer_flags}")
  run(${CC} -std=c99 -Wall -Werror -pedantic ${CMAKE_CURRENT_LIST_DIR}/host/viewer_host.c ${viewer_flags}
      -o ${WORK}/pc_viewer_host)
endif()
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})

# Written by one build, read by both.
run(${WORK}/cmake-host/c_host log write)
run(${WORK}/pc_c_host log query OUTPUT a)
run(${WORK}/cmake-host/c_host log query OUTPUT b)
run(${WORK}/pc_cxx_host log OUTPUT c)
run(${WORK}/cmake-host/cxx_host log OUTPUT d)
string(REGEX MATCHALL "[^\n]+" lines "${a}")
list(LENGTH lines n)
if(NOT n EQUAL 8 OR NOT a STREQUAL b OR NOT a STREQUAL c OR NOT a STREQUAL d)
  message(FATAL_ERROR "the installed hosts disagree:\n${a}\n--\n${b}\n--\n${c}\n--\n${d}")
endif()
if(WITH_VIEWER)
  if(NOT EXISTS ${WORK}/cmake-host/viewer_host)
    message(FATAL_ERROR "find_package(ZKLog) gave no ZKLog::ZKLogViewer: the viewer host was not built")
  endif()
  run(${WORK}/cmake-host/viewer_host log OUTPUT url_a)
  run(${WORK}/pc_viewer_host log OUTPUT url_b)
  if(NOT url_a MATCHES "^http://127\\.0\\.0\\.1:[1-9]" OR NOT url_b MATCHES "^http://127\\.0\\.0\\.1:[1-9]")
    message(FATAL_ERROR "the viewer hosts printed no loopback URL:\n${url_a}\n${url_b}")
  endif()
endif()

# The Python module from the prefix's site-packages (and nowhere else: no
# PYTHONPATH beside it), on the prefix's library.
set(ENV{PYTHONPATH} ${prefix}/${PYTHON_SITE})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{ZKLOG_LIBRARY} ${prefix}/${LIBDIR}/libZKLog.so.1)
run(${PYTHON} -c "import zklog, zklog.when\nprint(zklog.__file__)\nprint(zklog.version())\nprint(zklog.fold('MÜLLER'))"
    OUTPUT py_out)
unset(ENV{ZKLOG_LIBRARY})
unset(ENV{PYTHONPATH})
if(NOT py_out MATCHES "^${prefix}/${PYTHON_SITE}/zklog/__init__\\.py\n${VERSION}\nmüller\n$")
  message(FATAL_ERROR "the installed Python module was not the one imported, or named another version:\n${py_out}")
endif()

# pyproject.toml: pip installs the module with its native library from a
# copy of the build tree's python-package/ (pip builds in the tree it is
# given) into a prefix of its own, without an index.
file(MAKE_DIRECTORY ${WORK}/pysrc)
file(COPY ${BUILD}/python-package/pyproject.toml ${BUILD}/python-package/zklog DESTINATION ${WORK}/pysrc
     PATTERN "__pycache__" EXCLUDE)
set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
run(${PYTHON} -m pip install --quiet --no-build-isolation --no-deps --no-index --prefix ${WORK}/pip-prefix
    ${WORK}/pysrc)
file(GLOB_RECURSE pip_installed ${WORK}/pip-prefix/*.py)
list(FILTER pip_installed INCLUDE REGEX "/zklog/__init__\\.py$")
list(LENGTH pip_installed n_pip)
if(NOT n_pip EQUAL 1)
  message(FATAL_ERROR "pip install of pyproject.toml gave '${pip_installed}', not one zklog/__init__.py")
endif()
get_filename_component(pip_site ${pip_installed} DIRECTORY)
get_filename_component(pip_site ${pip_site} DIRECTORY)
set(ENV{PYTHONPATH} ${pip_site})
set(ENV{ZKLOG_LIBRARY} ${prefix}/${LIBDIR}/libZKLog.so.1)
run(${PYTHON} -c "import importlib.metadata, zklog\nprint(zklog.__file__)\nprint(importlib.metadata.version('zklog'))\nprint(zklog.version())\nprint(zklog.fold('MÜLLER'))"
    OUTPUT pip_out)
unset(ENV{ZKLOG_LIBRARY})
unset(ENV{PYTHONPATH})
if(NOT pip_out STREQUAL "${pip_site}/zklog/__init__.py\n${VERSION}\n${VERSION}\nmüller\n")
  message(FATAL_ERROR "the module pip installed is not version ${VERSION} (file, package version, library):\n${pip_out}")
endif()

# The installed tool runs from its prefix and reads the same log.
if(WITH_TOOL)
  run(${prefix}/bin/zklog query log --since "2026-03-01 10:28" --until "2026-03-01 10:28" OUTPUT tool_out)
  if(NOT tool_out MATCHES "op28")
    message(FATAL_ERROR "the installed zklog did not find the record of 10:28:\n${tool_out}")
  endif()
endif()
message(STATUS "installed ZKLog ${version}: find_package and pkg-config hosts found the same ${n} records")
