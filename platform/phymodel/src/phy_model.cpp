/*
 * Gives the eye board its PHY behaviour through the on_write and on_read hooks. Each hook maps an
 * address through a layout built once from the PHY map to a (lane, register) pair, and only those
 * registers do anything. A START write opens a statistics window whose counts are drawn once from
 * the rates of the newest CountSource that accepts the window's register snapshot. Reads of the
 * sample-count register advance a poll counter that sets the done bit. Strobe writes latch
 * calibration DAC codes or phase mixer codes, and reads of ASIC, VCO, PCS and FSM registers return
 * planted inputs. Config and lane state are guarded by mu_, and on_reset clears only the lane
 * state.
 */
#include "phymodel/phy_model.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "calibration_sources.hpp"
#include "lane_registers.hpp"
#include "phymap/phymap.hpp"
#include "phymodel/eye_source.hpp"

namespace phymodel {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSlicerLevel = 256;  // DAC code of the slicer's own level

using namespace detail;

// Built once, on first use, and shared by every model. The constructor calls this so that a
// missing map field throws when a model is built, not inside a register hook.
const Layout& layout() {
  static const Layout l = make_layout(kLanes);
  return l;
}

// Compares only the bits set in the mask. With mask 6 and pattern 3 (3&6 = 2), a present 2 matches
// and a present 7 (7&6 = 6) does not.
bool pattern_present(const std::set<int>& present, int pattern, int mask) {
  return std::any_of(present.begin(), present.end(), [&](int p) { return (p & mask) == (pattern & mask); });
}

// For any mask other than the two alternating ones, the union is built in `both`. The caller owns
// `both`, so it must outlive the returned reference.
const std::set<int>& patterns_for(const WindowState& w, std::set<int>& both) {
  const std::uint32_t even = 0xAAAAA, odd = 0x55555;
  if (w.data_mask == even) return w.config->patterns_even;
  if (w.data_mask == odd) return w.config->patterns_odd;
  both = w.config->patterns_even;
  both.insert(w.config->patterns_odd.begin(), w.config->patterns_odd.end());
  return both;
}

// A select whose DAC was never latched reads as kSlicerLevel.
int dac_code_or_level(const WindowState& w, int select) {
  auto it = w.dacs->find(select);
  return it == w.dacs->end() ? kSlicerLevel : it->second;
}

// Calibration comparator: source 0, correlation mode off, comparator on.
// With IQ sensing on it compares the mixer position with the planted IQ
// position; otherwise the addressed DAC's code with its planted threshold.
class ComparatorSource : public CountSource {
 public:
  bool accepts(const WindowState& w) const override { return w.src_sel == 0 && !w.corr_mode && w.comp_en; }
  Rates rates(const WindowState& w) const override {
    Rates r;
    if (!detail::comparator_routed(w)) return r;  // output stuck low
    if (w.iq_sense) {
      // No valid mixer position has been latched, so the fixed rates are used.
      if (w.mixer_index < 0) return Rates{1.0, 0.5, 0.0};
      // One sine period over the 80 positions. At mixer_index == iqc_index the rate is 0.5; with
      // the mixer 20 positions below iqc_index it is sin(π/2), giving 1.0.
      r.corr = 0.5 + 0.5 * std::sin(2.0 * kPi * (w.config->iqc_index - w.mixer_index) / 80.0);
      return r;
    }
    const int code = dac_code_or_level(w, w.dac_select);
    auto t = w.config->dac_threshold.find(w.dac_select);
    const int threshold = t == w.config->dac_threshold.end() ? kSlicerLevel : t->second;
    const double width = std::max(w.config->comparator_width, 1e-9);
    // The Gaussian tail: 0.5 at code == threshold, about 0.16 at threshold + width, and toward 1
    // below the threshold. The 1e-9 floor keeps a zero width from dividing by zero and turns the
    // curve into a step.
    r.corr = 0.5 * std::erfc((code - threshold) / (std::sqrt(2.0) * width));
    return r;
  }
};

// Pattern presence: source 4, correlation mode off. Only samples whose data
// match the pattern under its mask are counted.
class PatternSource : public CountSource {
 public:
  bool accepts(const WindowState& w) const override { return w.src_sel == 4 && !w.corr_mode; }
  Rates rates(const WindowState& w) const override {
    std::set<int> both;
    // A zero pattern mask counts every sample; otherwise the samples either all count or none
    // count.
    const bool present = w.pattern_mask == 0 || pattern_present(patterns_for(w, both), w.pattern, w.pattern_mask);
    return Rates{present ? 1.0 : 0.0, 0.0, 0.0};
  }
};

// Limits a count to the 15-bit field range 0..32767.
int clamp15(long v) { return static_cast<int>(std::clamp<long>(v, 0, 0x7FFF)); }

}  // namespace

