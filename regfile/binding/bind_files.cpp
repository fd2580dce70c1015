// The file loaders and savers of CsrMap: load_csv, load_contents, load_raw,
// save_raw, save_python, save_contents, save_contents_fast, get_names and
// save_dictionary. csrmap_add_file_methods(cls) attaches them to the class.
//
// Row and line logic is the C++ core's (csvdefs, contents, dictexport); what
// the script can observe goes through the interpreter: files are opened with
// the built-in open() (default encoding, universal line ends), messages are
// printed with print(), registers are made with the module's own Register
// (looked up at each call, like a global name), numbers that are not plain
// digits are read with int(), and unusual values are formatted by format().
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "csrmap/contents.hpp"
#include "csrmap/csvdefs.hpp"
#include "csrmap/dictexport.hpp"
#include "csrmap/lineparse.hpp"
#include "pyapi.hpp"
#include "pyclass/interp.hpp"

namespace py = pybind11;

void csrmap_add_file_methods(py::object cls);

namespace {

// ---------------------------------------------------------------------------
// The interpreter's side (pyclass/interp.hpp) and what the loaders add to it

using pyclass::borrow;
using pyclass::builtin;
using pyclass::builtin_print;
using pyclass::contains;
using pyclass::formatted;
using pyclass::item;
using pyclass::joined_text;
using pyclass::lookup;
using pyclass::make_int;
using pyclass::make_str;
using pyclass::OpenFile;
using pyclass::setitem;
using pyclass::small_int;
using pyclass::steal;
using pyclass::text_of;
using pyclass::truthy;
using pyclass::view;

bool py_is_word(char32_t c) { return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)) != 0; }
int py_decimal(char32_t c) { return Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(c)); }
// The interpreter's own Unicode tables, as its re module uses them.
const csrmap::UnicodeClasses kPyClasses{&py_is_word, &py_decimal};

std::string hex04_of(const py::handle& o) {
  std::int64_t v;
  if (small_int(o, v)) return csrmap::hex04(v);
  return formatted(o, "04x");
}

std::string hex_of(const py::handle& o) {
  std::int64_t v;
  if (small_int(o, v)) return csrmap::py_hex(v);
  return std::string(view(builtin("hex")(o)));
}

// The names of the module that holds the class (Register, int2bin).
struct Home {
  std::string module;
  py::object get(const char* name) const { return py::module_::import(module.c_str()).attr(name); }
};

// ---------------------------------------------------------------------------
// Where a loader's error arose: the file and its line

