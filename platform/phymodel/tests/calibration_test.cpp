// The model's calibration side: slicer levels, correlator alignment, scripted
// counts, the routing gates and the START bit.
#include <gtest/gtest.h>

#include "eyeboard/board.hpp"
#include "phymap/phymap.hpp"
#include "phymodel/phy_model.hpp"

using namespace phymodel;

namespace {

// model is declared before board, so it is constructed first and is valid when passed to the
// board's constructor; tests write registers through board and inspect counts through model.
struct CalRig {
  std::shared_ptr<PhyModel> model;
  eyeboard::Board board;
  explicit CalRig(ModelConfig c = gated()) : model(std::make_shared<PhyModel>(c)), board(model) {}

  // The default rig has routing gates on, so a count or latch happens only once the registers
  // route it, which the Gates tests rely on.
  static ModelConfig gated() {
    ModelConfig c;
    c.gates = true;
    return c;
  }
  // Names are relative to lane 0; a name the built-in map lacks throws logic_error with the name,
  // so a misspelt field fails the test instead of writing elsewhere.
  phymap::MapEntry entry(const std::string& name) {
    auto e = phymap::PhyMap::builtin().find("LANE0." + name);
    if (!e) throw std::logic_error(name);
    return *e;
  }
  // Read-modify-write keeps neighbouring fields; masking the shifted value stops an oversized v
  // from spilling, e.g. mask 0x0FF0, lsb 4, v 0x123 writes 0x0230.
  void set(const std::string& name, int v) {
    auto e = entry(name);
    std::uint16_t w = board.readreg(e.address);
    board.writereg(e.address, static_cast<std::uint16_t>((w & ~e.mask) | ((v << e.lsb) & e.mask)));
  }
  int get(const std::string& name) {
    auto e = entry(name);
    return (board.readreg(e.address) & e.mask) >> e.lsb;
  }
  void counting_on() {
    set("RX_STAT_STAT_CTL1.STAT_CLK_EN", 1);
    set("RX_STAT_LD_VAL_1.SC1_LD_VAL", 2047);
  }
  void load_dac(int select, int code) {
    set("ANA_RX_DAC_CTRL_OVRD.RX_CAL_DAC_CTRL_OVRD", 1);
    set("ANA_RX_DAC_CTRL_SEL.RX_ANA_CAL_DAC_CTRL_SEL", select);
    set("ANA_RX_DAC_CTRL.RX_ANA_CAL_DAC_CTRL", code);
    set("ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN", 1);
  }
  // A window on the even bypass slicer with `pattern` under mask 6.
  void bypass_slicer(int pattern, std::uint32_t data_mask = 0xAAAAA) {
    // Counting is switched on first so the window has a clock and a length of 2047, which gives
    // 2048 samples; the 20-bit data mask is split, 0xAAAAA writing 0xAAAA low and 0xA high.
    counting_on();
    set("ANA_RX_CTL_OVRD_OUT.RX_ANA_BYPASS_SLC_EN", 1);
    set("ANA_RX_CTL_OVRD_OUT.RX_ANA_BYPASS_SLC_EN_OVRD_EN", 1);
    set("RX_STAT_DATA_MSK.DATA_MSK_15_0", static_cast<int>(data_mask & 0xFFFF));
    set("RX_STAT_MATCH_CTL0.DATA_MSK_19_16", static_cast<int>(data_mask >> 16));
    set("RX_STAT_MATCH_CTL0.PTTRN_MSK_CR1A_4_0", 6);
    set("RX_STAT_MATCH_CTL0.PTTRN_CR1A_4_0", pattern);
    set("RX_STAT_STAT_CTL0.STAT_SRC_SEL", 3);
  }
  // Reads both counters straight after START, with no DONE polling, as {correlator count, sample
  // count}.
  std::pair<int, int> count() {
    set("RX_STAT_LD_VAL_1.SC1_START", 1);
    const int corr = get("RX_STAT_STAT_CNT_3.STAT_CNT_3");
    return {corr, get("RX_STAT_SMPL_CNT1.SMPL_CNT1_14_0")};
  }
  // The override enable must precede the strobe: the Gates test shows a strobe without it latches
  // nothing in the gated model.
  void mixer(int code) {
    set("ANA_RX_ANA_IQC_BYP_OVRD.EN", 1);
    set("ANA_RX_ANA_IQC_BYP_OVRD.VAL", code);
    set("ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL", 1);
  }
};

}  // namespace

