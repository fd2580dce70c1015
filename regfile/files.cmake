# File loaders and savers of CsrMap (CSV definitions, contents files, replay
# scripts, register tables, names list, dictionary source).
#   csrmap_files_core  plain C++ row and line logic, GoogleTest csrmap_files_core_test
#   src/bind_files.cpp the nine methods, attached to CsrMap by the csrmap module
add_library(csrmap_files_core STATIC src/csvdefs.cpp src/contents.cpp src/dictexport.cpp)
target_include_directories(csrmap_files_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(csrmap_files_core PUBLIC csrmap_core)
set_target_properties(csrmap_files_core PROPERTIES CXX_VISIBILITY_PRESET hidden)

add_gtest_suite(csrmap_files_core_test
  SOURCES tests/files_csv_test.cpp tests/files_contents_test.cpp tests/files_dict_test.cpp
  LIBS csrmap_files_core)
