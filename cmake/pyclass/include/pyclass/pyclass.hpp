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
// instance first. Module functions are made alike with pyclass::function.
//
// Arguments are bound to parameters as the interpreter binds them for a plain
// Python function of the same signature, with its TypeError messages
// ("Journal.write() takes 2 positional arguments but 3 were given"), before
// the C++ function sees them.
//
// The interpreter glue the methods are written with (throwing wrappers over
// the C API, texts, numbers, built-ins, files) is in pyclass/interp.hpp,
// included here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "pyclass/interp.hpp"

namespace pyclass {

namespace py = pybind11;

// class <name>(*bases) of module `module_name` with docstring `doc` (None for
// none); no bases given means (object,).
inline py::object make_class(const char* module_name, const char* name, py::object doc, py::tuple bases = py::tuple()) {
  if (bases.empty()) bases = py::make_tuple(builtin("object"));
  py::dict ns;
  ns["__module__"] = module_name;
  ns["__qualname__"] = name;
  ns["__doc__"] = std::move(doc);
  return builtin("type")(name, std::move(bases), ns);
}

inline py::object make_class(const char* module_name, const char* name, const char* doc,
                             py::tuple bases = py::tuple()) {
  return make_class(module_name, name, doc ? py::object(py::str(doc)) : py::object(py::none()), std::move(bases));
}

// `fn` (any callable) as an instance method: looked up on an instance, it is
// called with the instance first.
inline py::object instance_method(py::handle fn) { return steal(PyInstanceMethod_New(fn.ptr())); }

// ---------------------------------------------------------------------------
// Argument binding with the interpreter's rules and messages.

struct Signature {
  const char* qualname;              // e.g. "CsrMap.bind"
  std::vector<const char*> names;    // parameters, self included
  std::size_t required;              // leading parameters without default
  std::vector<PyObject**> defaults;  // for names[required..]
};

namespace detail {

inline std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace detail

// Binds the arguments of a vectorcall to the parameters of s (out: one per
// name), raising TypeError with the interpreter's messages; false on error.
// The checks run in the interpreter's order: keywords (unknown, given twice),
// then the positional count, then missing arguments.
inline bool bind_args(const Signature& s, PyObject* const* args, Py_ssize_t nargs_in, PyObject* kwnames,
                      PyObject** out) {
  const std::size_t nparams = s.names.size();
  const std::size_t nargs = static_cast<std::size_t>(nargs_in);
  for (std::size_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      std::size_t i = 0;
      for (; i < nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, s.names[i]) == 0) break;
      }
      if (i == nparams) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.qualname, key);
        return false;
      }
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", s.qualname, s.names[i]);
        return false;
      }
      out[i] = args[nargs + static_cast<std::size_t>(k)];
    }
  }
  if (nargs > nparams) {
    const std::string what = s.required == nparams
                                 ? std::to_string(nparams)
                                 : "from " + std::to_string(s.required) + " to " + std::to_string(nparams);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", s.qualname, what.c_str(),
                 (s.required == nparams && nparams == 1) ? "" : "s", nargs_in, nargs == 1 ? "was" : "were");
    return false;
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < s.required; ++i) {
    if (!out[i]) missing.push_back(s.names[i]);
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
      list += std::string("'") + missing[i] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %s: %s", s.qualname,
                 detail::plural(missing.size(), "required positional argument").c_str(), list.c_str());
    return false;
  }
  for (std::size_t i = s.required; i < nparams; ++i) {
    if (!out[i]) out[i] = *s.defaults[i - s.required];
  }
  return true;
}

namespace detail {

// A C++ function behind a signature: the arguments are bound first, then the
// function is called with one positional argument per parameter.
struct Bound {
  PyMethodDef def{};
  Signature sig{};
  std::vector<PyObject*> default_values;  // owned references, kept for the process
  py::object impl;
};

// Collects parameter names and defaults from pybind11 argument annotations;
// other annotations are not parameters.
struct SignatureBuilder {
  std::vector<const char*> names;
  std::vector<PyObject*> defaults;
  std::size_t required = 0;

