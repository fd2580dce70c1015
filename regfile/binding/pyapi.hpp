// Helpers of the csrmap binding: interned names, the module's globals and
// errors, and functions that behave like Python functions (positional and
// keyword arguments, defaults, the interpreter's TypeError messages) bound as
// methods of plain Python classes. The throwing wrappers over the C API are
// the ones every module shares (pyclass/interp.hpp).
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

#include "pyclass/interp.hpp"
#include "pyclass/pyclass.hpp"

#include <string_view>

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

// The interpreter glue every module shares (cmake/pyclass).
using pyclass::borrow;
using pyclass::builtin;
using pyclass::builtin_print;
using pyclass::call;
using pyclass::call_method;
using pyclass::contains;
using pyclass::getattr;
using pyclass::import;
using pyclass::intern;
using pyclass::item;
using pyclass::raise;
using pyclass::setattr;
using pyclass::setitem;
using pyclass::steal;
using pyclass::truthy;

// A str of UTF-8 text, lone surrogates kept.
inline py::str str(std::string_view utf8) { return pyclass::make_str(utf8, "surrogatepass"); }

inline py::object module_global(const char* name) {
  PyObject* d = PyModule_GetDict(g_module);
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return borrow(v);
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
