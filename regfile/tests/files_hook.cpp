// Test hook: attaches the file methods to a class given from Python.
#include <pybind11/pybind11.h>

void csrmap_add_file_methods(pybind11::object cls);

PYBIND11_MODULE(_csrmap_files_hook, m) {
    m.def("attach", &csrmap_add_file_methods, pybind11::arg("cls"));
}