const std::vector<int>& mixer_codes() {
  // tri is the 16-step triangle 0,2,…,14,14,…,0. raw[i] is tri[i%16] + 16*((79-i)/8), so raw[79] =
  // 0. The list is then rotated by 40, so position 0 is raw[40] = 14 + 64 = 78. Inside each block
  // of 8 the triangle values differ, and blocks are 16 apart, so all 80 codes are distinct.
  static const std::vector<int> codes = [] {
    std::vector<int> tri;
    for (int v = 0; v <= 14; v += 2) tri.push_back(v);
    for (int v = 14; v >= 0; v -= 2) tri.push_back(v);
    std::vector<int> raw(80);
    for (int i = 0; i < 80; ++i) raw[static_cast<size_t>(i)] = tri[static_cast<size_t>(i % 16)] + 16 * ((79 - i) / 8);
    std::vector<int> out(raw.begin() + 40, raw.end());
    out.insert(out.end(), raw.begin(), raw.begin() + 40);
    return out;
  }();
  return codes;
}

// A linear search; -1 for a code not in the table.
int mixer_position(int code) {
  const auto& codes = mixer_codes();
  auto it = std::find(codes.begin(), codes.end(), code);
  return it == codes.end() ? -1 : static_cast<int>(it - codes.begin());
}

// An empty string when the map has no register at this address.
std::string register_name(std::uint32_t address) {
  const phymap::MapRegister* r = phymap::PhyMap::builtin().register_at(address);
  return r ? r->name : std::string();
}

// Drops one position in every 8, so 80 positions give 70 phases. Positions 7 and 8 both give 7,
// and 79 gives (79-9)%70 = 0.
double mixer_phase(int mixer_index) { return static_cast<double>((mixer_index - mixer_index / 8) % 70); }

PhyModel::PhyModel(ModelConfig config) : config_(std::move(config)), rng_(config_.seed) {
  (void)layout();
  // start_window tries the sources newest first, so the alignment source is asked before the
  // comparator. Sources added later with add_source take precedence over all of these.
  sources_.push_back(std::make_shared<ComparatorSource>());
  sources_.push_back(std::make_shared<PatternSource>());
  sources_.push_back(make_eye_source());
  sources_.push_back(detail::make_slicer_source());
  sources_.push_back(detail::make_alignment_source());
}

ModelConfig PhyModel::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void PhyModel::set_config(const ModelConfig& config) {
  std::lock_guard lock(mu_);
  // Reseeds only when the seed changes, so changing other settings does not restart the random
  // stream.
  if (config.seed != config_.seed) rng_.seed(config.seed);
  config_ = config;
}

LaneConfig PhyModel::lane_config(int lane) const {
  std::lock_guard lock(mu_);
  return config_.lanes.at(static_cast<size_t>(lane));
}

void PhyModel::set_lane_config(int lane, const LaneConfig& config) {
  std::lock_guard lock(mu_);
  config_.lanes.at(static_cast<size_t>(lane)) = config;
}

// Appended last, so it is tried first when a window opens.
void PhyModel::add_source(std::shared_ptr<CountSource> source) {
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}

