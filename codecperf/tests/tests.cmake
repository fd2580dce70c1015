# codecmill tests. Unit tests need no media; the stage tests run on the clips of
# the testmedia fixture.
add_gtest_suite(codecmill_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pool_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/stage_types_test.cpp
  LIBS codecmill_core
  LABELS tsan)

# The pools again under ThreadSanitizer (deleters running on other threads).
if(NOT SUITE_ANY_SANITIZER)
  add_executable(codecmill_pool_tsan ${CMAKE_CURRENT_SOURCE_DIR}/tests/pool_test.cpp)
  target_include_directories(codecmill_pool_tsan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(codecmill_pool_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(codecmill_pool_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(codecmill_pool_tsan PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(codecmill_pool_tsan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME codecmill_pool_tsan COMMAND codecmill_pool_tsan)
  set_tests_properties(codecmill_pool_tsan PROPERTIES LABELS "tsan" TIMEOUT 120
                       ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

# The runs' bounds are for hangs only; the sanitizer and emulator builds run
# several times slower.
foreach(_t 300 600 900)
  math(EXPR codecmill_timeout_${_t} "${_t} * ${SUITE_TIMEOUT_SCALE}")
endforeach()

# Stage tests on the clips of the testmedia fixture.
suite_test_sources(_sources codecmill_stage_tests
                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/demuxer_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/pictures_due_test.cpp
                   ${CMAKE_CURRENT_SOURCE_DIR}/tests/decoder_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/encoder_test.cpp)
add_executable(codecmill_stage_tests ${_sources})
target_link_libraries(codecmill_stage_tests PRIVATE codecmill_core avplatform avshared testkit testkit_codec_calls
                      avshared_codec_suppressions hx_refuse_new
                      GTest::gtest GTest::gtest_main
                      Threads::Threads)
set_target_properties(codecmill_stage_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_options(codecmill_stage_tests PRIVATE ${SUITE_TEST_COMPILE_OPTIONS})
gtest_discover_tests(codecmill_stage_tests
  ${SUITE_GTEST_DISCOVERY}
  TEST_PREFIX "codecmill."
  PROPERTIES LABELS unit FIXTURES_REQUIRED testmedia TIMEOUT ${codecmill_timeout_300}
             ENVIRONMENT "SUITE_TESTMEDIA=${SUITE_TESTMEDIA_DIR}")

# The program's options, statistics and whole runs. The runs are unit tests as
# well: the sanitizer builds run them, several decoders and encoders at once.
add_gtest_suite(codecmill_app_unit_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/args_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/stats_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/report_test.cpp
  LIBS codecmill_core)
suite_test_program(codecmill_bin codecmill)
# Whole runs of the program (run_test.cpp), and the tables of streams,
# picture sizes and layouts it is judged on by ffprobe and ffmpeg. Threads
# that cannot start and memory that runs out: platform/osfaults' preloads,
# found through the test kit (testkit/preload.h).
foreach(_suite run table)
  set(_target codecmill_${_suite}_tests)
  if(_suite STREQUAL "run")
    add_executable(${_target} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_test.cpp)
  else()
    suite_test_sources(_sources ${_target} ${CMAKE_CURRENT_SOURCE_DIR}/tests/streams_test.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/tests/picture_sizes_test.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/tests/layouts_test.cpp)
    add_executable(${_target} ${_sources})
  endif()
  target_link_libraries(${_target} PRIVATE testkit GTest::gtest GTest::gtest_main)
  target_compile_options(${_target} PRIVATE ${SUITE_TEST_COMPILE_OPTIONS})
  suite_test_paths(${_target} CODECMILL_BIN "${codecmill_bin}")
  add_dependencies(${_target} codecmill)
  set_target_properties(${_target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(_run_filter)
  if(CMAKE_CROSSCOMPILING AND DEFINED SUITE_EMULATOR_EXCLUDE_${_target})
    list(JOIN SUITE_EMULATOR_EXCLUDE_${_target} ":" _patterns)
    set(_run_filter TEST_FILTER "-${_patterns}")
  endif()
  gtest_discover_tests(${_target}
    ${SUITE_GTEST_DISCOVERY} ${_run_filter}
    TEST_PREFIX "codecmill."
    PROPERTIES LABELS unit FIXTURES_REQUIRED testmedia TIMEOUT ${codecmill_timeout_900}
               ENVIRONMENT "SUITE_TESTMEDIA=${SUITE_TESTMEDIA_DIR}")
endforeach()
# Several decoders and encoders in one program: the ThreadSanitizer pass too.
# The tables run the same threads on other pictures; they stay out of it (the
# plain build walks them whole, AddressSanitizer's a sample).
suite_add_test_labels(codecmill_run_tests tsan)
# The product of stream axes walked whole (make test-streams) is some 7,000
# runs: its bound is an hour (for hangs only; make test takes a sample).
suite_test_timeout(codecmill_table_tests codecmill.Streams.EveryAxisCellEndsAsFfmpegSaysOnBothBackEnds 3600)

# Whole runs inside one process (engine leak counters, faults of the stand-ins).
add_executable(codecmill_inprocess_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/inprocess_test.cpp)
target_link_libraries(codecmill_inprocess_tests PRIVATE codecmill_core testkit avshared_codec_suppressions GTest::gtest
                      GTest::gtest_main
                      Threads::Threads)
set_target_properties(codecmill_inprocess_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_options(codecmill_inprocess_tests PRIVATE ${SUITE_TEST_COMPILE_OPTIONS})
gtest_discover_tests(codecmill_inprocess_tests
  ${SUITE_GTEST_DISCOVERY}
  TEST_PREFIX "codecmill."
  PROPERTIES LABELS unit FIXTURES_REQUIRED testmedia TIMEOUT ${codecmill_timeout_600}
             ENVIRONMENT "SUITE_TESTMEDIA=${SUITE_TESTMEDIA_DIR}")
suite_add_test_labels(codecmill_inprocess_tests tsan)

# Both FFmpeg-facing layers in one process: their threaded encoder opens run
# one at a time (platform/avshared).
add_gtest_suite(codecmill_shared_open_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/shared_open_test.cpp
  LIBS avplatform hxvideo hxvideo_driver hxruntime avshared avshared_codec_suppressions)
