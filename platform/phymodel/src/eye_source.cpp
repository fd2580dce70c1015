/*
 * Computes what counter 3 counts in correlation-mode windows on statistics source 4. EyeSource
 * turns a window state into an EyeQuery, and expected_ratio turns that query into a fraction.
 * eye_level gives the sampled amplitude at the mixer phase. unwrapped_phase places a mixer
 * position and its turn count on the 70-per-turn grid. slicer_ratio and agree apply each slicer's
 * threshold and the eye noise per pattern class.
 */
#include "phymodel/eye_source.hpp"

#include <algorithm>
#include <cmath>

namespace phymodel {
namespace {

constexpr std::uint32_t kEvenMask = 0xAAAAA, kOddMask = 0x55555;

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Fraction of samples of data bit `bit` (or both when `bit` < 0) that agree
// with a slicer at `threshold` codes from the signal's zero.
double agree(double level, double threshold, double sigma, int bit) {
  // A 1 sampled at +level agrees above the threshold. A 0 sampled at -level agrees below it, which
  // gives the probability (threshold + level) / sigma.
  const double one = normal_cdf((level - threshold) / sigma);
  const double zero = normal_cdf((level + threshold) / sigma);
  return bit < 0 ? 0.5 * (one + zero) : (bit ? one : zero);
}

// One slicer over the pattern classes the window counts.
double slicer_ratio(const LaneConfig& lane, int select, int code, double level, const EyeQuery& q) {
  // The floor on sigma keeps the division finite when the planted noise is 0.
  const double sigma = std::max(lane.eye.noise, 1e-9);
  // >> binds tighter than &, so this reads pattern bit 1; -1 averages both data values.
  const int bit = (q.pattern_mask & 2) ? (q.pattern >> 1 & 1) : -1;
  auto for_class = [&](bool one_x) { return agree(level, code - slicer_zero(lane, select, one_x), sigma, bit); };
  // When mask bit 2 is set, pattern bit 2 picks the 1X class over 0X; otherwise both classes are
  // averaged.
  if (q.pattern_mask & 4) return for_class((q.pattern & 4) != 0);
  return 0.5 * (for_class(true) + for_class(false));
}

bool pattern_present(const std::set<int>& present, int pattern, int mask) {
  return std::any_of(present.begin(), present.end(), [&](int p) { return (p & mask) == (pattern & mask); });
}

class EyeSource : public CountSource {
 public:
  bool accepts(const WindowState& w) const override { return w.src_sel == 4 && w.corr_mode; }
  Rates rates(const WindowState& w) const override {
    const LaneConfig& lane = *w.config;
    // The pattern check runs only when a mask is set. The even or odd mask checks that side's
    // patterns only; any other mask checks both.
    if (w.pattern_mask != 0) {
      std::set<int> present;
      if (w.data_mask != kOddMask) present.insert(lane.patterns_even.begin(), lane.patterns_even.end());
      if (w.data_mask != kEvenMask) present.insert(lane.patterns_odd.begin(), lane.patterns_odd.end());
      if (!pattern_present(present, w.pattern, w.pattern_mask)) return Rates{0.0, 0.0, 0.0};
    }
    EyeQuery q;
    // NaN marks that no mixer code is latched, and eye_level reads it as level 0.
    q.phase = w.mixer_index < 0 ? std::nan("") : unwrapped_phase(w.mixer_index, w.mixer_turns);
    q.rate = w.rate;
    q.error_path = w.error_path;
    auto code = [&](int select) {
      auto it = w.dacs->find(select);
      return it == w.dacs->end() ? 256 : it->second;
    };
    q.even_code = code(q.error_path ? kErrorEvenSlicer : kBypassEvenSlicer);
    q.odd_code = code(q.error_path ? kErrorOddSlicer : kBypassOddSlicer);
    q.data_mask = w.data_mask;
    q.pattern = w.pattern;
    q.pattern_mask = w.pattern_mask;
    Rates r;
    r.corr = expected_ratio(lane, q);
    return r;
  }
};

}  // namespace

double slicer_zero(const LaneConfig& lane, int select, bool one_x) {
  auto it = lane.slicers.find(select);
  // An unplanted slicer uses SlicerLevels{} defaults.
  const SlicerLevels levels = it == lane.slicers.end() ? SlicerLevels{} : it->second;
  return one_x ? levels.zero_1x : levels.zero_0x;
}

double eye_level(const EyeParams& eye, double phase, int rate) {
  if (std::isnan(phase)) return 0.0;  // no mixer code latched: no sampling phase
  // Example: centre 20, phase 27, rate 0 gives t = -0.2. The half-opening is 0.35, so x = 0.571
  // and the level is 120 x 0.673 = 80.8.
  const double ui = 35.0 * std::ldexp(1.0, std::clamp(rate, 0, 7));
  double t = (eye.centre - phase) / ui;  // unit intervals after the centre
  // This wraps t into [-0.5, 0.5), so each eye repeats every unit interval.
  t -= std::floor(t + 0.5);
  const double skew = std::clamp(eye.skew, -0.999, 0.999);
  const double half = eye.width / 2.0 * (t < 0 ? 1.0 - skew : 1.0 + skew);
  const double x = std::fabs(t) / half;
  // A zero or negative opening, or a phase at or past the edge of the opening, reads 0.
  if (half <= 0.0 || x >= 1.0) return 0.0;
  return eye.height * (1.0 - x * x);
}

double eye_amplitude(const EyeParams& eye, double phase, int rate) { return eye_level(eye, phase, rate); }

double unwrapped_phase(int mixer_index, int turns) {
  // The table has 80 positions and one turn spans 70 phases, so every eighth step is dropped.
  // Positions 7 and 8 both give 7, and u = 80 gives 70.
  const long u = static_cast<long>(mixer_index) + 80L * turns;
  // This is floor division for negative u as well: u = -1 gives -1, so the phase is 0.
  const long floor8 = u >= 0 ? u / 8 : -((-u + 7) / 8);
  return static_cast<double>(u - floor8);
}

double expected_ratio(const LaneConfig& lane, const EyeQuery& q) {
  const double level = eye_level(lane.eye, q.phase, q.rate);
  const int even = q.error_path ? kErrorEvenSlicer : kBypassEvenSlicer;
  const int odd = q.error_path ? kErrorOddSlicer : kBypassOddSlicer;
  // The even mask takes the even slicer and the odd mask the odd one; any other mask averages the
  // two.
  if (q.data_mask == kEvenMask) return slicer_ratio(lane, even, q.even_code, level, q);
  if (q.data_mask == kOddMask) return slicer_ratio(lane, odd, q.odd_code, level, q);
  return 0.5 * (slicer_ratio(lane, even, q.even_code, level, q) + slicer_ratio(lane, odd, q.odd_code, level, q));
}

std::shared_ptr<CountSource> make_eye_source() { return std::make_shared<EyeSource>(); }

}  // namespace phymodel
