// Bring-up calibrations: duty-cycle DACs, phase-mixer alignment, IQ correction,
// the data-pattern check and the slicer thresholds.
#include <algorithm>
#include <cstdio>

#include "bringup_run.hpp"

namespace eyescope::bringup_detail {
namespace {

// Subtracted from `stat_len` for the counter load and compared with `rate_rx`.
const Num kOne = Num::of(1);

constexpr const char* kCalMode = "_ANA_RX_CAL_0_RX_ANA_CAL_MODE";
constexpr const char* kMuxA = "_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL";
constexpr const char* kMuxB = "_ANA_RX_CAL_1_RX_ANA_CAL_MUXB_SEL";
constexpr const char* kDacSelect = "_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL";
constexpr const char* kCompEn = "_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN";
constexpr const char* kLpfOvrd = "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN_OVRD_EN";
constexpr const char* kLpf = "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN";
// `kLoad` through `kCorrMode` are the nine counter fields that `set_counting` writes in this
// order.
constexpr const char* kLoad = "_RX_STAT_LD_VAL_1_SC1_LD_VAL";
constexpr const char* kMask15 = "_RX_STAT_DATA_MSK_DATA_MSK_15_0";
constexpr const char* kMask19 = "_RX_STAT_MATCH_CTL0_DATA_MSK_19_16";
constexpr const char* kPattern = "_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0";
constexpr const char* kPatternMask = "_RX_STAT_MATCH_CTL0_PTTRN_MSK_CR1A_4_0";
constexpr const char* kTimerMode = "_RX_STAT_STAT_CTL0_SC_TIMER_MODE";
constexpr const char* kRxClk = "_RX_STAT_STAT_CTL0_STAT_RXCLK_SEL";
constexpr const char* kSource = "_RX_STAT_STAT_CTL0_STAT_SRC_SEL";
constexpr const char* kCorrMode = "_RX_STAT_STAT_CTL0_CORR_MODE_EN";

// Counter set-up of one statistics measurement, in the order it is written.
void set_counting(Run& r, const Num& load, std::int64_t msk15, std::int64_t msk19, std::int64_t timer,
                  std::int64_t rxclk, std::int64_t source, std::int64_t corr_mode) {
  // The pattern and its mask are always cleared here. Callers supply the remaining seven values,
  // e.g. `calibrate_iq_correction` passes load `stat_len - 1`, mask 1 and zeros.
  r.write(kLoad, load);
  r.write(kMask15, msk15);
  r.write(kMask19, msk19);
  r.write(kPattern, 0);
  r.write(kPatternMask, 0);
  r.write(kTimerMode, timer);
  r.write(kRxClk, rxclk);
  r.write(kSource, source);
  r.write(kCorrMode, corr_mode);
}

// The start code is written only when `set_init` is true, so the coarse passes leave the record's
// start untouched. The result is `dac_search`'s, and callers return false when it is empty.
std::optional<Num> search(Run& r, RecordId record, const Num& init, std::int64_t bin_steps, std::int64_t lin_steps,
                          bool set_init) {
  if (set_init) r.io.set_field(record, "init_dac_code", init);
  r.io.set_field(record, "num_bin_steps", Num::of(bin_steps));
  r.io.set_field(record, "num_lin_steps", Num::of(lin_steps));
  return r.io.dac_search(record);
}

// One correlation measurement (start, wait unless in demo mode, counts).
std::optional<std::vector<Num>> measure_counts(Run& r, bool with_corr) {
  // With correlation, `counts[0]` is the correlation count and `counts[1]` the sample count.
  // Without it, `counts[0]` is the sample count alone.
  if (with_corr) return measure(r.io, r.l.lane, {reg::kCorr, reg::kSamp}, DoneRule::EqualsOne);
  return measure(r.io, r.l.lane, {reg::kSamp}, DoneRule::EqualsOne);
}

// Three decimals of the float value, e.g. 0.91666 prints as `"0.917"`.
std::string fixed3(const Num& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v.float_value());
  return buf;
}

}  // namespace

