# cmake -DBUILD=<build folder> -DPREFIX=<scratch prefix> -P install.cmake
# Installs the build stripped, as a packager would, and runs the installed suite from bin/.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --strip
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed (${status}):\n${out}")
endif()

file(GLOB on_path RELATIVE ${PREFIX}/bin ${PREFIX}/bin/*)
if(NOT on_path STREQUAL "primer_first_run")
  message(FATAL_ERROR "bin/ must hold the suite alone, and holds: ${on_path}")
endif()

execute_process(COMMAND ${PREFIX}/bin/primer_first_run
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
  message(FATAL_ERROR "the installed suite did not pass (${status}):\n${out}")
endif()
message(STATUS "${out}")
