# cmake -DSOURCE=<selftest/layers> -DWORK=<dir> -DCXX=<compiler> -DLAYERS=<cmake/layers.cmake>
#       [-DTOOLCHAIN=<file>] -P compile.cmake
# Builds the fixture's layers with the project's include roots: the runner, which includes
# platform below it, must build; platform code that includes the runner must fail to compile,
# for want of the runner's header. Prints "upward include refused: <the compiler's line>".
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
set(toolchain)
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/upward -B ${WORK} -DCMAKE_CXX_COMPILER=${CXX}
                        -DLAYERS=${LAYERS} ${toolchain}
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "configuring the fixture failed:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target fixture_runner
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "the runner, including platform below it, failed to build:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target fixture_platform_upward
                RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT failed)
  message(FATAL_ERROR "platform code including the runner compiled:\n${out}")
endif()
# gcc: "runner/check.hpp: No such file or directory"; clang: "'runner/check.hpp' file not found".
string(REGEX MATCH "[^\n]*runner/check\\.hpp'?:? (No such file or directory|file not found)[^\n]*" refused "${out}")
if(NOT refused)
  message(FATAL_ERROR "platform code including the runner failed to build, but not for want of its header:\n${out}")
endif()
message("upward include refused: ${refused}")
