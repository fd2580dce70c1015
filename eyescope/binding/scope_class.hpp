// Building the module's plain Python classes from C++: classes made with the
// interpreter's type() (base object, an ordinary instance dictionary) and
// methods that are pybind11 functions bound as instance methods.
// Bring-up and the sweep add their methods of t24_Vistra with add_method.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace eyescope::py_binding {

namespace py = pybind11;

inline constexpr const char* kModuleName = "t24_Vistra_0v3";

// class <name>(object) with the given docstring (None for none).
py::object make_class(const char* name, py::object doc);

// A method object named `name` with docstring `doc` (may be null) that calls `impl`
// with the instance as its first argument.
py::object forwarding_method(const char* name, const char* doc, py::object impl);

// Stores `fn` as method `name` of the class. `fn` takes the instance first; it
// may also be given as the keyword `self`. `extra` annotate the other arguments
// (py::arg...). The function runs under a forwarding method, so pybind11 treats
// no name (not even __init__) as its own constructor.
template <class Fn, class... Extra>
void add_method(py::object cls, const char* name, const char* doc, Fn&& fn, const Extra&... extra) {
  const std::string qualified = py::str(cls.attr("__name__")).cast<std::string>() + "." + name;
  py::cpp_function impl(std::forward<Fn>(fn), py::name(qualified.c_str()), py::arg("self"), extra...);
  cls.attr(name) = forwarding_method(name, doc, impl);
}

// The module object (for global names a method looks up when it runs).
py::object scope_module();

}  // namespace eyescope::py_binding