// The file's name as an error names it (a name the file system gave in bytes
// that are no UTF-8 stands with those bytes escaped).
std::string file_label(const py::object& filename) {
  py::str name(filename);
  py::object utf8 = steal(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

// "<file>:<line>: ", the start of a loader's own error about that line.
std::string at_line(const std::string& file, std::size_t line) { return file + ":" + std::to_string(line) + ": "; }

// An error the interpreter raised while a line was read or loaded (the
// register class refusing a value or an option, a file that is no text in
// the default encoding) names the place in a note under its message: its
// type and its text stay what a caller catches.
void add_note(py::error_already_set& e, const std::string& note) {
  PyObject* done = PyObject_CallMethod(e.value().ptr(), "add_note", "s", note.c_str());
  if (done == nullptr) PyErr_Clear();  // an exception that takes no note keeps its message alone
  Py_XDECREF(done);
}

// Reads the line after line `line` of the file. A file whose text cannot be
// read names itself and the lines read before the failure (the text is
// decoded ahead of the lines asked for, so the fault may lie further on).
py::object next_line(OpenFile& file, const std::string& label, std::size_t line) {
  try {
    return file.next_line();
  } catch (py::error_already_set& e) {
    add_note(e, label + ": while reading the file" + (line > 0 ? " after line " + std::to_string(line) : ""));
    throw;
  }
}

// ---------------------------------------------------------------------------
// load_csv

py::object mask_object(const csrmap::Piece& p) {
  const std::size_t shift = p.top + 1 - p.count;
  if (p.top < 63) {
    const std::uint64_t bits = ((std::uint64_t{1} << p.count) - 1) << shift;
    return steal(PyLong_FromUnsignedLongLong(bits));
  }
  // ((1 << count) - 1) << shift as a big number.
  py::object one = make_int(1);
  py::object ones = steal(PyNumber_Lshift(one.ptr(), make_int(static_cast<std::int64_t>(p.count)).ptr()));
  ones = steal(PyNumber_Subtract(ones.ptr(), one.ptr()));
  return steal(PyNumber_Lshift(ones.ptr(), make_int(static_cast<std::int64_t>(shift)).ptr()));
}

py::object decimal_object(const std::string& digits) {
  if (digits.size() <= 18) return make_int(std::stoll(digits));
  return builtin("int")(digits);
}

const char* base_name_with_article(int base) {
  return base == 16 ? "a hexadecimal" : base == 8 ? "an octal" : "a decimal";
}

// The row's address, read as int(text, base) reads it; a text it rejects is
// a ValueError naming the file and line.
py::object address_object(const csrmap::RegisterRow& row, const std::string& where) {
  if (auto v = csrmap::parse_plain_int(row.address, row.base)) return make_int(*v);
  py::str text = make_str(row.address);
  try {
    return builtin("int")(text, row.base);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  throw py::value_error(
      where + "the address " + std::string(view(py::repr(text))) + " is not " + base_name_with_article(row.base) +
      " number (an address is hexadecimal after 0x, octal after another " + "leading 0, decimal otherwise)");
}

py::object load_csv(const Home& home, py::object self, py::object filename, py::object sep_obj) {
  if (!PyUnicode_Check(sep_obj.ptr())) throw py::type_error("sep must be a str");
  const std::string sep(view(sep_obj));
  if (sep.empty()) throw py::value_error("empty separator");
  OpenFile file(filename, "r");
  const std::string label = file_label(filename);
  py::object reg_dict = self.attr("reg_dict");
  py::object addr_desc = self.attr("addr_desc");
  py::object register_class = home.get("Register");
  py::dict result;

  // Section 1: register rows, up to the options marker.
  std::size_t line_number = 0;
  for (;;) {
    py::object line = next_line(file, label, line_number);
    if (!line) break;
    ++line_number;
    std::string_view text = view(line);
    if (line_number == 1) text = csrmap::without_byte_order_mark(text);
    const csrmap::RegisterRow row = csrmap::read_register_row(text, sep, kPyClasses);
    if (row.kind == csrmap::RegisterRow::Kind::marker) break;
    if (row.kind == csrmap::RegisterRow::Kind::skip) continue;
    const std::string where = at_line(label, line_number);
    py::object address = address_object(row, where);
    if (!row.refused.empty()) throw py::value_error(where + row.refused);
    self.attr("wordsize") = make_int(static_cast<std::int64_t>(row.width));
    setitem(addr_desc, address, make_str(row.description));
    if (row.no_bit_cells) {
      throw py::type_error(where + "register row for address " + std::string(view(py::str(address))) +
                           " has no bit cells: only a description follows the address");
    }
    try {
      for (const csrmap::Piece& p : row.pieces) {
        py::str name = make_str(p.name);
        py::object mask = mask_object(p);
        py::object index = decimal_object(p.index);
        py::object reg = lookup(reg_dict, name);
        if (reg) {
          reg.attr("add_bits")(address, mask, index);
        } else {
          py::object created = register_class(address, mask, index);
          setitem(reg_dict, name, created);
        }
      }
    } catch (py::error_already_set& e) {
      add_note(e, where + "while loading this line");
      throw;
    }
  }

  // Section 2: option rows, to the end of the file.
  for (;;) {
    py::object line = next_line(file, label, line_number);
    if (!line) break;
    ++line_number;
    const csrmap::OptionRow row = csrmap::read_option_row(view(line), kPyClasses);
    if (!row.matched) {
      builtin_print("Not parsed ", make_str(row.cleaned));
      continue;
    }
    py::str name = make_str(row.name);
    if (csrmap::is_automation_name(row.name)) {
      py::object key = row.option ? py::object(make_str(*row.option)) : py::object(py::none());
      result[key] = make_str(row.argument);
      continue;
    }
    py::object reg = lookup(reg_dict, name);
    if (!reg) {
      builtin_print("Unknown register ", name);
      continue;
    }
    if (row.option && (*row.option == "rd_op" || *row.option == "wr_op" || *row.option == "type")) {
      py::dict kwargs;
      kwargs[make_str(*row.option)] = make_str(row.argument);
      try {
        reg.attr("options")(**kwargs);
      } catch (py::error_already_set& e) {
        add_note(e, at_line(label, line_number) + "while loading this line");
        throw;
      }
    }
  }
  file.close();
  return result;
}

// ---------------------------------------------------------------------------
// Contents files and replay scripts

void load_values(py::object self, py::object filename, const char* method) {
  OpenFile file(filename, "r");
  const std::string label = file_label(filename);
  py::object reg_dict = self.attr("reg_dict");
  std::size_t number = 0;
  for (;;) {
    py::object line = next_line(file, label, number);
    if (!line) break;
    ++number;
    std::string_view text = view(line);
    if (number == 1) text = csrmap::without_byte_order_mark(text);
    const auto entry = csrmap::parse_contents_line(text);
    if (!entry) {
      throw py::attribute_error(at_line(label, number) +
                                "not a 'name : value' line: " + std::string(view(py::repr(line))));
    }
    py::str name = make_str(entry->name);
    py::object reg = lookup(reg_dict, name);
    if (!reg) {
      builtin_print("File does not contain register ", name);
      continue;
    }
    try {
      reg.attr(method)(make_str(entry->value));
    } catch (py::error_already_set& e) {
      add_note(e, at_line(label, number) + "while loading this line");
      throw;
    }
  }
  file.close();
}

py::object load_raw(py::object self, py::object filename) {
  load_values(std::move(self), std::move(filename), "raw_write");
  return py::none();
}

py::object load_contents(py::object self, py::object filename) {
  load_values(std::move(self), std::move(filename), "write");
  return py::none();
}

py::object save_raw(py::object self, py::object filename) {
  OpenFile file(filename, "w");
  py::object reg_dict = self.attr("reg_dict");
  py::list keys(reg_dict);
  for (const py::handle key : keys) {
    py::object value = item(reg_dict, key).attr("raw_read")();
    file.write(csrmap::contents_line(joined_text(key), view(text_of(value))));
  }
  file.close();
  return py::none();
}

py::object save_python(py::object self, py::object filename, py::object board) {
  py::object reg_dict = self.attr("reg_dict");
  py::list keys(reg_dict);
  // Keys become attribute names in the script: refuse any that is none, or
  // that the interpreter would read as another name (identifiers are read
  // in their NFKC form).
  py::object iskeyword = py::module_::import("keyword").attr("iskeyword");
  py::object normalize = py::module_::import("unicodedata").attr("normalize");
  for (const py::handle key : keys) {
    if (!PyUnicode_Check(key.ptr()) || !truthy(key.attr("isidentifier")()) || truthy(iskeyword(key)) ||
        !normalize("NFKC", key).equal(key)) {
      throw py::value_error("save_python: register name " + std::string(view(py::repr(key))) +
                            " is not a Python identifier; nothing written");
    }
  }
  OpenFile file(filename, "w");
  for (const py::handle key : keys) {
    py::object value = item(reg_dict, key).attr("raw_read")();
    // An int stands as its digits; any other value as its text.
    py::str text = PyLong_Check(value.ptr()) ? py::str(steal(PyNumber_Long(value.ptr()))) : text_of(value);
    file.write(csrmap::replay_line(joined_text(board), view(key), view(text)));
  }
  file.close();
  return py::none();
}

// ---------------------------------------------------------------------------
// Register tables, names list, dictionary source

struct Named {
  py::object key;
  py::object reg;
};

// Every key of reg_dict, sorted (stably) by its register's address.
std::vector<Named> address_order(const py::object& reg_dict) {
  py::list keys(reg_dict);
  std::vector<Named> named;
  named.reserve(keys.size());
  std::vector<std::int64_t> small;
  small.reserve(keys.size());
  py::list addresses;
  bool all_small = true;
  for (const py::handle key : keys) {
    py::object reg = item(reg_dict, key);
    py::object address = reg.attr("address");
    std::int64_t a = 0;
    if (all_small && small_int(address, a))
      small.push_back(a);
    else
      all_small = false;
    addresses.append(address);
    named.push_back({py::reinterpret_borrow<py::object>(key), std::move(reg)});
  }
  std::vector<std::size_t> order(named.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  if (all_small) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return small[a] < small[b]; });
  } else {
    py::dict kw;
    kw["key"] = addresses.attr("__getitem__");
    py::list sorted = builtin("sorted")(builtin("range")(named.size()), **kw);
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = sorted[k].cast<std::size_t>();
  }
  std::vector<Named> out;
  out.reserve(named.size());
  for (std::size_t k : order) out.push_back(std::move(named[k]));
  return out;
}

std::string bin_of(const Home& home, const py::handle& value, const py::handle& wordsize) {
  std::int64_t v, w;
  if (small_int(value, v) && small_int(wordsize, w) && w >= 0 && w <= 4096) {
    return csrmap::int2bin(v, static_cast<std::size_t>(w));
  }
  return std::string(view(home.get("int2bin")(value, wordsize)));
}

// One row of the register table for `name` and the value read from it.
std::string table_row(const Home& home, const py::handle& name, const py::handle& reg, const py::handle& value,
                      const py::handle& wordsize) {
  const std::string bin = bin_of(home, value, wordsize);
  py::object address = reg.attr("address");
  py::object mask = reg.attr("mask");
  std::int64_t a, m, v, w;
  if (small_int(address, a) && small_int(mask, m) && small_int(value, v) && small_int(wordsize, w) &&
      PyUnicode_CheckExact(name.ptr())) {
    return csrmap::table_row(csrmap::hex04(a), csrmap::hex04(m), view(name), csrmap::hex04(v), std::to_string(v), bin);
  }
  const std::string a04 = hex04_of(address), m04 = hex04_of(mask), label = formatted(name, "s");
  const std::string v04 = hex04_of(value), dec = formatted(value, "");
  return csrmap::table_row(a04, m04, label, v04, dec, bin);
}

// Writes the register table, reading each name's register through read().
void write_table(const Home& home, py::object self, py::object filename) {
  OpenFile file(filename, "w");
  file.write(csrmap::kTableHeader);
  py::object reg_dict = self.attr("reg_dict");
  const std::vector<Named> order = address_order(reg_dict);
  py::object wordsize = self.attr("wordsize");
  for (const Named& n : order) {
    py::object reg = item(reg_dict, n.key);
    py::object value = reg.attr("read")();
    file.write(table_row(home, n.key, reg, value, wordsize));
  }
  file.close();
}

py::object save_contents(const Home& home, py::object self, py::object filename) {
  write_table(home, std::move(self), std::move(filename));
  return py::none();
}

py::object save_contents_fast(const Home& home, py::object self, py::object filename) {
  py::object reg_dict = self.attr("reg_dict");
  const std::vector<Named> order = address_order(reg_dict);
  py::object register_class = home.get("Register");

  // One whole-word register per distinct address, in ascending order. The
  // board words are 16 bits wide: a smaller wordsize must not cut them.
  py::object wordsize = self.attr("wordsize");
  std::int64_t w = 0;
  py::object word_mask = make_int(0xffff);
  if (small_int(wordsize, w) && w > 16) {
    py::object one = make_int(1);
    py::object top = steal(PyNumber_Lshift(one.ptr(), wordsize.ptr()));
    word_mask = steal(PyNumber_Subtract(top.ptr(), one.ptr()));
  }
  py::dict unique_addr_dict;
  std::vector<py::object> addresses;
  for (const Named& n : order) {
    py::object address = n.reg.attr("address");
    if (contains(unique_addr_dict, address)) continue;
    py::object word = register_class(address, word_mask);
    word.attr("bind")(self);
    unique_addr_dict[address] = word;
    addresses.push_back(std::move(address));
  }
  py::dict regvalues;
  for (const py::object& address : addresses) {
    py::object value = item(unique_addr_dict, address).attr("read")();
    regvalues[address] = builtin("int")(value);
  }
  py::object real_driver = self.attr("driver");
  py::object real_wfun = self.attr("writefun");
  py::object real_rfun = self.attr("readfun");

  // The table's reads are served from the words just read: every register
  // is bound, for the table only, to a reader of those words (addresses that
  // no register is based at still go to the register file).
  py::object readreg = py::cpp_function([regvalues, self](py::object address) -> py::object {
    py::object value = lookup(regvalues, address);
    if (value) return value;
    return self.attr("readreg")(address);
  });
  py::object writereg =
      py::cpp_function([self](py::object address, py::object data) { return self.attr("writereg")(address, data); });
  py::dict ns;
  ns["readreg"] = readreg;
  ns["writereg"] = writereg;
  py::object words = py::module_::import("types").attr("SimpleNamespace")(**ns);
  std::vector<py::object> regs;
  for (const py::handle r : py::list(reg_dict.attr("values")())) regs.push_back(py::reinterpret_borrow<py::object>(r));
  auto rebind_all = [&] {
    for (const py::object& r : regs) r.attr("bind")(self);
  };
  try {
    for (const py::object& r : regs) r.attr("bind")(words);
    write_table(home, self, filename);
  } catch (...) {
    // Leave every register reading the board again, then report the failure.
    try {
      rebind_all();
    } catch (...) {
    }
    throw;
  }
  rebind_all();
  self.attr("bind")(real_driver, real_wfun, real_rfun);
  return py::none();
}

py::object get_names(py::object self, py::object filename) {
  py::object reg_dict = self.attr("reg_dict");
  const std::vector<Named> order = address_order(reg_dict);
  py::list names;
  for (const Named& n : order) names.append(n.key);
  if (truthy(filename)) {
    OpenFile file(filename, "w");
    for (const Named& n : order) {
      const std::string a04 = hex04_of(n.reg.attr("address"));
      const std::string m04 = hex04_of(n.reg.attr("mask"));
      file.write(csrmap::names_row(a04, m04, joined_text(n.key)));
    }
    file.close();
  }
  return names;
}

csrmap::EntryOptions entry_options(const py::handle& reg) {
  csrmap::EntryOptions o;
  py::object attrs = reg.attr("__dict__");
  py::object rd = lookup(attrs, py::str("rd_op"));
  if (rd) o.rd_op = std::string(joined_text(rd));
  py::object wr = lookup(attrs, py::str("wr_op"));
  if (wr) o.wr_op = std::string(joined_text(wr));
  py::object kind = lookup(attrs, py::str("type_of_reg"));
  if (kind) {
    if (kind.equal(py::str("STEP"))) {
      py::object step = reg.attr("step");
      const std::string a(joined_text(step[py::int_(0)]));
      const std::string b(joined_text(step[py::int_(1)]));
      const std::string c(joined_text(step[py::int_(2)]));
      o.type_text = csrmap::step_type_text(a, b, c);
    } else if (kind.equal(py::str("ENUM"))) {
      o.type_text = csrmap::enum_type_text(view(py::str(reg.attr("enum"))));
    }
  }
  return o;
}

py::object save_dictionary(py::object self, py::object filename, py::object dictname_obj) {
  OpenFile file(filename, "w");
  const std::string dictname(joined_text(dictname_obj));
  file.write(csrmap::dict_opening(dictname));
  py::object reg_dict = self.attr("reg_dict");
  const std::vector<Named> order = address_order(reg_dict);
  std::vector<std::string> postscript;
  for (const Named& n : order) {
    py::object reg = item(reg_dict, n.key);
    bool first_addr = true;
    py::object rstruct = reg.attr("rstruct");
    for (const py::handle entry : rstruct) {
      const std::vector<py::object> e = pyclass::unpack(entry, 3);  // address, mask, lsb
      const std::string name(joined_text(n.key));
      const std::string a = hex_of(e[0]), m = hex_of(e[1]);
      const std::string l(view(py::str(e[2])));
      if (first_addr) {
        file.write(csrmap::dict_entry_line(name, a, m, l, entry_options(reg)));
        first_addr = false;
      } else {
        postscript.push_back(csrmap::dict_add_bits_line(dictname, name, a, m, l));
      }
    }
  }
  file.write(csrmap::kDictClosing);
  if (!postscript.empty()) {
    file.write(csrmap::kDictRemainingBits);
    for (const std::string& line : postscript) file.write(line);
  }
  file.close();
  return py::none();
}

// ---------------------------------------------------------------------------
// Usage texts

const char* const kLoadCsvDoc =
    "USAGE:\n"
    " <reg_file instance>.load_csv(filename, sep=',')\n"
    "    Adds the registers defined in a CSV file to the class and returns the\n"
    "    dictionary of test-automation settings found in it.\n"
    "    Register rows: <address>,<bit N-1>,...,<bit 0>,<description>\n"
    "      the address is hexadecimal (0x..), octal (0..) or decimal; N, the number\n"
    "      of cells between address and description, is the word width. A bit cell\n"
    "      holds NAME (bit 0 of NAME), NAME[i] (bit i) or NAME[msb:lsb] (bits msb..lsb\n"
    "      in the next msb-lsb+1 positions, followed by empty cells); RESERVED marks\n"
    "      unused bits. A register may take bits at several addresses. A cell in\n"
    "      double quotes (a description holding a comma, as spreadsheets save it)\n"
    "      is one cell, kept with its quotes; a quoted address or [OPTIONS] reads\n"
    "      as its text. A file saved with semicolons needs sep=';'.\n"
    "    A row whose first cell is [OPTIONS] (any case) starts the option rows:\n"
    "      <register>,<option> = <text>   with option type, rd_op or wr_op;\n"
    "      rows of the register _ATP_ go into the returned dictionary.\n"
    "    Example:\n"
    "      0x10,en,mode[1:0],,RESERVED,lvl[3],lvl[2],lvl[1],lvl[0],Main control\n"
    "      011,lvl[5:4],RESERVED[5:0],,,,,,,Level high bits\n"
    "      [OPTIONS],,,,,,,,,\n"
    "      lvl,\"type=STEP(0,63,1)\",,,,,,,,\n"
    "      mode.rd_op = value*2\n"
    "      _ATP_,loops=10";

const char* const kLoadContentsDoc =
    "USAGE:\n"
    " <reg_file instance>.load_contents(filename)\n"
    "    Writes every register named in a contents file with its value, through\n"
    "    the register's write operation. Each line reads:\n"
    "        <REGISTERNAME> : <value>";

const char* const kLoadRawDoc =
    "USAGE:\n"
    " <reg_file instance>.load_raw(filename)\n"
    "    Writes every register named in a contents file with its raw value\n"
    "    (no write operation applied). Each line reads:\n"
    "        <REGISTERNAME> : <raw value>";

const char* const kSaveRawDoc =
    "USAGE:\n"
    " <reg_file instance>.save_raw(filename)\n"
    "    Stores into a file the raw value of every register contained in the\n"
    "    class, one line per register:\n"
    "        <REGISTERNAME> : <raw value>";

const char* const kSavePythonDoc =
    "USAGE:\n"
    " <reg_file instance>.save_python(filename, board='board')\n"
    "    Stores into a file a Python script that writes every register contained\n"
    "    in the class with its current raw value, one line per register:\n"
    "        <board>.<REGISTERNAME>.write(<raw value>)";

const char* const kTableDoc =
    "USAGE:\n"
    " <reg_file instance>.save_contents(filename)\n"
    "    Stores into a file the board image of all registers\n"
    "    contained in the class. The values written in the file are translated\n"
    "    by the respective register read operation.\n"
    "    The values are stored in file in the following format:\n"
    "        <REGISTERNAME> : <rd_op_translated_value>";

const char* const kSaveDictionaryDoc =
    "USAGE:\n"
    " <reg_file instance>.save_dictionary(filename)\n"
    "    Stores into a file an pyhton description of the dictionary.";

// The methods take their arguments as Python functions do (by position or by
// keyword, with defaults) and refuse a wrong call with the interpreter's own
// TypeError messages, like the other methods of the class.
using csrmap_py::Signature;

Home g_home;                       // the module that holds the class
PyObject* g_comma = nullptr;       // default separator of load_csv
PyObject* g_board_name = nullptr;  // default board name of save_python

Signature s_save_contents_fast{"CsrMap.save_contents_fast", {"self", "filename"}, 2, {}};
py::object m_save_contents_fast(PyObject* const* a) { return save_contents_fast(g_home, borrow(a[0]), borrow(a[1])); }

Signature s_load_csv{"CsrMap.load_csv", {"self", "filename", "sep"}, 2, {&g_comma}};
py::object m_load_csv(PyObject* const* a) { return load_csv(g_home, borrow(a[0]), borrow(a[1]), borrow(a[2])); }

Signature s_load_contents{"CsrMap.load_contents", {"self", "filename"}, 2, {}};
py::object m_load_contents(PyObject* const* a) { return load_contents(borrow(a[0]), borrow(a[1])); }

Signature s_save_contents{"CsrMap.save_contents", {"self", "filename"}, 2, {}};
py::object m_save_contents(PyObject* const* a) { return save_contents(g_home, borrow(a[0]), borrow(a[1])); }

Signature s_get_names{"CsrMap.get_names", {"self", "filename"}, 1, {&csrmap_py::g_false_default}};
py::object m_get_names(PyObject* const* a) { return get_names(borrow(a[0]), borrow(a[1])); }

Signature s_load_raw{"CsrMap.load_raw", {"self", "filename"}, 2, {}};
py::object m_load_raw(PyObject* const* a) { return load_raw(borrow(a[0]), borrow(a[1])); }

Signature s_save_raw{"CsrMap.save_raw", {"self", "filename"}, 2, {}};
py::object m_save_raw(PyObject* const* a) { return save_raw(borrow(a[0]), borrow(a[1])); }

Signature s_save_python{"CsrMap.save_python", {"self", "filename", "board"}, 2, {&g_board_name}};
py::object m_save_python(PyObject* const* a) { return save_python(borrow(a[0]), borrow(a[1]), borrow(a[2])); }

Signature s_save_dictionary{"CsrMap.save_dictionary", {"self", "filename", "dictname"}, 3, {}};
py::object m_save_dictionary(PyObject* const* a) { return save_dictionary(borrow(a[0]), borrow(a[1]), borrow(a[2])); }

}  // namespace

void csrmap_add_file_methods(py::object cls) {
  using csrmap_py::method;
  g_home = Home{std::string(view(cls.attr("__module__")))};
  g_comma = csrmap_py::intern(",");
  g_board_name = csrmap_py::intern("board");
  method<s_save_contents_fast, m_save_contents_fast>(cls, "save_contents_fast", kTableDoc);
  method<s_load_csv, m_load_csv>(cls, "load_csv", kLoadCsvDoc);
  method<s_load_contents, m_load_contents>(cls, "load_contents", kLoadContentsDoc);
  method<s_save_contents, m_save_contents>(cls, "save_contents", kTableDoc);
  method<s_get_names, m_get_names>(cls, "get_names", kTableDoc);
  method<s_load_raw, m_load_raw>(cls, "load_raw", kLoadRawDoc);
  method<s_save_raw, m_save_raw>(cls, "save_raw", kSaveRawDoc);
  method<s_save_python, m_save_python>(cls, "save_python", kSavePythonDoc);
  method<s_save_dictionary, m_save_dictionary>(cls, "save_dictionary", kSaveDictionaryDoc);
}
