// Python module `csrmap`: the register-file object `CsrMap`, the built-in map
// class `reg_dat` and `int2bin`.
//
// `CsrMap` and `reg_dat` are ordinary Python classes (created with type(), base
// object, instance __dict__); their methods are C functions bound as methods
// (instancemethod), taking positional and keyword arguments with defaults like
// Python functions do. Everything observable goes through the interpreter's
// own facilities: attribute access (so __getattr__/__setattr__ rules apply to
// the object's own assignments), dictionaries and lists of the instance,
// int(), str.format, print, os, logging and open. The C++ core supplies the
// built-in map and the tokenizer, names and plain number reading of the
// description-line parser; anything beyond plain numbers is read by int().
//
// The cold paths (logging set-up, bind, flush, the file loaders) read as
// pybind11. The raw C API stays where bench/regfile shows it pays: building the
// built-in map at construction (parse, reg_dat) and the per-access paths
// (agr, asr, readreg, writereg, attribute access), each several times faster
// than the same code through pybind11's accessors.
//
// Layout of the class (definition order): __init__, _CsrMap__initLogging,
// __getattr__, __setattr__, bind, readreg, writereg, flush, add_registers,
// load_dat, parse, the file loaders and savers (bind_files.cpp), asr, agr.
// Helpers for defining methods: pyapi.hpp.
#include <pybind11/pybind11.h>

#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "csrmap/lineparse.hpp"
#include "phymap/phymap.hpp"
#include "pyapi.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace csrmap_py;

void csrmap_add_file_methods(py::object cls);  // bind_files.cpp