// Coarse then fine searches of the differential and common-mode DACs.
bool calibrate_duty_cycle(Run& r) {
  // One record serves all four searches. The coarse passes use 7 binary and no linear steps; the
  // fine passes use 16 linear steps from each coarse result. Order: differential, common-mode,
  // differential, common-mode. Mode is 1 for differential and 3 for common-mode.
  const RecordId parms = r.io.new_dac_record();
  auto select = [&](std::int64_t mode, std::int64_t muxa, std::int64_t dac) {
    r.write(kCalMode, mode);
    r.write(kMuxA, muxa);
    r.write(kDacSelect, dac);
  };
  const Num none;
  auto df = search(r, parms, none, 7, 0, false);
  if (!df) return false;
  select(3, r.dcc_cm_muxa, r.dcc_cm_addr);
  auto cm = search(r, parms, none, 7, 0, false);
  if (!cm) return false;
  select(1, r.dcc_df_muxa, r.dcc_df_addr);
  df = search(r, parms, *df, 0, 16, true);
  if (!df) return false;
  select(3, r.dcc_cm_muxa, r.dcc_cm_addr);
  cm = search(r, parms, *cm, 0, 16, true);
  if (!cm) return false;
  r.debug("DCC CALIBRATION: differential code = " + int_text(*df));
  r.debug("DCC CALIBRATION: common-mode code  = " + int_text(*cm));
  return true;
}

// Forward search for the correlation threshold, then (rate code 2 or more) the
// far edge and back to the middle of the range found.
bool align_phase_mixer(Run& r) {
  // A failed first stage stops with `align_iter` 320 after its 321st walk.
  constexpr std::int64_t kLast = 320;
  const Num steps = r.l.iqc_steps_pmix;
  Num corr_norm = Num::of_float(0.0);
  std::int64_t align_iter = 0;
  for (;; ++align_iter) {
    if (r.io.cancel_requested()) return false;
    auto counts = measure_counts(r, true);
    if (!counts) return false;
    // Normalised correlation; the first stage stops at the first value strictly above the
    // threshold.
    corr_norm = (*counts)[0].truediv((*counts)[1]);
    if (corr_norm.gt(r.io.align_threshold())) break;
    r.walk(steps, 1);
    if (align_iter == kLast) {
      r.io.print("Pmix alignment failed");
      break;
    }
  }
  // The second stage keeps walking from the first edge until the ratio falls below the threshold.
  // `stg2` then counts walks from the start. With edges at 10 and 25, the midpoint is 17 and the
  // mixer walks back 8 steps, reusing the step count already in the record.
  if (!r.rate_rx.lt(Num::of(2))) {
    std::int64_t stg2 = align_iter;
    for (;; ++stg2) {
      if (r.io.cancel_requested()) return false;
      auto counts = measure_counts(r, true);
      if (!counts) return false;
      if ((*counts)[0].truediv((*counts)[1]).lt(r.io.align_threshold())) break;
      r.walk(steps, 1);
      if (stg2 == kLast) break;
    }
    align_iter = (align_iter + stg2) / 2;
    const std::int64_t back = stg2 - align_iter;
    for (std::int64_t k = 0; k < back; ++k) r.walk(steps, -1, false);
  }
  // The printed correlation is the first stage's last measurement.
  r.debug("ALIGNMENT: iter = " + std::to_string(align_iter) + ", corr = " + fixed3(corr_norm) + "\n");
  return true;
}

namespace {

// IQ sensing stays on; its select goes back to 0 before the comparator path is
// cleared.
void switch_iq_comparator_off(Run& r) {
  r.write("_ANA_RX_ANA_IQ_SENSE_SEL", 0);
  r.write(kCompEn, 0);
  r.write(kLpf, 0);
  r.write(kLpfOvrd, 0);
  r.write(kMuxA, 0);
  r.write(kMuxB, 0);
}

}  // namespace

