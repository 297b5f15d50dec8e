# folder_writable(<folder> <variable>): sets <variable> to whether this user may make files
# in the folder.
function(folder_writable folder variable)
  string(RANDOM probe)
  set(probe ${folder}/.writable-${probe})
  execute_process(COMMAND ${CMAKE_COMMAND} -E touch ${probe} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    file(REMOVE ${probe})
    set(${variable} TRUE PARENT_SCOPE)
  else()
    set(${variable} FALSE PARENT_SCOPE)
  endif()
endfunction()

# work_folder(<variable>): leaves the scratch folder named in <variable> where it is, in the
# build tree, when this user may write there; otherwise (a build tree made by another user,
# its tests run as this one) names a folder of the same name in the temporary directory.
function(work_folder variable)
  get_filename_component(parent ${${variable}} DIRECTORY)
  folder_writable(${parent} writable)
  if(writable)
    return()
  endif()
  set(temp "$ENV{TMPDIR}")
  if(temp STREQUAL "")
    set(temp /tmp)
  endif()
  get_filename_component(name ${${variable}} NAME)
  set(${variable} ${temp}/selftest-${name} PARENT_SCOPE)
endfunction()
