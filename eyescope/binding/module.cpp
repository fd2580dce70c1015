// t24_Vistra_0v3: the eye-scope class t24_Vistra, its parameter records and the
// bit functions. The methods take the register file's agr and asr from the
// object at their start and run the C++ engine through PyScopeIo.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

#include "bringup_method.hpp"
#include "eyescope/engine.hpp"
#include "py_scope_io.hpp"
#include "scope_class.hpp"
#include "sweep_method.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace eyescope::py_binding {

// py::module_::import goes through Python's import, which returns the already loaded module, so
// the record classes and np are found as its attributes.
py::object scope_module() { return py::module_::import(kModuleName); }

namespace {

// Python equality with 0, so 0, 0.0 and False all count as "not given".
bool equals_zero(py::handle v) { return v.equal(py::int_(0)); }

// Records: every field an instance attribute, set in this order.
void init_scope_parms(py::object self) {
  self.attr("phs_step") = 2;
  self.attr("dac_step") = 2;
  self.attr("dac_step_offset") = 0;
  self.attr("data_msk") = "all";
  self.attr("stat_len") = 2048;
  self.attr("fast_vect") = 1;
  self.attr("val_plot") = 2;
  self.attr("lin_correction") = 0;
  self.attr("debug") = 0;
  self.attr("lane") = 0;
  self.attr("align_threshold") = 0.9;
  self.attr("demo") = 1;
  self.attr("sample_loop") = 1;
  self.attr("dac_range") = 950;
  self.attr("fig_composite") = py::list();
  self.attr("fig_pattern_1x") = py::list();
  self.attr("fig_pattern_0x") = py::list();
  self.attr("deb_map_table") = py::list();
  self.attr("dob_map_table") = py::list();
}

void init_dac_search(py::object self) {
  self.attr("init_dac_code") = 256;
  self.attr("init_bin_step") = 128;
  self.attr("num_bin_steps") = 8;
  self.attr("num_lin_steps") = 16;
  self.attr("corr_lvl") = 0.5;
}

void init_iqc_search(py::object self) {
  self.attr("num_iqc_steps") = 0;
  self.attr("reg_iqc_val") = 0;
  self.attr("reg_iqc_clk") = 0;
  self.attr("iqc_code") = 0;
  self.attr("corr_lvl") = 0.5;
  self.attr("incdec") = 1;
}

void init_walk(py::object self) {
  self.attr("num_iqc_steps") = 0;
  self.attr("incdec") = 1;
  self.attr("reg_iqc_val") = 0;
  self.attr("reg_iqc_clk") = 0;
  self.attr("reg_iqc_enb") = 0;
  self.attr("iqc_code") = 0;
}

// Builds a record class whose __init__ is the given C++ initialiser, so each instance gets its
// fields as plain attributes.
py::object record_class(const char* name, void (*init)(py::object)) {
  py::object cls = make_class(name, py::none());
  add_method(cls, "__init__", nullptr, init);
  return cls;
}

// nullopt from the engine becomes None for the Python caller.
py::object optional_result(const std::optional<Num>& v) { return v ? to_py(*v) : py::none(); }

template <class T>
py::object optional_int(const std::optional<T>& v) {
  return v ? py::object(py::int_(*v)) : py::object(py::none());
}

// ---- t24_Vistra ----

void construct(py::object self, py::object regfile, py::object plotter, py::object scope_params, py::object ui) {
  pyclass::builtin_print("version = 1.00");
  self.attr("ui") = ui;
  // scope_params of 0 means default parameters, made with debug switched on.
  if (equals_zero(scope_params)) {
    self.attr("params") = scope_module().attr("t24_scope_parms")();
    self.attr("params").attr("debug") = 1;
  }
  self.attr("agr") = regfile.attr("agr");
  self.attr("asr") = regfile.attr("asr");
  self.attr("regfile") = regfile;
  // Any other value is used as the params record itself, not a copy.
  if (scope_params.not_equal(py::int_(0))) self.attr("params") = scope_params;
  // debug and lane are taken once here, so rebinding params.lane later does not change self.lane.
  self.attr("debug") = self.attr("params").attr("debug");
  self.attr("lane") = self.attr("params").attr("lane");
  self.attr("plotter") = plotter;
  // Called through the attribute, so an override on a subclass runs instead.
  self.attr("_t24_Vistra__t24_setup_data")();
  self.attr("demo") = self.attr("params").attr("demo");
}

template <class T>
py::array_t<T> as_array(const std::vector<T>& v) {
  // A new 1-D numpy array of the vector's length and element type, filled by copying.
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

void setup_data(py::object self) {
  // Four code tables and two step counts from the engine, stored as attributes that t24_scope_init
  // and the searches read.
  const CodeSpaces t = build_code_spaces();
  py::object pmux = as_array(t.pmux_code_space);
  py::object pmix = as_array(t.pmix_code_space);
  py::object phs = as_array(t.phs_code_space);
  py::object iqc = as_array(t.iqc_code_space);
  self.attr("phs_steps_pmix") = t.phs_steps_pmix;
  self.attr("iqc_steps_pmix") = t.iqc_steps_pmix;
  self.attr("pmux_code_space") = pmux;
  self.attr("pmix_code_space") = pmix;
  self.attr("phs_code_space") = phs;
  self.attr("iqc_code_space") = iqc;
}

py::object phy_rate_method(py::object self) {
  py::object agr = self.attr("agr");
  // Uses params.lane, not self.lane, so a later change to params.lane takes effect here.
  py::object lane = self.attr("params").attr("lane");
  PyScopeIo io(self, agr, py::none());
  return to_py(phy_rate(io, text_of(lane)));
}

py::object dac_search_method(py::object self, py::object lane, py::object search_parms) {
  py::object agr = self.attr("agr");
  py::object asr = self.attr("asr");
  // A 0 stands for a default record made on the spot.
  if (equals_zero(search_parms)) search_parms = scope_module().attr("scope_dac_search")();
  DacSearchSettings s;
  s.init_dac_code = to_num(search_parms.attr("init_dac_code"));
  (void)s.init_dac_code.truediv(Num::of(2)).floor();  // the first step is derived here
  s.num_bin_steps = to_num(search_parms.attr("num_bin_steps"));
  s.num_lin_steps = to_num(search_parms.attr("num_lin_steps"));
  s.corr_lvl = to_num(search_parms.attr("corr_lvl"));
  PyScopeIo io(self, agr, asr);
  return optional_result(dac_search(io, text_of(lane), s));
}

py::object iqc_search_method(py::object self, py::object lane, py::object table, py::object search_parms) {
  py::object agr = self.attr("agr");
  py::object asr = self.attr("asr");
  if (equals_zero(search_parms)) {
    // No record: the number 0 stands where the register suffixes would be.
    throw ScopeError(ErrorKind::Type, "can only concatenate str (not \"int\") to str");
  }
  IqcSearchSettings s;
  // Fields are read in this order, so for a record that lacks several, the AttributeError names
  // the first missing one.
  s.corr_lvl = to_num(search_parms.attr("corr_lvl"));
  s.reg_iqc_val = to_suffix(search_parms.attr("reg_iqc_val"));
  s.reg_iqc_clk = to_suffix(search_parms.attr("reg_iqc_clk"));
  s.init_iqc_code = to_num(search_parms.attr("init_iqc_code"));
  (void)py::object(search_parms.attr("reg_iqc_enb"));  // must exist
  PyScopeIo io(self, agr, asr);
  PyCodeTable codes(table);
  return optional_int(iqc_search(io, text_of(lane), codes, s));
}

py::object walk_method(py::object self, py::object lane, py::object table, py::object walk_parms) {
  py::object agr = self.attr("agr");
  py::object asr = self.attr("asr");
  if (equals_zero(walk_parms)) {
    throw ScopeError(ErrorKind::UnboundLocal, "local variable 'num_iqc_steps' referenced before assignment");
  }
  WalkSettings s;
  s.num_iqc_steps = to_num(walk_parms.attr("num_iqc_steps"));
  s.incdec = to_num(walk_parms.attr("incdec"));
  py::object init = walk_parms.attr("init_iqc_code");
  s.init_iqc_code = to_num(init);
  s.reg_iqc_val = to_suffix(walk_parms.attr("reg_iqc_val"));
  s.reg_iqc_clk = to_suffix(walk_parms.attr("reg_iqc_clk"));
  s.reg_iqc_enb = to_suffix(walk_parms.attr("reg_iqc_enb"));
  PyScopeIo io(self, agr, asr);
  PyCodeTable codes(table);
  std::int64_t steps = 0;
  // steps receives how many steps the walk took; with none, the record's own init_iqc_code object
  // is returned unchanged instead of the converted number.
  Num end = walk_pmix(io, text_of(lane), codes, s, &steps);
  return steps == 0 ? init : to_py(end);
}

py::object misalign_method(py::object self, py::object lane) {
  py::object agr = self.attr("agr");
  py::object asr = self.attr("asr");
  PyScopeIo io(self, agr, asr);
  // None when the engine reports no misalignment value.
  return optional_int(meas_misalign(io, text_of(lane)));
}

void exit_method(py::object self) {
  py::object agr = self.attr("agr");
  py::object asr = self.attr("asr");
  // The lane bring-up brought into scope mode, even when the script has
  // changed params.lane since; the constructor's lane before any bring-up.
  std::optional<py::object> scope_lane = exit_lane(self);
  py::object lane = scope_lane ? *scope_lane : py::object(self.attr("lane"));
  py::object pcs = self.attr("pcs");
  const bool saved = static_cast<bool>(py::bool_(pcs));
  // The FSM override value exists only when bring-up could read the register.
  Num fsm_state = saved ? to_num(self.attr("fsm_state")) : Num::of(0);
  PyScopeIo io(self, agr, asr);
  // The reg_iqc_enb suffix is read from iqc_parms only if exit_scope calls the lambda, so an
  // object without iqc_parms still exits when that path is not taken.
  exit_scope(io, text_of(lane), saved, fsm_state,
             [&self] { return to_suffix(self.attr("iqc_parms").attr("reg_iqc_enb")); });
  // Reached only when exit_scope returns; if it throws, the saved value stays held for the next
  // bring-up.
  if (saved) fsm_restored(self);
}

py::object shifted_one(py::handle offset) {
  py::object one = py::int_(1);
  // 1 << offset on Python integers, so a large offset gives a large integer without overflow, and
  // a negative offset raises ValueError.
  return pyclass::steal(PyNumber_Lshift(one.ptr(), offset.ptr()));
}

// Op is PyNumber_And, Or or Xor: testBit(5, 2) is 5 & 4 = 4, setBit(5, 1) is 5 | 2 = 7,
// toggleBit(5, 0) is 5 ^ 1 = 4.
template <PyObject* (*Op)(PyObject*, PyObject*)>
py::object bit_op(py::object int_type, py::object offset) {
  py::object mask = shifted_one(offset);
  return pyclass::steal(Op(int_type.ptr(), mask.ptr()));
}

// Maps each ScopeError kind to the matching built-in Python exception, keeping the message; a kind
// not listed leaves RuntimeError.
void translate(const ScopeError& e) {
  PyObject* type = PyExc_RuntimeError;
  switch (e.kind()) {
    case ErrorKind::Type:
      type = PyExc_TypeError;
      break;
    case ErrorKind::Attribute:
      type = PyExc_AttributeError;
      break;
    case ErrorKind::Value:
      type = PyExc_ValueError;
      break;
    case ErrorKind::Index:
      type = PyExc_IndexError;
      break;
    case ErrorKind::ZeroDivision:
      type = PyExc_ZeroDivisionError;
      break;
    case ErrorKind::UnboundLocal:
      type = PyExc_UnboundLocalError;
      break;
    case ErrorKind::Timeout:
      type = PyExc_TimeoutError;
      break;
    case ErrorKind::Overflow:
      type = PyExc_OverflowError;
      break;
  }
  PyErr_SetString(type, e.what());
}

}  // namespace
}  // namespace eyescope::py_binding