// Each case pairs a pattern with the DAC code that is its level on the planted slicer: exactly
// there half the 2048 samples count, and 10 codes higher fewer than 100 do.
TEST(SlicerSource, HalfTheSamplesAboveAtEachPlantedLevel) {
  ModelConfig c = CalRig::gated();
  c.lanes[0].slicers[33] = {250.0, 262.0, 40.0, 4.0};
  CalRig r(c);
  struct Case {
    const char* label;
    int pattern;
    int level;
  };
  for (const Case& k :
       {Case{"1X high", 6, 290}, Case{"1X low", 4, 210}, Case{"0X high", 2, 302}, Case{"0X low", 0, 222}}) {
    SCOPED_TRACE(k.label);
    r.bypass_slicer(k.pattern);
    r.load_dac(33, k.level);
    EXPECT_EQ(r.count(), std::make_pair(1024, 2048));
    r.load_dac(33, k.level + 10);
    EXPECT_LT(r.count().first, 100);
  }
}

// The data mask and the pattern gate separately: the odd mask samples but never correlates, and a
// pattern absent from patterns_even leaves even the sample count at zero.
TEST(SlicerSource, OffRouteOrAbsentPatternCountsNothing) {
  ModelConfig c = CalRig::gated();
  c.lanes[0].patterns_even = {6};
  CalRig r(c);
  r.bypass_slicer(6, 0x55555);  // the odd data mask on the even slicer
  r.load_dac(33, 100);
  EXPECT_EQ(r.count(), std::make_pair(0, 2048));
  r.bypass_slicer(4);  // a pattern the data never shows
  EXPECT_EQ(r.count(), std::make_pair(0, 0));
  r.bypass_slicer(6);
  EXPECT_EQ(r.count(), std::make_pair(2048, 2048));
}

// Position 36 (code 6) counts half at the high level; stepping to 76 adds 40 to the rotation, one
// unit interval at rate 0, so the slicer faces the opposite bit and nothing counts.
TEST(SlicerSource, NyquistDataSwapLevelsEveryUnitInterval) {
  ModelConfig c = CalRig::gated();
  c.lanes[0].patterns_even = {6};
  CalRig r(c);
  r.mixer(6);  // position 36
  r.bypass_slicer(6);
  r.load_dac(33, 296);  // the high level
  EXPECT_EQ(r.count().first, 1024);
  // Single steps keep every latch a near move; the Mixer test shows a jump from 37 to 79 flagged
  // as far.
  for (int pos = 37; pos <= 76; ++pos) r.mixer(mixer_codes()[static_cast<size_t>(pos)]);
  EXPECT_EQ(r.model->rotation(0), 40);
  EXPECT_EQ(r.count().first, 0);  // one unit interval on: the low level
}

// The cases fit rotation / (40 · 2^rate) rounded with halves going up: 20/40 gives 1, −20/40 gives
// 0, −21/40 gives −1, and 80/160 at rate 2 gives 1.
TEST(Alignment, RotationInUnitIntervals) {
  struct Case {
    long rotation;
    int rate;
    long ui;
  };
  for (const Case& k : {Case{0, 0, 0}, Case{19, 0, 0}, Case{20, 0, 1}, Case{-20, 0, 0}, Case{-21, 0, -1},
                        Case{120, 0, 3}, Case{40, 2, 0}, Case{80, 2, 1}, Case{-200, 1, -2}}) {
    SCOPED_TRACE(std::to_string(k.rotation) + " at rate " + std::to_string(k.rate));
    EXPECT_EQ(rotation_ui(k.rotation, k.rate), k.ui);
  }
}

