# cmake -DTOOL=<the host's tool> -DBESIDE=<the brask beside the suite> [-DCOPY=ON]
#       -P tool_beside_suite.cmake
# Puts the host's tool where the suite looks for its tool, so a run of the suite by hand
# judges what its ctest tests judge. Run at every build, it never leaves an older tool there.
cmake_minimum_required(VERSION 3.25)

if(NOT COPY)
  # A link is the tool itself: rebuilt by its own target, or replaced from outside the build,
  # it is judged at once, with no build of the suite in between.
  if(IS_SYMLINK "${BESIDE}")
    file(READ_SYMLINK "${BESIDE}" linked)
    if(linked STREQUAL TOOL)
      return()
    endif()
  endif()
  file(REMOVE "${BESIDE}")
  file(CREATE_LINK "${TOOL}" "${BESIDE}" SYMBOLIC)
elseif(EXISTS "${TOOL}")
  file(COPY_FILE "${TOOL}" "${BESIDE}" ONLY_IF_DIFFERENT)
else()
  # No copy of a tool that is gone: the suite says no brask is beside it.
  file(REMOVE "${BESIDE}")
  message(STATUS "${TOOL} does not exist: no brask beside the suite")
endif()
