// Behavioural model of the PHY receiver lanes behind the simulated board.
//
// Plugged into an eyeboard::Board (eyeboard::Behaviour), it gives the words of
// the built-in map the behaviour the eye-scope relies on, per lane 0..3:
//
//  - Statistics block. Writing 1 to RX_STAT_LD_VAL_1.SC1_START opens a
//    counting window of SC1_LD_VAL + 1 samples and fixes its counts from the
//    lane's state at that moment. START clears itself when the count ends (at
//    once when the done bit needs no polls); a START written while a count
//    runs, as a read-modify-write of the load value does, starts nothing. The done bit (bit 15 of RX_STAT_SMPL_CNT1
//    and of the counter words) reads 1 after `done_after_polls` reads of
//    RX_STAT_SMPL_CNT1 (0: at once; negative: never). What the counters count
//    depends on the source select and the correlation mode (see CountSource).
//  - Calibration DAC port. Writing 1 to ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN
//    latches ANA_RX_DAC_CTRL.RX_ANA_CAL_DAC_CTRL into the DAC addressed by
//    ANA_RX_DAC_CTRL_SEL; the enable clears itself unless DAC_CTRL_SELF_CLEAR_DISABLE.
//  - Phase mixer. Writing 1 to an IQ-correction adjust clock (bypass or data
//    path) latches that path's override value as the mixer code; the code maps
//    to its position in the mixer's 80-code table. A latch that moves more than
//    one position (circularly) counts as a far move. The clock clears itself
//    unless SELF_CLEAR_DISABLE.
//  - Rate and bypass inputs: the read-only ASIC inputs (rate, DFE bypass, VCO
//    configuration) and the raw PCS adapt select read the planted values.
//  - FSM override register: can be made to fail every read (a board without the
//    raw PCS block).
//  - An eye: the sampled amplitude against the mixer phase, with a planted
//    centre, height, width and amplitude noise.
//
//  - Calibration side (calibration_sources.cpp): the slicers' threshold counts,
//    the correlator's bit alignment, scripted counts and the routing gates.
//
// Counts are the expected values (rounded), deterministic, unless random counts
// are switched on: then they are binomial draws from a seeded generator.
// Counters can be forced to fixed values (a sample count of 0 included).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "eyeboard/board.hpp"

namespace phymodel {

inline constexpr int kLanes = 4;

// The eye seen by the slicers, in DAC codes against the mixer phase.
struct EyeParams {
  double centre = 20.0;   // phase index (0..69 grid, 35 per unit interval at rate 0) of the eye centre
  double height = 120.0;  // amplitude of a data bit at the centre, in DAC codes from the slicer level
  double width = 0.7;     // opening, in unit intervals, at the slicer level
  double noise = 8.0;     // amplitude noise (standard deviation, DAC codes)
  double skew = 0.0;      // -1..1: the late half-opening is width/2 x (1 + skew), the early one width/2 x (1 - skew)
};

// Planted levels of one data slicer, in codes of its calibration DAC: the
// zero of the 1X/full patterns and of the 0X patterns, the half-opening (the
// data levels stand at zero +/- half_opening) and the noise.
struct SlicerLevels {
  double zero_1x = 256.0;
  double zero_0x = 256.0;
  double half_opening = 40.0;
  double sigma = 4.0;
};

struct LaneConfig {
  EyeParams eye;
  // Slicer levels by calibration-DAC select (25, 29: error slicer even, odd;
  // 33, 34: bypass slicer even, odd). Unplanted slicers: SlicerLevels{}.
  std::map<int, SlicerLevels> slicers;
  // Bit alignment of the correlator: correlation counts see the eye only when
  // the mixer's rotation in unit intervals plus `align_offset` is 0 modulo
  // `align_depth` (1: always aligned); otherwise half the samples agree.
  int align_depth = 1;
  int align_offset = 0;
  // Planted calibration thresholds: DAC select -> the code at which the
  // calibration comparator sees half of its samples high. Unplanted DACs: 256.
  std::map<int, int> dac_threshold;
  double comparator_width = 4.0;  // spread (DAC codes) of the comparator's transition
  int iqc_index = 36;             // planted IQ-correction position in the mixer table
  // Data patterns (values of the 3-bit pattern under mask 6) present on even and odd data.
  std::set<int> patterns_even{0, 2, 4, 6};
  std::set<int> patterns_odd{0, 2, 4, 6};
  // Read-only inputs.
  int asic_rate = 0;            // ASIC_RX_ASIC_IN_0.RATE
  int asic_dfe_bypass = 0;      // ASIC_RX_ASIC_IN_0.RX_DFE_BYPASS
  int asic_vco_config = 0;      // ASIC_RX_CDR_VCO_ASIC_IN.RX_CDR_VCO_CONFIG
  int adapt_sel = 0;            // PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL
  bool fsm_read_fails = false;  // every read of FSM_FSM_OVRD_CTL fails
  // Forced counter values (15 bits), replacing whatever the window counts.
  std::optional<int> force_samp, force_corr, force_cnt1;
};

struct ModelConfig {
  std::array<LaneConfig, kLanes> lanes{};
  int done_after_polls = 0;    // reads of RX_STAT_SMPL_CNT1 before done; negative: never done
  bool random_counts = false;  // binomial counts from a generator seeded with `seed`
  std::uint64_t seed = 1;
  // Routing gates: counts need the statistics clock, counter 3 and sample
  // counting enabled; the comparator and the slicers count only on their
  // measurement route; DACs latch only under the port override and the mixer
  // only under its path's override enable. Off: every write takes effect.
  bool gates = false;
};

// What a window counts, from the lane's state when it was started.
struct WindowState {
  int lane = 0;
  int length = 0;                            // samples in the window (SC1_LD_VAL + 1)
  int src_sel = 0;                           // RX_STAT_STAT_CTL0.STAT_SRC_SEL
  bool corr_mode = false;                    // RX_STAT_STAT_CTL0.CORR_MODE_EN
  std::uint32_t data_mask = 0;               // 20 bits
  int pattern = 0, pattern_mask = 0;         // CR1A bits 4:0 and their mask
  bool comp_en = false;                      // ANA_RX_CAL_0.RX_ANA_CAL_COMP_EN
  int cal_mode = 0;                          // ANA_RX_CAL_0.RX_ANA_CAL_MODE
  int mux_a = 0, mux_b = 0;                  // ANA_RX_CAL_1.RX_ANA_CAL_MUXA_SEL / MUXB_SEL
  bool iq_sense = false;                     // ANA_RX_ANA_IQ.SENSE_EN
  int dac_select = 0;                        // ANA_RX_DAC_CTRL_SEL
  int rate = 0;                              // rate code in force (override or ASIC input)
  int mixer_index = -1;                      // phase-mixer position, -1 when no table code is latched
  int mixer_turns = 0;                       // whole turns of the mixer (crossings of 79 -> 0 less those of 0 -> 79)
  bool error_path = false;                   // the error slicers are active (else the bypass slicers)
  const std::map<int, int>* dacs = nullptr;  // latched DAC codes by select
  const LaneConfig* config = nullptr;
  // Calibration route and slicer state (ANA_RX_CAL_0, ANA_RX_CTL_OVRD_OUT).
  bool gates = false;
  bool lpf_override = false, lpf_bypass = false;
  bool dfe_slicer_on = false, bypass_slicer_on = false;
  long rotation = 0;  // the mixer's unwrapped rotation, in positions since the first latch
};

// Probabilities per sample of the statistics counters.
struct Rates {
  double samp = 1.0;  // fraction of the window's samples counted by the sample counter
  double corr = 0.0;  // fraction of the counted samples that counter 3 counts
  double cnt1 = 0.0;  // same for counter 1
};

// One kind of measurement the statistics block can make. The model asks its
// sources in order (the last added first); the first that accepts the window
// state gives its rates. Bring-up and sweep behaviour add their own sources.
class CountSource {
 public:
  virtual ~CountSource() = default;
  virtual bool accepts(const WindowState& w) const = 0;
  virtual Rates rates(const WindowState& w) const = 0;
};

// Phase of a mixer position on the 70-step grid (two unit intervals at rate 0).
double mixer_phase(int mixer_index);
// The mixer's 80 codes by position, and a code's position (-1 when none).
const std::vector<int>& mixer_codes();
int mixer_position(int code);
// Dotted name of the register at `address` ("" when the map has none), for
// name-level views of the board's word trace.
std::string register_name(std::uint32_t address);
// Sampled amplitude of a data bit at phase index `phase` for the eye at `rate`
// (0 outside the opening); the same as eye_level (eye_source.hpp).
double eye_amplitude(const EyeParams& eye, double phase, int rate);
// Mixer positions per unit interval at `rate` (40 at rate 0, doubling per code).
long positions_per_ui(int rate);
// Whole unit intervals in a rotation (nearest; a half rounds up).
long rotation_ui(long rotation, int rate);

class PhyModel : public eyeboard::Behaviour {
 public:
  explicit PhyModel(ModelConfig config = {});

