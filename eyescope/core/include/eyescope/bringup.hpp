// Receiver bring-up and calibration of one lane (t24_scope_init) over a port.
//
// The engine makes every register access of the bring-up through the port, in
// the documented order, calls the scope's own search primitives and walk
// through it (so a script that replaced them is obeyed), and leaves its results
// on the scope object through the port's store operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eyescope/engine.hpp"

namespace eyescope {

// A parameter record the host built for the bring-up (a DAC-search or an
// IQ-correction-search record), named by a handle.
using RecordId = int;

class BringupIo : public ScopeIo {
 public:
  // False when the register file is known not to hold `name`.
  virtual bool knows_name(const std::string& name) = 0;
  // Remembers the lane this run brings into scope mode (the exit restores it).
  virtual void enter_lane() = 0;
  // The FSM override value an earlier bring-up of this lane saved and no exit
  // has written back yet.
  virtual std::optional<Num> held_fsm_state() = 0;
  // Marks the saved FSM value as held until an exit writes it back.
  virtual void hold_fsm_state() = 0;
  // Reads `name` and stores the object's pcs: 1 when the read returned, 0 when
  // it raised an ordinary error (anything graver passes on).
  virtual void probe(const std::string& name) = 0;
  virtual Num pcs() = 0;
  // The object's private table builder.
  virtual void setup_data() = 0;

  virtual RecordId new_dac_record() = 0;
  virtual RecordId new_iqc_record() = 0;
  virtual void set_field(RecordId record, const char* field, const Num& value) = 0;
  virtual void set_text(RecordId record, const char* field, const std::string& value) = 0;
  // The scope's t24_scope_dac_search / t24_scope_iqc_search / t24_scope_walk_pmix
  // on the run's lane and mixer table; nullopt when a search was cancelled.
  virtual std::optional<Num> dac_search(RecordId record) = 0;
  virtual std::optional<Num> iqc_search(RecordId record) = 0;
  virtual Num walk(RecordId record) = 0;

  // Read afresh at each use.
  virtual bool debug_on() = 0;
  virtual Num align_threshold() = 0;
  virtual bool lin_correction() = 0;
  // The record's deb_map_table (even) or dob_map_table (odd) applied to `code`,
  // rounded half to even.
  virtual Num correct(bool even, const Num& code) = 0;

  // Results on the scope object.
  virtual void store(const char* attr, const Num& value) = 0;
  virtual void store_flag(const char* attr, bool value) = 0;
  // The sorted union of the patterns found under the even and the odd mask.
  virtual void store_patterns(const char* attr, const std::vector<std::int64_t>& even,
                              const std::vector<std::int64_t>& odd) = 0;
  virtual void store_record(const char* attr, RecordId record) = 0;
};

// What the bring-up reads from the object once, at its start.
struct BringupLocals {
  std::string lane;  // decimal text of params.lane
  Num stat_len = Num::of(2048);
  CodeTable* pmix = nullptr;  // pmix_code_space
  Num iqc_steps_pmix = Num::of(40);
  CodeTable* phs = nullptr;  // phs_code_space
};

// Every register name a bring-up of `lane_text` uses.
std::vector<std::string> bringup_names(const std::string& lane_text);

// The whole bring-up. True when it completed, false when it was cancelled.
// A lane whose names the register file lacks raises ValueError before any access.
bool scope_init(BringupIo& io, const BringupLocals& locals);

// floor(a / 2 + b / 2), each half a real number.
Num midpoint_code(const Num& a, const Num& b);

// Index of `code` in `table`; ValueError unless it stands there exactly once.
std::int64_t position_of(CodeTable& table, std::int64_t code);

}  // namespace eyescope
