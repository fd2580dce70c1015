// t24_Vistra.t24_scope_run: the eye sweep's binding. It takes the record, the
// code-space tables and bring-up's results from the object once, runs the C++
// sweep through PyScopeIo and a host over the register file and the plotter,
// and returns the results dictionary with numpy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>

#include "eyescope/sweep.hpp"
#include "py_scope_io.hpp"
#include "scope_class.hpp"
#include "sweep_method.hpp"

namespace py = pybind11;

namespace eyescope::py_binding {
namespace {

std::int64_t int_of(py::handle value) { return to_num(value).as_int(); }

// A table position: an int, or a whole number held as a float (the mixer
// tables hold their indices as floats).
std::int64_t index_of(py::handle value) {
  const Num n = to_num(value);
  if (n.is_float() && std::isfinite(n.float_value()) && n.float_value() == std::floor(n.float_value())) {
    return static_cast<std::int64_t>(n.float_value());
  }
  return n.as_int();
}

py::array_t<double> vector_array(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::array_t<double> matrix_array(const Matrix& m) {
  py::array_t<double> a({static_cast<py::ssize_t>(m.rows), static_cast<py::ssize_t>(m.cols)});
  std::copy(m.v.begin(), m.v.end(), a.mutable_data());
  return a;
}

py::array_t<double> stack_array(const Stack& s) {
  py::array_t<double> a(
      {static_cast<py::ssize_t>(s.n), static_cast<py::ssize_t>(s.rows), static_cast<py::ssize_t>(s.cols)});
  std::copy(s.v.begin(), s.v.end(), a.mutable_data());
  return a;
}

// A pair sum, or the empty (0, D - 1, N) stack of a pair with a pattern missing.
py::array_t<double> pair_array(const PairSum& pair, const SweepGeometry& g) {
  if (pair.present) return matrix_array(pair.sum);
  return stack_array(Stack(0, g.y_axis.size(), g.x_axis.size()));
}

// The register file, the debug switch and the plotter, each read from the
// object at every use; the walk fields go to the object's walk record.
class PySweepHost : public SweepHost {
 public:
  PySweepHost(py::object self, py::object walk_record) : self_(std::move(self)), walk_(std::move(walk_record)) {
    py::object regfile = self_.attr("regfile");
    // A register file without a dictionary (a recording stand-in) cannot be
    // checked; the map's own dictionaries are searched as asr searches them.
    if (py::hasattr(regfile, "reg_dict")) {
      dicts_.append(regfile.attr("reg_dict"));
      if (py::hasattr(regfile, "reg_dict_m")) dicts_.append(regfile.attr("reg_dict_m"));
    }
  }

  void set_delayed_write(bool on) override { self_.attr("regfile").attr("delayed_write") = py::bool_(on); }
  void flush() override { self_.attr("regfile").attr("flush")(); }
  bool debug_enabled() override { return static_cast<bool>(py::bool_(self_.attr("debug"))); }

  bool knows(const std::string& name) override {
    if (dicts_.empty()) return true;
    py::str key(name);
    for (py::handle d : dicts_) {
      if (d.contains(key)) return true;
    }
    return false;
  }

  void store_walk(std::int64_t init, std::int64_t steps, std::int64_t incdec) override {
    walk_.attr("init_iqc_code") = init;
    walk_.attr("num_iqc_steps") = steps;
    walk_.attr("incdec") = incdec;
  }

  void column_done(const SweepGeometry& g, const Matrix& combined) override {
    py::object plotter = self_.attr("plotter");
    if (!py::bool_(plotter)) return;
    if (!x_axis_) {
      x_axis_ = vector_array(g.x_axis);
      y_axis_ = vector_array(g.y_axis);
    }
    plotter.attr("update_rt_fig")(x_axis_, y_axis_, matrix_array(combined));
  }

  // The axes handed to the plotter, reused in the results.
  py::object axis(const std::vector<double>& v, bool x) {
    py::object& held = x ? x_axis_ : y_axis_;
    if (!held) held = vector_array(v);
    return held;
  }

 private:
  py::object self_;
  py::object walk_;
  py::list dicts_;
  py::object x_axis_, y_axis_;
};

SweepSettings settings_of(const py::object& self, const py::object& params) {
  SweepSettings s;
  s.stat_len = int_of(params.attr("stat_len"));
  s.dac_step_offset = int_of(params.attr("dac_step_offset"));
  s.sample_loop = int_of(params.attr("sample_loop"));
  s.lane = text_of(params.attr("lane"));
  s.data_msk = text_of(params.attr("data_msk"));
  s.phs_step = int_of(params.attr("phs_step"));
  s.dac_step = int_of(params.attr("dac_step"));

  for (py::handle code : self.attr("pmix_code_space"))
    s.pmix_code_space.push_back(py::float_(py::reinterpret_borrow<py::object>(code)).cast<double>());
  for (py::handle index : self.attr("iqc_code_space")) s.iqc_code_space.push_back(int_of(index));
  s.phs_steps_pmix = int_of(self.attr("phs_steps_pmix"));

  s.iqc_code = index_of(self.attr("iqc_code"));
  s.phs_code = index_of(self.attr("phs_code"));
  for (py::handle p : self.attr("pttrn_list")) {
    s.patterns.push_back({int_of(pyclass::builtin("int")(p)), text_of(p)});
  }
  s.dfe_bypassed = !py::object(self.attr("byp_rx")).equal(py::int_(0));
  s.rate_rx = int_of(self.attr("rate_rx"));
  s.cal_slc_evn_1x_code = int_of(self.attr("cal_slc_evn_1x_code"));
  s.cal_slc_evn_0x_code = int_of(self.attr("cal_slc_evn_0x_code"));
  s.cal_slc_odd_1x_code = int_of(self.attr("cal_slc_odd_1x_code"));
  s.cal_slc_odd_0x_code = int_of(self.attr("cal_slc_odd_0x_code"));
  py::object walk = self.attr("iqc_parms");
  s.reg_iqc_val = to_suffix(walk.attr("reg_iqc_val"));
  s.reg_iqc_clk = to_suffix(walk.attr("reg_iqc_clk"));
  s.reg_iqc_enb = to_suffix(walk.attr("reg_iqc_enb"));
  s.slc_evn_addr = int_of(self.attr("slc_evn_addr"));
  s.slc_odd_addr = int_of(self.attr("slc_odd_addr"));
  return s;
}

py::object results_of(const SweepResult& r, PySweepHost& host) {
  py::dict results;
  results["x_axis"] = host.axis(r.geometry.x_axis, true);
  results["y_axis"] = host.axis(r.geometry.y_axis, false);
  results["comb_vals"] = matrix_array(r.combined);
  results["comb_vals_name"] = "";
  results["vect_patt_vals"] = stack_array(r.diff);
  results["vect_patt_names"] = py::list();
  if (r.pairs) {
    py::list pairs;
    pairs.append(pair_array(r.pairs->one_x, r.geometry));
    pairs.append(pair_array(r.pairs->zero_x, r.geometry));
    results["vect_comb_vals"] = pairs;
  } else {
    results["vect_comb_vals"] = 0;
  }
  results["vect_comb_names"] = py::list();
  return results;
}

py::object run_method(py::object self, py::object scope_parms) {
  if (!scope_parms.equal(py::int_(0))) self.attr("params") = scope_parms;
  py::object params = self.attr("params");
  py::object agr = self.attr("agr");
  py::object asr = self.attr("asr");
  const SweepSettings s = settings_of(self, params);
  PyScopeIo io(self, agr, asr);
  PySweepHost host(self, self.attr("iqc_parms"));
  std::optional<SweepResult> r = run_sweep(io, host, s);
  if (!r) return py::none();
  return results_of(*r, host);
}

}  // namespace

void add_sweep_method(py::object cls) {
  add_method(cls, "t24_scope_run", nullptr, &run_method, py::arg("scope_parms") = 0);
}

}  // namespace eyescope::py_binding