namespace {

const std::vector<const char*> kStoredNames = {"reg_dict",      "reg_dict_m",   "wordsize",    "addr_desc",  "driver",
                                               "delayed_write", "shaddow_read", "reg_shaddow", "flush_list", "writefun",
                                               "readfun",       "log",          "logger"};
std::vector<PyObject*> g_stored;  // interned kStoredNames

// The built-in lines as base64 texts and as the text they decode to.
std::vector<PyObject*> g_map_base64;
std::vector<PyObject*> g_map_lines;

// Names of the built-in lines, made once so parsing the map at every
// construction only looks them up. Keyed by the line's first cell.
struct LineNameObjects {
  PyObject* reg_us;
  PyObject* reg_dot;
  PyObject* field_us;
  PyObject* field_dot;
};
std::unordered_map<std::string_view, LineNameObjects>* g_builtin_names = nullptr;

// Everything parse() takes from a built-in line, by map position: a line that
// equals the next built-in line (as when the constructor parses the map) is
// taken from here without tokenizing it again.
struct BuiltinLine {
  std::string_view text;
  LineNameObjects names;
  PyObject* address;
  PyObject* mask;
};
std::vector<BuiltinLine> g_builtin_lines;

// ---------------------------------------------------------------------------
// int2bin

Signature s_int2bin{"int2bin", {"number", "width"}, 2, {}};
py::object int2bin(PyObject* const* a) {
  py::int_ number(borrow(a[0]));
  return py::str("{0:{fill}{width}b}").attr("format")(number, "fill"_a = "0", "width"_a = borrow(a[1]));
}

// ---------------------------------------------------------------------------
// CsrMap: construction, logging, attributes

Signature s_init{
    "CsrMap.__init__", {"self", "wordsize", "log", "logfile"}, 1, {&N.eight, &g_false_default, &g_none_default}};
py::object csr_init(PyObject* const* a) {
  PyObject* self = a[0];
  setattr(self, N.reg_dict, steal(PyDict_New()).ptr());
  setattr(self, N.reg_dict_m, steal(PyDict_New()).ptr());
  setattr(self, N.wordsize, a[1]);
  setattr(self, N.addr_desc, steal(PyDict_New()).ptr());
  setattr(self, N.driver, Py_None);
  setattr(self, N.delayed_write, Py_False);
  setattr(self, N.shaddow_read, Py_False);
  setattr(self, N.reg_shaddow, steal(PyDict_New()).ptr());
  setattr(self, N.flush_list, steal(PyList_New(0)).ptr());
  setattr(self, N.writefun, Py_None);
  setattr(self, N.readfun, Py_None);
  if (truthy(a[2])) {
    setattr(self, N.log, Py_True);
    py::module_ os = py::module_::import("os");
    if (!truthy(os.attr("path").attr("exists")("logs"))) os.attr("makedirs")("logs");
    borrow(self).attr("_CsrMap__initLogging")(borrow(a[3]));
  } else {
    setattr(self, N.log, Py_False);
  }
  py::object map = call(module_global("reg_dat").ptr(), {});
  py::object regs = getattr(map.ptr(), N.regs);
  call_method(self, N.parse, {regs.ptr()});
  return py::none();
}

Signature s_init_logging{"CsrMap.__initLogging", {"self", "logfile"}, 1, {&g_none_default}};
py::object csr_init_logging(PyObject* const* a) {
  py::object self = borrow(a[0]);
  py::object logfile = borrow(a[1]);
  py::module_ logging = py::module_::import("logging");
  py::module_ os_path = py::module_::import("os.path");
  py::object root = logging.attr("getLogger")();
  py::object handlers = builtin("list")(root.attr("handlers"));  // a copy
  for (py::handle h : handlers) root.attr("removeHandler")(h);
  const char* time_format = "%Y%m%d-%H%M%S.%f";
  py::object stamp = py::module_::import("datetime").attr("datetime").attr("now")().attr("strftime")(time_format);
  root.attr("setLevel")(logging.attr("DEBUG"));
  py::object formatter = logging.attr("Formatter")("%(message)s", time_format);
  py::object filename;
  if (truthy(logfile)) {
    py::tuple parts = os_path.attr("splitext")(logfile);
    py::object stem = parts[0];
    filename =
        steal(PyNumber_Add(steal(PyNumber_Add(stem.ptr(), py::str("_reg").ptr())).ptr(), py::object(parts[1]).ptr()));
  } else {
    py::str ident(py::int_(reinterpret_cast<std::uintptr_t>(self.ptr())));
    filename = os_path.attr("join")("logs", py::str("{}_{}_regfile.log").format(stamp, ident));
  }
  py::object handler = logging.attr("FileHandler")(filename);
  handler.attr("setFormatter")(formatter);
  root.attr("addHandler")(handler);
  self.attr("logger") = root;
  return py::none();
}

Signature s_getattr{"CsrMap.__getattr__", {"self", "register_name"}, 2, {}};
py::object csr_getattr(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* name = a[1];
  py::object dict = steal(PyObject_GenericGetDict(self, nullptr));
  if (contains(dict.ptr(), name)) return item(dict.ptr(), name);
  // The register dictionary is read from the instance dictionary directly:
  // an object without one (being copied, half-constructed) answers "not
  // known" instead of recursing into this method.
  PyObject* reg_dict = PyDict_GetItemWithError(dict.ptr(), N.reg_dict);
  if (!reg_dict && PyErr_Occurred()) throw py::error_already_set();
  if (reg_dict && contains(reg_dict, name)) return item(reg_dict, name);
  not_known(name);
}

Signature s_setattr{"CsrMap.__setattr__", {"self", "register_name", "value"}, 3, {}};
py::object csr_setattr(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* name = a[1];
  PyObject* value = a[2];
  if (PyUnicode_Check(name)) {
    for (PyObject* stored : g_stored) {
      if (PyUnicode_Compare(name, stored) == 0) {
        if (PyObject_GenericSetAttr(self, name, value) < 0) throw py::error_already_set();
        return py::none();
      }
    }
  }
  py::object reg_dict = getattr(self, N.reg_dict);
  if (contains(reg_dict.ptr(), name)) {
    py::object reg = item(reg_dict.ptr(), name);
    call_method(reg.ptr(), N.write, {value});
    return py::none();
  }
  not_known(name);
}

// ---------------------------------------------------------------------------
// Board binding and register access

// The function bind() takes for one side: the accepted argument, or the
// driver's default method.
py::object choose_function(const py::object& driver, py::handle fun, const char* default_name) {
  py::object chosen;
  if (truthy(fun)) {
    if (py::isinstance<py::str>(fun)) {
      try {
        chosen = driver.attr(fun);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
      }
    } else if (PyCallable_Check(fun.ptr()) && py::object(fun.attr("__self__")).equal(driver)) {
      chosen = py::reinterpret_borrow<py::object>(fun);
    }
  }
  if (chosen && truthy(chosen)) return chosen;
  return driver.attr(default_name);
}

Signature s_bind{"CsrMap.bind", {"self", "driver", "writefun", "readfun"}, 2, {&g_none_default, &g_none_default}};
py::object csr_bind(PyObject* const* a) {
  py::object self = borrow(a[0]);
  py::object driver = borrow(a[1]);
  self.attr("driver") = driver;
  // A side without an accepted function takes the driver's own method, so a
  // second bind() never leaves the earlier driver's functions in place.
  self.attr("writefun") = choose_function(driver, a[2], "writereg");
  self.attr("readfun") = choose_function(driver, a[3], "readreg");
  for (py::handle reg : self.attr("reg_dict").attr("values")()) reg.attr("bind")(self);
  return py::none();
}

void log_line(PyObject* self, PyObject* message) {
  py::object logger = getattr(self, N.logger);
  call_method(logger.ptr(), N.info, {message});
}

Signature s_readreg{"CsrMap.readreg", {"self", "address"}, 2, {}};
py::object csr_readreg(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* address = a[1];
  bool from_shadow = truthy(getattr(self, N.shaddow_read).ptr());
  if (!from_shadow) from_shadow = contains(getattr(self, N.flush_list).ptr(), address);
  if (from_shadow) {
    py::object shadow = getattr(self, N.reg_shaddow);
    if (contains(shadow.ptr(), address)) return item(shadow.ptr(), address);
  }
  if (truthy(getattr(self, N.driver).ptr())) {
    py::object readfun = getattr(self, N.readfun);
    py::object data = call(readfun.ptr(), {address});
    setitem(getattr(self, N.reg_shaddow).ptr(), address, data.ptr());
    if (truthy(getattr(self, N.log).ptr())) {
      log_line(self, call_method(N.fmt_read, N.format, {address, data.ptr()}).ptr());
    }
    return data;
  }
  board_error("Not binded to board");
}

Signature s_writereg{"CsrMap.writereg", {"self", "address", "data"}, 3, {}};
py::object csr_writereg(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* address = a[1];
  PyObject* data = a[2];
  setitem(getattr(self, N.reg_shaddow).ptr(), address, data);
  if (!truthy(getattr(self, N.delayed_write).ptr())) {
    if (!truthy(getattr(self, N.driver).ptr())) board_error("Not binded to board");
    call(getattr(self, N.writefun).ptr(), {address, data});
    if (truthy(getattr(self, N.log).ptr())) {
      log_line(self, call_method(N.fmt_write, N.format, {address, data}).ptr());
    }
  } else {
    py::object queue = getattr(self, N.flush_list);
    if (!contains(queue.ptr(), address)) call_method(queue.ptr(), intern("append"), {address});
  }
  return py::none();
}

Signature s_flush{"CsrMap.flush", {"self"}, 1, {}};
py::object csr_flush(PyObject* const* a) {
  py::object self = borrow(a[0]);
  if (!truthy(self.attr("driver"))) board_error("Not Binded to Board");
  for (py::handle address : self.attr("flush_list")) {
    py::object writefun = self.attr("writefun");
    writefun(address, self.attr("reg_shaddow")[address]);
  }
  self.attr("flush_list") = py::list();
  return py::none();
}

Signature s_add_registers{"CsrMap.add_registers", {"self", "reg_dict"}, 2, {}};
py::object csr_add_registers(PyObject* const* a) {
  borrow(a[0]).attr("reg_dict").attr("update")(borrow(a[1]));
  return py::none();
}

// Looks a name up in reg_dict, then reg_dict_m; null when neither holds it.
py::object find_register(PyObject* self, PyObject* name) {
  py::object reg_dict = getattr(self, N.reg_dict);
  if (contains(reg_dict.ptr(), name)) return item(reg_dict.ptr(), name);
  py::object reg_dict_m = getattr(self, N.reg_dict_m);
  if (contains(reg_dict_m.ptr(), name)) return item(reg_dict_m.ptr(), name);
  return py::object();
}

void print_name_error(PyObject* name) {
  py::object msg = steal(PyNumber_Add(N.name_error_head, name));
  msg = steal(PyNumber_Add(msg.ptr(), N.name_error_tail));
  builtin_print(msg);
}

Signature s_asr{"CsrMap.asr", {"self", "string_addr", "value"}, 3, {}};
py::object csr_asr(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* name = a[1];
  py::object reg = find_register(self, name);
  if (!reg) {
    print_name_error(name);
    return borrow(N.name_error);
  }
  if (truthy(getattr(self, N.log).ptr())) log_line(self, steal(PyNumber_Add(N.asr_prefix, name)).ptr());
  call(reg.ptr(), {a[2]});
  return py::none();
}

Signature s_agr{"CsrMap.agr", {"self", "string_addr"}, 2, {}};
py::object csr_agr(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* name = a[1];
  py::object reg = find_register(self, name);
  if (!reg) {
    print_name_error(name);
    std::random_device source;  // a fresh generator per call; the interpreter's random state is untouched
    std::uniform_int_distribution<long> pick(1, 10);
    return steal(PyLong_FromLong(pick(source)));
  }
  if (truthy(getattr(self, N.log).ptr())) log_line(self, steal(PyNumber_Add(N.agr_prefix, name)).ptr());
  return steal(PyNumber_Long(reg.ptr()));
}

// ---------------------------------------------------------------------------
// Description lines

// UTF-8 bytes of a str (lone surrogates kept, as "surrogatepass" does).
std::string_view utf8_of(PyObject* s, py::object& keep) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p) return {p, static_cast<std::size_t>(n)};
  PyErr_Clear();
  keep = steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  return {PyBytes_AS_STRING(keep.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.ptr()))};
}

