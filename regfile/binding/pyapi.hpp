// Helpers of the csrmap binding: interned names, thin throwing wrappers over
// the C API, and functions that behave like Python functions (positional and
// keyword arguments, defaults, the interpreter's TypeError messages) bound as
// methods of plain Python classes.
//
// Adding a method to CsrMap (as the register file loaders and savers do):
//
//   Signature s_get_names{"CsrMap.get_names", {"self", "filename"}, 1, {&g_false_default}};
//   py::object csr_get_names(PyObject* const* a) { ... a[0] is self ... }
//   method<s_get_names, csr_get_names>(cls, "get_names", "doc text");
//
// in define() of module.cpp at the marked place (definition order matters).
#pragma once

#include <pybind11/pybind11.h>

#include "pyclass/pyclass.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace csrmap_py {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Interned names and constants (created once, kept for the process).

struct Names {
  PyObject* reg_dict;
  PyObject* reg_dict_m;
  PyObject* wordsize;
  PyObject* addr_desc;
  PyObject* driver;
  PyObject* delayed_write;
  PyObject* shaddow_read;
  PyObject* reg_shaddow;
  PyObject* flush_list;
  PyObject* writefun;
  PyObject* readfun;
  PyObject* log;
  PyObject* logger;
  PyObject* regsb;
  PyObject* regs;
  PyObject* parse;
  PyObject* info;
  PyObject* write;
  PyObject* format;
  PyObject* fmt_read;   // "R:{:x}:{:x}"
  PyObject* fmt_write;  // "W:{:x}:{:x}"
  PyObject* asr_prefix;
  PyObject* agr_prefix;
  PyObject* name_error_head;  // "REG NAME ERROR ->"
  PyObject* name_error_tail;  // "<-"
  PyObject* name_error;       // "REG NAME ERROR"
  PyObject* word_mask;        // 0xffff
  PyObject* blank;            // " "
  PyObject* tab;              // "\t"
  PyObject* eight;            // 8
};
extern Names N;
extern PyObject* g_module;  // the csrmap module (kept alive by sys.modules)
// An interned str kept for the process (borrowed); `s` must be a literal.
inline PyObject* intern(const char* s) {
  static std::unordered_map<const char*, PyObject*> cache;
  const auto it = cache.find(s);
  if (it != cache.end()) return it->second;
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  cache.emplace(s, o);
  return o;
}

// ---------------------------------------------------------------------------
// Small wrappers over the C API that throw on error.

inline py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

inline py::object getattr(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
  if (PyObject_SetAttr(obj, name, value) < 0) throw py::error_already_set();
}

inline bool truth(PyObject* o) {
  const int r = PyObject_IsTrue(o);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

inline bool contains(PyObject* container, PyObject* key) {
  const int r = PySequence_Contains(container, key);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

inline py::object getitem(PyObject* container, PyObject* key) { return steal(PyObject_GetItem(container, key)); }

inline void setitem(PyObject* container, PyObject* key, PyObject* value) {
  if (PyObject_SetItem(container, key, value) < 0) throw py::error_already_set();
}

inline py::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
  PyObject* argv[8];
  std::size_t n = 0;
  for (PyObject* a : args) argv[n++] = a;
  return steal(PyObject_Vectorcall(fn, argv, n, nullptr));
}

inline py::object call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
  PyObject* argv[8];
  std::size_t n = 0;
  argv[n++] = obj;
  for (PyObject* a : args) argv[n++] = a;
  return steal(PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline py::object module_global(const char* name) {
  PyObject* d = PyModule_GetDict(g_module);
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return borrow(v);
}

inline py::object import(const char* name) { return steal(PyImport_ImportModule(name)); }

inline py::object str(std::string_view utf8) {
  return steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
}

[[noreturn]] inline void raise(PyObject* type, PyObject* message) {
  PyErr_SetObject(type, message);
  throw py::error_already_set();
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

// print(text) through builtins.print, so sys.stdout redirection applies.
inline void print(PyObject* text) {
  py::object builtins = import("builtins");
  py::object fn = steal(PyObject_GetAttrString(builtins.ptr(), "print"));
  call(fn.ptr(), {text});
}

// BoardError(message), raised.
[[noreturn]] inline void board_error(const char* message) {
  py::object cls = module_global("BoardError");
  py::object msg = steal(PyUnicode_FromString(message));
  py::object exc = call(cls.ptr(), {msg.ptr()});
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// "Error : '" + name + "' is not known"
[[noreturn]] inline void not_known(PyObject* name) {
  py::object head = steal(PyUnicode_FromString("Error : '"));
  py::object tail = steal(PyUnicode_FromString("' is not known"));
  py::object msg = steal(PyNumber_Add(head.ptr(), name));
  msg = steal(PyNumber_Add(msg.ptr(), tail.ptr()));
  raise(PyExc_AttributeError, msg.ptr());
}

// ---------------------------------------------------------------------------
// Argument binding with the interpreter's rules and messages.

// The interpreter's binding rules and messages, as every module's classes have them.
using pyclass::bind_args;
using pyclass::Signature;

using Impl = py::object (*)(PyObject* const* a);

template <Signature& S, Impl F>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[8];
  if (!bind_args(S, args, PyVectorcall_NARGS(nargs), kwnames, a)) return nullptr;
  try {
    return F(a).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

extern PyObject* g_none_default;   // Py_None, as a default
extern PyObject* g_false_default;  // Py_False, as a default

// A C function of the form above, as a Python function object.
py::object function(const char* name, const char* doc, PyCFunctionWithKeywords fast, PyObject* self);

template <Signature& S, Impl F>
void method(py::object& cls, const char* name, const char* doc) {
  py::object fn =
      function(name, doc, reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void*>(&entry<S, F>)), nullptr);
  cls.attr(name) = pyclass::instance_method(fn);
}

// A plain Python class (base object) of module csrmap.
inline py::object make_class(const char* name, const char* doc) { return pyclass::make_class("csrmap", name, doc); }

}  // namespace csrmap_py
