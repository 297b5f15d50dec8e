# The layers, lowest first: platform, runner, the suite's fixtures, the suite's main; the
# tools' core stands beside the runner on platform alone, below the stand-in and the fault
# tool; the self-tests' support above all.
#
# Each layer's headers are reached through an include root of its own in the build folder,
# which holds a link to the layer's source folder under the folder's own name, so the form
# the project writes, #include "platform/x.hpp", works and the source tree itself is no
# include root. A target sees the roots of its own layer and of the layers it links, which
# are the layers below it: an include of a higher layer names a file the compiler cannot find.

# primer_layer_root(<out-var> <layer> <source-root> <folder>...)
# Makes the include root of <layer>, holding a link to each <folder> of <source-root> at the
# same relative path, and sets <out-var> to it.
function(primer_layer_root out layer source_root)
  set(root ${CMAKE_CURRENT_BINARY_DIR}/layers/${layer})
  foreach(folder IN LISTS ARGN)
    set(link ${root}/${folder})
    set(target ${source_root}/${folder})
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} current)
      if(current STREQUAL target)
        continue()
      endif()
      file(REMOVE ${link})
    endif()
    cmake_path(GET link PARENT_PATH parent)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${target} ${link} RESULT failed SYMBOLIC)
    if(failed AND CMAKE_HOST_WIN32 AND NOT EXISTS ${link})
      # Making a symbolic link on Windows takes a privilege most users lack; a directory
      # junction takes none and serves the same.
      file(TO_NATIVE_PATH ${link} native_link)
      file(TO_NATIVE_PATH ${target} native_target)
      execute_process(COMMAND cmd /c mklink /J ${native_link} ${native_target}
                      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE why)
    endif()
    if(failed)
      message(FATAL_ERROR "cannot make the include root of the ${layer} layer: linking "
                          "${link} to ${target} failed: ${failed} ${why}")
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# primer_layer(<target> <layer> <folder>...)
# Gives <target> the include root of <layer> over this project's <folder>s, for itself and
# for what links it.
function(primer_layer target layer)
  primer_layer_root(root ${layer} ${PROJECT_SOURCE_DIR} ${ARGN})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  # Failure reports and stack traces name a header reached through a root as the source
  # tree's path, relative to the project root, as they name every other file.
  target_compile_options(primer_options INTERFACE -ffile-prefix-map=${root}/=)
endfunction()

# What the compiler cannot see: a relative include that climbs out of its folder reaches any
# layer from the source tree. It fails the build before anything compiles.
function(primer_check_layers)
  set(files)
  foreach(layer IN ITEMS platform runner tests tools)
    file(GLOB_RECURSE layer_files CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${layer}/*.hpp ${PROJECT_SOURCE_DIR}/${layer}/*.cpp)
    list(APPEND files ${layer_files})
  endforeach()
  set(stamp ${PROJECT_BINARY_DIR}/layers.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that no include climbs out of its folder"
    VERBATIM)
  add_custom_target(primer_layers DEPENDS ${stamp})
  # Every build of the project's code passes through platform, so it waits for the check.
  add_dependencies(primer_platform primer_layers)
endfunction()
