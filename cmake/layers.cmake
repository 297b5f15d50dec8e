# The layers, lowest first: platform, runner, the suite's fixtures and cases; the tools stand
# beside the runner on platform alone. A lower layer that includes a higher one fails the
# build before anything compiles.
function(primer_check_layers)
  set(layers platform runner tests tools)
  set(files)
  foreach(layer IN LISTS layers)
    file(GLOB_RECURSE layer_files CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${layer}/*.hpp ${PROJECT_SOURCE_DIR}/${layer}/*.cpp)
    list(APPEND files ${layer_files})
  endforeach()
  set(stamp ${PROJECT_BINARY_DIR}/layers.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that no layer includes a higher one"
    VERBATIM)
  add_custom_target(primer_layers DEPENDS ${stamp})
  # Every build of the project's code passes through platform, so it waits for the check.
  add_dependencies(primer_platform primer_layers)
endfunction()
