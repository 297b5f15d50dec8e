# cmake -DSOURCE=<suite sources> -DWORK=<scratch folder> -DCXX=<compiler> -P embed.cmake
# Configures and builds the host project, runs the suite from the sub-build and through the
# host's ctest, installs the host, then points the suite's tests at the host's own tool.
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(configure)
  run("configuring the host (${ARGN})" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/project -B ${WORK} ${ARGN})
  set(out "${out}" PARENT_SCOPE)
endfunction()

# expect_test_properties(TEST NAME VALUE ...): the host's ctest has the test with these
# properties, each list given joined with commas.
function(expect_test_properties test)
  run("listing the host's tests" ${CMAKE_COMMAND} -E chdir ${WORK} ${CMAKE_CTEST_COMMAND} --show-only=json-v1)
  string(JSON count LENGTH "${out}" tests)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON name GET "${out}" tests ${index} name)
    if(name STREQUAL test)
      string(JSON properties GET "${out}" tests ${index} properties)
    endif()
  endforeach()
  if(NOT DEFINED properties)
    message(FATAL_ERROR "the host's ctest has no test ${test}:\n${out}")
  endif()
  string(JSON count LENGTH "${properties}")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON property GET "${properties}" ${index} name)
    string(JSON value GET "${properties}" ${index} value)
    string(JSON type TYPE "${properties}" ${index} value)
    if(type STREQUAL "ARRAY")
      string(JSON length LENGTH "${value}")
      math(EXPR end "${length} - 1")
      set(items "")
      foreach(item RANGE ${end})
        string(JSON entry GET "${value}" ${item})
        list(APPEND items "${entry}")
      endforeach()
      list(JOIN items "," value)
    elseif(type STREQUAL "NUMBER")
      string(REGEX REPLACE "\\.0+$" "" value "${value}")  # ctest writes seconds as 300.0
    endif()
    set(found_${property} "${value}")
  endforeach()
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs property expected)
    if(NOT "${found_${property}}" STREQUAL expected)
      message(FATAL_ERROR "test ${test}: ${property} is \"${found_${property}}\", expected \"${expected}\"")
    endif()
  endwhile()
endfunction()

set(case first_install_emits_primer_and_writes_sentinel)
function(run_case)
  execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -R "^${case}$" --no-tests=error --output-on-failure
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/work_folder.cmake)
work_folder(WORK)
file(REMOVE_RECURSE ${WORK})
# Unoptimised and without debug information: this checks how the suite is taken in, not
# the code generated, and must not cost a second full build.
configure(-DPRIMER_SOURCE=${SOURCE} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Debug
          -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_UNITY_BUILD=ON)
run("building the host" ${CMAKE_COMMAND} --build ${WORK} --parallel 2)
set(configured -DPRIMER_SOURCE=${SOURCE} -DCMAKE_CXX_COMPILER=${CXX})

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

# The suite's tests run the stand-in beside it, so building the suite builds it.
file(REMOVE ${WORK}/primer/brask${suffix})
run("building the suite" ${CMAKE_COMMAND} --build ${WORK} --target primer_first_run)
if(NOT EXISTS ${WORK}/primer/brask${suffix})
  message(FATAL_ERROR "building the suite did not build the stand-in its tests run")
endif()

