# cmake -DROOT=<project root> [-DSTAMP=<file>] -P check_layers.cmake
# Fails, naming each offending line, when a file includes by a relative path that climbs out
# of its folder ("../"): the compiler finds such a file in the source tree whatever the
# including file's layer may see, so the include roots cannot refuse it. Includes name the
# layer's folder from its root instead ("platform/x.hpp").
cmake_minimum_required(VERSION 3.25)

set(faults)
foreach(layer platform runner tests tools)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${layer}/*.hpp ${ROOT}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*[\"<]([^\">]*/)?\\.\\./")
        string(STRIP "${line}" line)
        list(APPEND faults "${file}: an include must not climb out of its folder: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "layering broken:\n${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
