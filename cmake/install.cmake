# The suite and its stand-in stay side by side, where the suite looks for its tool, in a
# folder of their own: a program named brask on PATH would shadow the real tool, the very
# program the suite exists to test.
#   POSIX:   <prefix>/libexec/primer_first_run/{primer_first_run,brask}
#            <prefix>/bin/primer_first_run -> ../libexec/primer_first_run/primer_first_run
#   Windows: <prefix>/primer_first_run/{primer_first_run.exe,brask.exe}
# Every rule is in component primer_first_run, so a host can install the suite alone; with
# PRIMER_INSTALL off only an install of that component takes it.
include(GNUInstallDirs)
set(primer_install_scope COMPONENT primer_first_run)
if(NOT PRIMER_INSTALL)
  list(APPEND primer_install_scope EXCLUDE_FROM_ALL)
endif()
if(WIN32)
  set(PRIMER_INSTALL_DIR primer_first_run CACHE STRING "Where the suite and its stand-in are installed")
else()
  set(PRIMER_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/primer_first_run
      CACHE STRING "Where the suite and its stand-in are installed")
endif()
install(TARGETS primer_first_run primer_brask RUNTIME DESTINATION ${PRIMER_INSTALL_DIR}
        ${primer_install_scope})

if(NOT WIN32)
  # The suite finds its tool beside the file it runs from, with links resolved, so a link
  # in bin/ runs it against the stand-in. A folder under the prefix is linked relatively,
  # so the prefix can move; an absolute one is linked as it is, outside any DESTDIR
  # staging, where the files are finally found.
  if(IS_ABSOLUTE "${PRIMER_INSTALL_DIR}")
    set(primer_link_target ${PRIMER_INSTALL_DIR}/primer_first_run)
  elseif(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(primer_link_target "\${CMAKE_INSTALL_PREFIX}/${PRIMER_INSTALL_DIR}/primer_first_run")
  else()
    file(RELATIVE_PATH primer_link_target /${CMAKE_INSTALL_BINDIR} /${PRIMER_INSTALL_DIR}/primer_first_run)
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(primer_bin "\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}")
  else()
    set(primer_bin "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  install(CODE "
    set(bin \"${primer_bin}\")
    file(MAKE_DIRECTORY \"\${bin}\")
    message(STATUS \"Installing: \${bin}/primer_first_run -> ${primer_link_target}\")
    file(CREATE_LINK \"${primer_link_target}\" \"\${bin}/primer_first_run\" SYMBOLIC)
  " ${primer_install_scope})
endif()

if(NOT WIN32)
  # Where a Debian system looks for a package's licence; a plain install keeps it there too,
  # so the packages hold the layout of cmake --install and nothing else.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/primer-first-run RENAME copyright
          ${primer_install_scope})
endif()

# A host's own packaging stays its own: cpack is set up only for the suite built alone.
if(PROJECT_IS_TOP_LEVEL)
  include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
endif()
