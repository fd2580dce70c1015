#include "pyapi.hpp"

namespace csrmap_py {

Names N;
PyObject* g_module = nullptr;
PyObject* g_none_default = Py_None;
PyObject* g_false_default = Py_False;

namespace {
std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

bool bind_args(const Signature& s, PyObject* const* args, Py_ssize_t nargs_in, PyObject* kwnames, PyObject** out) {
  const std::size_t nparams = s.names.size();
  const std::size_t nargs = static_cast<std::size_t>(nargs_in);
  if (nargs > nparams) {
    std::string what = s.required == nparams ? std::to_string(nparams)
                                             : "from " + std::to_string(s.required) + " to " + std::to_string(nparams);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", s.qualname, what.c_str(),
                 (s.required == nparams && nparams == 1) ? "" : "s", nargs_in, nargs == 1 ? "was" : "were");
    return false;
  }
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
      out[i] = args[nargs + k];
    }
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
                 plural(missing.size(), "required positional argument").c_str(), list.c_str());
    return false;
  }
  for (std::size_t i = s.required; i < nparams; ++i) {
    if (!out[i]) out[i] = *s.defaults[i - s.required];
  }
  return true;
}

namespace {
std::vector<PyMethodDef*> g_defs;  // kept for the process: functions point at them
}  // namespace

py::object function(const char* name, const char* doc, PyCFunctionWithKeywords fast, PyObject* self) {
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fast)),
                              METH_FASTCALL | METH_KEYWORDS, doc};
  g_defs.push_back(def);
  return steal(PyCFunction_NewEx(def, self, nullptr));
}

}  // namespace csrmap_py
