# cmake -DBUILD=<build folder> -DPREFIX=<scratch prefix> [-DWINDOWS=ON -DEMULATOR=<wine>]
#       -P install.cmake
# Installs the suite's component stripped, as a packager would, checks that no brask lands
# on PATH, and runs the installed suite against the installed stand-in.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/work_folder.cmake)
folder_writable(${BUILD} writable)
if(NOT writable)
  # The test's registration reads this line as a skip.
  message("skipped: an install writes its manifest into the build tree, which this user may not write")
  return()
endif()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --strip
                        --component primer_first_run
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed (${status}):\n${out}")
endif()

if(WINDOWS)
  # A folder of their own, and nothing else at the top of the prefix.
  set(suite ${PREFIX}/primer_first_run/primer_first_run.exe)
  file(GLOB top RELATIVE ${PREFIX} ${PREFIX}/*)
  file(GLOB pair RELATIVE ${PREFIX}/primer_first_run ${PREFIX}/primer_first_run/*)
  list(SORT pair)
  if(NOT top STREQUAL "primer_first_run" OR NOT pair STREQUAL "brask.exe;primer_first_run.exe")
    message(FATAL_ERROR "expected primer_first_run/{brask.exe,primer_first_run.exe}, found: ${top}: ${pair}")
  endif()
else()
  set(suite ${PREFIX}/bin/primer_first_run)
  file(GLOB on_path RELATIVE ${PREFIX}/bin ${PREFIX}/bin/*)
  if(NOT on_path STREQUAL "primer_first_run")
    message(FATAL_ERROR "bin/ must hold the suite alone, and holds: ${on_path}")
  endif()
endif()

execute_process(COMMAND ${EMULATOR} ${suite}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
  message(FATAL_ERROR "the installed suite did not pass (${status}):\n${out}")
endif()
message(STATUS "${out}")
