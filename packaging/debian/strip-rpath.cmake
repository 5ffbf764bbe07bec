# SPDX-License-Identifier: Apache-2.0
# CPack runs this after installing the packages' files and before making the
# packages: every ELF file loses its rpath ($ORIGIN, which `make install`
# keeps so that a prefix can lie anywhere); in /usr the libraries are in the
# loader's own path.
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_f IN LISTS _files)
  if(IS_SYMLINK "${_f}")
    continue()
  endif()
  file(READ "${_f}" _magic LIMIT 4 HEX)
  if(_magic STREQUAL "7f454c46")
    file(RPATH_REMOVE FILE "${_f}")
  endif()
endforeach()
