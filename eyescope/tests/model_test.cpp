// The engine's searches against the C++ PHY model, through a name-level access
// layer over the simulated board (field read-modify-write on 16-bit words).
#include <gtest/gtest.h>

#include <memory>

#include "board_access.hpp"
#include "eyeboard/board.hpp"
#include "eyescope/engine.hpp"
#include "phymodel/phy_model.hpp"

using namespace eyescope;

namespace {

// Works on the board through BoardAccess, with demo mode switchable. The 0.2 s wait limit lets a
// done bit that never sets time out quickly.
class BoardIo : public eyescope_test::BoardAccess<ScopeIo> {
 public:
  using BoardAccess::BoardAccess;
  bool demo_mode() override { return demo; }
  void print(const std::string&) override {}
  double wait_limit_seconds() override { return 0.2; }

  bool demo = true;
};

// Member order matters: model is built before board, which takes it, and board before io, which
// keeps a reference to it.
struct Rig {
  std::shared_ptr<phymodel::PhyModel> model;
  eyeboard::Board board;
  BoardIo io{board};
  explicit Rig(phymodel::ModelConfig c = {}) : model(std::make_shared<phymodel::PhyModel>(c)), board(model) {}
  // Prepares one lane for a search by writing four fields by name: comparator enable, load value
  // 2047, IQ sense on or off, and the DAC select. Each write goes through BoardAccess's field
  // read-modify-write.
  void comparator(int lane, int select, bool iq) {
    const std::string l = "LANE" + std::to_string(lane);
    io.write(l + "_ANA_RX_CAL_0_RX_ANA_CAL_COMP_EN", Num::of(1));
    io.write(l + "_RX_STAT_LD_VAL_1_SC1_LD_VAL", Num::of(2047));
    io.write(l + "_ANA_RX_ANA_IQ_SENSE_EN", Num::of(iq ? 1 : 0));
    io.write(l + "_ANA_RX_DAC_CTRL_SEL_RX_ANA_CAL_DAC_CTRL_SEL", Num::of(select));
  }
};

}  // namespace

// The thresholds include both sides of the default start 256 and values near both ends. The
// model's DAC code for select 18 must end on the threshold.
TEST(OnModel, DacSearchConvergesToThePlantedThreshold) {
  for (int threshold : {3, 128, 255, 256, 257, 401, 509}) {
    phymodel::ModelConfig c;
    c.lanes[1].dac_threshold[18] = threshold;
    Rig r(c);
    r.comparator(1, 18, false);
    auto best = dac_search(r.io, "1", DacSearchSettings{});
    ASSERT_TRUE(best);
    EXPECT_EQ(best->int_value(), threshold);
    EXPECT_EQ(r.model->dac_codes(1).at(18), threshold);
  }
}

// Some starts are far from the planted index, including pairs that cross the table's end (from 75
// to 3 and from 4 to 77). The model must end at the planted mixer index with no far moves.
TEST(OnModel, IqcSearchConvergesToThePlantedIndexAlsoAcrossTheEnd) {
  const auto spaces = build_code_spaces();
  for (auto [planted, start] : {std::pair{36, 36}, {50, 40}, {3, 75}, {77, 4}, {10, 25}}) {
    phymodel::ModelConfig c;
    c.lanes[0].iqc_index = planted;
    Rig r(c);
    r.comparator(0, 0, true);
    VectorCodeTable table(spaces.pmix_code_space);
    IqcSearchSettings s{Num::of_float(0.5), Suffix::of("_ANA_RX_ANA_IQC_DATA_OVRD_VAL"),
                        Suffix::of("_ANA_RX_ANA_IQC_DATA_ADJUST_CLK_VAL"), Num::of(start)};
    auto best = iqc_search(r.io, "0", table, s);
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, planted) << "start " << start;
    EXPECT_EQ(r.model->mixer_index(0), planted);
    EXPECT_EQ(r.model->far_moves(0), 0);
  }
}

// With the done bit set after three polls the call succeeds. set_config swaps the live model's
// config, and with −1 the same call throws within the 0.2 s limit.
TEST(OnModel, WaitPollsTheModelAndTimesOut) {
  phymodel::ModelConfig c;
  c.done_after_polls = 3;
  Rig r(c);
  r.io.demo = false;
  ASSERT_TRUE(meas_misalign(r.io, "2"));
  c.done_after_polls = -1;
  r.model->set_config(c);
  EXPECT_THROW((void)meas_misalign(r.io, "2"), ScopeError);
}

// Forced counts of 1024 and 1024 in 2048 give flag 2, as in the Misalign table; a forced sample
// count of 0 throws.
TEST(OnModel, MisalignmentFromForcedCounters) {
  phymodel::ModelConfig c;
  c.lanes[0].force_samp = 2048;
  c.lanes[0].force_corr = 1024;
  c.lanes[0].force_cnt1 = 1024;
  Rig r(c);
  EXPECT_EQ(meas_misalign(r.io, "0").value(), 2);
  c.lanes[0].force_samp = 0;
  r.model->set_config(c);
  EXPECT_THROW((void)meas_misalign(r.io, "0"), ScopeError);
}
