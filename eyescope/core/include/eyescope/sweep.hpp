// The eye sweep: for every pattern bring-up found, a reference measurement,
// then a window of phase columns, each stepped across both slicers' DAC
// windows around their calibrated codes, one correlation ratio per point.
//
// Register access goes through the ScopeIo (by name); the register file's
// delayed writes, the debug switch, the walk record and the plotter through a
// SweepHost. A cancel seen at any of the sweep's checks ends the run with
// std::nullopt and restores nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eyescope/engine.hpp"
#include "eyescope/eye_matrices.hpp"
#include "eyescope/scope_io.hpp"

namespace eyescope {

// Register-name suffixes the sweep uses beyond the statistics block's.
namespace sweep_reg {
inline constexpr const char* kLdVal = "_RX_STAT_LD_VAL_1_SC1_LD_VAL";
inline constexpr const char* kMask15 = "_RX_STAT_DATA_MSK_DATA_MSK_15_0";
inline constexpr const char* kMask19 = "_RX_STAT_MATCH_CTL0_DATA_MSK_19_16";
inline constexpr const char* kPattern = "_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0";
inline constexpr const char* kPatternMask = "_RX_STAT_MATCH_CTL0_PTTRN_MSK_CR1A_4_0";
inline constexpr const char* kTimerMode = "_RX_STAT_STAT_CTL0_SC_TIMER_MODE";
inline constexpr const char* kRxClkSel = "_RX_STAT_STAT_CTL0_STAT_RXCLK_SEL";
inline constexpr const char* kSrcSel = "_RX_STAT_STAT_CTL0_STAT_SRC_SEL";
inline constexpr const char* kCorrMode = "_RX_STAT_STAT_CTL0_CORR_MODE_EN";
inline constexpr const char* kDacSelect = "_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL";
}  // namespace sweep_reg

// One entry of bring-up's pattern list: its value and its text as printed.
struct SweepPattern {
  std::int64_t value = 0;
  std::string text;
};

// Everything the sweep takes once at its start.
struct SweepSettings {
  // From the parameter record.
  std::int64_t stat_len = 2048;
  std::int64_t dac_step_offset = 0;
  std::int64_t sample_loop = 1;
  std::string lane = "0";
  std::string data_msk = "all";
  std::int64_t phs_step = 2;
  std::int64_t dac_step = 2;
  // From the eye-scope object: code-space tables.
  std::vector<double> pmix_code_space;
  std::vector<std::int64_t> iqc_code_space;
  std::int64_t phs_steps_pmix = 35;
  // From bring-up.
  std::int64_t iqc_code = 0;
  std::int64_t phs_code = 0;
  std::vector<SweepPattern> patterns;
  bool dfe_bypassed = false;  // byp_rx nonzero
  std::int64_t rate_rx = 0;
  std::int64_t cal_slc_evn_1x_code = 256, cal_slc_evn_0x_code = 256;
  std::int64_t cal_slc_odd_1x_code = 256, cal_slc_odd_0x_code = 256;
  std::int64_t slc_evn_addr = 33, slc_odd_addr = 34;
  Suffix reg_iqc_val, reg_iqc_clk, reg_iqc_enb;  // the walk's fields (iqc_parms)
};

// Window geometry, computed before any register access.
struct SweepGeometry {
  std::int64_t sweep_offset = 0;   // half-width of the DAC window, codes
  double phs_step_ui = 0.0;        // column spacing, unit intervals
  std::int64_t num_phs_steps = 0;  // N columns
  std::int64_t num_dac_steps = 0;  // D rows
  std::int64_t walk_in = 0;        // F phase steps to the window start
  double scale = 0.0;
  std::vector<double> x_axis;  // N labels, unit intervals
  std::vector<double> y_axis;  // D - 1 labels
};

// Raises ScopeError (ZeroDivision for a zero step, Value for a window too
// small to form the amplitude axis and its differences).
SweepGeometry sweep_geometry(const SweepSettings& s);

// What the sweep needs besides register access by name.
class SweepHost {
 public:
  virtual ~SweepHost() = default;
  // The register file's delayed-write switch and its flush.
  virtual void set_delayed_write(bool on) = 0;
  virtual void flush() = 0;
  // The object's debug switch is truthy (read afresh).
  virtual bool debug_enabled() = 0;
  // The register map knows `name` (checked before the first access).
  virtual bool knows(const std::string& name) = 0;
  // The walk fields of the walk record, written before every walk.
  virtual void store_walk(std::int64_t init_iqc_code, std::int64_t num_iqc_steps, std::int64_t incdec) = 0;
  // A finished column: hand the live sum to the plotter, when there is one.
  virtual void column_done(const SweepGeometry& g, const Matrix& combined) = 0;
};

struct SweepResult {
  SweepGeometry geometry;
  Stack diff;                     // "vect_patt_vals": P x (D-1) x N
  Matrix combined;                // "comb_vals": the smoothed sum over all patterns
  std::optional<PairSums> pairs;  // "vect_comb_vals", or 0 when not formed
};

// The whole sweep; std::nullopt when cancelled.
std::optional<SweepResult> run_sweep(ScopeIo& io, SweepHost& host, const SweepSettings& s);

}  // namespace eyescope