PYBIND11_MODULE(t24_Vistra_0v3, m) {
  using namespace eyescope::py_binding;
  py::options options;
  // Docstrings get no generated signature line, so a method's doc is exactly the text registered.
  options.disable_function_signatures();

  // Only ScopeError is handled here; any other exception leaves this translator, and pybind11
  // passes it to its other translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const eyescope::ScopeError& e) {
      translate(e);
    }
  });

  m.doc() = "Created on Feb 14, 2020";
  // np and math become module attributes; store_patterns reaches numpy through scope_module().np.
  m.attr("np") = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");
  m.attr("testBit") = function("testBit", &bit_op<PyNumber_And>, py::arg("int_type"), py::arg("offset"));
  m.attr("setBit") = function("setBit", &bit_op<PyNumber_Or>, py::arg("int_type"), py::arg("offset"));
  m.attr("toggleBit") = function("toggleBit", &bit_op<PyNumber_Xor>, py::arg("int_type"), py::arg("offset"));

  py::object cls = make_class("t24_Vistra", py::str("\n    classdocs\n    "));
  // The defaults of 0 match the tests against 0 in construct; ui defaults to None.
  add_method(cls, "__init__", "\n        Constructor\n        ", &construct, py::arg("t24_regfile"),
             py::arg("vistra_plotter") = 0, py::arg("scope_params") = 0, py::arg("ui") = py::none());
  add_method(cls, "_t24_Vistra__t24_setup_data", nullptr, &setup_data);
  add_method(cls, "phy_rate", nullptr, &phy_rate_method);
  add_method(cls, "t24_scope_dac_search", nullptr, &dac_search_method, py::arg("lane"), py::arg("search_parms") = 0);
  add_method(cls, "t24_scope_iqc_search", nullptr, &iqc_search_method, py::arg("lane"), py::arg("pmix_code_space"),
             py::arg("search_parms") = 0);
  add_method(cls, "t24_scope_walk_pmix", nullptr, &walk_method, py::arg("lane"), py::arg("pmix_code_space"),
             py::arg("walk_parms") = 0);
  add_method(cls, "t24_meas_misalign", nullptr, &misalign_method, py::arg("lane"));
  add_method(cls, "t24_exit_scope", nullptr, &exit_method);
  add_bringup_methods(cls);
  add_sweep_method(cls);
  // Bound of each wait for the statistics done bit, in seconds (None: no bound).
  // A class default that a script may override on any object.
  cls.attr(kWaitLimitAttr) = kDefaultWaitLimit;
  // The class is exported only after all of its methods and the wait-limit default are attached.
  m.attr("t24_Vistra") = cls;

  // The record classes are set after t24_Vistra; construct and the searches look them up on the
  // module when called, not at import.
  m.attr("t24_scope_parms") = record_class("t24_scope_parms", &init_scope_parms);
  m.attr("scope_dac_search") = record_class("scope_dac_search", &init_dac_search);
  m.attr("scope_iqc_search") = record_class("scope_iqc_search", &init_iqc_search);
  m.attr("scope_walk") = record_class("scope_walk", &init_walk);
}
