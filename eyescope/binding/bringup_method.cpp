// t24_Vistra.t24_scope_init: the bring-up engine on the eye-scope object. The
// searches and the walk are the object's own methods, the records are the
// module's classes, and the results land on the object as plain attributes.
#include <pybind11/pybind11.h>

#include <vector>

#include "bringup_method.hpp"
#include "eyescope/bringup.hpp"
#include "py_scope_io.hpp"
#include "scope_class.hpp"

namespace eyescope::py_binding {
namespace {

// Private attributes: the lane the last bring-up brought into scope mode, and
// whether its saved FSM override value still waits for an exit.
constexpr const char* kScopeLane = "_scope_lane";
constexpr const char* kFsmHeld = "_fsm_held";

// Implements BringupIo on a Python eye-scope object. Register access and console go through a
// PyScopeIo, search records are made from the module's classes and kept in records_ so the engine
// refers to them by index, and results are stored back as attributes of self.
class PyBringupIo : public BringupIo {
 public:
  PyBringupIo(py::object self, py::object agr, py::object asr, py::object lane, py::object pmix)
      : scope_(self, agr, asr), self_(self), agr_(agr), lane_(lane), lane_text_(text_of(lane)), pmix_(pmix) {
    // Name checks need the register file's dictionaries; a register file that
    // has none cannot tell, and is trusted.
    py::object owner = py::getattr(agr_, "__self__", py::none());
    // agr is expected to be a bound method whose __self__ is the register file; without __self__
    // both dictionaries stay None.
    if (!owner.is_none()) {
      reg_dict_ = py::getattr(owner, "reg_dict", py::none());
      reg_dict_m_ = py::getattr(owner, "reg_dict_m", py::none());
    }
  }

  // Register access, cancel, demo, trace and console as every scope method has them.
  void write(const std::string& name, const Num& value) override { scope_.write(name, value); }
  Num read(const std::string& name) override { return scope_.read(name); }
  bool cancel_requested() override { return scope_.cancel_requested(); }
  bool demo_mode() override { return scope_.demo_mode(); }
  bool trace_enabled() override { return scope_.trace_enabled(); }
  void print(const std::string& line) override { scope_.print(line); }
  double wait_limit_seconds() override { return scope_.wait_limit_seconds(); }

  bool knows_name(const std::string& name) override {
    // A name found in neither reg_dict nor reg_dict_m is unknown; a missing reg_dict_m counts as
    // empty.
    if (reg_dict_.is_none()) return true;
    py::str key(name);
    if (reg_dict_.contains(key)) return true;
    return !reg_dict_m_.is_none() && reg_dict_m_.contains(key);
  }

  // exit_lane reads this back so t24_exit_scope leaves the same lane.
  void enter_lane() override { self_.attr(kScopeLane) = lane_; }

  std::optional<Num> held_fsm_state() override {
    // The saved value is reused only when the hold flag is set, the held lane has the same text as
    // this bring-up's lane and fsm_state exists; otherwise nullopt means there is no held value.
    if (!py::bool_(py::getattr(self_, kFsmHeld, py::bool_(false)))) return std::nullopt;
    py::object lane = py::getattr(self_, kScopeLane, py::none());
    if (lane.is_none() || text_of(lane) != lane_text_ || !py::hasattr(self_, "fsm_state")) return std::nullopt;
    return to_num(self_.attr("fsm_state"));
  }

  // Cleared again only by fsm_restored, after the exit has written the value back.
  void hold_fsm_state() override { self_.attr(kFsmHeld) = true; }

  void probe(const std::string& name) override {
    try {
      // A read that succeeds sets pcs to 1; the value read is discarded.
      agr_(name);
      self_.attr("pcs") = 1;
    } catch (py::error_already_set& e) {
      // Only ordinary errors mean "no FSM register"; an interrupt or an exit passes on.
      if (!e.matches(PyExc_Exception)) throw;
      self_.attr("pcs") = 0;
    }
  }

  // pcs as probe left it; exit_method reads the same attribute to decide whether to restore.
  Num pcs() override { return to_num(self_.attr("pcs")); }

  // The name under which module.cpp binds setup_data, the Python-mangled form of a private
  // __t24_setup_data, so it rebuilds the code-space attributes.
  void setup_data() override { self_.attr("_t24_Vistra__t24_setup_data")(); }

  // Each call makes a fresh record and returns its index in records_; ids stay valid for the life
  // of this object because records are only appended.
  RecordId new_dac_record() override { return keep(scope_module().attr("scope_dac_search")()); }
  RecordId new_iqc_record() override { return keep(scope_module().attr("scope_iqc_search")()); }
  void set_field(RecordId record, const char* field, const Num& value) override {
    // at() throws std::out_of_range for an id that keep never returned.
    records_.at(static_cast<size_t>(record)).attr(field) = to_py(value);
  }
  void set_text(RecordId record, const char* field, const std::string& value) override {
    records_.at(static_cast<size_t>(record)).attr(field) = py::str(value);
  }