run("running the suite" ${WORK}/primer/primer_first_run${suffix})
if(NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
  message(FATAL_ERROR "the embedded suite did not pass its seven cases:\n${out}")
endif()
message(STATUS "the embedded suite passed:\n${out}")

# Through the host's ctest, bounded by default, against the stand-in beside the suite.
expect_test_properties(${case} LABELS primer_case TIMEOUT 300 ENVIRONMENT PRIMER_TOOL_TIMEOUT=30)
expect_test_properties(primer_first_run LABELS primer_suite TIMEOUT 300 ENVIRONMENT PRIMER_TOOL_TIMEOUT=30)
run_case()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${case} failed in the host's ctest against the stand-in:\n${out}")
endif()

# The host's install holds the host's own program and nothing of the suite.
run("installing the host" ${CMAKE_COMMAND} --install ${WORK} --prefix ${WORK}/prefix)
file(GLOB_RECURSE installed RELATIVE ${WORK}/prefix ${WORK}/prefix/*)
if(NOT installed STREQUAL "bin/host_brask${suffix}")
  message(FATAL_ERROR "the host's install holds more than its own bin/host_brask: ${installed}")
endif()

# Settings that cannot work stop the configuration, saying why. A folder never configured
# before sees a -D value as a first configuration does.
function(expect_refusal_in folder expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/project -B ${folder}
                          ${configured} -DPRIMER_TOOL_TARGET= -DPRIMER_TOOL_PATH= ${ARGN}
                  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # CMake wraps the lines of an error message.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  if(status EQUAL 0 OR NOT flat MATCHES "${expected}")
    message(FATAL_ERROR "configuring with ${ARGN} should fail naming the problem (${status}):\n${out}")
  endif()
endfunction()
function(expect_refusal expected)
  expect_refusal_in(${WORK} "${expected}" ${ARGN})
endfunction()
expect_refusal("PRIMER_TOOL_TARGET is \"no_such_target\", and the build has no target of that name"
               -DPRIMER_TOOL_TARGET=no_such_target)
expect_refusal("PRIMER_TOOL_TARGET \\(\"host_brask\"\\) and PRIMER_TOOL_PATH \\(\"/usr/bin/brask\"\\) are both set"
               -DPRIMER_TOOL_TARGET=host_brask -DPRIMER_TOOL_PATH=/usr/bin/brask)
expect_refusal_in(${WORK}/fresh "PRIMER_TOOL_PATH is \"rel/brask\": it must be an absolute path"
                  -DPRIMER_TOOL_PATH=rel/brask)

# Bounds a hung tool cannot meet before ctest kills the whole-suite test are warned of.
configure(-DPRIMER_TOOL_TARGET= -DPRIMER_TOOL_PATH= -DPRIMER_CTEST_TIMEOUT=100 -DPRIMER_TOOL_TIMEOUT=20)
string(REGEX REPLACE "[ \n]+" " " flat "${out}")
if(NOT flat MATCHES "PRIMER_CTEST_TIMEOUT \\(100 s\\) is not more than the 8 tool runs")
  message(FATAL_ERROR "configuring with bounds too tight for the whole suite gave no warning:\n${out}")
endif()

# The host's tool under test, with bounds of its own. Building the suite builds the tool.
configure(-DPRIMER_TOOL_PATH= -DPRIMER_TOOL_TARGET=host_brask -DPRIMER_CTEST_TIMEOUT=120 -DPRIMER_TOOL_TIMEOUT=10)
file(REMOVE ${WORK}/host-bin/host_brask${suffix})
run("building the suite" ${CMAKE_COMMAND} --build ${WORK} --target primer_first_run)
if(NOT EXISTS ${WORK}/host-bin/host_brask${suffix})
  message(FATAL_ERROR "building the suite did not build the tool its tests run")
endif()
set(tool_environment "PRIMER_BIN_brask=${WORK}/host-bin/host_brask${suffix},PRIMER_TOOL_TIMEOUT=10")
expect_test_properties(${case} LABELS primer_case TIMEOUT 120 ENVIRONMENT "${tool_environment}")
expect_test_properties(primer_first_run LABELS primer_suite TIMEOUT 120 ENVIRONMENT "${tool_environment}")
run_case()
if(status EQUAL 0 OR NOT out MATCHES "Test +#[0-9]+: ${case} [.]+\\*+Failed" OR NOT out MATCHES "HostBraskWrongEvent")
  message(FATAL_ERROR "${case} should fail in the host's ctest against the host's brask (${status}):\n${out}")
endif()

# Run by hand from the host's build folder, with nothing in its environment to say which
# brask, the suite judges the host's tool too: it lies beside the suite, the stand-in elsewhere.
function(expect_by_hand_run_judges_host_tool how)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PRIMER_BIN_brask ${WORK}/primer/primer_first_run${suffix}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0 OR NOT out MATCHES "HostBraskWrongEvent" OR NOT out MATCHES "test result: FAILED\\. +3 passed; 4 failed;")
    message(FATAL_ERROR "the suite run by hand in the host's build (${how}) should fail four cases against "
                        "the host's brask (${status}):\n${out}")
  endif()
endfunction()
run("building the host" ${CMAKE_COMMAND} --build ${WORK} --parallel 2)
expect_by_hand_run_judges_host_tool(PRIMER_TOOL_TARGET)
if(NOT EXISTS ${WORK}/primer/stand-in/brask${suffix})
  message(FATAL_ERROR "the stand-in was not built in a folder of its own, ${WORK}/primer/stand-in")
endif()

# The host's install still holds nothing of the suite, and the suite's component installs
# the stand-in beside it, never the host's tool: the installed suite passes.
run("installing the host" ${CMAKE_COMMAND} --install ${WORK} --prefix ${WORK}/prefix-with-tool)
file(GLOB_RECURSE installed RELATIVE ${WORK}/prefix-with-tool ${WORK}/prefix-with-tool/*)
if(NOT installed STREQUAL "bin/host_brask${suffix}")
  message(FATAL_ERROR "the host's install holds more than its own bin/host_brask: ${installed}")
endif()
if(NOT suffix)
  run("installing the suite" ${CMAKE_COMMAND} --install ${WORK} --prefix ${WORK}/prefix-suite-with-tool
      --component primer_first_run)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${WORK}/prefix-suite-with-tool
       ${WORK}/prefix-suite-with-tool/*)
  list(SORT installed)
  set(expected "bin/primer_first_run;libexec/primer_first_run/brask;libexec/primer_first_run/primer_first_run")
  list(APPEND expected "share/doc/primer-first-run/copyright")
  if(NOT installed STREQUAL expected
     OR IS_SYMLINK ${WORK}/prefix-suite-with-tool/libexec/primer_first_run/brask)
    message(FATAL_ERROR "the suite's component should install the suite, its stand-in and the licence, and installed: ${installed}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PRIMER_BIN_brask
                          ${WORK}/prefix-suite-with-tool/bin/primer_first_run
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
    message(FATAL_ERROR "the suite installed from a host that sets PRIMER_TOOL_TARGET did not pass "
                        "against the stand-in (${status}):\n${out}")
  endif()
endif()

# A tool named by its path lies beside the suite the same way.
configure(-DPRIMER_TOOL_TARGET= -DPRIMER_TOOL_PATH=${WORK}/host-bin/host_brask${suffix})
run("building the suite" ${CMAKE_COMMAND} --build ${WORK} --target primer_first_run)
expect_by_hand_run_judges_host_tool(PRIMER_TOOL_PATH)

# Back to the stand-in: the host's tool no longer stands beside the suite.
configure(-DPRIMER_TOOL_TARGET= -DPRIMER_TOOL_PATH=)
run("building the suite" ${CMAKE_COMMAND} --build ${WORK} --target primer_first_run)
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PRIMER_BIN_brask ${WORK}/primer/primer_first_run${suffix}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
  message(FATAL_ERROR "with PRIMER_TOOL_TARGET and PRIMER_TOOL_PATH emptied again, the suite run by hand "
                      "did not pass against the stand-in (${status}):\n${out}")
endif()

# The suite's own component installs it although PRIMER_INSTALL is off, into an absolute
# folder: the link on PATH reaches the suite there.
if(NOT suffix)
  configure(-DPRIMER_TOOL_TARGET= -DPRIMER_TOOL_PATH= -DPRIMER_INSTALL_DIR=${WORK}/elsewhere/suite)
  run("installing the suite" ${CMAKE_COMMAND} --install ${WORK} --prefix ${WORK}/prefix-suite
      --component primer_first_run)
  if(NOT IS_SYMLINK ${WORK}/prefix-suite/bin/primer_first_run)
    message(FATAL_ERROR "installing the component primer_first_run put no link in bin/")
  endif()
  file(READ_SYMLINK ${WORK}/prefix-suite/bin/primer_first_run link)
  if(NOT link STREQUAL "${WORK}/elsewhere/suite/primer_first_run")
    message(FATAL_ERROR "bin/primer_first_run links to ${link}")
  endif()
  run("running the suite through the link" ${WORK}/prefix-suite/bin/primer_first_run)
  if(NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
    message(FATAL_ERROR "the suite installed in an absolute folder did not pass:\n${out}")
  endif()
endif()
