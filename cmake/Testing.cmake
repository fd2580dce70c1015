# add_gtest_suite(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                 [ENVIRONMENT <VAR=value...>] [WORKING_DIRECTORY <dir>]
#                 [PROPERTIES <name value...>])
#
# Builds one GoogleTest executable and registers every test in it with ctest.
# All suites carry the label "unit", which the sanitizer pass runs.
#
# Every test gets a TIMEOUT (a hang must end the run, not the CI job): 300 s
# unless PROPERTIES names one. The bound is for hangs only, so it is generous
# for a loaded two-core machine; under a sanitizer (Debug, several times
# slower) every bound is tripled.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(GoogleTest)

function(add_gtest_suite name)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "SOURCES;LIBS;LABELS;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "add_gtest_suite(${name}): no SOURCES")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(_timeout 300)
  set(_props_given "")
  set(_next_is_timeout OFF)
  foreach(_item IN LISTS ARG_PROPERTIES)
    if(_next_is_timeout)
      set(_timeout ${_item})
      set(_next_is_timeout OFF)
    elseif(_item STREQUAL "TIMEOUT")
      set(_next_is_timeout ON)
    else()
      list(APPEND _props_given ${_item})
    endif()
  endforeach()
  if(SUITE_ANY_SANITIZER)
    math(EXPR _timeout "${_timeout} * 3")
  endif()
  set(_props LABELS "unit;${ARG_LABELS}" TIMEOUT ${_timeout})
  if(ARG_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  list(APPEND _props ${_props_given})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()
