/*
 * Runs calibration searches and register sequences for one lane, addressing each register as
 * "LANE" plus the lane text plus a field suffix. measure starts a statistics window, polls its
 * done field and reads the requested counters. step_delta turns the correlation and sample counts
 * into corr - samp * corr_lvl. dac_search and iqc_search steer a DAC code or a table index by the
 * sign of that delta, keeping the position whose delta lay nearest zero. walk_pmix steps a mixer
 * index through a code table, build_code_spaces fills the tables, and a cancel request seen
 * between steps makes the searches return nullopt.
 */
#include "eyescope/engine.hpp"

#include <chrono>
#include <cmath>

namespace eyescope {
namespace {

const Num kOne = Num::of(1);
const Num kZero = Num::of(0);

std::string format_seconds(double s) { return float_repr(s); }

// A limit that is zero, negative, NaN or infinite means measure waits for the done field with no
// timeout.
bool bounded(double seconds) { return seconds > 0.0 && std::isfinite(seconds); }

void trace(ScopeIo& io, const std::string& line) {
  if (io.trace_enabled()) io.print(line);
}

// Write a DAC code and latch it with the enable field.
void write_dac(ScopeIo& io, const std::string& lane, const Num& code) {
  io.write(lane + reg::kDacCode, code);
  io.write(lane + reg::kDacEnable, kOne);
}

// Load the table entry at `index` through the value field and its adjust clock.
void write_iqc(ScopeIo& io, const std::string& lane, CodeTable& table, const Suffix& val, const Suffix& clk,
               const Num& index) {
  // The name and the table lookup are both computed before any write, so a non-text suffix or a
  // bad index throws with no register touched.
  std::string name = join_name(lane, val);
  Num code = Num::of(table.code_at(index));
  io.write(name, code);
  io.write(join_name(lane, clk), kOne);
}

// One step of a search: the cancel check, a measurement of the correlation and
// sample counts, their correlation delta. nullopt on cancel.
std::optional<Num> step_delta(ScopeIo& io, const std::string& lane_text, const Num& corr_lvl, DoneRule rule) {
  if (io.cancel_requested()) return std::nullopt;
  auto counts = measure(io, lane_text, {reg::kCorr, reg::kSamp}, rule);
  if (!counts) return std::nullopt;
  // The delta is positive when more samples correlated than the level asks for: corr 600, samp
  // 1000 and corr_lvl 0.5 give 600 - 500 = 100.
  return corr_delta((*counts)[0], (*counts)[1], corr_lvl);
}

// Number of passes of range(1, n + 1).
std::int64_t range_count(const Num& n) {
  // n = 5 gives stop 6 and 5 passes, while n = 0 or any negative n gives 0. A float n throws a
  // Type error in as_int, and n at the int64 maximum throws Overflow on the + 1.
  std::int64_t stop = (n + kOne).as_int();
  return stop > 1 ? stop - 1 : 0;
}

}  // namespace

std::string join_name(const std::string& prefix, const Suffix& suffix) {
  if (!suffix.is_text) {
    // Only a text suffix can be appended; any other kind throws a Type error naming its type.
    throw ScopeError(ErrorKind::Type, "can only concatenate str (not \"" + suffix.type_name + "\") to str");
  }
  return prefix + suffix.text;
}

// The start write opens the window before the timer starts. The done field is polled until it
// satisfies rule, except in demo mode, which skips polling but still reads the counters. The
// returned vector holds one value per entry of counters, in the same order.
std::optional<std::vector<Num>> measure(ScopeIo& io, const std::string& lane_text,
                                        const std::vector<const char*>& counters, DoneRule rule) {
  const std::string lane = "LANE" + lane_text;
  io.write(lane + reg::kStart, kOne);
  const auto start = std::chrono::steady_clock::now();
  const std::string done_name = lane + reg::kDone;
  std::optional<double> limit;  // asked for once the window is seen still open
  for (;;) {
    if (io.demo_mode()) break;
    if (io.cancel_requested()) return std::nullopt;
    Num done = io.read(done_name);
    // EqualsOne needs a value equal to 1, and 1.0 also matches. Truthy accepts any nonzero value.
    if (rule == DoneRule::EqualsOne ? done.eq(kOne) : done.truthy()) break;
    // The limit is fetched lazily, only once the done field has been seen unsatisfied, and is then
    // reused for every later poll.
    if (!limit) limit = io.wait_limit_seconds();
    if (bounded(*limit)) {
      std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
      if (waited.count() > limit) {
        throw ScopeError(ErrorKind::Timeout,
                         "lane " + lane_text + ": statistics window not done after " + format_seconds(*limit) + " s");
      }
    }
  }
  std::vector<Num> counts;
  counts.reserve(counters.size());
  for (const char* c : counters) counts.push_back(io.read(lane + c));
  return counts;
}

Num corr_delta(const Num& corr, const Num& samp, const Num& corr_lvl) { return corr - samp * corr_lvl; }

// A strictly smaller magnitude wins, and so does the exact opposite of best. With best 3, a delta
// of -3 replaces it, while another 3 keeps the earlier code.
bool closer(const Num& delta, const Num& best) { return delta.abs().lt(best.abs()) || delta.eq(Num::of(-1) * best); }

// Runs a binary search and then a linear search, each pass measuring at the code last written. On
// cancel it returns nullopt and leaves the last written code in place.
std::optional<Num> dac_search(ScopeIo& io, const std::string& lane_text, const DacSearchSettings& s) {
  const std::string lane = "LANE" + lane_text;
  // truediv gives a float and floor turns it back into an int: 256 gives 128, and 255 gives 127.
  Num init_bin_step = s.init_dac_code.truediv(Num::of(2)).floor();
  Num dac_code = s.init_dac_code;
  Num bin_step = init_bin_step;
  trace(io, "init_dac_code = " + s.init_dac_code.str() + ",init_bin_Step = " + init_bin_step.str() +
                ",num_Bin_Steps = " + s.num_bin_steps.str());
  write_dac(io, lane, dac_code);

  const std::int64_t bin_steps = range_count(s.num_bin_steps);
  for (std::int64_t k = 0; k < bin_steps; ++k) {
    auto step = step_delta(io, lane_text, s.corr_lvl, DoneRule::EqualsOne);
    if (!step) return std::nullopt;
    const Num delta = *step;
    // With init 256, a positive delta moves the code to 384 by step 128; the step then becomes 64,
    // 32 and so on.
    dac_code = delta.gt(kZero) ? dac_code + bin_step : dac_code - bin_step;
    // Halving goes through a float and back: 128 becomes 64 and 1 becomes 0, after which further
    // binary passes only re-measure without moving.
    bin_step = (bin_step * Num::of_float(0.5)).floor();
    trace(io, "dac_code = " + dac_code.str() + ",bin_Step = " + bin_step.str());
    write_dac(io, lane, dac_code);
  }

  // The starting magnitude is large, so the first measured delta normally replaces it.
  // best_dac_code starts at the code the binary phase ended on, so a result exists even if no
  // delta does.
  Num best_corr_delta = Num::of(0x7FFF);
  Num best_dac_code = dac_code;
  trace(io, "best_corr_delta = " + best_corr_delta.str() + ",best_dac_code = " + best_dac_code.str());
  trace(io, "num_lin_Steps = " + s.num_lin_steps.str());

  const std::int64_t lin_steps = range_count(s.num_lin_steps);
  for (std::int64_t k = 0; k < lin_steps; ++k) {
    auto step = step_delta(io, lane_text, s.corr_lvl, DoneRule::EqualsOne);
    if (!step) return std::nullopt;
    const Num delta = *step;
    // The recorded code is the one this delta was measured at, before the move below.
    if (closer(delta, best_corr_delta)) {
      best_corr_delta = delta;
      best_dac_code = dac_code;
    }
    if (delta.gt(kZero)) {
      dac_code = dac_code + kOne;
      if (dac_code.gt(Num::of(511))) dac_code = Num::of(511);
    } else {
      dac_code = dac_code - kOne;
      if (dac_code.lt(kZero)) dac_code = kZero;
    }
    trace(io, "dac_code = " + dac_code.str() + ",best_dac_code = " + best_dac_code.str());
    write_dac(io, lane, dac_code);
  }

  // Leaves the hardware at the returned code. With no linear passes, this rewrites the code the
  // binary phase ended on.
  write_dac(io, lane, best_dac_code);
  return best_dac_code;
}

std::optional<std::int64_t> iqc_search(ScopeIo& io, const std::string& lane_text, CodeTable& table,
                                       const IqcSearchSettings& s) {
  const std::string lane = "LANE" + lane_text;
  // The table judges the start index (one that is no integer fails there).
  write_iqc(io, lane, table, s.reg_iqc_val, s.reg_iqc_clk, s.init_iqc_code);
  std::int64_t iqc_code = s.init_iqc_code.as_int();

  Num best_corr_delta = Num::of(0xFFFF);
  std::int64_t best_iqc_code = iqc_code;
  trace(io, "best_corr_delta = " + best_corr_delta.str() + ",best_iqc_code = " + std::to_string(best_iqc_code));

  const std::int64_t len = table.size();
  // Makes exactly 20 passes, with the index wrapping around the table: with 70 entries, 69 + 1
  // becomes 0 and 0 - 1 becomes 69.
  for (int pass = 0; pass < 20; ++pass) {
    // This search accepts any nonzero done value, unlike dac_search, which needs 1.
    auto step = step_delta(io, lane_text, s.corr_lvl, DoneRule::Truthy);
    if (!step) return std::nullopt;
    const Num delta = *step;
    if (closer(delta, best_corr_delta)) {
      best_corr_delta = delta;
      best_iqc_code = iqc_code;
    }
    if (delta.gt(kZero)) {
      iqc_code += 1;
      if (iqc_code > len - 1) iqc_code = 0;
    } else {
      iqc_code -= 1;
      if (iqc_code < 0) iqc_code = len - 1;
    }
    trace(io, "best_corr_delta = " + best_corr_delta.str() + ",best_iqc_code = " + std::to_string(best_iqc_code) +
                  ",iqc_code = " + std::to_string(iqc_code));
    write_iqc(io, lane, table, s.reg_iqc_val, s.reg_iqc_clk, Num::of(iqc_code));
  }

  // The walk back to the best index moves one entry at a time without wrapping, writing every
  // entry in between: going from 5 to 65 takes 60 upward writes. Each step checks for cancel, and
  // if the passes ended on the best index nothing is written.
  const std::int64_t direction = iqc_code > best_iqc_code ? -1 : 1;
  while (iqc_code != best_iqc_code) {
    if (io.cancel_requested()) return std::nullopt;
    iqc_code += direction;
    write_iqc(io, lane, table, s.reg_iqc_val, s.reg_iqc_clk, Num::of(iqc_code));
  }
  return best_iqc_code;
}

// A negative step count is first reduced modulo the table size, so -3 with 70 entries becomes 67
// steps in the incdec direction. Each step adds incdec and wraps with floor modulo, so -1 becomes
// 69. It then writes the table value followed by the enable and clock fields, and reads the value
// field back, discarding the result. steps_made, when given, is reset to 0 and counts finished
// steps, so a caller still sees the progress if a later step throws. Returns the final index.
Num walk_pmix(ScopeIo& io, const std::string& lane_text, CodeTable& table, const WalkSettings& s,
              std::int64_t* steps_made) {
  const std::string lane = "LANE" + lane_text;
  Num iqc_code = s.init_iqc_code;
  Num steps = s.num_iqc_steps;
  if (steps.lt(kZero)) steps = steps.mod(Num::of(table.size()));
  const std::int64_t count = range_count(steps);
  if (steps_made) *steps_made = 0;
  for (std::int64_t k = 0; k < count; ++k) {
    iqc_code = iqc_code + s.incdec;
    iqc_code = iqc_code.mod(Num::of(table.size()));
    const std::int64_t npmixvalue = table.code_at(iqc_code);
    trace(io, "npmixvalue = " + std::to_string(npmixvalue));
    io.write(join_name(lane, s.reg_iqc_val), Num::of(npmixvalue));
    io.write(join_name(lane, s.reg_iqc_enb), kOne);
    io.write(join_name(lane, s.reg_iqc_clk), kOne);
    io.read(join_name(lane, s.reg_iqc_val));
    if (steps_made) ++*steps_made;
  }
  return iqc_code;
}

// Reads cnt1, corr and samp in that order. It returns 2 when cnt1/samp exceeds 0.25 and corr/samp
// is below 0.75, otherwise 1 when cnt1 > samp - corr, otherwise 0. For example, samp 1000, cnt1
// 300 and corr 500 give 2. A samp of 0 throws ZeroDivision, and a cancel gives nullopt.
std::optional<std::int64_t> meas_misalign(ScopeIo& io, const std::string& lane_text) {
  auto counts = measure(io, lane_text, {reg::kCnt1, reg::kCorr, reg::kSamp}, DoneRule::EqualsOne);
  if (!counts) return std::nullopt;
  const Num& corr1 = (*counts)[0];
  const Num& corr3 = (*counts)[1];
  const Num& samp = (*counts)[2];
  const Num quarter3 = Num::of_float(0.75);
  if ((kOne - corr1.truediv(samp)).lt(quarter3) && corr3.truediv(samp).lt(quarter3)) return 2;
  if (corr1.gt(samp - corr3)) return 1;
  return 0;
}

Num phy_rate(ScopeIo& io, const std::string& lane_text) {
  const std::string lane = "LANE" + lane_text;
  const std::string raw = "RAWLANE" + lane_text;
  Num ovrd_rate_rx = io.read(lane + ".ASIC_RX_OVRD_IN_1.RATE_OVRD_EN");
  // The rate comes from the override field only while its enable field is set.
  Num rate_rx =
      ovrd_rate_rx.truthy() ? io.read(lane + ".ASIC_RX_OVRD_IN_1.RATE") : io.read(lane + ".ASIC_RX_ASIC_IN_0.RATE");
  Num adapt_sel = io.read(raw + ".PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL");
  // A nonzero rate gives 4 - rate, so rate 1 gives 3. A zero rate gives 3 + adapt_sel, so
  // adapt_sel 1 gives 4.
  Num hrate = !rate_rx.eq(kZero) ? Num::of(4) - rate_rx : Num::of(3) + adapt_sel;
  io.print("PHY: rxX_rate= " + rate_rx.str() + " rxX_adapt_sel= " + adapt_sel.str());
  io.print("PCIe GEN" + hrate.str());
  return hrate;
}

// Clears the analog overrides and the scope and error-clock enables in a fixed order, then
// restores the FSM override control to fsm_state only when pcs is set. enable_suffix is called in
// the middle, so if it or join_name throws, the first four writes are done and the rest are not.
void exit_scope(ScopeIo& io, const std::string& lane_text, bool pcs, const Num& fsm_state,
                const std::function<Suffix()>& enable_suffix) {
  const std::string lane = "LANE" + lane_text;
  io.write(lane + "_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", kZero);
  io.write(lane + "_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG_OVRD_EN", kZero);
  io.write(lane + "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN", kZero);
  io.write(lane + "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN_OVRD_EN", kZero);
  io.write(join_name(lane, enable_suffix()), kZero);
  io.write(lane + "_ANA_RX_SCOPE_RX_ANA_SCOPE_EN", kZero);
  io.write(lane + "_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN", kZero);
  if (pcs) io.write("RAWLANE" + lane_text + "_FSM_FSM_OVRD_CTL", fsm_state);
}

CodeSpaces build_code_spaces() {
  CodeSpaces t;
  // pmux is a 16-entry triangle 0, 2, ..., 14, 14, ..., 2, 0, repeated five times to give 80
  // entries.
  std::vector<std::int64_t> triangle;
  for (int v = 0; v <= 14; v += 2) triangle.push_back(v);
  for (int v = 14; v >= 0; v -= 2) triangle.push_back(v);
  for (int rep = 0; rep < 5; ++rep) t.pmux_code_space.insert(t.pmux_code_space.end(), triangle.begin(), triangle.end());

  // raw[i] adds 16 for each block of 8 counted down from the end: raw[0] = 0 + 16 * 9 = 144 and
  // raw[79] = 0. pmix is raw rotated by 40, starting at raw[40].
  std::vector<double> raw(80);
  for (int i = 0; i < 80; ++i) {
    raw[static_cast<size_t>(i)] =
        static_cast<double>(t.pmux_code_space[static_cast<size_t>(i)]) + 16.0 * std::floor((79 - i) / 8.0);
  }
  t.pmix_code_space.assign(raw.begin() + 40, raw.end());
  t.pmix_code_space.insert(t.pmix_code_space.end(), raw.begin(), raw.begin() + 40);

  // phs is ten runs of 8 starting every 7, each run sharing its first value with the last of the
  // previous one (0..7, 7..14, ...). The tenth run, 63..69, has 7 values, and a final 0 brings the
  // total to 80.
  for (int run = 0; run < 10; ++run) {
    const int begin = run * 7;
    const int end = run < 9 ? begin + 8 : 70;
    for (int v = begin; v < end; ++v) t.phs_code_space.push_back(v);
  }
  t.phs_code_space.push_back(0.0);

  // iqc is ten runs of 7 starting every 8 (0..6, 8..14, ..., 72..78), giving 70 values that skip
  // 7, 15, 23 and so on.
  for (int run = 0; run < 10; ++run) {
    for (int v = run * 8; v < run * 8 + 7; ++v) t.iqc_code_space.push_back(v);
  }
  return t;
}

// A non-integer position throws an Index error. A negative position counts from the end, so -1 is
// the last entry, and anything outside -n..n-1 throws.
std::int64_t VectorCodeTable::code_at(const Num& position) {
  if (!position.is_int()) {
    throw ScopeError(ErrorKind::Index,
                     "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                     "arrays are valid indices");
  }
  const std::int64_t index = position.int_value();
  const auto n = static_cast<std::int64_t>(codes_.size());
  const std::int64_t i = index < 0 ? index + n : index;
  if (i < 0 || i >= n) {
    throw ScopeError(ErrorKind::Index,
                     "index " + std::to_string(index) + " is out of bounds for axis 0 with size " + std::to_string(n));
  }
  return static_cast<std::int64_t>(codes_[static_cast<size_t>(i)]);
}

}  // namespace eyescope
