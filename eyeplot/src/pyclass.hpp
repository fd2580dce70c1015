// Helpers for classes built at import time from Python bases, with methods
// written in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace eyeplot::py_glue {

namespace py = pybind11;

// A new class `name` of module `module_name` with the given bases, made by the
// interpreter's own `type`, so it is an ordinary subclass of its bases.
inline py::object make_class(const char* name, const char* module_name, py::tuple bases,
                             const char* doc) {
  py::dict ns;
  ns["__module__"] = module_name;
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  return py::module_::import("builtins").attr("type")(name, std::move(bases), ns);
}

// Binds `f` (whose first parameter is `self`) as method `name` of `cls`.
// pybind11 takes a function recorded as "__init__" for the constructor of one
// of its own classes, so an initialiser is recorded as "<class>.__init__".
template <typename F, typename... Extra>
void def_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  const std::string recorded = std::string_view(name) == "__init__"
                                   ? py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name
                                   : std::string(name);
  py::cpp_function method(std::forward<F>(f), py::name(recorded.c_str()), py::is_method(cls),
                          extra...);
  py::setattr(cls, name, method);
}

// Python truth value of `obj`; errors of its __bool__ or __len__ propagate.
inline bool truthy(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace eyeplot::py_glue
