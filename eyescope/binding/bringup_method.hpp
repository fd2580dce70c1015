// Bring-up's methods of t24_Vistra, and what the exit needs to know of a
// bring-up: the lane it brought into scope mode and whether its saved FSM
// override value is still waiting to be written back.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace eyescope::py_binding {

namespace py = pybind11;

// Adds t24_scope_init to the class.
void add_bringup_methods(py::object cls);

// The lane the last bring-up brought into scope mode (none before the first).
std::optional<py::object> exit_lane(py::handle self);
// The exit wrote the saved FSM override value back: a later bring-up captures afresh.
void fsm_restored(py::handle self);

}  // namespace eyescope::py_binding
