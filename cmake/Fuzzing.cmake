# libFuzzer targets (configured with -DSUITE_FUZZ=ON and clang; `make fuzz`).
#
# add_fuzz_target(<name> SOURCES <files...> [LIBS <targets...>] [CORPUS <dir>])
#   Builds one fuzz target (linked with -fsanitize=fuzzer) from a folder's
#   fuzz/ directory. Its seed corpus is CORPUS, by default corpus/<name> next
#   to the sources. Every target joins the aggregate target `fuzz_targets` and
#   the list cmake/run-fuzz.sh reads (fuzz-targets.txt in the build directory).
#
# suite_add_fuzz_folders()
#   Adds every <folder>/fuzz and <folder>/<sub>/fuzz that holds a
#   CMakeLists.txt, after the folders themselves (their libraries are linked).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "SUITE_FUZZ needs clang (configure with CC=clang CXX=clang++)")
endif()

if(SUITE_SANITIZE OR SUITE_SANITIZE_THREAD)
  message(FATAL_ERROR "SUITE_FUZZ brings its own sanitizers")
endif()
# Tests and code that cost more, or link more, under any sanitizer.
set(SUITE_ANY_SANITIZER ON)

# The code under test gets coverage counters and the sanitizers; only the
# fuzz targets themselves link libFuzzer's main.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

add_custom_target(fuzz_targets)
set_property(GLOBAL PROPERTY SUITE_FUZZ_LIST "")

function(add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "add_fuzz_target(${name}): no SOURCES")
  endif()
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(NOT IS_DIRECTORY ${ARG_CORPUS})
    message(FATAL_ERROR "add_fuzz_target(${name}): no seed corpus at ${ARG_CORPUS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/fuzz)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin)
  add_dependencies(fuzz_targets ${name})
  set_property(GLOBAL APPEND PROPERTY SUITE_FUZZ_LIST "${name} $<TARGET_FILE:${name}> ${ARG_CORPUS}")
endfunction()

macro(suite_add_fuzz_folders)
  file(GLOB _suite_fuzz_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/*/fuzz ${CMAKE_SOURCE_DIR}/*/*/fuzz)
  list(SORT _suite_fuzz_dirs)
  foreach(_suite_fuzz_dir IN LISTS _suite_fuzz_dirs)
    # Build directories inside the checkout (build, build-fuzz, ...) are passed
    # over; the path is taken within the checkout, so a checkout that itself
    # lies below a folder named build... keeps its targets.
    file(RELATIVE_PATH _suite_fuzz_rel ${CMAKE_SOURCE_DIR} ${_suite_fuzz_dir})
    if(EXISTS ${_suite_fuzz_dir}/CMakeLists.txt AND NOT _suite_fuzz_rel MATCHES "^build[^/]*/")
      add_subdirectory(${_suite_fuzz_dir})
    endif()
  endforeach()
  get_property(_suite_fuzz_list GLOBAL PROPERTY SUITE_FUZZ_LIST)
  list(JOIN _suite_fuzz_list "\n" _suite_fuzz_text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${_suite_fuzz_text}\n")
endmacro()
