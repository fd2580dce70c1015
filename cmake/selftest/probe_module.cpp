/*
 * A minimal extension module whose functions show that it imports and report which interpreter
 * runs it.
 */
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_suite_probe, m) {
  m.doc() = "Build-road probe: proves extension modules load in the suite's interpreter.";
  m.def("add", [](long a, long b) { return a + b; });
  // Reads sys.executable at each call, so it names the interpreter that imported the module.
  m.def("interpreter", [] { return py::module_::import("sys").attr("executable"); });
}