  void add(const py::arg_v& a) {
    if (!a.value) throw py::type_error(std::string("no usable default for parameter '") + a.name + "'");
    names.push_back(strdup(a.name));
    defaults.push_back(a.value.inc_ref().ptr());
  }
  void add(const py::arg& a) {
    if (!defaults.empty())
      throw py::type_error(std::string("parameter '") + a.name + "' without default follows one with");
    names.push_back(strdup(a.name));
    ++required;
  }
  template <class T>
  void add(const T&) {}
};

inline PyObject* bound_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* b = static_cast<Bound*>(PyCapsule_GetPointer(capsule, nullptr));
  if (!b) return nullptr;
  constexpr std::size_t kInline = 16;
  PyObject* inline_out[kInline];
  std::vector<PyObject*> heap_out;
  PyObject** out = inline_out;
  if (b->sig.names.size() > kInline) {
    heap_out.resize(b->sig.names.size());
    out = heap_out.data();
  }
  if (!bind_args(b->sig, args, PyVectorcall_NARGS(nargs), kwnames, out)) return nullptr;
  return PyObject_Vectorcall(b->impl.ptr(), out, b->sig.names.size(), nullptr);
}

// The Python name a method of class `cls_name` is written under in its class
// body: a private name stored mangled ("_Cls__name") reads "__name".
inline std::string source_name(const std::string& cls_name, const std::string& name) {
  std::size_t strip = 0;
  while (strip < cls_name.size() && cls_name[strip] == '_') ++strip;
  const std::string prefix = "_" + cls_name.substr(strip) + "__";
  const bool dunder = name.size() >= 2 && name.compare(name.size() - 2, 2, "__") == 0;
  if (strip < cls_name.size() && !dunder && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
    return name.substr(prefix.size() - 2);
  return name;
}

template <class... Extra>
py::object bound_function(const std::string& qualname, const char* name, const char* doc, py::handle module_name,
                          py::cpp_function impl, const Extra&... extra) {
  // Lives as long as the process: functions and class methods are never released.
  auto* b = new Bound;
  SignatureBuilder builder;
  (builder.add(extra), ...);
  b->default_values = std::move(builder.defaults);
  b->sig.qualname = strdup(qualname.c_str());
  b->sig.names = std::move(builder.names);
  b->sig.required = builder.required;
  for (PyObject*& v : b->default_values) b->sig.defaults.push_back(&v);
  b->impl = std::move(impl);
  b->def.ml_name = strdup(name);
  b->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_call));
  b->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  b->def.ml_doc = doc ? strdup(doc) : nullptr;
  py::capsule cap(b, [](void*) {});
  return steal(PyCFunction_NewEx(&b->def, cap.ptr(), module_name ? module_name.ptr() : nullptr));
}

}  // namespace detail

// A module function `name` of module `module_name` with docstring `doc` (may
// be null) that calls `fn`; `extra` annotate its parameters (py::arg...).
template <class Fn, class... Extra>
py::object function(const char* module_name, const char* name, const char* doc, Fn&& fn, const Extra&... extra) {
  py::cpp_function impl(std::forward<Fn>(fn), py::name(name), extra...);
  py::str module(module_name);
  return detail::bound_function(name, name, doc, module, std::move(impl), extra...);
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
  return instance_method(steal(PyCFunction_NewEx(&f->def, cap.ptr(), nullptr)));
}

// Stores `fn` as method `name` of the class. `fn` takes the instance first; it
// may also be given as the keyword `self`. `extra` annotate the other arguments
// (py::arg...). The arguments are bound as for a plain Python method (above);
// the function runs under a forwarding method, so pybind11 treats no name (not
// even __init__) as its own constructor.
template <class Fn, class... Extra>
void add_method(py::object cls, const char* name, const char* doc, Fn&& fn, const Extra&... extra) {
  const std::string qualified = py::str(cls.attr("__name__")).cast<std::string>() + "." + name;
  py::cpp_function impl(std::forward<Fn>(fn), py::name(qualified.c_str()), py::arg("self"), extra...);
  const std::string cls_qualname = py::str(cls.attr("__qualname__")).cast<std::string>();
  const std::string cls_name = py::str(cls.attr("__name__")).cast<std::string>();
  const std::string qualname = cls_qualname + "." + detail::source_name(cls_name, name);
  py::object fn_object =
      detail::bound_function(qualname, name, doc, cls.attr("__module__"), std::move(impl), py::arg("self"), extra...);
  cls.attr(name) = instance_method(fn_object);
}

}  // namespace pyclass
