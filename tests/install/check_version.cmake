# SPDX-License-Identifier: Apache-2.0
# zklog_version: one version everywhere. The newest "## X.Y.Z - date" of
# CHANGELOG.md is the project's version (CMake), what `zklog --version`
# says, the Python package's (python/pyproject.toml), the first entry of the
# Debian changelog made from it, and the version the man pages name.
#   cmake -DSOURCE=<source tree> -DVERSION=<project version> -DZKLOG=<zklog>
#         -DDEBIAN_CHANGELOG=<changelog.gz> -DMAN=<man1 dir> -P check_version.cmake
cmake_minimum_required(VERSION 3.20)
set(failures "")
file(STRINGS ${SOURCE}/CHANGELOG.md headings REGEX "^## ")
list(GET headings 0 newest)
if(NOT newest MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+) - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "CHANGELOG.md: the newest heading '${newest}' is not '## X.Y.Z - YYYY-MM-DD'")
endif()
set(changelog ${CMAKE_MATCH_1})
if(NOT changelog STREQUAL VERSION)
  list(APPEND failures "CHANGELOG.md's newest version ${changelog} is not the project's ${VERSION}")
endif()
execute_process(COMMAND ${ZKLOG} --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "zklog ${changelog}\n")
  list(APPEND failures "zklog --version says '${out}' (exit ${rc}), not 'zklog ${changelog}'")
endif()
file(STRINGS ${SOURCE}/python/pyproject.toml py REGEX "^version = ")
if(NOT py STREQUAL "version = \"${changelog}\"")
  list(APPEND failures "python/pyproject.toml: '${py}', not version = \"${changelog}\"")
endif()
execute_process(COMMAND gzip -dc ${DEBIAN_CHANGELOG} OUTPUT_VARIABLE deb RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT deb MATCHES "^zklog \\(${changelog}\\) ")
  list(APPEND failures "the Debian changelog does not start with ${changelog}")
endif()
execute_process(COMMAND gzip -dc ${MAN}/zklog.1.gz OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT page MATCHES "^\\.TH ZKLOG 1 \"[0-9-]+\" \"zklog ${changelog}\"")
  list(APPEND failures "zklog.1 does not name version ${changelog}")
endif()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "version ${changelog}: CHANGELOG.md, CMake, zklog --version, pyproject.toml, Debian changelog, man pages")
