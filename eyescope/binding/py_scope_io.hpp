// The engine's ScopeIo on a t24_Vistra object: register access through the
// agr/asr the method took from the object at its start, and the object's ui,
// demo and debug read afresh at every use, as the scope's methods do.
// Bring-up and the sweep reuse it for their own methods of the class.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "eyescope/engine.hpp"

namespace eyescope::py_binding {

namespace py = pybind11;

// A value from the interpreter as an engine number (bool and index-able types are ints).
Num to_num(py::handle value);
// An engine number as an interpreter int or float.
py::object to_py(const Num& value);
// A record's register-name suffix.
Suffix to_suffix(py::handle value);
// str(value).
std::string text_of(py::handle value);

class PyScopeIo : public ScopeIo {
 public:
  // `asr` may be None for read-only methods.
  PyScopeIo(py::object self, py::object agr, py::object asr);

  void write(const std::string& name, const Num& value) override;
  Num read(const std::string& name) override;
  bool cancel_requested() override;
  bool demo_mode() override;
  bool trace_enabled() override;
  void print(const std::string& line) override;
  double wait_limit_seconds() override;

 private:
  py::object self_;
  py::object agr_;
  py::object asr_;
};

// A code table given by the caller (a numpy array in the system): len() and int(table[i]).
class PyCodeTable : public CodeTable {
 public:
  explicit PyCodeTable(py::object table) : table_(std::move(table)) {}
  std::int64_t size() override;
  std::int64_t code_at(const Num& index) override;

 private:
  py::object table_;
};

// Name of the class attribute holding the bound of the statistics wait.
inline constexpr const char* kWaitLimitAttr = "stat_wait_timeout";
inline constexpr double kDefaultWaitLimit = 10.0;

}  // namespace eyescope::py_binding
