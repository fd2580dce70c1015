# add_gtest_suite(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                 [ENVIRONMENT <VAR=value...>] [WORKING_DIRECTORY <dir>]
#                 [PROPERTIES <name value...>])
#
# Builds one GoogleTest executable and registers every test in it with ctest.
# Every suite links the test kit (platform/testkit: programs started with a
# bound, TempDir, the test media, bounded waits, the preloads' paths).
# All suites carry the label "unit", which the sanitizer passes run. Suites of
# threaded code also carry the label "tsan": `make test-tsan` builds them
# (target tsan_tests) and runs them under ThreadSanitizer. Every test gets a
# ctest TIMEOUT (the suite's own, or SUITE_TEST_TIMEOUT), scaled by
# SUITE_TIMEOUT_SCALE in the sanitizer builds, whose tests run several times
# slower.
#
# suite_add_test_labels(<target> <labels...>)
#
# Gives every test gtest_discover_tests() found in <target> the labels "unit"
# and <labels...> (the discovery itself keeps only one label), and makes
# tsan_tests build <target> when one of them is "tsan".
#
# suite_test_timeout(<target> <test> <seconds>)
#
# Gives the one test <test> that gtest_discover_tests() found in <target> a
# TIMEOUT of its own (scaled as every other), over its suite's: a test
# whose whole walk (SUITE_STREAMS_WHOLE=1) is far longer than its run in
# make test.
#
# suite_test_paths(<target> <NAME> <path> [<NAME> <path>...])
#
# Gives the test program <target> the paths of what it starts or opens (the
# programs under test, libraries, data) as `extern const char NAME[]`,
# defined in a small source CMake writes into the build tree; a test file
# declares the ones it uses. The test files' own compile lines then name no
# path of the checkout or the build, so a clone of the tree at another path
# (CI's) finds them in the compiler cache.
#
# suite_test_sources(<var> <target> <files...>)
#
# Sets <var> to the sources <target> compiles from <files...>: with
# SUITE_TEST_UNITY (the default) a test program's own C++ files, when it has
# two or more, compile as one unit, a source CMake writes into the build tree
# that includes each by its path relative to that source (add_gtest_suite
# does this for every suite). They share one parse of the test framework's
# and the standard library's headers and one copy of each template they
# instantiate: a program of several files builds in a quarter to a half of
# the time. Names at a test file's top level (its anonymous namespace too) are
# then one program's: two files of one program give a helper two names.
# SUITE_TEST_UNITY=OFF compiles each file alone (a test file one edits over
# and over).
#
# The preloads of platform/osfaults are found through the test kit
# (testkit/preload.h), which also tells a sanitizer build.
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

set(SUITE_TEST_TIMEOUT 300)
if(SUITE_ANY_SANITIZER)
  set(SUITE_TIMEOUT_SCALE 3)
elseif(CMAKE_CROSSCOMPILING)
  # Emulated code (the aarch64 build under qemu-user) runs several times slower.
  set(SUITE_TIMEOUT_SCALE 4)
else()
  set(SUITE_TIMEOUT_SCALE 1)
endif()
add_custom_target(tsan_tests)
# The test programs' own files are compiled in the plain build for a quick
# build rather than for speed: -Og (the optimisations that keep code
# debuggable; their work is small beside the tools and libraries under test,
# which keep -O2 and, unless SUITE_LINE_TABLES, -g) with line tables only
# (-g1: a failing test's backtrace still names its files and lines). Such a
# file compiles in about 45 % of the time -O2 -g takes, most of which went
# into variable tracking. The sanitizer builds compile everything at -O0 -g
# already.
set(SUITE_TEST_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og$<SEMICOLON>-g1>)
# In the AddressSanitizer build the test files are instrumented by ASan alone:
# UBSan's checks are for the code under test (the tools, libraries and
# stand-ins keep them), and cost a test file about a quarter of its compile
# time.
if(SUITE_SANITIZE)
  list(APPEND SUITE_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
endif()
# The topology files the runtime stand-ins' tests share.
set(SUITE_TEST_TOPOLOGIES ${CMAKE_SOURCE_DIR}/platform/testkit/topologies)

function(suite_add_test_labels target)
  if("tsan" IN_LIST ARGN)
    add_dependencies(tsan_tests ${target})
  endif()
  # Read by ctest after the discovered tests, whose names are in <target>_TESTS.
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file} "if(${target}_TESTS)\n"
                     "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"unit;${ARGN}\")\n"
                     "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

