// The module's plain Python classes (pyclass: classes made with the
// interpreter's type(), methods that are pybind11 functions bound as instance
// methods, arguments bound with the interpreter's rules and messages). Bring-up and the sweep add their methods of
// t24_Vistra with add_method(cls, name, doc, fn, py::arg...).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "pyclass/pyclass.hpp"

namespace eyescope::py_binding {

namespace py = pybind11;

inline constexpr const char* kModuleName = "t24_Vistra_0v3";

// class <name>(object) of this module with the given docstring (None for none).
inline py::object make_class(const char* name, py::object doc) {
  return pyclass::make_class(kModuleName, name, std::move(doc));
}

using pyclass::add_method;
using pyclass::forwarding_method;

// A function of this module (arguments bound as for a plain Python function).
template <class Fn, class... Extra>
py::object function(const char* name, Fn&& fn, const Extra&... extra) {
  return pyclass::function(kModuleName, name, nullptr, std::forward<Fn>(fn), extra...);
}

// The module object (for global names a method looks up when it runs).
py::object scope_module();

}  // namespace eyescope::py_binding
