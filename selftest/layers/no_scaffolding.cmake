# cmake -DNM=<nm> -DHEADER=<platform/testing.hpp> "-DBINARIES=<program>;..." "-DHOOKS=<name>;..."
#       "-DPENDING=<name>;..." -P no_scaffolding.cmake
# Fails when a shipped program holds the test scaffolding: any function that HEADER declares,
# any member of a class it declares, or any of the HOOKS. The seams named in PENDING are still
# in the product until their own move lands: each is reported, and fails nothing; moving a
# name from PENDING to HOOKS turns its check on.
cmake_minimum_required(VERSION 3.25)

# The header's own declarations start at the line's start; comments and members are indented
# or start with "//".
file(STRINGS ${HEADER} lines REGEX "^[A-Za-z]")
set(patterns)
foreach(line IN LISTS lines)
  if(line MATCHES "^class ([A-Za-z_][A-Za-z0-9_]*)")
    list(APPEND patterns "platform::${CMAKE_MATCH_1}::")
  elseif(line MATCHES "^(using|enum|struct|namespace|template) ")
    continue()
  elseif(line MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(APPEND patterns "platform::${CMAKE_MATCH_1}(")
  endif()
endforeach()
list(REMOVE_DUPLICATES patterns)
list(LENGTH patterns count)
# The header declares over thirty functions: far fewer found means the reading above broke.
if(count LESS 30)
  message(FATAL_ERROR "found only ${count} declarations in ${HEADER}: ${patterns}")
endif()

set(faults)
set(pending_found)
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${NM} -C ${binary} RESULT_VARIABLE failed OUTPUT_VARIABLE symbols ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "${NM} -C ${binary} failed: ${why}")
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  foreach(symbol IN LISTS symbols)
    foreach(pattern IN LISTS patterns)
      string(FIND "${symbol}" " ${pattern}" at)
      if(NOT at EQUAL -1)
        list(APPEND faults "${binary}: ${symbol}")
      endif()
    endforeach()
    foreach(hook IN LISTS HOOKS)
      if(symbol MATCHES "[ :]${hook}(\\[abi:[a-z0-9]+\\])?$")
        list(APPEND faults "${binary}: ${symbol}")
      endif()
    endforeach()
    foreach(hook IN LISTS PENDING)
      if(symbol MATCHES "[ :]${hook}(\\[abi:[a-z0-9]+\\])?$")
        list(APPEND pending_found "${binary}: ${symbol}")
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(found IN LISTS pending_found)
  message("still in the product, until its seam moves: ${found}")
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "the test scaffolding is in a shipped program:\n${text}")
endif()
message("no scaffolding in: ${BINARIES} (${count} declarations looked for)")
