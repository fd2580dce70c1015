// The interpreter's side of a binding, for every Python module of the suite:
// thin wrappers over the C API that throw py::error_already_set when a call
// fails, texts and numbers to and from the interpreter, its built-ins reached
// as a script reaches them, and a file that is closed whichever way a method
// ends. pyclass.hpp builds the classes on top of it.
//
// The functions take py::handle (a PyObject* converts), except getattr and
// setattr: they take PyObject*, so that on handles pybind11's own getattr and
// setattr (found beside them by argument-dependent lookup) stay the only match.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pyclass {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// References

// A new reference as an object; a null one means the call failed: its pending
// error is thrown.
template <class T = py::object>
T steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<T>(o);
}

inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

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
// Attributes, items, truth

inline py::object getattr(PyObject* obj, PyObject* name) { return steal(PyObject_GetAttr(obj, name)); }

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
  if (PyObject_SetAttr(obj, name, value) < 0) throw py::error_already_set();
}

// Python truth value of `obj`; errors of its __bool__ or __len__ propagate.
inline bool truthy(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `key in container`
inline bool contains(py::handle container, py::handle key) {
  const int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// container[key]
inline py::object item(py::handle container, py::handle key) {
  return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// container[key] = value
inline void setitem(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// mapping[key], or a null object when the mapping lacks the key; an exact
// dict is asked directly.
inline py::object lookup(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* o = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (o == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return o == nullptr ? py::object() : borrow(o);
  }
  if (!contains(mapping, key)) return py::object();
  return item(mapping, key);
}

// ---------------------------------------------------------------------------
// Calls, modules, built-ins, errors

// fn(*args), at most 8 arguments.
inline py::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
  PyObject* argv[8];
  std::size_t n = 0;
  for (PyObject* a : args) argv[n++] = a;
  return steal(PyObject_Vectorcall(fn, argv, n, nullptr));
}

// obj.name(*args), at most 7 arguments.
inline py::object call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
  PyObject* argv[8];
  std::size_t n = 0;
  argv[n++] = obj;
  for (PyObject* a : args) argv[n++] = a;
  return steal(PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline py::object import(const char* name) { return steal(PyImport_ImportModule(name)); }

// The built-in `name` (open, print, int, format, ...), looked up at each call
// as a script's bare name finds it.
inline py::object builtin(const char* name) { return import("builtins").attr(name); }

// print(args...) through the built-in print, so a replaced sys.stdout sees it.
template <class... Args>
void builtin_print(Args&&... args) {
  builtin("print")(std::forward<Args>(args)...);
}

[[noreturn]] inline void raise(PyObject* type, PyObject* message) {
  PyErr_SetObject(type, message);
  throw py::error_already_set();
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Texts and numbers

// The UTF-8 text of a str (held by the str).
inline std::string_view view(py::handle s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p == nullptr) throw py::error_already_set();
  return {p, static_cast<std::size_t>(n)};
}

// A str of UTF-8 text; `errors` as for bytes.decode.
inline py::str make_str(std::string_view utf8, const char* errors = "strict") {
  return steal<py::str>(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), errors));
}

// str(o); a str stands for itself.
inline py::str text_of(py::handle o) {
  if (PyUnicode_Check(o.ptr())) return py::reinterpret_borrow<py::str>(o);
  return py::str(o);
}

// The text of a str that is being joined to other text; anything else fails
// as the interpreter's concatenation does.
inline std::string_view joined_text(py::handle o) {
  if (!PyUnicode_Check(o.ptr())) {
    throw py::type_error(std::string("can only concatenate str (not \"") + Py_TYPE(o.ptr())->tp_name + "\") to str");
  }
  return view(o);
}

// format(o, format_text), with the interpreter's errors for values it rejects.
inline std::string formatted(py::handle o, const char* format_text) {
  return std::string(view(builtin("format")(o, format_text)));
}

// The value of an exact int that fits 64 bits; false for anything else.
inline bool small_int(py::handle o, std::int64_t& v) {
  if (!PyLong_CheckExact(o.ptr())) return false;
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
  if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  v = x;
  return true;
}

inline py::int_ make_int(std::int64_t v) { return steal<py::int_>(PyLong_FromLongLong(v)); }

// `a, b, c = iterable` for n names: the n items, with the interpreter's
// unpacking errors.
inline std::vector<py::object> unpack(py::handle iterable, std::size_t n) {
  std::vector<py::object> items;
  for (py::iterator it = py::iter(iterable); it != py::iterator::sentinel(); ++it) {
    if (items.size() == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    items.push_back(py::reinterpret_borrow<py::object>(*it));
  }
  if (items.size() < n) {
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  }
  return items;
}

// ---------------------------------------------------------------------------
// Files

// A file opened with the built-in open(), closed when the owner ends,
// whichever way: a close that fails then leaves the error in flight as it was.
class OpenFile {
 public:
  OpenFile(py::handle filename, const char* mode) : file_(builtin("open")(filename, mode)) {}
  ~OpenFile() {
    if (!file_) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(file_.ptr(), "close", nullptr);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(type, value, trace);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // The file object, for code that reads or writes it itself.
  py::handle object() const { return file_; }
  void write(std::string_view text) {
    if (!write_method_) write_method_ = file_.attr("write");
    write_method_(make_str(text));
  }
  // Closes the file, its errors raised.
  void close() {
    py::object f = std::move(file_);
    f.attr("close")();
  }
  // Next line (with its line end), or a null object at the end of the file.
  py::object next_line() {
    if (!iter_) iter_ = steal(PyObject_GetIter(file_.ptr()));
    PyObject* line = PyIter_Next(iter_.ptr());
    if (line == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(line);
  }

 private:
  py::object file_;
  py::object iter_;
  py::object write_method_;
};

}  // namespace pyclass
