// The eye sweep's method of t24_Vistra.
#pragma once

#include <pybind11/pybind11.h>

namespace eyescope::py_binding {

// Adds t24_scope_run(scope_parms=0) to the class.
void add_sweep_method(pybind11::object cls);

}  // namespace eyescope::py_binding