// int(text, base) by the interpreter for anything but plain digits.
py::object read_int(std::string_view text, int base) {
  if (auto v = csrmap::parse_plain_int(text, base)) return steal(PyLong_FromLongLong(*v));
  py::object s = str(text);
  return steal(PyLong_FromUnicodeObject(s.ptr(), base));
}

[[noreturn]] void index_error() { raise(PyExc_IndexError, "list index out of range"); }

[[noreturn]] void unbound_address() {
  raise(PyExc_UnboundLocalError, "local variable 'iaddr' referenced before assignment");
}

// Stores obj under key_us in reg_dict, then the object now found there under
// key_dot in reg_dict_m.
void file_names(PyObject* reg_dict, PyObject* reg_dict_m, PyObject* key_us, PyObject* key_dot, PyObject* obj) {
  setitem(reg_dict, key_us, obj);
  if (PyDict_CheckExact(reg_dict)) {
    setitem(reg_dict_m, key_dot, obj);
  } else {
    setitem(reg_dict_m, key_dot, item(reg_dict, key_us).ptr());
  }
}

Signature s_parse{"CsrMap.parse", {"self", "data", "sep"}, 2, {&N.blank}};
py::object csr_parse(PyObject* const* a) {
  PyObject* self = a[0];
  PyObject* sep = a[2];
  py::object register_class = module_global("Register");
  py::object reg_dict, reg_dict_m;  // read at the first store
  py::object address;               // the current address of this call
  const bool sep_is_str = PyUnicode_Check(sep) && PyUnicode_GET_LENGTH(sep) > 0;
  const bool sep_is_none = sep == Py_None;
  py::object sep_keep;
  const std::string_view sep_text = sep_is_str ? utf8_of(sep, sep_keep) : std::string_view();
  const bool builtin_names = sep_is_str && sep_text == " ";

  std::vector<std::string_view> cells;
  std::size_t next_builtin = 0;
  py::object it = steal(PyObject_GetIter(a[1]));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = steal(raw);
    // 1. short items are skipped
    const Py_ssize_t length = PyUnicode_Check(raw) ? PyUnicode_GET_LENGTH(raw) : PyObject_Size(raw);
    if (length < 0) throw py::error_already_set();
    if (length < 3) continue;
    if (!PyUnicode_Check(raw)) {
      // The interpreter's own whitespace replacement gives the error for non-text items.
      py::object re = import("re");
      py::object pattern = steal(PyUnicode_FromString("\\s+"));
      item = call(getattr(re.ptr(), intern("sub")).ptr(), {pattern.ptr(), N.blank, raw});
      if (!PyUnicode_Check(item.ptr())) raise(PyExc_TypeError, "expected a str line");
    }
    py::object keep;
    const std::string_view text = utf8_of(item.ptr(), keep);
    if (builtin_names && next_builtin < g_builtin_lines.size() && text == g_builtin_lines[next_builtin].text) {
      const BuiltinLine& line = g_builtin_lines[next_builtin++];
      address = borrow(line.address);
      if (!reg_dict) {
        reg_dict = getattr(self, N.reg_dict);
        reg_dict_m = getattr(self, N.reg_dict_m);
      }
      if (!contains(reg_dict.ptr(), line.names.reg_us)) {
        py::object reg = call(register_class.ptr(), {address.ptr(), N.word_mask});
        file_names(reg_dict.ptr(), reg_dict_m.ptr(), line.names.reg_us, line.names.reg_dot, reg.ptr());
      }
      py::object field = call(register_class.ptr(), {address.ptr(), line.mask});
      file_names(reg_dict.ptr(), reg_dict_m.ptr(), line.names.field_us, line.names.field_dot, field.ptr());
      continue;
    }
    // 2. whitespace runs become one blank; split into cells
    std::string norm;
    if (builtin_names && csrmap::split_at_whitespace(text, cells)) {
      // blank separator over ASCII text: cells point into the item itself
    } else if (norm = csrmap::normalize_whitespace(text); sep_is_str) {
      csrmap::split_cells(norm, sep_text, cells);
    } else if (sep_is_none) {
      csrmap::split_cells(norm, " ", cells);
      std::erase_if(cells, [](std::string_view c) { return c.empty(); });
    } else {
      // str.split gives the interpreter's error for a separator it refuses.
      py::object as_str = str(norm);
      call_method(as_str.ptr(), intern("split"), {sep});
      raise(PyExc_TypeError, "separator must be a non-empty str");
    }
    // 3. the address cell
    if (cells.size() >= 3) {
      if (cells[2].empty()) continue;
      address = read_int(cells[2], csrmap::address_base(cells[2]));
    }
    // 4. names
    py::object reg_us, reg_dot, field_us, field_dot;
    const auto cached = builtin_names && !cells.empty() ? g_builtin_names->find(cells[0]) : g_builtin_names->end();
    if (cached != g_builtin_names->end()) {
      reg_us = borrow(cached->second.reg_us);
      reg_dot = borrow(cached->second.reg_dot);
      field_us = borrow(cached->second.field_us);
      field_dot = borrow(cached->second.field_dot);
    } else {
      const auto names = csrmap::line_names(cells.empty() ? std::string_view() : cells[0], sep_text);
      reg_us = str(names.reg_us);
      reg_dot = str(names.reg_dot);
      field_us = str(names.field_us);
      field_dot = str(names.field_dot);
    }
    // 5. bit range and mask
    if (cells.size() < 2) index_error();
    const std::size_t colon = cells[1].find(':');
    if (colon == std::string_view::npos) index_error();
    const std::string_view msb_text = cells[1].substr(0, colon);
    std::string_view lsb_text = cells[1].substr(colon + 1);
    lsb_text = lsb_text.substr(0, lsb_text.find(':'));
    py::object mask;
    const auto lsb_fast = csrmap::parse_plain_int(lsb_text, 10);
    const auto msb_fast = lsb_fast ? csrmap::parse_plain_int(msb_text, 10) : std::nullopt;
    const auto mask_fast = msb_fast ? csrmap::field_mask(*msb_fast, *lsb_fast) : std::nullopt;
    if (mask_fast) {
      mask = steal(PyLong_FromUnsignedLongLong(*mask_fast));
    } else {
      py::object lsb = read_int(lsb_text, 10);
      py::object msb = read_int(msb_text, 10);
      // A range beyond the widest register would build a mask of any size.
      const auto at_least = [](const py::object& x, const py::object& y) {
        const int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_GE);
        if (r < 0) throw py::error_already_set();
        return r != 0;
      };
      if (at_least(msb, lsb) && at_least(msb, py::int_(csrmap::kRegisterBits))) {
        throw py::value_error("bit range " + std::string(msb_text) + ":" + std::string(lsb_text) +
                              " reaches beyond the " + std::to_string(csrmap::kRegisterBits) +
                              " bits a register can carry");
      }
      {
        py::object one = steal(PyLong_FromLong(1));
        py::object width = steal(PyNumber_Subtract(msb.ptr(), lsb.ptr()));
        width = steal(PyNumber_Add(width.ptr(), one.ptr()));
        mask = steal(PyNumber_Lshift(one.ptr(), width.ptr()));
        mask = steal(PyNumber_Subtract(mask.ptr(), one.ptr()));
        mask = steal(PyNumber_Lshift(mask.ptr(), lsb.ptr()));
      }
    }
    if (!reg_dict) {
      reg_dict = getattr(self, N.reg_dict);
      reg_dict_m = getattr(self, N.reg_dict_m);
    }
    // 6. the register object, once per register name
    if (PyUnicode_GET_LENGTH(reg_us.ptr()) > 0 && !contains(reg_dict.ptr(), reg_us.ptr())) {
      if (!address) unbound_address();
      py::object reg = call(register_class.ptr(), {address.ptr(), N.word_mask});
      file_names(reg_dict.ptr(), reg_dict_m.ptr(), reg_us.ptr(), reg_dot.ptr(), reg.ptr());
    }
    // 7. the field object
    if (!address) unbound_address();
    py::object field = call(register_class.ptr(), {address.ptr(), mask.ptr()});
    file_names(reg_dict.ptr(), reg_dict_m.ptr(), field_us.ptr(), field_dot.ptr(), field.ptr());
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