int PhyModel::mixer_index(int lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(static_cast<size_t>(lane)).mixer_index;
}
int PhyModel::mixer_code(int lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(static_cast<size_t>(lane)).mixer_code;
}
int PhyModel::far_moves(int lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(static_cast<size_t>(lane)).far_moves;
}
int PhyModel::latches(int lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(static_cast<size_t>(lane)).latches;
}
std::map<int, int> PhyModel::dac_codes(int lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(static_cast<size_t>(lane)).dacs;
}
int PhyModel::windows(int lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(static_cast<size_t>(lane)).windows;
}
long PhyModel::rotation(int lane) const {
  std::lock_guard lock(mu_);
  return lanes_.at(static_cast<size_t>(lane)).rotation;
}
// Queued FIFO; start_window takes from the front.
void PhyModel::script_counts(int lane, const std::vector<std::pair<int, int>>& pairs) {
  std::lock_guard lock(mu_);
  auto& script = lanes_.at(static_cast<size_t>(lane)).script;
  script.insert(script.end(), pairs.begin(), pairs.end());
}
int PhyModel::scripted_left(int lane) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(lanes_.at(static_cast<size_t>(lane)).script.size());
}

// An unmapped address returns a default Decoded; callers treat a negative lane as no behaviour.
PhyModel::Decoded PhyModel::decode(std::uint32_t address) const {
  const auto& map = layout().by_address;
  auto it = map.find(address);
  if (it == map.end()) return {};
  return {it->second.first, it->second.second};
}

void PhyModel::on_reset(eyeboard::Words& words) {
  (void)words;
  std::lock_guard lock(mu_);
  // Clears all lane state: mixer, DAC codes, windows, counters and scripts. config_ and the
  // generator state are kept.
  lanes_ = {};
}

// The probability is clamped first, so an out-of-range rate cannot reach the binomial
// distribution. Without randomness the count is the rounded mean; for example, p = 0.5 and n = 255
// give lround(127.5) = 128.
int PhyModel::draw(double p, int n) {
  p = std::clamp(p, 0.0, 1.0);
  if (!config_.random_counts) return static_cast<int>(std::lround(p * n));
  std::binomial_distribution<int> dist(n, p);
  return dist(rng_);
}

// Runs with mu_ held, from on_write. It snapshots the lane's registers into a WindowState, draws
// all three counts at once and marks the window open.
void PhyModel::start_window(eyeboard::Words& words, int lane) {
  const LaneFields& f = layout().lanes[static_cast<size_t>(lane)];
  LaneState& s = lanes_[static_cast<size_t>(lane)];
  WindowState w;
  w.lane = lane;
  // The load value is one less than the window length, so 0 gives a window of 1 sample.
  w.length = f.ld_val.get(words) + 1;
  w.src_sel = f.src_sel.get(words);
  w.corr_mode = f.corr_mode.get(words) != 0;
  w.data_mask =
      static_cast<std::uint32_t>(f.msk_19_16.get(words)) << 16 | static_cast<std::uint32_t>(f.msk_15_0.get(words));
  w.pattern = f.pattern.get(words);
  w.pattern_mask = f.pattern_mask.get(words);
  w.comp_en = f.comp_en.get(words) != 0;
  w.cal_mode = f.cal_mode.get(words);
  w.mux_a = f.mux_a.get(words);
  w.mux_b = f.mux_b.get(words);
  w.iq_sense = f.iq_sense.get(words) != 0;
  w.dac_select = f.dac_sel.get(words);
  const LaneConfig& cfg = config_.lanes[static_cast<size_t>(lane)];
  w.rate = f.rate_ovrd_en.get(words) ? f.rate_ovrd.get(words) : cfg.asic_rate;
  w.mixer_index = s.mixer_index;
  w.mixer_turns = s.mixer_turns;
  // The active slicers: by override (DFE first), else the lane's own choice.
  if (f.dfe_ovrd.get(words)) {
    // The DFE override wins over the bypass-slicer override. With the bypass slicer enabled, the
    // error path is off.
    w.error_path = f.dfe_en.get(words) != 0;
  } else if (f.bslc_ovrd.get(words)) {
    w.error_path = f.bslc_en.get(words) == 0;
  } else {
    w.error_path = cfg.asic_dfe_bypass != 0;
  }
  // These pointers point into lanes_ and config_ and are only used during this call.
  w.dacs = &s.dacs;
  w.config = &cfg;
  w.gates = config_.gates;
  w.lpf_override = f.lpf_ovrd.get(words) != 0;
  w.lpf_bypass = f.lpf_en.get(words) != 0;
  w.dfe_slicer_on = f.dfe_ovrd.get(words) != 0 && f.dfe_en.get(words) != 0;
  w.bypass_slicer_on = f.bslc_ovrd.get(words) != 0 && f.bslc_en.get(words) != 0;
  w.rotation = s.rotation;

  // Used when no source accepts the window: every sample is counted and nothing correlates.
  Rates r{1.0, 0.0, 0.0};
  for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
    if ((*it)->accepts(w)) {
      r = (*it)->rates(w);
      break;
    }
  }
  // corr and cnt1 are drawn from the sample count, not the window length. For example, length 1000
  // with rates {1, 0.25, 0} deterministically gives 1000, 250 and 0.
  s.samp = clamp15(draw(r.samp, w.length));
  s.corr = clamp15(draw(r.corr, s.samp));
  s.cnt1 = clamp15(draw(r.cnt1, s.samp));
  s.stalled = false;
  if (config_.gates) {
    // Without the statistics clock nothing counts and the count never ends.
    if (!f.stat_clk.get(words)) {
      s.samp = s.corr = s.cnt1 = 0;
      s.stalled = true;
    }
    if (f.no_samples.get(words)) s.samp = 0;
    if (!f.cnt3_en.get(words)) s.corr = 0;
  }
  // Applied after the gates, so a scripted pair shows even when the gates zeroed the counts. Each
  // pair is (corr, samp).
  if (w.src_sel == 4 && w.corr_mode && !s.script.empty()) {
    std::tie(s.corr, s.samp) = s.script.front();
    s.script.pop_front();
  }
  s.window_open = true;
  s.polls = 0;
  ++s.windows;
  s.counting = true;
  // Opening the window first lets a zero poll threshold clear START at once.
  end_count_if_done(words, lane);
}