  std::optional<Num> dac_search(RecordId record) override {
    // The searches run through the Python methods on self, so an override on a subclass is used; a
    // None result becomes nullopt.
    return result(self_.attr("t24_scope_dac_search")(lane_, records_.at(static_cast<size_t>(record))));
  }
  std::optional<Num> iqc_search(RecordId record) override {
    return result(self_.attr("t24_scope_iqc_search")(lane_, pmix_, records_.at(static_cast<size_t>(record))));
  }
  Num walk(RecordId record) override {
    return to_num(self_.attr("t24_scope_walk_pmix")(lane_, pmix_, records_.at(static_cast<size_t>(record))));
  }

  bool debug_on() override { return static_cast<bool>(py::bool_(self_.attr("debug"))); }
  Num align_threshold() override { return to_num(self_.attr("params").attr("align_threshold")); }
  bool lin_correction() override { return static_cast<bool>(py::bool_(self_.attr("params").attr("lin_correction"))); }
  // Looks the code up in the even (deb) or odd (dob) map table, called as a function, then rounds
  // the mapped value with the builtin round.
  Num correct(bool even, const Num& code) override {
    py::object mapping = self_.attr("params").attr(even ? "deb_map_table" : "dob_map_table");
    py::object mapped = mapping(to_py(code));
    return to_num(pyclass::builtin("round")(mapped));
  }

  void store(const char* attr, const Num& value) override { self_.attr(attr) = to_py(value); }
  void store_flag(const char* attr, bool value) override { self_.attr(attr) = py::bool_(value); }
  void store_patterns(const char* attr, const std::vector<std::int64_t>& even,
                      const std::vector<std::int64_t>& odd) override {
    // np.union1d returns the sorted unique values of both lists, so a pattern present in both
    // appears once.
    self_.attr(attr) = scope_module().attr("np").attr("union1d")(as_list(even), as_list(odd));
  }
  void store_record(const char* attr, RecordId record) override {
    self_.attr(attr) = records_.at(static_cast<size_t>(record));
  }

 private:
  RecordId keep(py::object record) {
    records_.push_back(std::move(record));
    return static_cast<RecordId>(records_.size() - 1);
  }
  static std::optional<Num> result(const py::object& v) {
    if (v.is_none()) return std::nullopt;
    return to_num(v);
  }
  static py::list as_list(const std::vector<std::int64_t>& v) {
    py::list out;
    for (std::int64_t x : v) out.append(x);
    return out;
  }

  PyScopeIo scope_;
  py::object self_, agr_, lane_;
  std::string lane_text_;
  py::object pmix_;
  // None until the constructor finds a register-file owner that has these attributes.
  py::object reg_dict_ = py::none(), reg_dict_m_ = py::none();
  // Owns the records made during one bring-up; RecordId is an index into this vector.
  std::vector<py::object> records_;
};

// Python method t24_scope_init: reads lane, statistics length and code spaces from the object,
// wraps them for the engine and runs scope_init with a PyBringupIo bound to this object.
void scope_init_method(py::object self) {
  // The locals every phase shares, read once and in this order.
  py::object agr = self.attr("agr");
  py::object asr = self.attr("asr");
  py::object params = self.attr("params");
  py::object lane = params.attr("lane");
  py::object stat_len = params.attr("stat_len");
  py::object pmix = self.attr("pmix_code_space");
  py::object iqc_steps_pmix = self.attr("iqc_steps_pmix");
  py::object phs = self.attr("phs_code_space");

  // pmix goes both to io, for the iqc search and walk calls, and into a code table; pmix_table and
  // phs_table live on this stack frame, so the pointers in locals are valid only while scope_init
  // runs.
  PyBringupIo io(self, agr, asr, lane, pmix);
  PyCodeTable pmix_table(pmix);
  PyCodeTable phs_table(phs);
  BringupLocals locals;
  locals.lane = text_of(lane);
  locals.stat_len = to_num(stat_len);
  locals.pmix = &pmix_table;
  locals.iqc_steps_pmix = to_num(iqc_steps_pmix);
  locals.phs = &phs_table;
  scope_init(io, locals);
}

}  // namespace

void add_bringup_methods(py::object cls) { add_method(cls, "t24_scope_init", nullptr, &scope_init_method); }

std::optional<py::object> exit_lane(py::handle self) {
  // An attribute set to None counts the same as an absent one.
  py::object lane = py::getattr(self, kScopeLane, py::none());
  if (lane.is_none()) return std::nullopt;
  return lane;
}

void fsm_restored(py::handle self) {
  // Before any bring-up the flag does not exist and is left absent.
  if (py::hasattr(self, kFsmHeld)) self.attr(kFsmHeld) = false;
}

}  // namespace eyescope::py_binding
