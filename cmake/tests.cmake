# The suite's ctest tests: every case a test of its own, found from the suite's listing
# when ctest starts, and the whole suite as one test more. A host project chooses the brask
# they run and bounds them.

set(PRIMER_TOOL_TARGET "" CACHE STRING
    "A target of the build: the brask the suite's ctest tests run (built with the suite)")
# A string, not a FILEPATH: CMake would make a relative -D value of a FILEPATH entry absolute
# from whatever folder cmake was started in, and it must be refused instead.
set(PRIMER_TOOL_PATH "" CACHE STRING "The absolute path of a brask executable the suite's ctest tests run")
set(PRIMER_CTEST_TIMEOUT 300 CACHE STRING "Seconds each of the suite's ctest tests may take")
set(PRIMER_TOOL_TIMEOUT 30 CACHE STRING
    "Seconds one tool run may take in the suite's ctest tests; empty: as ctest's environment says")

if(PRIMER_TOOL_TARGET AND PRIMER_TOOL_PATH)
  message(FATAL_ERROR "PRIMER_TOOL_TARGET (\"${PRIMER_TOOL_TARGET}\") and PRIMER_TOOL_PATH "
                      "(\"${PRIMER_TOOL_PATH}\") are both set: set one, the other empty")
endif()
if(PRIMER_TOOL_PATH AND NOT IS_ABSOLUTE "${PRIMER_TOOL_PATH}")
  message(FATAL_ERROR "PRIMER_TOOL_PATH is \"${PRIMER_TOOL_PATH}\": it must be an absolute path")
endif()
foreach(primer_seconds IN ITEMS PRIMER_CTEST_TIMEOUT PRIMER_TOOL_TIMEOUT)
  if(NOT "${${primer_seconds}}" MATCHES "^[1-9][0-9]*$"
     AND NOT (primer_seconds STREQUAL "PRIMER_TOOL_TIMEOUT" AND "${${primer_seconds}}" STREQUAL ""))
    message(FATAL_ERROR "${primer_seconds} is \"${${primer_seconds}}\": it must be a positive whole "
                        "number of seconds")
  endif()
endforeach()
# The whole-suite test runs the tool this many times, one run after another (the cases take
# turns). ctest ends a test past its timeout with SIGKILL, which leaves the case home behind
# and reports no case, so a hung tool must meet its own timeout first.
set(primer_tool_runs_per_suite 8)
if(NOT PRIMER_TOOL_TIMEOUT STREQUAL "")
  math(EXPR primer_suite_tool_seconds "${primer_tool_runs_per_suite} * ${PRIMER_TOOL_TIMEOUT}")
  if(NOT primer_suite_tool_seconds LESS PRIMER_CTEST_TIMEOUT)
    message(WARNING "PRIMER_CTEST_TIMEOUT (${PRIMER_CTEST_TIMEOUT} s) is not more than the "
                    "${primer_tool_runs_per_suite} tool runs of the whole-suite test at PRIMER_TOOL_TIMEOUT "
                    "(${PRIMER_TOOL_TIMEOUT} s) each: with a tool that hangs, ctest would kill that test "
                    "before it reports its cases")
  endif()
endif()

# What every test of the suite runs with. A path from a target is resolved when the build
# is generated, per configuration.
set(primer_test_environment "")
if(PRIMER_TOOL_TARGET)
  list(APPEND primer_test_environment "PRIMER_BIN_brask=$<TARGET_FILE:${PRIMER_TOOL_TARGET}>")
elseif(PRIMER_TOOL_PATH)
  list(APPEND primer_test_environment "PRIMER_BIN_brask=${PRIMER_TOOL_PATH}")
endif()
if(NOT PRIMER_TOOL_TIMEOUT STREQUAL "")
  list(APPEND primer_test_environment "PRIMER_TOOL_TIMEOUT=${PRIMER_TOOL_TIMEOUT}")
endif()

# The host may define its tool after taking the suite in, so the target is looked for once
# the top-level directory has been read; its name is taken now, as this scope sees it.
function(primer_use_tool_target tool)
  if(NOT TARGET "${tool}")
    message(FATAL_ERROR "PRIMER_TOOL_TARGET is \"${tool}\", and the build has no target of that name")
  endif()
  get_target_property(type "${tool}" TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "PRIMER_TOOL_TARGET is \"${tool}\", a ${type}: it must name an executable")
  endif()
  get_target_property(aliased "${tool}" ALIASED_TARGET)
  if(aliased)
    set(tool "${aliased}")
  endif()
  get_target_property(imported "${tool}" IMPORTED)
  if(NOT imported)
    # Building the suite builds the tool its tests run.
    add_dependencies(primer_first_run "${tool}")
  endif()
