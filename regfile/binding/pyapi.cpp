/*
 * Defines the binding's shared globals and turns fast-call C entries into Python function objects,
 * each backed by a heap PyMethodDef that is never freed.
 */
#include "pyapi.hpp"

namespace csrmap_py {

Names N;
PyObject* g_module = nullptr;
PyObject* g_none_default = Py_None;
PyObject* g_false_default = Py_False;

namespace {
std::vector<PyMethodDef*> g_defs;  // kept for the process: functions point at them
}  // namespace

py::object function(const char* name, const char* doc, PyCFunctionWithKeywords fast, PyObject* self) {
  // The cast through void* only satisfies the table's field type; METH_FASTCALL | METH_KEYWORDS
  // tells the interpreter the real signature.
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fast)),
                              METH_FASTCALL | METH_KEYWORDS, doc};
  g_defs.push_back(def);
  return steal(PyCFunction_NewEx(def, self, nullptr));
}

}  // namespace csrmap_py
