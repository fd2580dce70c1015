# suite_add_folders(<folder>...)
#   Adds each folder (relative to the top or absolute) that holds a
#   CMakeLists.txt, in the order given. A folder without one (work being
#   started) is passed over; a folder with one always takes part, and any
#   error in it (a missing dependency, a target that is not there) stops the
#   configuration: no suite drops out quietly.
#
# suite_add_folders_below(<parent>)
#   The same for every folder directly below <parent>, in name order.
#
# Macros, not functions: the folders are added in the caller's scope.
macro(suite_add_folders)
  foreach(_suite_folder IN ITEMS ${ARGN})
    if(NOT IS_ABSOLUTE ${_suite_folder})
      set(_suite_folder ${CMAKE_SOURCE_DIR}/${_suite_folder})
    endif()
    if(EXISTS ${_suite_folder}/CMakeLists.txt)
      add_subdirectory(${_suite_folder})
    endif()
  endforeach()
endmacro()

macro(suite_add_folders_below parent)
  file(GLOB _suite_below LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${parent}/*)
  list(SORT _suite_below)
  suite_add_folders(${_suite_below})
endmacro()
