# SPDX-License-Identifier: Apache-2.0
# ZKLOG_PYTHON_SITEDIR: where `make install` puts the Python module under the
# prefix, the posix_prefix scheme of Debian's python3 (lib/python3.X/
# site-packages, the user site when the prefix is ~/.local). Included by
# packaging/ (the install rule) and tests/install (the test that imports it).
if(DEFINED ZKLOG_PYTHON_SITEDIR)
  return()
endif()
find_program(ZKLOG_PYTHON3_FOR_SITE python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(ZKLOG_PYTHON3_FOR_SITE)
  execute_process(COMMAND ${ZKLOG_PYTHON3_FOR_SITE} -c
    "import sysconfig; print(sysconfig.get_path('purelib', 'posix_prefix', vars={'base': '', 'platbase': ''}).lstrip('/'))"
    OUTPUT_VARIABLE _zklog_site OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT _zklog_site)
  set(_zklog_site lib/python3/site-packages)
endif()
set(ZKLOG_PYTHON_SITEDIR ${_zklog_site} CACHE STRING "Where make install puts the Python module, under the prefix")
