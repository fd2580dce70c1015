// The eye source: which slicers count, against which zero, at which phase.
#include <gtest/gtest.h>

#include <cmath>

#include "eyeboard/board.hpp"
#include "phymap/phymap.hpp"
#include "phymodel/eye_source.hpp"

using namespace phymodel;

namespace {

// Standard normal CDF as ½·erfc(−x/√2), so phi(0) is 0.5 and a large positive argument gives
// nearly 1.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// The ratio cases read each slicer pair as the zero for 1X patterns then for 0X patterns: slicer
// 33 is judged against 270 for pattern 6 and against 240 for pattern 2.
LaneConfig planted() {
  LaneConfig c;
  c.eye = {20.0, 100.0, 0.6, 5.0, 0.0};
  c.slicers[33] = {270, 240};
  c.slicers[34] = {250, 260};
  c.slicers[25] = {300, 256};
  c.slicers[29] = {200, 256};
  return c;
}

// Unlike CalRig it takes full field names and installs the lane config on lane 0 after
// construction; with the default config no override is needed before a DAC code or mixer position
// latches.
struct Board {
  std::shared_ptr<PhyModel> model;
  eyeboard::Board board;
  explicit Board(const LaneConfig& lane) : model(std::make_shared<PhyModel>()), board(model) {
    model->set_lane_config(0, lane);
  }
  void set(const std::string& name, int v) {
    auto e = phymap::PhyMap::builtin().find(name);
    if (!e) throw std::logic_error(name);
    std::uint16_t w = board.readreg(e->address);
    board.writereg(e->address, static_cast<std::uint16_t>((w & ~e->mask) | ((v << e->lsb) & e->mask)));
  }
  int get(const std::string& name) {
    auto e = phymap::PhyMap::builtin().find(name);
    return (board.readreg(e->address) & e->mask) >> e->lsb;
  }
  void dac(int select, int code) {
    set("LANE0.ANA_RX_DAC_CTRL_SEL.RX_ANA_CAL_DAC_CTRL_SEL", select);
    set("LANE0.ANA_RX_DAC_CTRL.RX_ANA_CAL_DAC_CTRL", code);
    set("LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN", 1);
  }
  void mixer(int position) {
    set("LANE0.ANA_RX_ANA_IQC_BYP_OVRD.VAL", mixer_codes()[static_cast<size_t>(position)]);
    set("LANE0.ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL", 1);
  }
  // Opens one correlation-mode window of 2048 samples on source 4 with the given pattern and
  // masks, and returns only the correlator count.
  int window(int pattern, int pattern_mask, std::uint32_t data_mask) {
    set("LANE0.RX_STAT_STAT_CTL0.STAT_SRC_SEL", 4);
    set("LANE0.RX_STAT_STAT_CTL0.CORR_MODE_EN", 1);
    set("LANE0.RX_STAT_LD_VAL_1.SC1_LD_VAL", 2047);
    set("LANE0.RX_STAT_DATA_MSK.DATA_MSK_15_0", static_cast<int>(data_mask & 0xFFFF));
    set("LANE0.RX_STAT_MATCH_CTL0.DATA_MSK_19_16", static_cast<int>(data_mask >> 16));
    set("LANE0.RX_STAT_MATCH_CTL0.PTTRN_CR1A_4_0", pattern);
    set("LANE0.RX_STAT_MATCH_CTL0.PTTRN_MSK_CR1A_4_0", pattern_mask);
    set("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1);
    return get("LANE0.RX_STAT_STAT_CNT_3.STAT_CNT_3");
  }
};

}  // namespace

// Worked case: even code 280 sits 10 above zero 270, so a one at level 100 agrees with probability
// phi((100 − 10)/5) = phi(18); a zero adds the offset instead, and the all-data mask averages the
// even and odd slicers.
TEST(EyeSource, RatioByMaskPatternAndClass) {
  const LaneConfig c = planted();
  const double level = 100.0;  // at the eye centre (phase 20)
  struct Case {
    const char* label;
    std::uint32_t data_mask;
    int pattern, mask;
    double want;
  };
  // Even slicer 33 at 280, odd 34 at 240.
  const Case cases[] = {
      {"even, pattern 6 (1X, a one)", 0xAAAAA, 6, 6, phi((level - (280 - 270)) / 5.0)},
      {"even, pattern 4 (1X, a zero)", 0xAAAAA, 4, 6, phi((level + (280 - 270)) / 5.0)},
      {"even, pattern 2 (0X, a one)", 0xAAAAA, 2, 6, phi((level - (280 - 240)) / 5.0)},
      {"odd, pattern 2 (0X, a one)", 0x55555, 2, 6, phi((level - (240 - 260)) / 5.0)},
      {"all, pattern 6: both slicers", 0xFFFFF, 6, 6,
       0.5 * (phi((level - 10) / 5.0) + phi((level - (240 - 250)) / 5.0))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    EyeQuery q;
    q.phase = 20.0;
    q.even_code = 280;
    q.odd_code = 240;
    q.data_mask = k.data_mask;
    q.pattern = k.pattern;
    q.pattern_mask = k.mask;
    EXPECT_NEAR(expected_ratio(c, q), k.want, 1e-12);
  }
}

// At 35 phase indices per unit interval, phase 27 is 7 indices or 0.2 UI early; opening 0.6 gives
// a 0.3 UI half-opening, so the level is 100·(1 − (2/3)²), about 55.6.
TEST(EyeSource, PhaseDirectionRateAndSkew) {
  EyeParams e{20.0, 100.0, 0.6, 5.0, 0.0};
  // A larger phase index samples earlier: phase 27 is 0.2 UI before the centre.
  EXPECT_NEAR(eye_level(e, 27.0, 0), 100.0 * (1 - (0.2 / 0.3) * (0.2 / 0.3)), 1e-9);
  EXPECT_EQ(eye_level(e, 20.0 + 35.0, 0), 100.0);                   // one unit interval on
  EXPECT_NEAR(eye_level(e, 34.0, 1), eye_level(e, 27.0, 0), 1e-9);  // twice the indices at rate 1
  e.skew = 0.5;                                                     // early half-opening 0.15 UI, late 0.45 UI
  EXPECT_EQ(eye_level(e, 20.0 + 0.2 * 35, 0), 0.0);                 // 0.2 UI early: closed
  EXPECT_GT(eye_level(e, 20.0 - 0.4 * 35, 0), 0.0);                 // 0.4 UI late: open
  // Unwrapped phases: position 79 is phase 70, a turn on is 70 more.
  EXPECT_EQ(unwrapped_phase(79, 0), 70.0);
  EXPECT_EQ(unwrapped_phase(0, 1), 70.0);
  // Position 8 has phase 7 in the mixer table, and one turn back subtracts 70, giving −63.
  EXPECT_EQ(unwrapped_phase(8, -1), -63.0);
}

// An enabled override picks the path; without one the DFE bypass input picks, set choosing slicer
// 25 and clear choosing 33. Only the active path's slicer moves the count; the other's code
// changes nothing.
TEST(EyeSource, TheActivePathsSlicersCount) {
  struct Case {
    const char* label;
    const char* override_en;  // nullptr: none
    const char* value;
    int value_bit;
    int dfe_bypass_input;
    int even_select;  // the slicer whose code moves the count
  };
  const Case cases[] = {
      {"bypass slicer forced on", "LANE0.ANA_RX_CTL_OVRD_OUT.RX_ANA_BYPASS_SLC_EN_OVRD_EN",
       "LANE0.ANA_RX_CTL_OVRD_OUT.RX_ANA_BYPASS_SLC_EN", 1, 1, 33},
      {"DFE forced on", "LANE0.ANA_RX_CTL_OVRD_OUT.RX_ANA_DFE_EN_OVRD_EN", "LANE0.ANA_RX_CTL_OVRD_OUT.RX_ANA_DFE_EN", 1,
       0, 25},
      {"no override, DFE bypass input set", nullptr, nullptr, 0, 1, 25},
      {"no override, input clear", nullptr, nullptr, 0, 0, 33},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    LaneConfig c = planted();
    c.asic_dfe_bypass = k.dfe_bypass_input;
    Board b(c);
    if (k.override_en) {
      b.set(k.value, k.value_bit);
      b.set(k.override_en, 1);
    }
    b.mixer(23);  // phase 20: the centre
    b.dac(k.even_select, 256);
    const int at_zero = b.window(6, 6, 0xAAAAA);
    // Adding the eye level of 100 at the centre to the slicer's zero puts the threshold on the
    // level, so the count drops by more than 500 from the count at code 256.
    b.dac(k.even_select,
          static_cast<int>(slicer_zero(c, k.even_select, true)) + 100);  // at the level: half the ones agree
    const int moved = b.window(6, 6, 0xAAAAA);
    EXPECT_GT(at_zero - moved, 500);
    const int other = k.even_select == 33 ? 25 : 33;
    b.dac(other, 500);  // the other path's slicer changes nothing
    EXPECT_EQ(b.window(6, 6, 0xAAAAA), moved);
  }
}
