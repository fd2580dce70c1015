/*
 * Converts interpreter values to engine numbers and suffixes and back, and implements ScopeIo over
 * a scope object and CodeTable over any Python sequence. Reads and writes call the agr and asr
 * callables captured at construction, while ui, demo, debug and the wait-limit attribute are
 * fetched from the object on every call. Floats come first, then integer-like values, then
 * anything else with a float conversion; the rest become Other values carrying their type name and
 * text.
 */
#include "py_scope_io.hpp"

#include "pyclass/interp.hpp"

namespace eyescope::py_binding {

Num to_num(py::handle value) {
  PyObject* o = value.ptr();
  if (PyFloat_Check(o)) return Num::of_float(PyFloat_AsDouble(o));
  // Index-able types, bool included, pass through PyNumber_Index, so True becomes Num::of(1).
  if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
    py::object idx = pyclass::steal(PyNumber_Index(o));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow != 0) throw ScopeError(ErrorKind::Overflow, "register value too large: " + text_of(value));
    // -1 is also a valid result, so only a pending error marks failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Num::of(v);
  }
  // Other real numbers (numpy float32, Fraction, Decimal) take part in the
  // arithmetic through their float value.
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  if (nb && nb->nb_float && !PyUnicode_Check(o) && !PyBytes_Check(o)) {
    const double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return Num::of_float(d);
    // A float conversion that raised is dropped here and the value becomes Other.
    PyErr_Clear();
  }
  // Other keeps the type name and str() so the engine can raise TypeError naming the type.
  return Num::other(py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>(), text_of(value));
}

py::object to_py(const Num& value) {
  switch (value.kind()) {
    case Num::Kind::Int:
      return py::int_(value.int_value());
    case Num::Kind::Float:
      return py::float_(value.float_value());
    case Num::Kind::Other:
      break;
  }
  // Other values cannot reach a register.
  throw ScopeError(ErrorKind::Type, "'" + value.type_name() + "' object is no register value");
}

Suffix to_suffix(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return Suffix::of(value.cast<std::string>());
  return Suffix::other(py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
}

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

PyScopeIo::PyScopeIo(py::object self, py::object agr, py::object asr)
    : self_(std::move(self)), agr_(std::move(agr)), asr_(std::move(asr)) {}

void PyScopeIo::write(const std::string& name, const Num& value) { asr_(name, to_py(value)); }

Num PyScopeIo::read(const std::string& name) { return to_num(agr_(name)); }

bool PyScopeIo::cancel_requested() {
  py::object ui = self_.attr("ui");
  // A falsy ui, such as None, means no interface and so no cancel.
  if (!py::bool_(ui)) return false;
  return static_cast<bool>(py::bool_(ui.attr("IsCancel")));
}

// Python == is used, so 1.0 and True also count.
bool PyScopeIo::demo_mode() { return py::object(self_.attr("demo")).equal(py::int_(1)); }

bool PyScopeIo::trace_enabled() { return py::object(self_.attr("debug")).equal(py::int_(99)); }

void PyScopeIo::print(const std::string& line) { pyclass::builtin_print(line); }

double PyScopeIo::wait_limit_seconds() {
  py::object limit = py::getattr(self_, kWaitLimitAttr, py::none());
  // 0.0 means an unbounded wait under the ScopeIo contract.
  if (limit.is_none()) return 0.0;
  PyObject* as_float = PyNumber_Float(limit.ptr());
  // Strings are rejected even when float() could parse them, such as "5".
  if (!as_float || PyUnicode_Check(limit.ptr())) {
    Py_XDECREF(as_float);
    PyErr_Clear();
    throw ScopeError(ErrorKind::Type, std::string(kWaitLimitAttr) + " must be a number of seconds or None, not " +
                                          text_of(py::type::handle_of(limit).attr("__name__")));
  }
  const double seconds = PyFloat_AsDouble(as_float);
  Py_DECREF(as_float);
  return seconds;
}

std::int64_t PyCodeTable::size() { return static_cast<std::int64_t>(py::len(table_)); }

std::int64_t PyCodeTable::code_at(const Num& index) {
  // An Other index raises TypeError in to_py before the table is touched.
  py::object entry = table_[to_py(index)];
  py::object as_int = pyclass::builtin("int")(entry);
  return as_int.cast<std::int64_t>();
}

}  // namespace eyescope::py_binding