bool PhyModel::count_done(int lane) const {
  const LaneState& s = lanes_[static_cast<size_t>(lane)];
  // Done on the first read whose poll count exceeds the threshold. With done_after_polls 2, that
  // is the third read of RX_STAT_SMPL_CNT1. A negative threshold, or a stalled window, never
  // finishes.
  return s.window_open && !s.stalled && config_.done_after_polls >= 0 && s.polls > config_.done_after_polls;
}

void PhyModel::end_count_if_done(eyeboard::Words& words, int lane) {
  LaneState& s = lanes_[static_cast<size_t>(lane)];
  // A done bit that needs no polls: the count is over as soon as it starts.
  const bool over = count_done(lane) || (config_.done_after_polls == 0 && !s.stalled);
  if (s.counting && over) {
    s.counting = false;
    // START self-clears once the count is over, and clearing counting lets the next START open a
    // new window.
    layout().lanes[static_cast<size_t>(lane)].start.set(words, 0);
  }
}

void PhyModel::latch_mixer(eyeboard::Words& words, int lane, bool data_path) {
  const LaneFields& f = layout().lanes[static_cast<size_t>(lane)];
  LaneState& s = lanes_[static_cast<size_t>(lane)];
  // The code is read before the gate check. When the gate rejects the latch, nothing changes, not
  // even the latch count.
  const int code = (data_path ? f.data_val : f.byp_val).get(words);
  const int pos = mixer_position(code);
  if (config_.gates && !(data_path ? f.data_ovrd_en : f.byp_ovrd_en).get(words)) return;  // not under override
  // Rotation and far moves are counted only between two positions that are both in the table.
  if (s.mixer_index >= 0 && pos >= 0) {
    const int d = std::abs(pos - s.mixer_index);
    if (std::min(d, 80 - d) > 1) ++s.far_moves;
    // Unwrapped rotation: the shorter way round.
    int step = (pos - s.mixer_index) % 80;
    if (step > 40) step -= 80;
    if (step < -40) step += 80;
    s.rotation += step;
    if (pos - s.mixer_index < -40) ++s.mixer_turns;  // forward across 79 -> 0
    if (pos - s.mixer_index > 40) --s.mixer_turns;   // back across 0 -> 79
  }
  ++s.latches;
  s.mixer_code = code;
  // An unknown code stores -1, so the next latch adds no rotation.
  s.mixer_index = pos;
}

