// The eye the sweep sees: statistics source 4 with correlation mode on.
//
// Counter 3 counts the samples whose slicer decision agrees with the data.
// The slicers are the active path's two: the error slicers (DAC selects 25
// even, 29 odd) when the DFE is on, the bypass slicers (33 even, 34 odd) when
// the bypass slicer is on, each by its override when that is enabled, else
// from the lane's own DFE-bypass input (nonzero: error slicers), as bring-up
// chooses. Each slicer's threshold is its latched DAC code (256 before any
// latch) less its planted zero for the pattern class of the samples: 1X when
// pattern bit 2 is set, 0X when it is clear.
//
// The data bit is pattern bit 1: a 1 is sampled at +L, a 0 at -L, with
// Gaussian noise of the planted sigma, where L is the eye level at the
// sampling phase. A 1 agrees when it lies above the threshold, a 0 when below.
// Samples whose pattern bits are not compared (mask bits 1 and 2 clear) are
// averaged over both values. The "all" data mask averages the even and the
// odd slicer; the even (0xAAAAA) and odd (0x55555) masks take one slicer.
//
// Phase direction: one unit interval is 35 x 2^rate phase indices, and a
// larger phase index samples earlier in the data: the sampling instant of
// phase p lies (centre - p) / (35 x 2^rate) unit intervals after the eye
// centre. The eye sweep labels its columns with exactly that instant (less
// that of its starting phase), so its plots read with time to the right.
#pragma once

#include <cstdint>
#include <memory>

#include "phymodel/phy_model.hpp"

namespace phymodel {

inline constexpr int kErrorEvenSlicer = 25, kErrorOddSlicer = 29;
inline constexpr int kBypassEvenSlicer = 33, kBypassOddSlicer = 34;

// What one eye window sees.
struct EyeQuery {
  double phase = 0.0;       // unwrapped phase index of the mixer (phase index + 70 per turn)
  int rate = 0;             // rate code in force
  bool error_path = false;  // the active slicers: error (25, 29) or bypass (33, 34)
  int even_code = 256;      // latched DAC codes of the active path's slicers
  int odd_code = 256;
  std::uint32_t data_mask = 0xFFFFF;
  int pattern = 0, pattern_mask = 0;
};

// Planted zero of slicer `select` for pattern class 1X (or 0X): the same
// levels the slicer calibration sees (LaneConfig::slicers).
double slicer_zero(const LaneConfig& lane, int select, bool one_x);

// Eye level (DAC codes, >= 0) at an unwrapped phase index.
double eye_level(const EyeParams& eye, double phase, int rate);

// Expected fraction of the counted samples that counter 3 counts. Pure: the
// planted lane and the query only. (Pattern presence is the caller's.)
double expected_ratio(const LaneConfig& lane, const EyeQuery& q);

// Unwrapped phase index of a mixer position after `turns` whole turns.
double unwrapped_phase(int mixer_index, int turns);

std::shared_ptr<CountSource> make_eye_source();

}  // namespace phymodel
