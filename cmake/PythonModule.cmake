# Python extension modules are built against Debian's interpreter, named
# explicitly: the python3 first on PATH may be another one without numpy.
#
# add_python_module(<name> SOURCES <files...> [LIBS <targets...>])
#   Builds <name> as a pybind11 extension into ${SUITE_PYTHON_DIR}, where every
#   module of the suite sits side by side. Every module gets the header library
#   `pyclass` (cmake/pyclass: pyclass.hpp, a Python class whose methods are C++
#   functions; interp.hpp, the interpreter glue those functions are written with).
#
# add_pytest_dir(<name> <dir> [ENVIRONMENT <VAR=value...>] [PYTHONPATH <dirs...>]
#                [DEPENDS <targets...>] [TIMEOUT <seconds>])
#   Registers the pytest directory <dir> as one ctest test labelled "python",
#   run with /usr/bin/python3 -m pytest and ${SUITE_PYTHON_DIR} on PYTHONPATH.
set(SUITE_PYTHON_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter the extension modules are built for")

if(SUITE_WITH_PYTHON)
  set(Python_EXECUTABLE ${SUITE_PYTHON_EXECUTABLE})
  set(Python3_EXECUTABLE ${SUITE_PYTHON_EXECUTABLE})
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python COMPONENTS Interpreter Development.Module REQUIRED)
  if(NOT Python_EXECUTABLE STREQUAL SUITE_PYTHON_EXECUTABLE)
    message(FATAL_ERROR "found ${Python_EXECUTABLE}, expected ${SUITE_PYTHON_EXECUTABLE}")
  endif()
  find_package(pybind11 CONFIG REQUIRED)
  file(MAKE_DIRECTORY ${SUITE_PYTHON_DIR})
  add_library(pyclass INTERFACE)
  target_include_directories(pyclass INTERFACE ${CMAKE_CURRENT_LIST_DIR}/pyclass/include)
endif()

function(add_python_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT SUITE_WITH_PYTHON)
    return()
  endif()
  pybind11_add_module(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pyclass ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${SUITE_PYTHON_DIR}
    CXX_VISIBILITY_PRESET hidden)
endfunction()

function(add_pytest_dir name dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT;PYTHONPATH;DEPENDS" ${ARGN})
  if(NOT SUITE_WITH_PYTHON)
    return()
  endif()
  if(NOT IS_ABSOLUTE ${dir})
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endif()
  set(_pp ${SUITE_PYTHON_DIR} ${ARG_PYTHONPATH})
  string(REPLACE ";" ":" _pp "${_pp}")
  add_test(NAME ${name}
    COMMAND ${SUITE_PYTHON_EXECUTABLE} -m pytest -q -p no:cacheprovider ${dir}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS python
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "PYTHONPATH=${_pp};PYTHONDONTWRITEBYTECODE=1;MPLBACKEND=Agg;${ARG_ENVIRONMENT}")
endfunction()
