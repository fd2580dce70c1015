#include "calibration_sources.hpp"

#include <algorithm>
#include <cmath>

namespace phymodel {

long positions_per_ui(int rate) { return 40L << std::clamp(rate, 0, 7); }

long rotation_ui(long rotation, int rate) {
  const long ppu = positions_per_ui(rate);
  const long shifted = rotation + ppu / 2;
  return shifted >= 0 ? shifted / ppu : -((-shifted + ppu - 1) / ppu);
}

namespace detail {
namespace {

constexpr std::uint32_t kEvenMask = 0xAAAAA;
constexpr std::uint32_t kOddMask = 0x55555;

struct Route {
  int select;
  int cal_mode;
  int mux_a;
};

// Duty-cycle DACs and the mux-A input of their measurement: differential on
// calibration mode 1, common-mode on mode 3 (error-slicer path 22/21, bypass
// path 18/17).
constexpr Route kDutyCycleRoutes[] = {{22, 1, 30}, {18, 1, 30}, {21, 3, 13}, {17, 3, 14}};

bool is_even_slicer(int select) { return select == 25 || select == 33; }
bool is_slicer(int select) { return is_even_slicer(select) || select == 29 || select == 34; }

const SlicerLevels& levels_of(const WindowState& w) {
  static const SlicerLevels kUnplanted{};
  auto it = w.config->slicers.find(w.dac_select);
  return it == w.config->slicers.end() ? kUnplanted : it->second;
}

class SlicerSource : public CountSource {
 public:
  bool accepts(const WindowState& w) const override { return w.src_sel == 3 && !w.corr_mode; }

  Rates rates(const WindowState& w) const override {
    const int select = w.dac_select;
    const bool even = is_even_slicer(select);
    const std::set<int>& present = even ? w.config->patterns_even : w.config->patterns_odd;
    if (w.gates && !routed(w)) return Rates{1.0, 0.0, 0.0};  // stuck low
    // The sample counter counts the samples whose data match the pattern.
    const bool matches = std::any_of(present.begin(), present.end(),
                                     [&](int p) { return (p & w.pattern_mask) == (w.pattern & w.pattern_mask); });
    if (!matches) return Rates{0.0, 0.0, 0.0};
    const SlicerLevels& lv = levels_of(w);
    // Bit 2 of the pattern tells the 1X patterns from the 0X ones, unless the
    // mask leaves it out (then all data count as 1X/full); bit 1 is the bit
    // sampled: high or low level.
    const bool zero_x = (w.pattern_mask & 4) != 0 && (w.pattern & 4) == 0;
    bool high = (w.pattern & 2) != 0;
    // Nyquist data (one pattern only) alternate: the mixer an odd number of
    // unit intervals off the correlator's bit samples the other level.
    if (present.size() == 1 && (rotation_ui(w.rotation, w.rate) + w.config->align_offset) % 2 != 0) high = !high;
    const double zero = zero_x ? lv.zero_0x : lv.zero_1x;
    const double level = high ? zero + lv.half_opening : zero - lv.half_opening;
    const int code = w.dacs->count(select) ? w.dacs->at(select) : 256;
    const double sigma = std::max(lv.sigma, 1e-9);
    Rates r;
    r.corr = 0.5 * std::erfc((code - level) / (std::sqrt(2.0) * sigma));
    return r;
  }

 private:
  // The selected DAC is a slicer's, the slicer is forced on, and the data mask
  // is that slicer's.
  static bool routed(const WindowState& w) {
    if (!is_slicer(w.dac_select)) return false;
    const bool error_slicer = w.dac_select == 25 || w.dac_select == 29;
    if (error_slicer ? !w.dfe_slicer_on : !w.bypass_slicer_on) return false;
    return w.data_mask == (is_even_slicer(w.dac_select) ? kEvenMask : kOddMask);
  }
};

class AlignmentSource : public CountSource {
 public:
  bool accepts(const WindowState& w) const override {
    if (w.src_sel != 4 || !w.corr_mode || w.config->align_depth <= 1) return false;
    const long bit = rotation_ui(w.rotation, w.rate) + w.config->align_offset;
    const long depth = w.config->align_depth;
    return ((bit % depth) + depth) % depth != 0;
  }
  Rates rates(const WindowState&) const override { return Rates{1.0, 0.5, 0.0}; }
};

}  // namespace

std::shared_ptr<CountSource> make_slicer_source() { return std::make_shared<SlicerSource>(); }
std::shared_ptr<CountSource> make_alignment_source() { return std::make_shared<AlignmentSource>(); }

bool comparator_routed(const WindowState& w) {
  if (!w.gates) return true;
  if (w.iq_sense) {
    return w.cal_mode == 0 && w.mux_a == 31 && w.mux_b == 31 && w.lpf_override && w.lpf_bypass;
  }
  if (w.mux_b != 30 || !w.lpf_override || w.lpf_bypass) return false;
  return std::any_of(std::begin(kDutyCycleRoutes), std::end(kDutyCycleRoutes), [&](const Route& r) {
    return r.select == w.dac_select && r.cal_mode == w.cal_mode && r.mux_a == w.mux_a;
  });
}

}  // namespace detail
}  // namespace phymodel