// The comparator on the IQ measurement; at rate codes 0 and 1 the IQ-correction
// search from the aligned position; the phase code of the position.
bool calibrate_iq_correction(Run& r) {
  // This search record is separate from the run's `iqc_parms`. The comparator path is set to the
  // IQ measurement with mux A and B at 31 before counting is set.
  const RecordId parms = r.io.new_iqc_record();
  r.write(kCompEn, 1);
  r.write(kCalMode, 0);
  r.write("_ANA_RX_CAL_0_RX_ANA_SLICER_CAL_EN", 0);
  r.write(kLpfOvrd, 1);
  r.write(kLpf, 1);
  r.write(kMuxB, 31);
  r.write(kMuxA, 31);
  r.write("_ANA_RX_ANA_IQ_SENSE_EN", 1);
  set_counting(r, r.l.stat_len - kOne, 1, 0, 0, 0, 0, 0);
  // Rate codes above 1 skip the search and keep the position reached by alignment.
  if (!r.rate_rx.gt(kOne)) {
    r.io.set_field(parms, "init_iqc_code", r.iqc_code);
    r.io.set_text(parms, "reg_iqc_val", r.reg_iqc_val);
    r.io.set_text(parms, "reg_iqc_clk", r.reg_iqc_clk);
    r.io.set_text(parms, "reg_iqc_enb", r.reg_iqc_enb);
    auto found = r.io.iqc_search(parms);
    // A cancelled search has no position: stop here as for the DAC searches,
    // with the comparator path switched off as the phase always leaves it.
    if (!found) {
      switch_iq_comparator_off(r);
      return false;
    }
    r.iqc_code = *found;
  }
  // The phase code is looked up at the position index and stored immediately, so it survives a
  // later cancel.
  r.phs_code = Num::of(r.l.phs->code_at(r.iqc_code));
  r.io.store("cal_phs_code", r.phs_code);
  r.debug("IQC CALIBRATION: code = " + r.iqc_code.str() + "\n");
  switch_iq_comparator_off(r);
  return true;
}

// Which of the patterns 6, 4, 2, 0 occur under the even and the odd data mask.
bool check_patterns(Run& r) {
  // The counter load is 2047 with pattern mask 6 and timer mode 1. Pass 0 uses the even masks,
  // pass 1 the odd masks. A candidate is recorded when its sample count is above zero, so each
  // list keeps the order 6, 4, 2, 0. Cancellation is checked before each of the eight
  // measurements.
  static constexpr std::int64_t kCandidates[] = {6, 4, 2, 0};
  r.write(kLoad, 2047);
  r.write(kPatternMask, 6);
  r.write(kTimerMode, 1);
  r.write(kRxClk, 1);
  r.write(kSource, 4);
  r.write(kCorrMode, 0);
  const std::pair<std::int64_t, std::int64_t> masks[] = {{0xAAAA, 0xA}, {0x5555, 0x5}};
  for (int pass = 0; pass < 2; ++pass) {
    r.write(kMask15, masks[pass].first);
    r.write(kMask19, masks[pass].second);
    std::vector<std::int64_t>& found = pass == 0 ? r.pttrn_evn : r.pttrn_odd;
    for (std::int64_t pattern : kCandidates) {
      if (r.io.cancel_requested()) return false;
      r.write(kPattern, pattern);
      auto counts = measure_counts(r, false);
      if (!counts) return false;
      if ((*counts)[0].gt(Num::of(0))) found.push_back(pattern);
    }
  }
  // Union of both lists, sorted and without duplicates. For example, even {6, 2} and odd {4, 2}
  // give {2, 4, 6}.
  r.pttrn_list = r.pttrn_evn;
  r.pttrn_list.insert(r.pttrn_list.end(), r.pttrn_odd.begin(), r.pttrn_odd.end());
  std::sort(r.pttrn_list.begin(), r.pttrn_list.end());
  r.pttrn_list.erase(std::unique(r.pttrn_list.begin(), r.pttrn_list.end()), r.pttrn_list.end());
  // Nyquist when either mask saw exactly one pattern.
  r.nyquist = r.pttrn_evn.size() == 1 || r.pttrn_odd.size() == 1;
  if (r.io.debug_on()) {
    r.io.print("PATTERN CHECK: even patterns = " + std::to_string(r.pttrn_evn.size()));
    r.io.print("PATTERN CHECK: odd patterns  = " + std::to_string(r.pttrn_odd.size()));
    r.io.print("PATTERN CHECK: all patterns  = " + std::to_string(r.pttrn_list.size()));
  }
  return true;
}

