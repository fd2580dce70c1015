// What the eye-scope engine needs from its surroundings: register access by
// name, the cancel flag, the demo and trace switches, and a console. The Python
// binding implements it on the eye-scope object; tests implement it in C++.
#pragma once

#include <cstdint>
#include <string>

#include "eyescope/num.hpp"

namespace eyescope {

class ScopeIo {
 public:
  virtual ~ScopeIo() = default;
  // Write a register or field by name (the register file's asr).
  virtual void write(const std::string& name, const Num& value) = 0;
  // Read a register or field by name (the register file's agr).
  virtual Num read(const std::string& name) = 0;
  // The user interface asks to stop: ui is set and its IsCancel is true, read afresh.
  virtual bool cancel_requested() = 0;
  // The object's demo switch equals 1, read afresh: measurements do not wait.
  virtual bool demo_mode() = 0;
  // The object's debug switch equals 99, read afresh: searches print their traces.
  virtual bool trace_enabled() = 0;
  // One line on the console.
  virtual void print(const std::string& line) = 0;
  // Bound of one wait for the statistics done bit, in seconds; <= 0 or
  // infinite waits without bound. Asked afresh in every window, at its first
  // done-bit read that finds the window still open.
  virtual double wait_limit_seconds() { return 10.0; }
};

// A phase-mixer code table: its length and int() of an entry.
class CodeTable {
 public:
  virtual ~CodeTable() = default;
  virtual std::int64_t size() = 0;
  // int(table[index]); errors (an index beyond the end, or one that is no
  // integer) are the table's own.
  virtual std::int64_t code_at(const Num& index) = 0;
};

// A register-name suffix taken from a record: a text, or a value of another type
// that fails when it is joined to the lane's name.
struct Suffix {
  bool is_text = true;
  std::string text;       // the suffix when is_text
  std::string type_name;  // the value's type otherwise
  static Suffix of(std::string s) { return Suffix{true, std::move(s), {}}; }
  static Suffix other(std::string type) { return Suffix{false, {}, std::move(type)}; }
};

// prefix + suffix, or the interpreter's TypeError for a suffix that is no text.
std::string join_name(const std::string& prefix, const Suffix& suffix);

}  // namespace eyescope