// Aligned at position 36, nearly every sample agrees; one unit interval on they agree by chance,
// exactly 1024 of 2048.
TEST(Alignment, OffTheBitHalfTheSamplesAgree) {
  ModelConfig c = CalRig::gated();
  c.lanes[0].align_depth = 2;
  c.lanes[0].eye.centre = 32.0;
  CalRig r(c);
  r.counting_on();
  r.set("RX_STAT_DATA_MSK.DATA_MSK_15_0", 0xFFFF);
  r.set("RX_STAT_STAT_CTL0.STAT_SRC_SEL", 4);
  r.set("RX_STAT_STAT_CTL0.CORR_MODE_EN", 1);
  r.mixer(6);
  EXPECT_GT(r.count().first, 2000);  // aligned: the eye
  for (int pos = 37; pos <= 76; ++pos) r.mixer(mixer_codes()[static_cast<size_t>(pos)]);
  EXPECT_EQ(r.count().first, 1024);
  // A scripted pair replaces the next window's counts and is consumed, leaving none queued.
  r.model->script_counts(0, {{7, 9}});
  EXPECT_EQ(r.count(), std::make_pair(7, 9));
  EXPECT_EQ(r.model->scripted_left(0), 0);
}

// With nothing routed: no statistics clock means START neither counts nor sets DONE, a DAC enable
// without the port override stores no code, and a mixer strobe without the path's enable latches
// nothing.
TEST(Gates, NothingCountsOrLatchesOffRoute) {
  CalRig r;
  r.set("RX_STAT_LD_VAL_1.SC1_LD_VAL", 99);
  EXPECT_EQ(r.count(), std::make_pair(0, 0));  // no statistics clock
  EXPECT_EQ(r.get("RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE"), 0);
  r.set("ANA_RX_DAC_CTRL_SEL.RX_ANA_CAL_DAC_CTRL_SEL", 22);
  r.set("ANA_RX_DAC_CTRL.RX_ANA_CAL_DAC_CTRL", 300);
  r.set("ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN", 1);
  EXPECT_TRUE(r.model->dac_codes(0).empty());  // not under the port override
  r.set("ANA_RX_ANA_IQC_BYP_OVRD.VAL", 6);
  r.set("ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL", 1);
  EXPECT_EQ(r.model->latches(0), 0);  // not under the path's override enable
}

// The comparator counts only after mode 1, both muxes at 30 and the filter override are set; mode
// 3 takes the route away again.
TEST(Gates, ComparatorCountsOnlyOnItsRoute) {
  ModelConfig c = CalRig::gated();
  c.lanes[0].dac_threshold[22] = 300;
  CalRig r(c);
  r.counting_on();
  r.set("ANA_RX_CAL_0.RX_ANA_CAL_COMP_EN", 1);
  r.load_dac(22, 300);
  EXPECT_EQ(r.count().first, 0);  // mode, muxes and filter not set
  r.set("ANA_RX_CAL_0.RX_ANA_CAL_MODE", 1);
  r.set("ANA_RX_CAL_1.RX_ANA_CAL_MUXA_SEL", 30);
  r.set("ANA_RX_CAL_1.RX_ANA_CAL_MUXB_SEL", 30);
  r.set("ANA_RX_CAL_0.RX_ANA_CAL_LPFBYP_EN_OVRD_EN", 1);
  EXPECT_EQ(r.count().first, 1024);
  r.set("ANA_RX_CAL_0.RX_ANA_CAL_MODE", 3);  // the common-mode route
  EXPECT_EQ(r.count().first, 0);
}

// START reads back 1 until DONE's third poll ends the window; a read-modify-write of another field
// rewrites START as 1 without opening a second window.
TEST(StartBit, StaysSetWhileTheCountRunsAndIgnoresRewrites) {
  ModelConfig c;
  c.done_after_polls = 2;
  CalRig r(c);
  r.set("RX_STAT_LD_VAL_1.SC1_START", 1);
  EXPECT_EQ(r.get("RX_STAT_LD_VAL_1.SC1_START"), 1);
  r.set("RX_STAT_LD_VAL_1.SC1_LD_VAL", 1023);  // read-modify-write with START read back as 1
  EXPECT_EQ(r.model->windows(0), 1);
  for (int poll = 0; poll < 3; ++poll) r.get("RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE");
  EXPECT_EQ(r.get("RX_STAT_LD_VAL_1.SC1_START"), 0);
  r.set("RX_STAT_LD_VAL_1.SC1_START", 1);
  EXPECT_EQ(r.model->windows(0), 2);
  // A loaded value of 1023 gives 1024 samples, one more than loaded.
  EXPECT_EQ(r.get("RX_STAT_SMPL_CNT1.SMPL_CNT1_14_0"), 1024);
}
