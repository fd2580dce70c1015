// The state one bring-up run shares between its phases (private to the engine).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "eyescope/bringup.hpp"

namespace eyescope::bringup_detail {

struct Run {
  Run(BringupIo& io_, const BringupLocals& l_)
      : io(io_), l(l_), L("LANE" + l_.lane), RAW("RAWLANE" + l_.lane), AON("RAWLANEAON" + l_.lane) {}

  BringupIo& io;
  const BringupLocals& l;
  const std::string L, RAW, AON;  // "LANE", "RAWLANE", "RAWLANEAON" + lane

  // Lane state capture.
  bool pcs = false;
  Num fsm_state;
  Num byp_rx, rate_rx;
  // Slicer path.
  std::string reg_iqc_enb, reg_iqc_val, reg_iqc_clk;
  RecordId iqc_parms = -1;
  std::int64_t pmix_code = 0;
  // Calibration front end.
  std::int64_t dcc_df_addr = 0, dcc_cm_addr = 0, dcc_df_muxa = 30, dcc_cm_muxa = 0;
  // Sampler selection, alignment, IQ correction.
  std::int64_t slc_evn_addr = 0, slc_odd_addr = 0;
  Num iqc_code;
  Num phs_code;
  // Pattern check.
  std::vector<std::int64_t> pttrn_evn, pttrn_odd, pttrn_list;
  bool nyquist = false;
  // Slicer thresholds.
  Num cal_slc_evn_1x_code, cal_slc_evn_0x_code, cal_slc_odd_1x_code, cal_slc_odd_0x_code;

  void write(const std::string& suffix, const Num& v) { io.write(L + suffix, v); }
  void write(const std::string& suffix, std::int64_t v) { io.write(L + suffix, Num::of(v)); }
  Num read(const std::string& suffix) { return io.read(L + suffix); }
  void debug(const std::string& line) {
    if (io.debug_on()) io.print(line);
  }
  bool byp() const { return byp_rx.truthy(); }
  // Moves the mixer `steps` codes by `incdec` from iqc_code; iqc_code follows.
  void walk(const Num& steps, std::int64_t incdec, bool set_steps = true);
};

// Phases, in their order. Each returns false when the run was cancelled.
void capture_lane_state(Run& r, const std::optional<Num>& held_fsm);
void enter_scope_mode(Run& r);
void set_slicer_path(Run& r);
void set_statistics_defaults(Run& r);
void set_calibration_front_end(Run& r);
bool calibrate_duty_cycle(Run& r);
void select_samplers(Run& r);
bool align_phase_mixer(Run& r);
bool calibrate_iq_correction(Run& r);
bool check_patterns(Run& r);
bool calibrate_slicers(Run& r);

// Integer formatting of a result, as "{0:d}" prints it.
std::string int_text(const Num& v);

}  // namespace eyescope::bringup_detail
