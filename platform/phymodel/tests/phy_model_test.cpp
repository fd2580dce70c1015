/*
 * Unit tests of PhyModel driven through eyeboard::Board register reads and writes, each resolved
 * by full field name in the built-in phymap. They cover the mixer code table, the eye amplitude
 * curve, the statistics block's START/DONE handshake, the DAC port, the comparator, mixer
 * latching, per-lane inputs, forced and seeded counters, and the pattern and correlation sources.
 * The rig uses the default ModelConfig, whose routing gates are off, so DAC codes and mixer codes
 * latch without the overrides the gated calibration tests must set first.
 */
#include <gtest/gtest.h>

#include "eyeboard/board.hpp"
#include "phymap/phymap.hpp"
#include "phymodel/phy_model.hpp"

using namespace phymodel;

namespace {

// model is declared before board, so it is constructed first and is already valid when handed to
// the board's constructor.
struct Rig {
  std::shared_ptr<PhyModel> model;
  eyeboard::Board board;
  explicit Rig(ModelConfig c = {}) : model(std::make_shared<PhyModel>(c)), board(model) {}

  // A field name missing from the built-in map throws logic_error carrying that name, so a
  // misspelt field fails the test instead of touching another register.
  phymap::MapEntry entry(const std::string& name) {
    auto e = phymap::PhyMap::builtin().find(name);
    if (!e) throw std::logic_error(name);
    return *e;
  }
  // Read-modify-write keeps the register's other fields; the shifted value is masked, so with mask
  // 0x0FF0, lsb 4 and v 0x123 only 0x0230 is written.
  void set(const std::string& name, int v) {
    auto e = entry(name);
    std::uint16_t w = board.readreg(e.address);
    w = static_cast<std::uint16_t>((w & ~e.mask) | ((v << e.lsb) & e.mask));
    board.writereg(e.address, w);
  }
  int get(const std::string& name) {
    auto e = entry(name);
    return (board.readreg(e.address) & e.mask) >> e.lsb;
  }
};

}  // namespace

// The table holds 80 codes; mixer_position maps a code back to its position or −1 if the code is
// absent, as for 7, and mixer_phase can give two positions one phase, as 7 and 8 both give 7.
TEST(MixerTable, CodesAndPositions) {
  const auto& c = mixer_codes();
  ASSERT_EQ(c.size(), 80u);
  EXPECT_EQ(c[0], 78);
  EXPECT_EQ(c[39], 0);
  EXPECT_EQ(c[40], 144);
  EXPECT_EQ(c[79], 94);
  EXPECT_EQ(mixer_position(6), 36);
  EXPECT_EQ(mixer_position(112), 56);
  EXPECT_EQ(mixer_position(46), 16);
  EXPECT_EQ(mixer_position(7), -1);
  EXPECT_EQ(mixer_phase(7), 7);
  EXPECT_EQ(mixer_phase(8), 7);
  EXPECT_EQ(mixer_phase(79), 0);
}

TEST(Eye, AmplitudeAgainstPhase) {
  EyeParams eye{20.0, 100.0, 0.5, 5.0};
  EXPECT_DOUBLE_EQ(eye_amplitude(eye, 20.0, 0), 100.0);
  EXPECT_DOUBLE_EQ(eye_amplitude(eye, 55.0, 0), 100.0);  // one unit interval later
  EXPECT_EQ(eye_amplitude(eye, 20.0 + 17.5, 0), 0.0);    // half a unit interval away: closed
  EXPECT_GT(eye_amplitude(eye, 25.0, 0), 0.0);
  EXPECT_EQ(eye_amplitude(eye, 30.0, 0), 0.0);
  EXPECT_GT(eye_amplitude(eye, 30.0, 1), 0.0);  // a longer unit interval at rate 1
}