endfunction()
if(PRIMER_TOOL_TARGET)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL primer_use_tool_target [[${PRIMER_TOOL_TARGET}]])")
elseif(NOT PRIMER_TOOL_PATH)
  # The tests run the stand-in beside the suite: building the suite builds it.
  add_dependencies(primer_first_run primer_brask)
endif()

# A run of the suite by hand in this build folder judges the tool its ctest tests judge: the
# host's tool lies beside the suite under the stand-in's name, and the stand-in, built for the
# install alone, in a folder of its own. A link where the system has them; Windows gets a copy,
# since making a link there takes a privilege most users lack.
get_property(primer_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
# The suite's folder named outright: a reference to the suite's target from the command that
# the suite depends on would make the two depend on each other.
set(primer_suite_folder ${PROJECT_BINARY_DIR})
if(primer_multi_config)
  string(APPEND primer_suite_folder "/$<CONFIG>")
endif()
set(primer_beside_suite brask${CMAKE_EXECUTABLE_SUFFIX})
if(PRIMER_TOOL_TARGET OR PRIMER_TOOL_PATH)
  set_target_properties(primer_brask PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/stand-in)
  if(PRIMER_TOOL_TARGET)
    # Naming the target here also has it built first.
    set(primer_host_tool "$<TARGET_FILE:${PRIMER_TOOL_TARGET}>")
  else()
    set(primer_host_tool "${PRIMER_TOOL_PATH}")
  endif()
  if(WIN32 OR CMAKE_HOST_WIN32)
    set(primer_copy_tool ON)
  else()
    set(primer_copy_tool OFF)
  endif()
  add_custom_target(primer_tool_beside_suite ALL
    COMMAND ${CMAKE_COMMAND} "-DTOOL=${primer_host_tool}" "-DBESIDE=${primer_suite_folder}/${primer_beside_suite}"
            -DCOPY=${primer_copy_tool} -P ${PROJECT_SOURCE_DIR}/cmake/tool_beside_suite.cmake
    VERBATIM)
  add_dependencies(primer_first_run primer_tool_beside_suite)
  set(PRIMER_HOST_TOOL_BESIDE_SUITE ON CACHE INTERNAL "The host's tool was put beside the suite")
elseif(PRIMER_HOST_TOOL_BESIDE_SUITE)
  # Back to the stand-in: what stood in its place goes first, so no linker that writes
  # through a link at its output ever overwrites the host's tool with the stand-in.
  set(primer_folders ${PROJECT_BINARY_DIR})
  foreach(primer_config IN LISTS CMAKE_CONFIGURATION_TYPES)
    list(APPEND primer_folders ${PROJECT_BINARY_DIR}/${primer_config})
  endforeach()
  foreach(primer_folder IN LISTS primer_folders)
    file(REMOVE ${primer_folder}/${primer_beside_suite})
  endforeach()
  unset(PRIMER_HOST_TOOL_BESIDE_SUITE CACHE)
endif()

enable_testing()
add_test(NAME primer_first_run COMMAND primer_first_run)
set_tests_properties(primer_first_run PROPERTIES
  LABELS primer_suite TIMEOUT ${PRIMER_CTEST_TIMEOUT} ENVIRONMENT "${primer_test_environment}")

set(SUITE_PATH $<TARGET_FILE:primer_first_run>)
set(SUITE_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(SUITE_ENVIRONMENT "${primer_test_environment}")
set(SUITE_TIMEOUT ${PRIMER_CTEST_TIMEOUT})
file(READ ${PROJECT_SOURCE_DIR}/cmake/discover_cases.cmake.in primer_discover_template)
string(CONFIGURE "${primer_discover_template}" primer_discover_script @ONLY)
if(primer_multi_config)
  # Paths differ per configuration: one script each, and ctest reads the one it runs.
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/discover_cases-$<CONFIG>.cmake
       CONTENT "${primer_discover_script}")
  file(WRITE ${PROJECT_BINARY_DIR}/discover_cases.cmake
       "include(\"${PROJECT_BINARY_DIR}/discover_cases-\${CTEST_CONFIGURATION_TYPE}.cmake\" OPTIONAL)\n")
else()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/discover_cases.cmake CONTENT "${primer_discover_script}")
endif()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PROJECT_BINARY_DIR}/discover_cases.cmake)
