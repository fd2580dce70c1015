# add_gtest_suite(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                 [ENVIRONMENT <VAR=value...>] [WORKING_DIRECTORY <dir>]
#                 [PROPERTIES <name value...>])
#
# Builds one GoogleTest executable and registers every test in it with ctest.
# All suites carry the label "unit", which the sanitizer pass runs.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(GoogleTest)
# A cross-build lists its tests under the emulator when ctest runs, not after
# every link: the build stays a build, and a slow emulator start-up gets time.
if(CMAKE_CROSSCOMPILING)
  set(SUITE_GTEST_DISCOVERY DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300)
  include(${CMAKE_CURRENT_LIST_DIR}/EmulatorExclusions.cmake)
else()
  set(SUITE_GTEST_DISCOVERY DISCOVERY_TIMEOUT 60)
endif()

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
  set(_props LABELS "unit;${ARG_LABELS}")
  if(ARG_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_PROPERTIES)
    # Emulated code runs several times slower: a suite's own time limit grows alike.
    list(FIND ARG_PROPERTIES TIMEOUT _at)
    if(CMAKE_CROSSCOMPILING AND _at GREATER_EQUAL 0)
      math(EXPR _at "${_at} + 1")
      list(GET ARG_PROPERTIES ${_at} _seconds)
      math(EXPR _seconds "${_seconds} * 4")
      list(REMOVE_AT ARG_PROPERTIES ${_at})
      list(INSERT ARG_PROPERTIES ${_at} ${_seconds})
    endif()
    list(APPEND _props ${ARG_PROPERTIES})
  endif()
  set(_filter)
  if(CMAKE_CROSSCOMPILING AND DEFINED SUITE_EMULATOR_EXCLUDE_${name})
    list(JOIN SUITE_EMULATOR_EXCLUDE_${name} ":" _patterns)
    set(_filter TEST_FILTER "-${_patterns}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
    ${SUITE_GTEST_DISCOVERY} ${_filter}
    PROPERTIES ${_props})
endfunction()
