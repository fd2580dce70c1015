/*
 * Runs an eye sweep on one lane. sweep_geometry derives grid sizes and axes from the settings and
 * rejects unusable ones, and run_sweep checks that the host's register map has every name used.
 * Sweep then handles each pattern in order: a reference at mid-scale, a forward phase walk, and
 * then for each column a phase step back and a sweep of the DAC rows storing corr/samp, with the
 * refreshed combined matrix handed to the host. Each pattern ends by walking back to its starting
 * mixer index. Phase and mixer positions carry over between patterns.
 */
#include "eyescope/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace eyescope {
namespace {

const Num kOne = Num::of(1);

// Returns the floor of the quotient, throwing ZeroDivision with what for a zero divisor: 1.5 /
// 0.25 gives 6.
std::int64_t floor_div(double a, double b, const char* what) {
  if (b == 0.0) throw ScopeError(ErrorKind::ZeroDivision, what);
  return static_cast<std::int64_t>(std::floor(a / b));
}

// round(x, 3) as the interpreter prints it.
std::string round3(double x) {
  char buf[64];
  // Printing to three decimals and parsing back lets float_repr drop trailing zeros: 0.5 prints as
  // "0.500" and comes back as 0.5.
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return float_repr(std::strtod(buf, nullptr));
}

// m must be positive; -3 with m 10 gives 7.
std::int64_t positive_mod(std::int64_t a, std::int64_t m) {
  const std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Every name the sweep will use, for the check before the first access.
std::vector<std::string> sweep_names(const SweepSettings& s) {
  const std::string lane = "LANE" + s.lane;
  std::vector<std::string> names;
  for (const char* suffix :
       {sweep_reg::kLdVal, reg::kStart, sweep_reg::kMask15, sweep_reg::kMask19, sweep_reg::kPattern,
        sweep_reg::kPatternMask, sweep_reg::kTimerMode, sweep_reg::kRxClkSel, sweep_reg::kSrcSel, sweep_reg::kCorrMode,
        sweep_reg::kDacSelect, reg::kDacCode, reg::kDacEnable, reg::kDone, reg::kCorr, reg::kSamp}) {
    names.push_back(lane + suffix);
  }
  // join_name throws a Type error here, before any register access, if a walk suffix is not text.
  for (const Suffix* walk : {&s.reg_iqc_val, &s.reg_iqc_clk, &s.reg_iqc_enb}) names.push_back(join_name(lane, *walk));
  return names;
}

// One run of the sweep: the settings, the geometry, the running phase and
// mixer positions, and the matrices.
class Sweep {
 public:
  // s_ is kept by reference, so the settings must outlive the Sweep. The matrices are sized
  // patterns by DAC rows by phase columns.
  Sweep(ScopeIo& io, SweepHost& host, const SweepSettings& s, SweepGeometry g)
      : io_(io),
        host_(host),
        s_(s),
        g_(std::move(g)),
        lane_("LANE" + s.lane),
        table_(s.pmix_code_space),
        matrices_(s.patterns.size(), static_cast<std::size_t>(g_.num_dac_steps),
                  static_cast<std::size_t>(g_.num_phs_steps)),
        phs_code_(s.phs_code),
        iqc_code_(s.iqc_code) {}

  // false when cancelled.
  bool run() {
    for (std::size_t p = 0; p < s_.patterns.size(); ++p) {
      // Stops at the first cancelled pattern, leaving the later ones unmeasured.
      if (!pattern(p)) return false;
    }
    return true;
  }

  // Moves the geometry out, so it is meant to be called once, after run.
  SweepResult result() {
    SweepResult r;
    r.diff = matrices_.diff();
    r.combined = matrices_.combined();
    std::vector<std::int64_t> values;
    for (const auto& p : s_.patterns) values.push_back(p.value);
    r.pairs = matrices_.pair_sums(values, s_.dfe_bypassed);
    r.geometry = std::move(g_);
    return r;
  }

 private:
  bool cancelled() { return io_.cancel_requested(); }
  void write(const char* suffix, std::int64_t value) { io_.write(lane_ + suffix, Num::of(value)); }

  // Start a window and take corr / samp; nullopt on cancel.
  std::optional<std::pair<Num, double>> measure_ratio() {
    auto counts = measure(io_, s_.lane, {reg::kCorr, reg::kSamp}, DoneRule::EqualsOne);
    if (!counts) return std::nullopt;
    const Num& corr = (*counts)[0];
    // Returns corr as read, alongside the double ratio. A samp of 0 throws ZeroDivision.
    return std::make_pair(corr, corr.truediv((*counts)[1]).float_value());
  }

  void statistics_setup(bool with_pattern_zero, std::int64_t pattern_mask) {
    write(sweep_reg::kLdVal, s_.stat_len - 1);
    write(sweep_reg::kMask15, 0xFFFF);
    write(sweep_reg::kMask19, 0xF);
    // The reference measurement clears the pattern here. The compare set-up leaves the pattern to
    // be written after the masks.
    if (with_pattern_zero) write(sweep_reg::kPattern, 0);
    write(sweep_reg::kPatternMask, pattern_mask);
    write(sweep_reg::kTimerMode, 0);
    write(sweep_reg::kRxClkSel, 1);
    write(sweep_reg::kSrcSel, 4);
    write(sweep_reg::kCorrMode, 1);
  }

  void dac(std::int64_t select, std::int64_t code) {
    write(sweep_reg::kDacSelect, select);
    write(reg::kDacCode, code);
    write(reg::kDacEnable, 1);
  }

  // Both slicers reprogrammed as two flushed groups. The delayed-write switch
  // is cleared on every way out, so a failure never leaves later writes
  // (the exit's included) queued.
  void program_point(std::int64_t even_code, std::int64_t odd_code) {
    host_.set_delayed_write(true);
    try {
      dac(s_.slc_evn_addr, even_code);
      host_.flush();
      dac(s_.slc_odd_addr, odd_code);
      host_.flush();
    } catch (...) {
      host_.set_delayed_write(false);
      throw;
    }
    host_.set_delayed_write(false);
  }

  // One phase step in direction d: the phase index moves 2^rate x phs_step,
  // the mixer walks to that phase's index (or to `target`).
  void phase_step(std::int64_t d, std::optional<std::int64_t> target = std::nullopt) {
    const std::int64_t grid = 2 * s_.phs_steps_pmix;
    // With phs_steps_pmix 32 the grid is 64. With rate_rx 1, phs_step 2 and d -1, phase 0 becomes
    // -4, which wraps to 60, and the mixer walks to iqc_code_space[60]. A phase index past the end
    // of that space throws Index.
    phs_code_ = positive_mod(phs_code_ + d * (std::int64_t{1} << s_.rate_rx) * s_.phs_step, grid);
    std::int64_t next = 0;
    if (target) {
      next = *target;
    } else {
      if (phs_code_ >= static_cast<std::int64_t>(s_.iqc_code_space.size())) {
        throw ScopeError(ErrorKind::Index, "index " + std::to_string(phs_code_) +
                                               " is out of bounds for axis 0 with size " +
                                               std::to_string(s_.iqc_code_space.size()));
      }
      next = s_.iqc_code_space[static_cast<std::size_t>(phs_code_)];
    }
    // The step count is the signed distance in direction d. walk_pmix wraps a negative count
    // modulo the table size, which gives a long walk in direction d instead of a short one the
    // other way.
    walk(d, d > 0 ? next - iqc_code_ : iqc_code_ - next);
  }

  void walk(std::int64_t d, std::int64_t steps) {
    // The host is told of the walk, with its starting index, before it runs.
    host_.store_walk(iqc_code_, steps, d);
    WalkSettings w;
    w.init_iqc_code = Num::of(iqc_code_);
    w.num_iqc_steps = Num::of(steps);
    w.incdec = Num::of(d);
    w.reg_iqc_val = s_.reg_iqc_val;
    w.reg_iqc_clk = s_.reg_iqc_clk;
    w.reg_iqc_enb = s_.reg_iqc_enb;
    // walk_pmix returns the wrapped final index, which becomes the new mixer position.
    iqc_code_ = walk_pmix(io_, s_.lane, table_, w).as_int();
  }

  bool pattern(std::size_t p) {
    const SweepPattern& pattern = s_.patterns[p];
    if (cancelled()) return false;

    // Reference: no pattern, both slicers at mid-scale.
    statistics_setup(true, 0);
    dac(s_.slc_evn_addr, 256);
    dac(s_.slc_odd_addr, 256);
    auto ref = measure_ratio();
    if (!ref) return false;
    if (host_.debug_enabled()) {
      io_.print("EYE PLOT: pattern =  " + pattern.text + ", corr =  " + round3(ref->second) + "\n");
    }

    // Pattern compare set-up.
    statistics_setup(false, 6);
    if (s_.data_msk == "even") {
      write(sweep_reg::kMask15, 0xAAAA);
      write(sweep_reg::kMask19, 0xA);
    } else if (s_.data_msk == "odd") {
      write(sweep_reg::kMask15, 0x5555);
      write(sweep_reg::kMask19, 0x5);
    }
    write(sweep_reg::kPattern, pattern.value);

    const std::int64_t start_iqc = iqc_code_;
    for (std::int64_t i = 0; i < g_.walk_in; ++i) {
      if (cancelled()) return false;
      phase_step(+1);
    }

    // Bit 2 of the pattern value selects the 1x calibration codes for both slicers.
    const bool one_x = (pattern.value & 4) != 0;
    const std::int64_t even_cal = one_x ? s_.cal_slc_evn_1x_code : s_.cal_slc_evn_0x_code;
    const std::int64_t odd_cal = one_x ? s_.cal_slc_odd_1x_code : s_.cal_slc_odd_0x_code;
    // Rows below dac_step_offset, and rows from num_dac_steps - dac_step_offset on, are never
    // measured.
    const std::int64_t rows_end = g_.num_dac_steps - s_.dac_step_offset;
    for (std::int64_t col = 0; col < g_.num_phs_steps; ++col) {
      if (cancelled()) return false;
      phase_step(-1);
      for (std::int64_t row = s_.dac_step_offset; row < rows_end; ++row) {
        if (cancelled()) return false;
        // With dac_step 8 and sweep_offset 200, row 0 gives -200 and row 50 would give 200, so
        // both slicers move symmetrically around their calibrated codes.
        const std::int64_t offset = s_.dac_step * row - g_.sweep_offset;
        program_point(offset + even_cal, offset + odd_cal);
        // Takes up to sample_loop measurements, each overwriting the cell, and stops at the first
        // with a positive corr count. A sample_loop of 0 or less leaves the cell untouched.
        for (std::int64_t n = 0; n < s_.sample_loop; ++n) {
          auto point = measure_ratio();
          if (!point) return false;
          matrices_.raw(p, static_cast<std::size_t>(row), static_cast<std::size_t>(col)) = point->second;
          if (point->first.gt(Num::of(0))) break;
        }
      }
      // The host gets each column as soon as it is done, together with the all-pattern combined
      // matrix.
      host_.column_done(g_, matrices_.column_update(p, static_cast<std::size_t>(col)));
    }

    // Walk back to where the pattern started. The last step goes to the exact
    // mixer index bring-up left, which may lie off the phase grid.
    const std::int64_t back = g_.num_phs_steps - g_.walk_in;
    for (std::int64_t i = 0; i < back; ++i) {
      if (cancelled()) return false;
      if (i + 1 == back) {
        phase_step(+1, start_iqc);
      } else {
        phase_step(+1);
      }
    }
    if (iqc_code_ != start_iqc) {
      // No walk-back step was left to carry the correction: one short walk.
      if (cancelled()) return false;
      const std::int64_t n = table_.size();
      // Goes the short way round. With 70 entries, index 5 and start 65, ahead is 10, so ten steps
      // down reach 65.
      const std::int64_t ahead = positive_mod(iqc_code_ - start_iqc, n);
      if (ahead <= n / 2) {
        walk(-1, ahead);
      } else {
        walk(+1, n - ahead);
      }
    }
    return true;
  }

  ScopeIo& io_;
  SweepHost& host_;
  const SweepSettings& s_;
  SweepGeometry g_;
  std::string lane_;
  VectorCodeTable table_;
  EyeMatrices matrices_;
  std::int64_t phs_code_;
  std::int64_t iqc_code_;
};

}  // namespace

// sweep_offset is the distance from the calibrated codes to the nearer end of 0..512, so codes
// 200..300 give min(212, 200) = 200. With phs_step 2 and phs_steps_pmix 32, phs_step_ui is 0.0625,
// num_phs_steps is floor(1.5 / 0.0625) + 1 = 25, and walk_in is 17. A dac_step of 8 then gives 50
// DAC rows.
SweepGeometry sweep_geometry(const SweepSettings& s) {
  SweepGeometry g;
  const std::int64_t codes[] = {s.cal_slc_evn_1x_code, s.cal_slc_evn_0x_code, s.cal_slc_odd_1x_code,
                                s.cal_slc_odd_0x_code};
  const std::int64_t max_code = *std::max_element(std::begin(codes), std::end(codes));
  const std::int64_t min_code = *std::min_element(std::begin(codes), std::end(codes));
  g.sweep_offset = std::min(512 - max_code, min_code);
  if (s.phs_steps_pmix == 0) throw ScopeError(ErrorKind::ZeroDivision, "division by zero");
  g.phs_step_ui = static_cast<double>(s.phs_step) / static_cast<double>(s.phs_steps_pmix);
  // A phs_step of 0 makes phs_step_ui 0, which throws ZeroDivision here.
  g.num_phs_steps = floor_div(1.5, g.phs_step_ui, "float division by zero") + 1;
  if (s.dac_step == 0) throw ScopeError(ErrorKind::ZeroDivision, "division by zero");
  g.num_dac_steps = floor_div(static_cast<double>(2 * g.sweep_offset), static_cast<double>(s.dac_step), "");
  g.walk_in = floor_div(static_cast<double>(s.phs_steps_pmix), static_cast<double>(s.phs_step), "") + 1;

  if (g.num_dac_steps < 3) {
    throw ScopeError(ErrorKind::Value, "eye sweep needs at least 3 DAC rows, got " + std::to_string(g.num_dac_steps) +
                                           " (window half-width " + std::to_string(g.sweep_offset) +
                                           " codes from the calibrated codes " + std::to_string(min_code) + ".." +
                                           std::to_string(max_code) + ", dac_step " + std::to_string(s.dac_step) + ")");
  }
  if (g.num_phs_steps < 2) {
    throw ScopeError(ErrorKind::Value, "eye sweep needs at least 2 phase columns, got " +
                                           std::to_string(g.num_phs_steps) + " (phs_step " +
                                           std::to_string(s.phs_step) + ")");
  }
  if (s.dac_step_offset < 0) {
    throw ScopeError(ErrorKind::Value,
                     "dac_step_offset must not be negative, got " + std::to_string(s.dac_step_offset));
  }
  if (s.rate_rx < 0 || s.rate_rx > 7) {
    throw ScopeError(ErrorKind::Value, "rate_rx must be a rate code 0..7, got " + std::to_string(s.rate_rx));
  }

  // The x axis starts at the largest whole number of steps at or below -1 UI. With 0.0625 UI it
  // starts at -1.0, and 25 columns end at 0.5.
  const double x_min = -static_cast<double>(floor_div(1.0, g.phs_step_ui, "")) * g.phs_step_ui;
  for (std::int64_t k = 0; k < g.num_phs_steps; ++k) g.x_axis.push_back(x_min + static_cast<double>(k) * g.phs_step_ui);
  g.scale = 2.5 * static_cast<double>(g.sweep_offset);
  const double rows = static_cast<double>(g.num_dac_steps - 1);
  // The y axis has one value per difference row, from -0.5 * scale up to just under 0.5 * scale.
  // With sweep_offset 200, scale is 500 and 49 rows run from -250 to about 240.
  for (std::int64_t r = 0; r < g.num_dac_steps - 1; ++r) {
    g.y_axis.push_back((-0.5 + static_cast<double>(r) / rows) * g.scale);
  }
  return g;
}

// The geometry is validated and every register name is checked before the first register access.
// Returns nullopt when cancelled, discarding whatever was measured.
std::optional<SweepResult> run_sweep(ScopeIo& io, SweepHost& host, const SweepSettings& s) {
  SweepGeometry g = sweep_geometry(s);
  for (const std::string& name : sweep_names(s)) {
    if (!host.knows(name)) {
      throw ScopeError(ErrorKind::Value, "lane " + s.lane + ": the register map has no " + name);
    }
  }
  Sweep sweep(io, host, s, std::move(g));
  if (!sweep.run()) return std::nullopt;
  return sweep.result();
}

}  // namespace eyescope
