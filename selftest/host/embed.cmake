# cmake -DSOURCE=<suite sources> -DWORK=<scratch folder> -DCXX=<compiler> -P embed.cmake
# Configures and builds the host project, then runs the suite from the sub-build.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
# Unoptimised and without debug information: this checks how the suite is taken in, not
# the code generated, and must not cost a second full build.
run("configuring the host" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/project -B ${WORK}
    -DPRIMER_SOURCE=${SOURCE} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_UNITY_BUILD=ON)
run("building the host" ${CMAKE_COMMAND} --build ${WORK} --parallel 2)

set(suffix "")
if(EXISTS ${WORK}/primer/primer_first_run.exe)
  set(suffix .exe)
endif()
foreach(program primer_first_run brask)
  if(NOT EXISTS ${WORK}/primer/${program}${suffix})
    message(FATAL_ERROR "${program} is not at the top of the sub-build ${WORK}/primer")
  endif()
endforeach()
if(EXISTS ${WORK}/primer/selftest${suffix})
  message(FATAL_ERROR "the self-tests were built, though the suite is not the top-level project")
endif()

run("running the suite" ${WORK}/primer/primer_first_run${suffix})
if(NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
  message(FATAL_ERROR "the embedded suite did not pass its seven cases:\n${out}")
endif()
message(STATUS "the embedded suite passed:\n${out}")
