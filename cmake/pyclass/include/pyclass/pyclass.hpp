// A Python class whose methods are C++ functions.
//
// The class is made by the interpreter's own type() (an ordinary class with an
// instance dictionary, subclassable from Python, any Python bases), and each
// method is a pybind11 function bound as an instance method. Every Python module
// of the suite builds its classes this way:
//
//   py::object cls = pyclass::make_class("mymodule", "Journal", "A journal.");
//   pyclass::add_method(cls, "__init__", nullptr, &journal_init, py::arg("logfile") = py::none());
//   pyclass::add_method(cls, "write", "write(data): ...", &journal_write, py::arg("data"));
//   m.attr("Journal") = cls;
//
// where journal_init(py::object self, py::object logfile) and so on take the
// instance first.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <utility>

namespace pyclass {

namespace py = pybind11;

// class <name>(*bases) of module `module_name` with docstring `doc` (None for
// none); no bases given means (object,).
inline py::object make_class(const char* module_name, const char* name, py::object doc, py::tuple bases = py::tuple()) {
  py::module_ builtins = py::module_::import("builtins");
  if (bases.empty()) bases = py::make_tuple(builtins.attr("object"));
  py::dict ns;
  ns["__module__"] = module_name;
  ns["__qualname__"] = name;
  ns["__doc__"] = std::move(doc);
  return builtins.attr("type")(name, std::move(bases), ns);
}

inline py::object make_class(const char* module_name, const char* name, const char* doc,
                             py::tuple bases = py::tuple()) {
  return make_class(module_name, name, doc ? py::object(py::str(doc)) : py::object(py::none()), std::move(bases));
}

// `fn` (any callable) as an instance method: looked up on an instance, it is
// called with the instance first.
inline py::object instance_method(py::handle fn) {
  PyObject* method = PyInstanceMethod_New(fn.ptr());
  if (!method) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

namespace detail {

struct Forwarder {
  PyMethodDef def{};
  py::object impl;
};

inline PyObject* forward_call(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  auto* f = static_cast<Forwarder*>(PyCapsule_GetPointer(capsule, nullptr));
  if (!f) return nullptr;
  return PyObject_Call(f->impl.ptr(), args, kwargs);
}

}  // namespace detail

// An instance method named `name` with docstring `doc` (may be null) that
// calls `impl` with the instance as its first argument.
inline py::object forwarding_method(const char* name, const char* doc, py::object impl) {
  // Lives as long as the process: class methods are never released.
  auto* f = new detail::Forwarder;
  f->def.ml_name = strdup(name);
  f->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::forward_call));
  f->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
  f->def.ml_doc = doc ? strdup(doc) : nullptr;
  f->impl = std::move(impl);
  py::capsule cap(f, [](void*) {});
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&f->def, cap.ptr(), nullptr));
  if (!fn) throw py::error_already_set();
  return instance_method(fn);
}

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

// Python truth value of `obj`; errors of its __bool__ or __len__ propagate.
inline bool truthy(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace pyclass
