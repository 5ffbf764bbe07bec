# SPDX-License-Identifier: Apache-2.0
# What the Debian packages hold beyond `make install`, and how CPack makes
# them (included by packaging/CMakeLists.txt on Linux).
#
# Each package (libzklog1, libzklog-dev, libzklogviewer1, zklog,
# python3-zklog) has usr/share/doc/<package>/copyright (copyright.in here, the
# machine-readable format, Apache-2.0) and changelog.gz (made from
# CHANGELOG.md by changelog.cmake). zklog holds the forwarder's unit
# (/lib/systemd/system/zklog-forward.service), its settings
# (/etc/default/zklog-forward, a conffile) and postinst, which makes the
# "zklog" group the unit names. CPack strips the binaries into a -dbgsym
# package each and writes shlibs; it runs strip-rpath.cmake on what it
# installed first and fix-packages.cmake on the packages it made (the ldconfig
# trigger alone in the library packages, the -dbgsym packages' md5sums and
# doc links).

set(ZKLOG_DEBIAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set(ZKLOG_DEBIAN_MAJOR ${PROJECT_VERSION_MAJOR})
set(ZKLOG_DEBIAN_COMPONENTS Runtime Development Python)
set(ZKLOG_PACKAGE_Runtime libzklog${ZKLOG_DEBIAN_MAJOR})
set(ZKLOG_PACKAGE_Development libzklog-dev)
set(ZKLOG_PACKAGE_Viewer libzklogviewer${ZKLOG_DEBIAN_MAJOR})
set(ZKLOG_PACKAGE_Tools zklog)
set(ZKLOG_PACKAGE_Python python3-zklog)
if(TARGET ZKLogViewer)
  list(APPEND ZKLOG_DEBIAN_COMPONENTS Viewer)
endif()
if(TARGET zklog)
  list(APPEND ZKLOG_DEBIAN_COMPONENTS Tools)
endif()

# The copyright file, with the maintainer named where CMake names it.
string(REGEX REPLACE " *<.*$" "" ZKLOG_COPYRIGHT_HOLDER "${ZKLOG_MAINTAINER}")
set(_copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright)
configure_file(${ZKLOG_DEBIAN_DIR}/copyright.in ${_copyright} @ONLY)

find_program(ZKLOG_GZIP gzip REQUIRED)
set(_changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUT=${_changelog} -DSOURCE=zklog
          "-DMAINTAINER=${ZKLOG_MAINTAINER}" -DGZIP=${ZKLOG_GZIP} -P ${ZKLOG_DEBIAN_DIR}/changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${ZKLOG_DEBIAN_DIR}/changelog.cmake
  COMMENT "The Debian changelog from CHANGELOG.md" VERBATIM)
add_custom_target(zklog_debian_changelog ALL DEPENDS ${_changelog})

foreach(component IN LISTS ZKLOG_DEBIAN_COMPONENTS)
  install(FILES ${_copyright} ${_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZKLOG_PACKAGE_${component}}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

if(TARGET zklog)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/zklog-forward.service DESTINATION /lib/systemd/system
    COMPONENT Tools EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/zklog-forward.default DESTINATION /etc/default
    RENAME zklog-forward COMPONENT Tools EXCLUDE_FROM_ALL)
endif()

# The Python module where Debian's python3 finds it, its native side beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zklog DESTINATION lib/python3/dist-packages
  COMPONENT Python EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(TARGET _zkrecord)
  install(TARGETS _zkrecord LIBRARY DESTINATION lib/python3/dist-packages/zklog COMPONENT Python EXCLUDE_FROM_ALL)
endif()

# Sets the CPack variables of the Debian packages (a macro: in the caller's
# scope, before include(CPack)).
macro(zklog_debian_cpack)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # Stripped binaries, their debug information in <package>-dbgsym.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  # shlibs control files (libzklog1 (>= 1.0.0)) and the ldconfig trigger.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_PRE_BUILD_SCRIPTS ${ZKLOG_DEBIAN_DIR}/strip-rpath.cmake)
  # The library packages run ldconfig by dpkg's trigger; fix-packages.cmake
  # takes out the maintainer scripts CPack writes to call it.
  set(CPACK_POST_BUILD_SCRIPTS ${ZKLOG_DEBIAN_DIR}/fix-packages.cmake)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${ZKLOG_DEBIAN_DIR}/library/triggers)
  set(CPACK_DEBIAN_VIEWER_PACKAGE_CONTROL_EXTRA ${ZKLOG_DEBIAN_DIR}/library/triggers)
  # The synopsis is each component's first line (CPack would put the
  # project's summary before it).
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  foreach(_c IN ITEMS Runtime Development Viewer Tools Python)
    string(TOUPPER ${_c} _C)
    set(CPACK_DEBIAN_${_C}_PACKAGE_NAME ${ZKLOG_PACKAGE_${_c}})
  endforeach()
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  # What the libraries and the tool load besides each other (the engine has
  # nothing beyond the C++ runtime).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  # postinst makes the zklog group with addgroup. The record library in the
  # tool, the viewer and the Python module's native side folds case with
  # utf8proc (libutf8proc2).
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libutf8proc2, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, adduser")
  if(TARGET zklog_forward)
    # zklog forward speaks TLS (GnuTLS); RELP is its own.
    string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", libgnutls30")
  endif()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${ZKLOG_DEBIAN_DIR}/postinst ${ZKLOG_DEBIAN_DIR}/conffiles)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  set(CPACK_DEBIAN_VIEWER_PACKAGE_DEPENDS "libcpp-httplib0.11, libutf8proc2, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libutf8proc2, libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, python3:any")
  # Synopsis, then the extended description (CPack indents it).
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "operation log of a video-management host (libraries)
ZKLog keeps the operation log of a video-management host: fixed 512-byte
records in a circular log on disk, read back newest first by time range and
type mask. This package holds the shared libraries libZKLog, libZKBase and
libZUZEBase.")
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "operation log of a video-management host (development files)
ZKLog keeps the operation log of a video-management host in a circular log on
disk. This package holds the C and C++ headers, the link libraries, the CMake
package (find_package(ZKLog): ZKLog::ZKLog, ZKLog::ZKLogViewer) and the
pkg-config files zklog and zklog-viewer.")
  set(CPACK_COMPONENT_VIEWER_DESCRIPTION "operation log of a video-management host in a browser
ZKLogViewer serves a ZKLog operation log to a browser (search, live view),
read only, for hosts that link it and for zklog serve.")
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool for ZKLog operation logs
zklog looks after a ZKLog log directory: demo, info, query, write, verify,
clear, format, serve (the log in a browser) and forward (the records to a
syslog server over RELP, TCP or TLS). The package holds its man pages, bash
and zsh completion, and zklog-forward.service with its settings in
/etc/default/zklog-forward; it makes the system group zklog, which the service
joins to read the log.")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "operation log of a video-management host (Python 3 module)
The module zklog reads and writes ZKLog operation logs from Python 3 through
the library's C interface (ctypes), and reads catalogs, filters records and
takes time texts through the record library the zklog tool uses (its native
side, _zkrecord.so).")
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
  set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
  set(CPACK_COMPONENT_VIEWER_DEPENDS Runtime)
  set(CPACK_COMPONENT_PYTHON_DEPENDS Runtime)
endmacro()
