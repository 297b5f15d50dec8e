# cmake -DBUILD=<build folder> -DWORK=<scratch folder> -DVERSION=<version>
#       -DMAINTAINER=<maintainer> -DLICENSE=<licence file> -DREADELF=<readelf> -P package.cmake
# Makes the Debian package from the build tree as a release would, checks that it holds the
# install layout and nothing else, with the fields a user's apt shows, and runs the suite
# unpacked from it, through the link on PATH, against the stand-in packaged beside it.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/work_folder.cmake)
# The test's registration reads these lines as a skip.
find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("skipped: dpkg-deb is not installed, so no Debian package can be made or read")
  return()
endif()
folder_writable(${BUILD} writable)
if(NOT writable)
  message("skipped: cpack installs through the build tree, writing its manifest there, which this user may not write")
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
get_filename_component(cpack ${CMAKE_COMMAND} DIRECTORY)
run(${cpack}/cpack --config ${BUILD}/CPackConfig.cmake -G DEB -B ${WORK})
run(dpkg --print-architecture)
string(STRIP "${out}" arch)
set(deb ${WORK}/primer-first-run_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made RELATIVE ${WORK} ${WORK}/*.deb)
  message(FATAL_ERROR "expected ${deb}, cpack made: ${made}")
endif()

# The fields, in the order given; each must be there once with exactly this value.
foreach(field_value IN ITEMS "Package|primer-first-run" "Version|${VERSION}"
                             "Maintainer|${MAINTAINER}" "Suggests|libdw1")
  string(REPLACE "|" ";" field_value "${field_value}")
  list(GET field_value 0 field)
  list(GET field_value 1 want)
  run(${DPKG_DEB} --field ${deb} ${field})
  string(STRIP "${out}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "field ${field}: expected '${want}', found '${got}'")
  endif()
endforeach()
run(${DPKG_DEB} --field ${deb} Depends)
if(NOT out MATCHES "^libc6( |,|\n)")
  message(FATAL_ERROR "Depends must start with the C library: ${out}")
endif()

# The layout of cmake --install under /usr: name, mode and owner of each entry, in name
# order, sizes and times left out. The link is relative, so it resolves inside the package
# wherever it is unpacked.
set(want
  "./usr/  drwxr-xr-x root/root"
  "./usr/bin/  drwxr-xr-x root/root"
  "./usr/bin/primer_first_run -> ../libexec/primer_first_run/primer_first_run  lrwxrwxrwx root/root"
  "./usr/libexec/  drwxr-xr-x root/root"
  "./usr/libexec/primer_first_run/  drwxr-xr-x root/root"
  "./usr/libexec/primer_first_run/brask  -rwxr-xr-x root/root"
  "./usr/libexec/primer_first_run/primer_first_run  -rwxr-xr-x root/root"
  "./usr/share/  drwxr-xr-x root/root"
  "./usr/share/doc/  drwxr-xr-x root/root"
  "./usr/share/doc/primer-first-run/  drwxr-xr-x root/root"
  "./usr/share/doc/primer-first-run/copyright  -rw-r--r-- root/root")
run(${DPKG_DEB} --contents ${deb})
string(REGEX REPLACE "\n$" "" listing "${out}")
string(REPLACE "\n" ";" listing "${listing}")
set(got)
foreach(line IN LISTS listing)
  if(NOT line MATCHES "^([^ ]+) ([^ ]+) +[0-9]+ [0-9-]+ [0-9:]+ (.*)$")
    message(FATAL_ERROR "unexpected line in the package's file list: ${line}")
  endif()
  list(APPEND got "${CMAKE_MATCH_3}  ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
endforeach()
list(SORT got)
if(NOT got STREQUAL want)
  string(REPLACE ";" "\n  " want "${want}")
  string(REPLACE ";" "\n  " got "${got}")
  message(FATAL_ERROR "the package's files differ from the install layout; expected:\n  ${want}\nfound:\n  ${got}")
endif()

set(root ${WORK}/unpacked)
run(${DPKG_DEB} --extract ${deb} ${root})
file(READ ${root}/usr/share/doc/primer-first-run/copyright copyright)
file(READ ${LICENSE} licence)
if(NOT copyright STREQUAL licence)
  message(FATAL_ERROR "copyright is not the licence ${LICENSE}:\n${copyright}")
endif()
# Stripped: no debugging sections and no symbol table beyond the exported one.
foreach(program brask primer_first_run)
  run(${READELF} --section-headers --wide ${root}/usr/libexec/primer_first_run/${program})
  if(out MATCHES "\\.debug_|\\.symtab")
    message(FATAL_ERROR "${program} is not stripped:\n${out}")
  endif()
endforeach()

# The stand-in beside it is what it judges, whatever this test's own environment names.
unset(ENV{PRIMER_BIN_brask})
execute_process(COMMAND ${root}/usr/bin/primer_first_run
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "test result: ok\\. 7 passed; 0 failed;")
  message(FATAL_ERROR "the packaged suite did not pass (${status}):\n${out}")
endif()
message(STATUS "${out}")