Signature s_load_dat{"CsrMap.load_dat", {"self", "filename", "sep"}, 2, {&N.tab}};
py::object csr_load_dat(PyObject* const* a) {
  pyclass::OpenFile file(a[1], "r");  // a parse error wins over an error of closing
  borrow(a[0]).attr("parse")(file.object());
  file.close();
  return py::none();
}

// ---------------------------------------------------------------------------
// reg_dat

Signature s_reg_dat{"reg_dat.__init__", {"self"}, 1, {}};
py::object reg_dat_init(PyObject* const* a) {
  // The texts are immutable and made once per process (g_map_base64,
  // g_map_lines: the base64 texts and what they decode to); every object
  // gets lists of its own.
  PyObject* self = a[0];
  py::object regsb = steal(PyList_New(0));
  setattr(self, N.regsb, regsb.ptr());
  for (PyObject* text : g_map_base64) {
    if (PyList_Append(regsb.ptr(), text) < 0) throw py::error_already_set();
  }
  py::object regs = steal(PyList_New(0));
  setattr(self, N.regs, regs.ptr());
  for (PyObject* line : g_map_lines) {
    if (PyList_Append(regs.ptr(), line) < 0) throw py::error_already_set();
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Class construction

const char* kCsrMapDoc =
    "Register file: named PHY registers and bit fields over one board driver.\n"
    "\n"
    "Registers and fields are eye.register.Register objects kept in reg_dict\n"
    "('_'-separated names) and reg_dict_m (dotted names). A register name can be\n"
    "used as an attribute: obj.NAME returns the Register, obj.NAME = v writes v.\n"
    "Only the thirteen attributes set by the constructor can be assigned otherwise.\n"
    "\n"
    "bind(driver, writefun=None, readfun=None) attaches the board driver; every\n"
    "Register then reads and writes its word through readreg/writereg, which keep\n"
    "a shadow of last values (reg_shaddow). With delayed_write set, writes are\n"
    "queued until flush(); with shaddow_read set, reads are answered from the\n"
    "shadow where it holds the address. asr(name, value) and agr(name) write and\n"
    "read by either name form.";

void define(py::module_& m) {
  py::object cls = make_class("CsrMap", kCsrMapDoc);
  method<s_init, csr_init>(cls, "__init__",
                           "CsrMap(wordsize=8, log=False, logfile=None)\n\n"
                           "wordsize: maximum register width in bits (default 8). log: record register\n"
                           "accesses in a log file (logfile names it; default logs/<time>_<id>_regfile.log).");
  method<s_init_logging, csr_init_logging>(cls, "_CsrMap__initLogging",
                                           "Points the root logger at the register-access log file.");
  method<s_getattr, csr_getattr>(cls, "__getattr__", "Registers by '_' name as attributes.");
  method<s_setattr, csr_setattr>(cls, "__setattr__", "Writes a register by '_' name, or sets a known attribute.");
  method<s_bind, csr_bind>(cls, "bind",
                           "bind(driver, writefun=None, readfun=None)\n\n"
                           "Binds the register file to a board driver. writefun/readfun: None, the name of a\n"
                           "driver method or a method bound to the driver; default driver.writereg / readreg.");
  method<s_readreg, csr_readreg>(cls, "readreg", "readreg(address): reads a word (shadow-aware).");
  method<s_writereg, csr_writereg>(cls, "writereg", "writereg(address, data): writes a word, or queues it.");
  method<s_flush, csr_flush>(cls, "flush", "flush(): writes the queued words, in order of first write.");
  method<s_add_registers, csr_add_registers>(cls, "add_registers",
                                             "add_registers(reg_dict): merges name -> Register entries into reg_dict.");
  method<s_load_dat, csr_load_dat>(cls, "load_dat",
                                   "load_dat(filename, sep='\\t'): parses the description lines of a text file.");
  method<s_parse, csr_parse>(cls, "parse",
                             "parse(data, sep=' '): makes Register objects from description lines\n"
                             "(field name, msb:lsb, address, ...), one field per line, a register per new name.");
  // load_csv, load_contents, save_contents, get_names, load_raw, save_raw,
  // save_python, save_dictionary and save_contents_fast (bind_files.cpp)
  csrmap_add_file_methods(cls);
  method<s_asr, csr_asr>(cls, "asr", "asr(string_addr, value): writes a register or field by name.");
  method<s_agr, csr_agr>(cls, "agr", "agr(string_addr): reads a register or field by name.");
  m.attr("CsrMap") = cls;

  py::object reg_dat = make_class("reg_dat", "The built-in PHY register map: regsb (base64) and regs (lines).");
  method<s_reg_dat, reg_dat_init>(reg_dat, "__init__", "reg_dat(): a fresh copy of the built-in map lines.");
  m.attr("reg_dat") = reg_dat;
}

}  // namespace

PYBIND11_MODULE(csrmap, m) {
  m.doc() = "Register-file engine with the PHY's built-in register map.";
  g_module = m.ptr();
  Py_INCREF(g_module);  // the methods look globals up in it for the life of the process
  // Register and BoardError come from the outside register module; the
  // import error reaches the importer when it is missing.
  py::module_ outside = py::module_::import("eye.register");
  py::object register_class = outside.attr("Register");
  py::object board_error_class = outside.attr("BoardError");
  N.reg_dict = intern("reg_dict");
  N.reg_dict_m = intern("reg_dict_m");
  N.wordsize = intern("wordsize");
  N.addr_desc = intern("addr_desc");
  N.driver = intern("driver");
  N.delayed_write = intern("delayed_write");
  N.shaddow_read = intern("shaddow_read");
  N.reg_shaddow = intern("reg_shaddow");
  N.flush_list = intern("flush_list");
  N.writefun = intern("writefun");
  N.readfun = intern("readfun");
  N.log = intern("log");
  N.logger = intern("logger");
  N.regsb = intern("regsb");
  N.regs = intern("regs");
  N.parse = intern("parse");
  N.info = intern("info");
  N.write = intern("write");
  N.format = intern("format");
  N.fmt_read = intern("R:{:x}:{:x}");
  N.fmt_write = intern("W:{:x}:{:x}");
  N.asr_prefix = intern("asr:");
  N.agr_prefix = intern("agr:");
  N.name_error_head = intern("REG NAME ERROR ->");
  N.name_error_tail = intern("<-");
  N.name_error = intern("REG NAME ERROR");
  N.word_mask = PyLong_FromLong(0xffff);
  N.blank = intern(" ");
  N.tab = intern("\t");
  N.eight = PyLong_FromLong(8);
  for (const char* s : kStoredNames) g_stored.push_back(intern(s));

  // The standard modules the register file works with.
  for (const char* mod : {"re", "random", "os", "logging", "datetime", "base64"}) import(mod);

  // Names of the built-in lines, made once.
  g_builtin_names = new std::unordered_map<std::string_view, LineNameObjects>();
  const phymap::PhyMap& map = phymap::PhyMap::builtin();
  std::unordered_map<std::string_view, std::pair<PyObject*, PyObject*>> reg_names;
  for (const auto& f : map.fields()) {
    auto r = reg_names.find(f.register_name);
    if (r == reg_names.end()) {
      r = reg_names
              .emplace(f.register_name, std::make_pair(str(phymap::underscore_form(f.register_name)).release().ptr(),
                                                       str(f.register_name).release().ptr()))
              .first;
    }
    const LineNameObjects names{r->second.first, r->second.second, str(phymap::underscore_form(f.name)).release().ptr(),
                                str(f.name).release().ptr()};
    g_builtin_names->emplace(f.name, names);
    g_builtin_lines.push_back(
        BuiltinLine{f.line, names, PyLong_FromUnsignedLong(f.address), PyLong_FromUnsignedLong(f.mask)});
  }

  for (const auto& f : map.fields()) {
    g_map_base64.push_back(str(csrmap::base64_encode(f.line)).release().ptr());
    g_map_lines.push_back(
        steal(PyUnicode_DecodeUTF8(f.line.data(), static_cast<Py_ssize_t>(f.line.size()), "strict")).release().ptr());
  }

  m.attr("int2bin") =
      function("int2bin", "int2bin(number, width): base-2 digits of int(number), zero-filled to width.",
               reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void*>(&entry<s_int2bin, int2bin>)), m.ptr());
  define(m);
  m.attr("Register") = register_class;
  m.attr("BoardError") = board_error_class;
}