function(suite_test_timeout target test seconds)
  math(EXPR _timeout "${seconds} * ${SUITE_TIMEOUT_SCALE}")
  # Read by ctest after the discovered tests, whose names are in <target>_TESTS.
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_timeout_${test}.cmake)
  file(WRITE ${file} "list(FIND ${target}_TESTS ${test} _at)\n"
                     "if(NOT _at EQUAL -1)\n"
                     "  set_tests_properties(${test} PROPERTIES TIMEOUT ${_timeout})\n"
                     "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

option(SUITE_TEST_UNITY "Compile each test program's own files as one unit" ON)
function(suite_test_sources var target)
  set(_cpp)
  set(_rest)
  foreach(_s IN LISTS ARGN)
    if(_s MATCHES "\\.cpp$" AND NOT _s MATCHES "^\\$<")
      list(APPEND _cpp ${_s})
    else()
      list(APPEND _rest ${_s})
    endif()
  endforeach()
  list(LENGTH _cpp _n)
  if(NOT SUITE_TEST_UNITY OR _n LESS 2)
    set(${var} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # Included by relative path: the unit's text is the same in every clone of
  # the tree, which the compiler cache keys on.
  set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_unit.cpp)
  set(_content "// ${target}'s own files as one unit (suite_test_sources, cmake/Testing.cmake).\n")
  foreach(_s IN LISTS _cpp)
    get_filename_component(_abs ${_s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_BINARY_DIR} ${_abs})
    string(APPEND _content "#include \"${_rel}\"\n")
  endforeach()
  file(GENERATE OUTPUT ${_unit} CONTENT "${_content}")
  # GCC takes an included .cpp file's types for a header's, which another
  # unit might define again: not so here.
  set_source_files_properties(${_unit} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set(${var} ${_unit} ${_rest} PARENT_SCOPE)
endfunction()

function(add_gtest_suite name)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "SOURCES;LIBS;LABELS;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "add_gtest_suite(${name}): no SOURCES")
  endif()
  suite_test_sources(_sources ${name} ${ARG_SOURCES})
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} testkit GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE ${SUITE_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(_props LABELS unit)
  if(ARG_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  list(FIND ARG_PROPERTIES TIMEOUT _at)
  if(_at EQUAL -1)
    list(APPEND ARG_PROPERTIES TIMEOUT ${SUITE_TEST_TIMEOUT})
    list(FIND ARG_PROPERTIES TIMEOUT _at)
  endif()
  math(EXPR _at "${_at} + 1")
  list(GET ARG_PROPERTIES ${_at} _timeout)
  math(EXPR _timeout "${_timeout} * ${SUITE_TIMEOUT_SCALE}")
  list(REMOVE_AT ARG_PROPERTIES ${_at})
  list(INSERT ARG_PROPERTIES ${_at} ${_timeout})
  list(APPEND _props ${ARG_PROPERTIES})
  set(_filter)
  if(CMAKE_CROSSCOMPILING AND DEFINED SUITE_EMULATOR_EXCLUDE_${name})
    list(JOIN SUITE_EMULATOR_EXCLUDE_${name} ":" _patterns)
    set(_filter TEST_FILTER "-${_patterns}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
    ${SUITE_GTEST_DISCOVERY} ${_filter}
    PROPERTIES ${_props})
  if(ARG_LABELS)
    suite_add_test_labels(${name} ${ARG_LABELS})
  endif()
endfunction()

function(suite_test_paths target)
  set(_content "// The paths of what ${target} starts or opens (suite_test_paths, cmake/Testing.cmake).\n")
  while(ARGN)
    list(POP_FRONT ARGN _name _path)
    string(APPEND _content "extern const char ${_name}[];\nconst char ${_name}[] = \"${_path}\";\n")
  endwhile()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${_file} CONTENT "${_content}")
  target_sources(${target} PRIVATE ${_file})
endfunction()

# suite_test_program(<var> <target> [NAMES <name>...])
#   Sets <var> to the path by which tests start the program <target> as a
#   child process: the program itself, or in a cross-build a script under
#   ${CMAKE_BINARY_DIR}/emulated that runs it under the emulator (qemu-user,
#   CMAKE_CROSSCOMPILING_EMULATOR) with the script's own path as argv[0]. A
#   program that answers to several names gets one script per name (NAMES;
#   <var> is the first); all scripts share one directory.
function(suite_test_program var target)
  cmake_parse_arguments(ARG "" "" "NAMES" ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  if(NOT ARG_NAMES)
    set(ARG_NAMES ${target})
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _emulator)
  foreach(_name IN LISTS ARG_NAMES)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/emulated/${_name}
         CONTENT "#!/bin/sh\nexec ${_emulator} -0 \"$0\" $<TARGET_FILE:${target}> \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  list(GET ARG_NAMES 0 _first)
  set(${var} ${CMAKE_BINARY_DIR}/emulated/${_first} PARENT_SCOPE)
endfunction()