  // Configuration may change at any time; windows started later see it.
  ModelConfig config() const;
  void set_config(const ModelConfig& config);
  LaneConfig lane_config(int lane) const;
  void set_lane_config(int lane, const LaneConfig& config);
  void add_source(std::shared_ptr<CountSource> source);

  // Observations.
  int mixer_index(int lane) const;  // -1 before the first latch of a table code
  int mixer_code(int lane) const;
  int far_moves(int lane) const;  // latches that moved more than one position
  int latches(int lane) const;    // mixer latches
  std::map<int, int> dac_codes(int lane) const;
  int windows(int lane) const;    // windows started
  long rotation(int lane) const;  // unwrapped mixer rotation, positions

  // Scripted (correlation, sample) counts, consumed one per correlation-mode
  // window (source 4, correlation on) in place of what the window counts.
  void script_counts(int lane, const std::vector<std::pair<int, int>>& pairs);
  int scripted_left(int lane) const;

  // eyeboard::Behaviour
  void on_reset(eyeboard::Words& words) override;
  void on_read(eyeboard::Words& words, std::uint32_t address, std::uint16_t& value) override;
  void on_write(eyeboard::Words& words, std::uint32_t address, std::uint16_t data, std::uint16_t stored) override;

 private:
  struct LaneState {
    std::map<int, int> dacs;
    int mixer_index = -1;
    int mixer_turns = 0;
    int mixer_code = -1;
    int far_moves = 0;
    int latches = 0;
    bool window_open = false;
    int polls = 0;
    int windows = 0;
    int samp = 0, corr = 0, cnt1 = 0;
    bool counting = false;  // START stays set until the count ends
    bool stalled = false;   // no statistics clock: the count never ends
    long rotation = 0;
    std::deque<std::pair<int, int>> script;
  };
  struct Decoded {
    int lane = -1;
    int reg = -1;  // index into the model's register list
  };

  Decoded decode(std::uint32_t address) const;
  void start_window(eyeboard::Words& words, int lane);
  bool count_done(int lane) const;
  void end_count_if_done(eyeboard::Words& words, int lane);
  int draw(double p, int n);
  void latch_mixer(eyeboard::Words& words, int lane, bool data_path);

  mutable std::mutex mu_;
  ModelConfig config_;
  std::array<LaneState, kLanes> lanes_{};
  std::vector<std::shared_ptr<CountSource>> sources_;
  std::mt19937_64 rng_;
};

}  // namespace phymodel