void PhyModel::on_write(eyeboard::Words& words, std::uint32_t address, std::uint16_t data, std::uint16_t stored) {
  (void)data;
  // Decoding needs no lock, because the layout is immutable. `stored` is the word the write left
  // behind, and the strobe bits are tested in it.
  const Decoded d = decode(address);
  if (d.lane < 0) return;
  std::lock_guard lock(mu_);
  const LaneFields& f = layout().lanes[static_cast<size_t>(d.lane)];
  switch (d.reg) {
    case kLdVal1:
      // A START written while a count runs (the load value rewritten with the
      // word read back) starts nothing.
      if (f.start.in(stored) && !lanes_[static_cast<size_t>(d.lane)].counting) start_window(words, d.lane);
      break;
    case kDacEnable:
      // The code is latched for the selected DAC only if gates are off or the DAC override is set.
      // The enable clears itself unless the keep bit was written with it.
      if (f.dac_en.in(stored)) {
        if (!config_.gates || f.dac_ovrd.get(words))
          lanes_[static_cast<size_t>(d.lane)].dacs[f.dac_sel.get(words)] = f.dac_code.get(words);
        if (!f.dac_keep.in(stored)) f.dac_en.set(words, 0);
      }
      break;
    case kIqcBypClk:
    case kIqcDataClk: {
      const bool data_path = d.reg == kIqcDataClk;
      const Field& clk = data_path ? f.data_clk : f.byp_clk;
      const Field& keep = data_path ? f.data_keep : f.byp_keep;
      // Each clock strobe latches from its own path's value field, then clears itself unless its
      // keep bit is set.
      if (clk.in(stored)) {
        latch_mixer(words, d.lane, data_path);
        if (!keep.in(stored)) clk.set(words, 0);
      }
      break;
    }
    default:
      break;
  }
}

// Changes `value`, the word the reader receives, after the board has supplied the stored contents.
void PhyModel::on_read(eyeboard::Words& words, std::uint32_t address, std::uint16_t& value) {
  (void)words;
  const Decoded d = decode(address);
  if (d.lane < 0) return;
  std::lock_guard lock(mu_);
  const LaneFields& f = layout().lanes[static_cast<size_t>(d.lane)];
  const LaneConfig& cfg = config_.lanes[static_cast<size_t>(d.lane)];
  LaneState& s = lanes_[static_cast<size_t>(d.lane)];
  auto done = [&] { return count_done(d.lane); };
  switch (d.reg) {
    case kSmplCnt1:
      // Only reads of this register, while a window is open, count as polls. done() is evaluated
      // after the increment and after START may have cleared.
      if (s.window_open) ++s.polls;
      end_count_if_done(words, d.lane);
      // A forced count replaces the drawn one only in what the reader sees.
      value = f.done.place(f.samp.place(value, cfg.force_samp.value_or(s.samp)), done() ? 1 : 0);
      break;
    case kStatCnt1:
      // Reading the counters does not advance the polls, so done here reflects only earlier
      // sample-count reads.
      value = f.cnt1.place(f.done.place(value, done() ? 1 : 0), cfg.force_cnt1.value_or(s.cnt1));
      break;
    case kStatCnt3:
      value = f.cnt3.place(f.done.place(value, done() ? 1 : 0), cfg.force_corr.value_or(s.corr));
      break;
    case kAsicIn0:
      // The planted inputs overwrite whatever software wrote, so these fields always read back the
      // planted values.
      value = f.asic_bypass.place(f.asic_rate.place(value, cfg.asic_rate), cfg.asic_dfe_bypass);
      break;
    case kVcoAsicIn:
      value = f.asic_vco.place(value, cfg.asic_vco_config);
      break;
    case kPcsIn5:
      value = f.adapt_sel.place(value, cfg.adapt_sel);
      break;
    case kFsm:
      // Any read of the FSM override register fails while fail mode is on for this lane.
      if (cfg.fsm_read_fails)
        throw eyeboard::BoardFault("FSM override register of lane " + std::to_string(d.lane) + " cannot be read");
      break;
    default:
      break;
  }
}

}  // namespace phymodel
