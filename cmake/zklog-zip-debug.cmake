# SPDX-License-Identifier: Apache-2.0
# CPack's pre-build script for the Windows zip (CPACK_PRE_BUILD_SCRIPTS):
# every DLL and program in the staged tree is stripped, and its debug
# information goes into <file>.debug, which the stripped file names in a
# .gnu_debuglink section (gdb and other debuggers find it beside the
# binary). The .debug files make a second archive beside the zip:
# <package>-debug.zip. Run by CPack with its CPACK_ variables set.
cmake_minimum_required(VERSION 3.20)
set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(debug ${CPACK_TOPLEVEL_DIRECTORY}/zklog-debug/${CPACK_PACKAGE_FILE_NAME}-debug)
file(REMOVE_RECURSE ${CPACK_TOPLEVEL_DIRECTORY}/zklog-debug)
file(MAKE_DIRECTORY ${debug})
file(GLOB_RECURSE binaries ${stage}/*.dll ${stage}/*.exe)
if(NOT binaries)
  message(FATAL_ERROR "zklog-zip-debug: no DLL or program under ${stage}")
endif()
foreach(bin IN LISTS binaries)
  get_filename_component(name ${bin} NAME)
  get_filename_component(dir ${bin} DIRECTORY)
  set(dbg ${debug}/${name}.debug)
  execute_process(COMMAND ${CPACK_ZKLOG_OBJCOPY} --only-keep-debug ${bin} ${dbg} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --only-keep-debug ${bin} failed")
  endif()
  execute_process(COMMAND ${CPACK_ZKLOG_STRIP} --strip-all ${bin} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip ${bin} failed")
  endif()
  # The link names the file; objcopy reads it from beside the binary.
  file(COPY ${dbg} DESTINATION ${dir})
  execute_process(COMMAND ${CPACK_ZKLOG_OBJCOPY} --add-gnu-debuglink=${name}.debug ${bin}
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
  file(REMOVE ${dir}/${name}.debug)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --add-gnu-debuglink ${bin} failed")
  endif()
endforeach()
file(MAKE_DIRECTORY ${CPACK_OUTPUT_FILE_PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${CPACK_OUTPUT_FILE_PREFIX}/${CPACK_PACKAGE_FILE_NAME}-debug.zip
                        --format=zip ${CPACK_PACKAGE_FILE_NAME}-debug
                WORKING_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/zklog-debug RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not make ${CPACK_PACKAGE_FILE_NAME}-debug.zip")
endif()
