# Packages of the suite and its stand-in, made by cpack from a build of this project alone:
#   Linux:   primer-first-run-<version>-Linux.tar.gz, and primer-first-run_<version>_<arch>.deb
#            installing into /usr
#   Windows: primer-first-run-<version>-win64.zip, its one folder primer_first_run/ holding
#            primer_first_run.exe and brask.exe
# Each holds the component primer_first_run alone, laid out as cmake --install lays it out,
# its programs stripped. Debian names take no underscore, hence the package's name.
set(PRIMER_PACKAGE_MAINTAINER "primer_first_run authors <primer-first-run@invalid>"
    CACHE STRING "The Debian package's Maintainer field: who answers for this build of it")

set(CPACK_PACKAGE_NAME primer-first-run)
set(CPACK_PACKAGE_VENDOR "primer_first_run authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Integration tests of the plugin tool's brask hook-check")
set(CPACK_PACKAGE_DESCRIPTION
  "primer_first_run runs the plugin tool's 'brask hook-check' in a fresh home per case and\n"
  "judges its output and its sentinel file, last-seen-version.json: seven cases that the\n"
  "first-run primer is offered exactly once, recorded in the sentinel, and withheld for\n"
  "subagents, echo runs and homes already primed. It judges the brask installed beside\n"
  "it, a stand-in, unless PRIMER_BIN_brask names another.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The suite's own component only: a build with the self-tests packages the same files.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};primer_first_run;/")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The install layout has a folder of its own already; another around it would be noise.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR TGZ DEB)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PRIMER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The suite links the C++ runtime in; the stand-in takes the system's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stack traces name source lines through libdw where it is installed, and symbols alone
# where it is not: it is loaded at run time, never linked.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libdw1)
# The archives keep the prefix a user unpacks them into; the Debian package installs to /usr.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-generator.cmake)

include(CPack)
