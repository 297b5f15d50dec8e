# The suite and its stand-in stay side by side, where the suite looks for its tool, in a
# folder of their own: a program named brask on PATH would shadow the real tool, the very
# program the suite exists to test.
#   POSIX:   <prefix>/libexec/primer_first_run/{primer_first_run,brask}
#            <prefix>/bin/primer_first_run -> ../libexec/primer_first_run/primer_first_run
#   Windows: <prefix>/primer_first_run/{primer_first_run.exe,brask.exe}
include(GNUInstallDirs)
if(WIN32)
  set(PRIMER_INSTALL_DIR primer_first_run CACHE STRING "Where the suite and its stand-in are installed")
else()
  set(PRIMER_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/primer_first_run
      CACHE STRING "Where the suite and its stand-in are installed")
endif()
install(TARGETS primer_first_run primer_brask RUNTIME DESTINATION ${PRIMER_INSTALL_DIR})

if(NOT WIN32)
  # The suite finds its tool beside the file it runs from, with links resolved, so a link
  # in bin/ runs it against the stand-in in libexec/.
  file(RELATIVE_PATH primer_link_target /${CMAKE_INSTALL_BINDIR} /${PRIMER_INSTALL_DIR}/primer_first_run)
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${bin}\")
    message(STATUS \"Installing: \${bin}/primer_first_run -> ${primer_link_target}\")
    file(CREATE_LINK \"${primer_link_target}\" \"\${bin}/primer_first_run\" SYMBOLIC)
  ")
endif()