// A loaded value of 2047 gives 2048 samples; under the default config START clears itself and DONE
// is already set by the first read.
TEST(StatisticsBlock, StartOpensAWindowOfTheLoadedLength) {
  Rig r;
  r.set("LANE0.RX_STAT_LD_VAL_1.SC1_LD_VAL", 2047);
  r.set("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1);
  EXPECT_EQ(r.model->windows(0), 1);
  EXPECT_EQ(r.get("LANE0.RX_STAT_LD_VAL_1.SC1_START"), 0);  // self-clearing
  EXPECT_EQ(r.get("LANE0.RX_STAT_SMPL_CNT1.SMPL_CNT1_14_0"), 2048);
  EXPECT_EQ(r.get("LANE0.RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE"), 1);
}

// With done_after_polls 2, the first two DONE reads give 0 and the third gives 1; set_config with
// −1 applies from the next START, after which DONE never sets.
TEST(StatisticsBlock, DoneAfterConfiguredPollsOrNever) {
  ModelConfig c;
  c.done_after_polls = 2;
  Rig r(c);
  r.set("LANE1.RX_STAT_LD_VAL_1.SC1_START", 1);
  EXPECT_EQ(r.get("LANE1.RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE"), 0);
  EXPECT_EQ(r.get("LANE1.RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE"), 0);
  EXPECT_EQ(r.get("LANE1.RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE"), 1);
  c.done_after_polls = -1;
  r.model->set_config(c);
  r.set("LANE1.RX_STAT_LD_VAL_1.SC1_START", 1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(r.get("LANE1.RX_STAT_SMPL_CNT1.SMPL_CNT1_DONE"), 0);
}

// Select and code are only held until the enable is written; the enable latches the code into
// dac_codes under that select and then reads back 0.
TEST(DacPort, EnableLatchesAndClearsItself) {
  Rig r;
  r.set("LANE0.ANA_RX_DAC_CTRL_SEL.RX_ANA_CAL_DAC_CTRL_SEL", 22);
  r.set("LANE0.ANA_RX_DAC_CTRL.RX_ANA_CAL_DAC_CTRL", 300);
  EXPECT_TRUE(r.model->dac_codes(0).empty());
  r.set("LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN", 1);
  EXPECT_EQ(r.model->dac_codes(0).at(22), 300);
  EXPECT_EQ(r.get("LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN"), 0);
}

// At the planted threshold of 300 exactly half of 2048 samples count; a code below it counts more
// and a code above counts fewer.
TEST(Comparator, HalfTheSamplesAtThePlantedThreshold) {
  ModelConfig c;
  c.lanes[0].dac_threshold[22] = 300;
  Rig r(c);
  r.set("LANE0.ANA_RX_CAL_0.RX_ANA_CAL_COMP_EN", 1);
  r.set("LANE0.RX_STAT_LD_VAL_1.SC1_LD_VAL", 2047);
  r.set("LANE0.ANA_RX_DAC_CTRL_SEL.RX_ANA_CAL_DAC_CTRL_SEL", 22);
  for (int code : {290, 300, 310}) {
    r.set("LANE0.ANA_RX_DAC_CTRL.RX_ANA_CAL_DAC_CTRL", code);
    r.set("LANE0.ANA_RX_ANA_CAL_DAC_CTRL_EN.RX_ANA_CAL_DAC_CTRL_EN", 1);
    r.set("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1);
    const int corr = r.get("LANE0.RX_STAT_STAT_CNT_3.STAT_CNT_3");
    if (code == 300) {
      EXPECT_EQ(corr, 1024);
    } else if (code < 300) {
      EXPECT_GT(corr, 1024);
    } else {
      EXPECT_LT(corr, 1024);
    }
  }
}

// Both the bypass and data override paths latch. Code 6 lands on position 36 and code 4 on the
// neighbouring 37, which is not a far move. Code 94 jumps to 79 and counts as one far move, and
// latches() totals all three strobes across both paths.
TEST(Mixer, LatchMapsCodesAndFlagsFarMoves) {
  Rig r;
  r.set("LANE2.ANA_RX_ANA_IQC_BYP_OVRD.VAL", 6);
  r.set("LANE2.ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL", 1);
  EXPECT_EQ(r.model->mixer_index(2), 36);
  EXPECT_EQ(r.get("LANE2.ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL"), 0);
  r.set("LANE2.ANA_RX_ANA_IQC_BYP_OVRD.VAL", 4);  // position 37
  r.set("LANE2.ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL", 1);
  EXPECT_EQ(r.model->far_moves(2), 0);
  r.set("LANE2.ANA_RX_ANA_IQC_DATA_OVRD.VAL", 94);  // position 79
  r.set("LANE2.ANA_RX_ANA_IQC_DATA_ADJUST_CLK.VAL", 1);
  EXPECT_EQ(r.model->mixer_index(2), 79);
  EXPECT_EQ(r.model->far_moves(2), 1);
  EXPECT_EQ(r.model->latches(2), 3);
}

// Each lane shows its own inputs. fsm_read_fails set on lane 3 makes only that lane's FSM register
// read throw BoardFault, while lane 0 reads normally.
TEST(Inputs, RateAdaptAndFsm) {
  ModelConfig c;
  c.lanes[3].asic_rate = 2;
  c.lanes[3].adapt_sel = 1;
  c.lanes[3].fsm_read_fails = true;
  Rig r(c);
  EXPECT_EQ(r.get("LANE3.ASIC_RX_ASIC_IN_0.RATE"), 2);
  EXPECT_EQ(r.get("RAWLANE3.PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL"), 1);
  EXPECT_THROW(r.get("RAWLANE3.FSM_FSM_OVRD_CTL.FSM_OVRD_EN"), eyeboard::BoardFault);
  EXPECT_NO_THROW(r.get("RAWLANE0.FSM_FSM_OVRD_CTL.FSM_OVRD_EN"));
}

// Forced values replace the counters even with a window running, so force_samp 0 still reads as 0
// and not 2048.
TEST(Counters, ForcedValuesAndRandomCounts) {
  ModelConfig c;
  c.lanes[0].force_samp = 0;
  c.lanes[0].force_cnt1 = 77;
  Rig r(c);
  r.set("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1);
  EXPECT_EQ(r.get("LANE0.RX_STAT_SMPL_CNT1.SMPL_CNT1_14_0"), 0);
  EXPECT_EQ(r.get("LANE0.RX_STAT_STAT_CNT_1.STAT_CNT_1"), 77);

  ModelConfig noisy;
  noisy.random_counts = true;
  noisy.seed = 7;
  noisy.lanes[0].dac_threshold[0] = 256;
  // Each call builds a fresh rig from the same seed, so two calls must yield the same five counts.
  auto sample = [&] {
    Rig n(noisy);
    n.set("LANE0.ANA_RX_CAL_0.RX_ANA_CAL_COMP_EN", 1);
    n.set("LANE0.RX_STAT_LD_VAL_1.SC1_LD_VAL", 2047);
    std::vector<int> v;
    for (int i = 0; i < 5; ++i) {
      n.set("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1);
      v.push_back(n.get("LANE0.RX_STAT_STAT_CNT_3.STAT_CNT_3"));
    }
    return v;
  };
  auto a = sample(), b = sample();
  EXPECT_EQ(a, b);                                     // seeded
  // Fewer than five copies of the first count means at least one window differed.
  EXPECT_NE(std::count(a.begin(), a.end(), a[0]), 5);  // but not constant
}

// Only pattern 6 is in patterns_even, so matching 6 yields samples and matching 4 yields none.
TEST(Sources, PatternsAndEyeCorrelation) {
  ModelConfig c;
  c.lanes[0].patterns_even = {6};
  c.lanes[0].eye = {20.0, 120.0, 0.7, 8.0};
  Rig r(c);
  r.set("LANE0.RX_STAT_STAT_CTL0.STAT_SRC_SEL", 4);
  r.set("LANE0.RX_STAT_MATCH_CTL0.PTTRN_MSK_CR1A_4_0", 6);
  r.set("LANE0.RX_STAT_DATA_MSK.DATA_MSK_15_0", 0xAAAA);
  r.set("LANE0.RX_STAT_MATCH_CTL0.DATA_MSK_19_16", 0xA);
  r.set("LANE0.RX_STAT_LD_VAL_1.SC1_LD_VAL", 2047);
  for (int p : {6, 4}) {
    r.set("LANE0.RX_STAT_MATCH_CTL0.PTTRN_CR1A_4_0", p);
    r.set("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1);
    EXPECT_EQ(r.get("LANE0.RX_STAT_SMPL_CNT1.SMPL_CNT1_14_0") > 0, p == 6);
  }
  // Correlation mode, all data, no pattern: high inside the eye, half outside.
  r.set("LANE0.RX_STAT_STAT_CTL0.CORR_MODE_EN", 1);
  // Pattern mask 0 ignores the pattern, so every sample of the all-data mask is counted.
  r.set("LANE0.RX_STAT_MATCH_CTL0.PTTRN_MSK_CR1A_4_0", 0);
  r.set("LANE0.RX_STAT_DATA_MSK.DATA_MSK_15_0", 0xFFFF);
  r.set("LANE0.RX_STAT_MATCH_CTL0.DATA_MSK_19_16", 0xF);
  auto ratio_at = [&](int pos) {
    r.set("LANE0.ANA_RX_ANA_IQC_BYP_OVRD.VAL", mixer_codes()[static_cast<size_t>(pos)]);
    r.set("LANE0.ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK.VAL", 1);
    r.set("LANE0.RX_STAT_LD_VAL_1.SC1_START", 1);
    return r.get("LANE0.RX_STAT_STAT_CNT_3.STAT_CNT_3") / 2048.0;
  };
  EXPECT_GT(ratio_at(23), 0.9);  // phase 20: the centre
  // Phase 37 is 17 indices from the centre at 20, beyond the 0.35 UI half-opening of about 12
  // indices, so agreement falls toward chance.
  EXPECT_LT(ratio_at(42), 0.6);  // phase 37: between eyes
}