namespace {

// The two search results of one member (top level, bottom level) after the
// optional linearity correction, and their midpoint code.
struct Member {
  Num top, bot, code;
};

// When linearity correction is on, both levels are corrected first, so the midpoint is taken from
// the corrected values.
Member finish_member(Run& r, bool even, const Num& top, const Num& bot) {
  Member m{top, bot, Num()};
  if (r.io.lin_correction()) {
    m.top = r.io.correct(even, m.top);
    m.bot = r.io.correct(even, m.bot);
  }
  m.code = midpoint_code(m.top, m.bot);
  return m;
}

void report(Run& r, const char* which, const Member& m) {
  r.debug(std::string("SLC CALIBRATION: ") + which + " code = " + int_text(m.code) + ", top = " + int_text(m.top) +
          ", bot = " + int_text(m.bot));
}

// One slicer: its 1X/full member (with the Nyquist walks) and, unless the
// error-slicer path or Nyquist data make it a copy, its 0X member.
bool calibrate_slicer(Run& r, bool even) {
  // Pattern mask 2 applies on the `byp()` path or for the even slicer with Nyquist data; otherwise
  // it is 6. Under Nyquist, `first` is the first pattern found, i.e. the highest, and bit 1
  // decides `first_high`. The rate is clamped to 0..40, and the walk is `steps` × 2^rate, e.g. 4
  // steps at rate 2 gives 16. The walks around the two searches cancel, so the mixer ends where it
  // began.
  const std::vector<std::int64_t>& patterns = even ? r.pttrn_evn : r.pttrn_odd;
  const RecordId parms = r.io.new_dac_record();
  const bool mask_two = r.byp() || (even && r.nyquist);
  std::int64_t first = 0;
  if (r.nyquist) {
    if (patterns.empty()) {
      throw ScopeError(ErrorKind::Value,
                       "lane " + r.l.lane + ": Nyquist data but no " + (even ? "even" : "odd") + " pattern was found");
    }
    first = patterns.front();
  }
  const bool first_high = (first & 2) != 0;
  const std::int64_t rate = std::clamp<std::int64_t>(r.rate_rx.as_int(), 0, 40);
  const Num walk = r.l.iqc_steps_pmix * Num::of(std::int64_t{1} << rate);

  r.write(kDacSelect, even ? r.slc_evn_addr : r.slc_odd_addr);
  r.write(kLoad, r.l.stat_len - kOne);
  r.write(kMask15, even ? 0xAAAA : 0x5555);
  r.write(kMask19, even ? 0xA : 0x5);
  r.write(kPatternMask, mask_two ? 2 : 6);
  r.write(kTimerMode, 0);
  r.write(kRxClk, 1);
  r.write(kSource, 3);
  r.write(kCorrMode, 0);
  r.write(kPattern, 6);
  if (r.nyquist && !first_high) {
    r.walk(walk, 1);
    r.write(kPattern, first);
  }
  r.io.set_field(parms, "corr_lvl", Num::of_float(0.9375));
  auto top = r.io.dac_search(parms);
  if (!top) return false;
  r.write(kPattern, 4);
  if (r.nyquist) {
    r.walk(walk, -1);
    r.write(kPattern, first);
  }
  r.io.set_field(parms, "corr_lvl", Num::of_float(0.0625));
  auto bot = r.io.dac_search(parms);
  if (!bot) return false;
  if (r.nyquist && first_high) r.walk(walk, 1);
  const Member full = finish_member(r, even, *top, *bot);
  // Both codes take the full member first, so the 0X code is a copy until its own search replaces
  // it.
  Num& code_1x = even ? r.cal_slc_evn_1x_code : r.cal_slc_odd_1x_code;
  Num& code_0x = even ? r.cal_slc_evn_0x_code : r.cal_slc_odd_0x_code;
  code_1x = full.code;
  code_0x = full.code;
  report(r, even ? "even 1X/full" : "odd 1X/full", full);

  // On the `byp()` path or with Nyquist data, the 0X search is skipped and 0X equals 1X.
  if (r.byp() || r.nyquist) return true;
  r.write(kPattern, 2);
  r.io.set_field(parms, "corr_lvl", Num::of_float(0.9375));
  top = r.io.dac_search(parms);
  if (!top) return false;
  r.write(kPattern, 0);
  r.io.set_field(parms, "corr_lvl", Num::of_float(0.0625));
  bot = r.io.dac_search(parms);
  if (!bot) return false;
  const Member zero_x = finish_member(r, even, *top, *bot);
  code_0x = zero_x.code;
  // Only the odd 0X code is stored immediately; the even one waits for `scope_init`'s final
  // stores.
  if (!even) r.io.store("cal_slc_odd_0x_code", code_0x);
  report(r, even ? "even 0X" : "odd 0X", zero_x);
  return true;
}

}  // namespace

// Even slicer first. A false result from it skips the odd slicer.
bool calibrate_slicers(Run& r) { return calibrate_slicer(r, true) && calibrate_slicer(r, false); }

}  // namespace eyescope::bringup_detail
