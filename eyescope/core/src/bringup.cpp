// Bring-up frame and the set-up phases: lane state capture, scope-mode entry,
// slicer path, statistics defaults, calibration front end, sampler selection.
#include "eyescope/bringup.hpp"

#include <array>

#include "bringup_run.hpp"

namespace eyescope {
namespace bringup_detail {
namespace {

// Shared constants for rate-code comparisons and the statistics load value `stat_len - 1`.
const Num kOne = Num::of(1);
const Num kZero = Num::of(0);

// Appended to the `RAW` prefix, not `L`, so the register is `"RAWLANE" + lane + this suffix`,
// which is also how `bringup_names` lists it for the lane check.
constexpr const char* kFsmOvrd = "_FSM_FSM_OVRD_CTL";
constexpr std::int64_t kFsmHeld = 16384;  // FSM_OVRD_EN alone

// Error-slicer and bypass-slicer IQ-correction fields.
constexpr const char* kDataEnb = "_ANA_RX_ANA_IQC_DATA_OVRD_EN";
constexpr const char* kDataVal = "_ANA_RX_ANA_IQC_DATA_OVRD_VAL";
constexpr const char* kDataClk = "_ANA_RX_ANA_IQC_DATA_ADJUST_CLK_VAL";
// `set_slicer_path` picks the `kData*` trio when `byp()` is true and the `kByp*` trio otherwise.
// All six are in `kLaneSuffixes`, so the lane check covers both paths whichever one the lane turns
// out to use.
constexpr const char* kBypEnb = "_ANA_RX_ANA_IQC_BYP_OVRD_EN";
constexpr const char* kBypVal = "_ANA_RX_ANA_IQC_BYP_OVRD_VAL";
constexpr const char* kBypClk = "_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL";

// One register write: `suffix` goes after the lane's `"LANE"` prefix through `Run::write`, and
// `bringup_names` also turns each suffix into a name the register file must know.
struct Write {
  const char* suffix;
  std::int64_t value;
};

// The statistics unit's fixed state: every count of the lane relies on it.
constexpr std::array<Write, 48> kStatisticsDefaults{{
    {"_RX_STAT_MATCH_CTL0_SCOPE_DLY", 0},
    {"_RX_STAT_MATCH_CTL1_PTTRN_CR1A_ADPT_EN", 0},
    {"_RX_STAT_MATCH_CTL1_PTTRN_CR1B_4_0", 0},
    {"_RX_STAT_MATCH_CTL1_PTTRN_MSK_CR1B_4_0", 0},
    {"_RX_STAT_MATCH_CTL1_PTTRN_CR1B_EN", 0},
    {"_RX_STAT_MATCH_CTL2_PTTRN_CR1A_19_5", 0},
    {"_RX_STAT_MATCH_CTL3_PTTRN_MSK_CR1A_19_5", 0},
    {"_RX_STAT_MATCH_CTL4_PTTRN_CR1B_19_5", 0},
    {"_RX_STAT_MATCH_CTL5_PTTRN_MSK_CR1B_19_5", 0},
    {"_RX_STAT_MATCH_CTL6_PTTRN_CR2A_4_0", 0},
    {"_RX_STAT_MATCH_CTL6_PTTRN_MSK_CR2A_4_0", 0},
    {"_RX_STAT_MATCH_CTL6_PTTRN_CR2A_EN", 0},
    {"_RX_STAT_STAT_CTL0_SKIP_EN", 0},
    {"_RX_STAT_STAT_CTL0_STAT_SHFT_SEL", 0},
    {"_RX_STAT_STAT_CTL0_CORR_SRC_SEL", 0},
    {"_RX_STAT_STAT_CTL0_CORR_SHFT_SEL", 0},
    {"_RX_STAT_STAT_CTL0_CORR_SHFT_SEL_VGA", 0},
    {"_RX_STAT_STAT_CTL1_VLD_CTL", 0},
    {"_RX_STAT_STAT_CTL1_VLD_LOSS_CLR", 1},
    {"_RX_STAT_STAT_CTL1_DATA_DLY_SEL", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CLK_EN", 1},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_9_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_8_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_7_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_6_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_5_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_4_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_3_EN", 1},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_2_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_1_EN", 0},
    {"_RX_STAT_STAT_CTL1_STAT_CNT_0_EN", 0},
    {"_RX_STAT_STAT_CTL2_INVERT_CORR_VGA_EN", 1},
    {"_RX_STAT_STAT_CTL2_SC_PAUSE", 0},
    {"_RX_STAT_STAT_CTL2_SCOPE_FIFO_RST_EN", 1},
    {"_RX_STAT_STAT_CTL2_ENABLE_AUTO_GLCM", 1},
    {"_RX_STAT_STAT_CTL2_DISABLE_SAMPLE_COUNT", 0},
    {"_RX_STAT_STAT_CTL2_SCOPE_DLY_2", 0},
    {"_RX_STAT_STAT_CTL2_DATA_DLY_SEL_2", 0},
    {"_RX_STAT_STAT_CTL3_STAT_CNT_13_EN", 0},
    {"_RX_STAT_STAT_CTL3_STAT_CNT_12_EN", 0},
    {"_RX_STAT_STAT_CTL3_STAT_CNT_11_EN", 0},
    {"_RX_STAT_STAT_CTL3_STAT_CNT_10_EN", 0},
    {"_RX_STAT_STAT_CTL4_STAT_SHFT_FLT3_SEL", 4},
    {"_RX_STAT_STAT_CTL4_STAT_SHFT_FLT2_SEL", 3},
    {"_RX_STAT_STAT_CTL4_STAT_SHFT_FLT1_SEL", 2},
    {"_RX_STAT_STAT_CTL4_STAT_SHFT_FLT0_SEL", 1},
    {"_RX_STAT_CAL_COMP_CLK_CTL_REF_DIV_CNT", 3},
    {"_RX_STAT_CAL_COMP_CLK_CTL_PRECHRGE_CNT", 1},
}};

// Every other "LANE" suffix the bring-up names (the set-up tables above and
// the phase code); the lane check asks the register file for each.
constexpr const char* kLaneSuffixes[] = {
    "_ASIC_RX_OVRD_IN_0_RX_DFE_BYPASS_OVRD_EN",
    "_ASIC_RX_OVRD_IN_0_RX_DFE_BYPASS",
    "_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS",
    "_ASIC_RX_OVRD_IN_1_RATE_OVRD_EN",
    "_ASIC_RX_OVRD_IN_1_RATE",
    "_ASIC_RX_ASIC_IN_0_RATE",
    "_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN",
    "_ANA_RX_SCOPE_RX_ANA_SCOPE_CLK_SEL",
    "_ANA_RX_SCOPE_RX_ANA_SCOPE_SEL",
    "_ANA_RX_SCOPE_RX_ANA_SCOPE_EN",
    "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN",
    "_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN_OVRD_EN",
    "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN",
    "_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN",
    "_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG_OVRD_EN",
    "_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG",
    "_ASIC_RX_CDR_VCO_ASIC_IN_RX_CDR_VCO_CONFIG",
    "_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG",
    "_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG_OVRD_EN",
    kDataEnb,
    kDataVal,
    kDataClk,
    kBypEnb,
    kBypVal,
    kBypClk,
    "_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN",
    "_ANA_RX_CAL_0_RX_ANA_SLICER_CAL_EN",
    "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN_OVRD_EN",
    "_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN",
    "_ANA_RX_CAL_0_RX_ANA_CAL_MODE",
    "_ANA_RX_CAL_1_RX_ANA_CAL_MUXB_SEL",
    "_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL",
    "_ANA_RX_ANA_IQ_SENSE_SEL",
    "_ANA_RX_ANA_IQ_SENSE_EN",
    "_ANA_RX_ANA_PHS_SAMP_SEL_VAL",
    "_ANA_RX_ANA_DFE_SAMP_SEL_VAL",
    "_ANA_RX_ANA_BYP_SAMP_SEL_VAL",
    "_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD",
    "_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL",
    "_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL",
    "_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN",
    "_RX_STAT_LD_VAL_1_SC1_LD_VAL",
    "_RX_STAT_LD_VAL_1_SC1_START",
    "_RX_STAT_DATA_MSK_DATA_MSK_15_0",
    "_RX_STAT_MATCH_CTL0_DATA_MSK_19_16",
    "_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0",
    "_RX_STAT_MATCH_CTL0_PTTRN_MSK_CR1A_4_0",
    "_RX_STAT_STAT_CTL0_SC_TIMER_MODE",
    "_RX_STAT_STAT_CTL0_STAT_RXCLK_SEL",
    "_RX_STAT_STAT_CTL0_STAT_SRC_SEL",
    "_RX_STAT_STAT_CTL0_CORR_MODE_EN",
    "_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE",
    "_RX_STAT_SMPL_CNT1_SMPL_CNT1_14_0",
    "_RX_STAT_STAT_CNT_3_STAT_CNT_3",
};

// Read through the `AON` prefix. `select_samplers` takes entries 0 and 1 on the `byp()` path and
// entries 2 and 3 otherwise, and `bringup_names` lists all four under `"RAWLANEAON"`.
constexpr const char* kOffsetSuffixes[] = {"_DFE_DATA1_EVEN_HIGH_VDAC_OFST_VAL", "_DFE_DATA1_ODD_HIGH_VDAC_OFST_VAL",
                                           "_DFE_BYPASS_EVEN_VDAC_OFST_VAL", "_DFE_BYPASS_ODD_VDAC_OFST_VAL"};

}  // namespace

// Only an integer-valued `Num` gets its text; any other value throws a Value `ScopeError` naming
// the value's type, so a non-integer result ends the run instead of being printed.
std::string int_text(const Num& v) {
  if (v.is_int()) return v.str();
  throw ScopeError(ErrorKind::Value, "Unknown format code 'd' for object of type '" + v.type_name() + "'");
}

// Loads the shared `iqc_parms` record with the current `iqc_code` as the start, optionally the
// step count, and the direction, then takes the position `io.walk` returns as the new `iqc_code`.
// With `set_steps` false the record keeps the step count left by the previous call. `iqc_parms`
// must already exist, which `set_slicer_path` ensures.
void Run::walk(const Num& steps, std::int64_t incdec, bool set_steps) {
  io.set_field(iqc_parms, "init_iqc_code", iqc_code);
  if (set_steps) io.set_field(iqc_parms, "num_iqc_steps", steps);
  io.set_field(iqc_parms, "incdec", Num::of(incdec));
  iqc_code = io.walk(iqc_parms);
}

// Whether the lane's FSM override register can be read (pcs); if so save it
// and hold the FSM; the DFE-bypass state and rate code that choose every path.
void capture_lane_state(Run& r, const std::optional<Num>& held_fsm) {
  // `pcs()` is consulted only after this probe. The override register is read, saved and
  // overwritten only when it reports truthy.
  r.io.probe(r.RAW + kFsmOvrd);
  r.pcs = r.io.pcs().truthy();
  if (r.pcs) {
    const Num read = r.io.read(r.RAW + kFsmOvrd);
    // A second bring-up without an exit finds its own override here: the
    // lane's own state is the one saved before the first override.
    r.fsm_state = held_fsm ? *held_fsm : read;
    r.io.store("fsm_state", r.fsm_state);  // at once, so an exit after a cancel restores it
    // The saved value is taken and stored before this write, so the value put aside is never the
    // hold value itself.
    r.io.write(r.RAW + kFsmOvrd, Num::of(kFsmHeld));
    r.io.hold_fsm_state();
  }
  // Each effective setting follows one rule: the override-enable decides whether the override
  // value or the ASIC input applies. For example, `OVRD_EN` 1 with override value 0 gives `byp_rx`
  // 0 whatever the ASIC input holds.
  r.io.setup_data();
  const Num ovrd_byp_rx = r.read("_ASIC_RX_OVRD_IN_0_RX_DFE_BYPASS_OVRD_EN");
  r.byp_rx =
      ovrd_byp_rx.truthy() ? r.read("_ASIC_RX_OVRD_IN_0_RX_DFE_BYPASS") : r.read("_ASIC_RX_ASIC_IN_0_RX_DFE_BYPASS");
  const Num ovrd_rate_rx = r.read("_ASIC_RX_OVRD_IN_1_RATE_OVRD_EN");
  // `rate_rx` uses the same override-or-ASIC choice. `set_slicer_path`, `align_phase_mixer`,
  // `calibrate_iq_correction` and `calibrate_slicer` all branch on it.
  r.rate_rx = ovrd_rate_rx.truthy() ? r.read("_ASIC_RX_OVRD_IN_1_RATE") : r.read("_ASIC_RX_ASIC_IN_0_RATE");
}

// Scope mode: error clock and scope on, the path's slicer forced on, the CDR
// VCO configuration held by override at the lane's own value + 2048.
void enter_scope_mode(Run& r) {
  r.write("_ANA_RX_CAL_0_RX_ANA_ERROR_CLK_EN", 1);
  // The scope clock select follows the path: 1 when `byp()` is true, 0 otherwise.
  r.write("_ANA_RX_SCOPE_RX_ANA_SCOPE_CLK_SEL", r.byp() ? 1 : 0);
  r.write("_ANA_RX_SCOPE_RX_ANA_SCOPE_SEL", 1);
  r.write("_ANA_RX_SCOPE_RX_ANA_SCOPE_EN", 1);
  // On the `byp()` path the DFE enable is forced by override; otherwise the bypass-slicer enable
  // is forced. In both cases the value is written before its override enable.
  if (r.byp()) {
    r.write("_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN", 1);
    r.write("_ANA_RX_CTL_OVRD_OUT_RX_ANA_DFE_EN_OVRD_EN", 1);
  } else {
    r.write("_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN", 1);
    r.write("_ANA_RX_CTL_OVRD_OUT_RX_ANA_BYPASS_SLC_EN_OVRD_EN", 1);
  }
  // Same override-or-ASIC choice as the bypass state. A configuration of 100, for example, goes
  // into the analog override as 2148.
  const Num ovrd_vco_config = r.read("_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG_OVRD_EN");
  const Num vco_config = ovrd_vco_config.truthy() ? r.read("_ASIC_RX_OVRD_VCO_IN_CDR_VCO_CONFIG")
                                                  : r.read("_ASIC_RX_CDR_VCO_ASIC_IN_RX_CDR_VCO_CONFIG");
  r.write("_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG", vco_config + Num::of(2048));
  r.write("_ANA_RX_VCO_OVRD_OUT_1_RX_ANA_CDR_VCO_CONFIG_OVRD_EN", 1);
}

// The IQ-correction registers of the path in iqc_parms, and the mixer put at
// the rate's start code.
void set_slicer_path(Run& r) {
  // `byp()` true selects the data fields (the error slicer, as the debug line prints); false
  // selects the bypass-slicer fields.
  r.reg_iqc_enb = r.byp() ? kDataEnb : kBypEnb;
  r.reg_iqc_val = r.byp() ? kDataVal : kBypVal;
  r.reg_iqc_clk = r.byp() ? kDataClk : kBypClk;
  // The three register names go into the record as text, so later `io.walk` and `iqc_search` calls
  // drive the chosen path's registers.
  r.iqc_parms = r.io.new_iqc_record();
  r.io.set_text(r.iqc_parms, "reg_iqc_val", r.reg_iqc_val);
  r.io.set_text(r.iqc_parms, "reg_iqc_clk", r.reg_iqc_clk);
  r.io.set_text(r.iqc_parms, "reg_iqc_enb", r.reg_iqc_enb);
  r.io.store_record("iqc_parms", r.iqc_parms);  // at once, so an exit after a cancel finds it
  if (r.io.debug_on()) {
    r.io.print("Rate code = " + int_text(r.rate_rx));
    r.io.print(std::string("Path -> ") + (r.byp() ? "Using Error Slicer" : "Using Bypass Slicer"));
  }
  // Start codes: rate 0 gives 6, rate 1 gives 112, any rate of 2 or more gives 46. Any other rate
  // below 2, such as a negative one, throws.
  if (r.rate_rx.eq(kZero)) {
    r.pmix_code = 6;
  } else if (r.rate_rx.eq(kOne)) {
    r.pmix_code = 112;
  } else if (!r.rate_rx.lt(Num::of(2))) {
    r.pmix_code = 46;
  } else {
    throw ScopeError(ErrorKind::Value, "lane " + r.l.lane + ": rate code " + r.rate_rx.str() + " has no start code");
  }
  // The start code goes into the value field before the enable and clock fields are set.
  r.write(r.reg_iqc_val, r.pmix_code);
  r.write(r.reg_iqc_enb, 1);
  r.write(r.reg_iqc_clk, 1);
}

// Writes all 48 table entries in table order, each under the lane's `"LANE"` prefix.
void set_statistics_defaults(Run& r) {
  for (const Write& w : kStatisticsDefaults) r.write(w.suffix, w.value);
}

// Calibration comparator on the duty-cycle measurement, the DAC port under
// override and both duty-cycle DACs at mid-scale.
void set_calibration_front_end(Run& r) {
  // DAC addresses and mux selects depend on the path. Only the differential mux select is 30 on
  // both paths. `stat_load` is one less than `stat_len`, e.g. 1024 gives 1023.
  r.dcc_df_addr = r.byp() ? 22 : 18;
  r.dcc_cm_addr = r.byp() ? 21 : 17;
  r.dcc_df_muxa = 30;
  r.dcc_cm_muxa = r.byp() ? 13 : 14;
  const Num stat_load = r.l.stat_len - kOne;
  r.write("_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN", 1);
  r.write("_ANA_RX_CAL_0_RX_ANA_SLICER_CAL_EN", 0);
  r.write("_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN_OVRD_EN", 1);
  r.write("_ANA_RX_CAL_0_RX_ANA_CAL_LPFBYP_EN", 0);
  r.write("_ANA_RX_CAL_1_RX_ANA_CAL_MUXB_SEL", 30);
  r.write("_ANA_RX_ANA_IQ_SENSE_SEL", 0);
  r.write("_ANA_RX_ANA_IQ_SENSE_EN", 0);
  r.write("_ANA_RX_ANA_PHS_SAMP_SEL_VAL", 0);
  r.write("_ANA_RX_ANA_DFE_SAMP_SEL_VAL", r.byp_rx);
  r.write("_ANA_RX_ANA_BYP_SAMP_SEL_VAL", r.byp() ? 0 : 1);
  r.write("_ANA_RX_DAC_CTRL_OVRD_RX_CAL_DAC_CTRL_OVRD", 1);
  r.write("_RX_STAT_LD_VAL_1_SC1_LD_VAL", stat_load);
  r.write("_RX_STAT_DATA_MSK_DATA_MSK_15_0", 1);
  r.write("_RX_STAT_MATCH_CTL0_DATA_MSK_19_16", 0);
  r.write("_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0", 0);
  r.write("_RX_STAT_MATCH_CTL0_PTTRN_MSK_CR1A_4_0", 0);
  r.write("_RX_STAT_STAT_CTL0_SC_TIMER_MODE", 0);
  r.write("_RX_STAT_STAT_CTL0_STAT_RXCLK_SEL", 0);
  r.write("_RX_STAT_STAT_CTL0_STAT_SRC_SEL", 0);
  r.write("_RX_STAT_STAT_CTL0_CORR_MODE_EN", 0);
  // Each duty-cycle DAC gets the same three writes: select it, load 256, enable. The differential
  // DAC comes first, then the common-mode one.
  for (std::int64_t dac : {r.dcc_df_addr, r.dcc_cm_addr}) {
    r.write("_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", dac);
    r.write("_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL", 256);
    r.write("_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN", 1);
  }
  // Leaves calibration mode 1, mux A and the DAC select on the differential DAC.
  // `calibrate_duty_cycle` makes no selection before its first search, so that search runs on the
  // differential DAC set up here.
  r.write("_ANA_RX_CAL_0_RX_ANA_CAL_MODE", 1);
  r.write("_ANA_RX_CAL_1_RX_ANA_CAL_MUXA_SEL", r.dcc_df_muxa);
  r.write("_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", r.dcc_df_addr);
}

// Samplers off, each slicer's calibration DAC loaded with its lane offset, the
// statistics unit set for correlation counts, the mixer's start index.
void select_samplers(Run& r) {
  r.write("_ANA_RX_ANA_DFE_SAMP_SEL_VAL", 0);
  r.write("_ANA_RX_ANA_BYP_SAMP_SEL_VAL", 0);
  // The offsets are read with `io.read` and the `AON` prefix directly, because `r.read` would
  // prepend the `"LANE"` prefix instead.
  const std::string even = r.byp() ? kOffsetSuffixes[0] : kOffsetSuffixes[2];
  const std::string odd = r.byp() ? kOffsetSuffixes[1] : kOffsetSuffixes[3];
  const Num slc_even_dac_iq = r.io.read(r.AON + even);
  const Num slc_odd_dac_iq = r.io.read(r.AON + odd);
  // Slicer DAC addresses for this path. `calibrate_slicer` later selects them again for the
  // threshold searches, and `scope_init` stores them.
  r.slc_evn_addr = r.byp() ? 25 : 33;
  r.slc_odd_addr = r.byp() ? 29 : 34;
  // Correlation counting: full data masks (`0xFFFF` and `0xF`), source 4, receive-clock select 1,
  // correlation mode on, with the pattern and its mask cleared.
  r.write("_RX_STAT_LD_VAL_1_SC1_LD_VAL", r.l.stat_len - kOne);
  r.write("_RX_STAT_DATA_MSK_DATA_MSK_15_0", 0xFFFF);
  r.write("_RX_STAT_MATCH_CTL0_DATA_MSK_19_16", 0xF);
  r.write("_RX_STAT_MATCH_CTL0_PTTRN_CR1A_4_0", 0);
  r.write("_RX_STAT_MATCH_CTL0_PTTRN_MSK_CR1A_4_0", 0);
  r.write("_RX_STAT_STAT_CTL0_SC_TIMER_MODE", 0);
  r.write("_RX_STAT_STAT_CTL0_STAT_RXCLK_SEL", 1);
  r.write("_RX_STAT_STAT_CTL0_STAT_SRC_SEL", 4);
  r.write("_RX_STAT_STAT_CTL0_CORR_MODE_EN", 1);
  // Each slicer DAC, even then odd, is selected, loaded with the offset read above, and enabled.
  const std::pair<std::int64_t, Num> loads[] = {{r.slc_evn_addr, slc_even_dac_iq}, {r.slc_odd_addr, slc_odd_dac_iq}};
  for (const auto& [select, offset] : loads) {
    r.write("_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", select);
    r.write("_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL", offset);
    r.write("_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN", 1);
  }
  // The mixer's starting index is the position of `pmix_code` in the `pmix` table. It throws
  // unless that code occurs exactly once, so `set_slicer_path` must have run first.
  r.iqc_code = Num::of(position_of(*r.l.pmix, r.pmix_code));
}

}  // namespace bringup_detail

using namespace bringup_detail;

// Names in fixed order: the FSM override under `"RAWLANE"`, the four offsets under `"RAWLANEAON"`,
// then the statistics defaults and the other lane suffixes under `"LANE"`. For lane `"0"` the
// first is `"RAWLANE0_FSM_FSM_OVRD_CTL"`.
std::vector<std::string> bringup_names(const std::string& lane_text) {
  std::vector<std::string> names;
  names.push_back("RAWLANE" + lane_text + kFsmOvrd);
  for (const char* s : kOffsetSuffixes) names.push_back("RAWLANEAON" + lane_text + s);
  for (const Write& w : kStatisticsDefaults) names.push_back("LANE" + lane_text + w.suffix);
  for (const char* s : kLaneSuffixes) names.push_back("LANE" + lane_text + s);
  return names;
}

// Halves each code before adding, then floors. For example 5 and 8 give 2.5 + 4 = 6.5, hence 6,
// and -3 and 0 give -1.5, hence -2.
Num midpoint_code(const Num& a, const Num& b) {
  const Num two = Num::of(2);
  return (a.truediv(two) + b.truediv(two)).floor();
}

// Scans the whole table and counts matches, keeping the last matching index. Zero hits or two or
// more throw; for example, a code found at indices 3 and 9 throws, reporting 2 hits.
std::int64_t position_of(CodeTable& table, std::int64_t code) {
  std::int64_t found = -1;
  int hits = 0;
  const std::int64_t n = table.size();
  for (std::int64_t i = 0; i < n; ++i) {
    if (table.code_at(Num::of(i)) == code) {
      found = i;
      ++hits;
    }
  }
  if (hits != 1) {
    throw ScopeError(ErrorKind::Value, "start code " + std::to_string(code) + " stands " + std::to_string(hits) +
                                           " times in pmix_code_space, not once");
  }
  return found;
}

// Checks every name first, then runs the phases in their fixed order. A phase returning false ends
// the call with false, skipping the stores below. Only what phases stored on their own survives:
// `fsm_state`, `iqc_parms`, `cal_phs_code` and possibly `cal_slc_odd_0x_code`.
bool scope_init(BringupIo& io, const BringupLocals& locals) {
  // A lane the register map does not know would read random numbers: refuse it
  // before the first access.
  for (const std::string& name : bringup_names(locals.lane)) {
    if (!io.knows_name(name)) {
      throw ScopeError(ErrorKind::Value, "lane " + locals.lane + ": the register file has no " + name);
    }
  }
  // Fetched before `enter_lane` and handed to `capture_lane_state`, which saves it in place of the
  // register's current content whenever it is present.
  const std::optional<Num> held_fsm = io.held_fsm_state();
  io.enter_lane();

  Run r(io, locals);
  capture_lane_state(r, held_fsm);
  enter_scope_mode(r);
  set_slicer_path(r);
  set_statistics_defaults(r);
  set_calibration_front_end(r);
  // `select_samplers` needs the DAC states this search leaves, and alignment needs `iqc_code` from
  // `select_samplers`, so the order cannot change.
  if (!calibrate_duty_cycle(r)) return false;
  select_samplers(r);
  if (!align_phase_mixer(r)) return false;
  if (!calibrate_iq_correction(r)) return false;
  if (!check_patterns(r)) return false;
  if (!calibrate_slicers(r)) return false;

  io.store("iqc_code", r.iqc_code);
  io.store("phs_code", r.phs_code);
  io.store_flag("nyquist", r.nyquist);
  io.store_patterns("pttrn_list", r.pttrn_evn, r.pttrn_odd);
  io.store("byp_rx", r.byp_rx);
  io.store("rate_rx", r.rate_rx);
  io.store("cal_slc_odd_0x_code", r.cal_slc_odd_0x_code);
  io.store("cal_slc_odd_1x_code", r.cal_slc_odd_1x_code);
  io.store("cal_slc_evn_0x_code", r.cal_slc_evn_0x_code);
  io.store("cal_slc_evn_1x_code", r.cal_slc_evn_1x_code);
  io.store_record("iqc_parms", r.iqc_parms);
  // The FSM state is stored only when the override register was usable and so actually captured.
  if (r.pcs) io.store("fsm_state", r.fsm_state);
  io.store("slc_evn_addr", Num::of(r.slc_evn_addr));
  io.store("slc_odd_addr", Num::of(r.slc_odd_addr));
  return true;
}

}  // namespace eyescope
