// The bring-up engine in C++: its arithmetic helpers, the lane check, and a
// whole run against the PHY model with the engine's own searches behind the port.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "board_access.hpp"
#include "eyeboard/board.hpp"
#include "eyescope/bringup.hpp"
#include "phymap/phymap.hpp"
#include "phymodel/phy_model.hpp"

using namespace eyescope;

namespace {

// The port on the simulated board: field access by name, records as structs,
// the searches of the engine, results in a map.
class ModelPort : public eyescope_test::BoardAccess<BringupIo> {
 public:
  using BoardAccess::BoardAccess;

  // Demo mode makes each measurement one start write followed by the counter reads, with no
  // done-bit polling and no cancel checks, as the Measure tests expect; the model therefore never
  // has to raise a done bit here.
  bool demo_mode() override { return true; }
  // Printed lines are only collected; the whole-run test expects none.
  void print(const std::string& line) override { lines.push_back(line); }

  // Answers from the same built-in map that BoardAccess::entry uses, so any name reported as known
  // can also be read or written without a logic_error.
  bool knows_name(const std::string& name) override { return phymap::PhyMap::builtin().find(name).has_value(); }
  void enter_lane() override {}
  // Always reports no held FSM state, and hold_fsm_state does nothing, so these runs never keep
  // one.
  std::optional<Num> held_fsm_state() override { return std::nullopt; }
  void hold_fsm_state() override {}
  // A read that succeeds records "1" under "pcs" and a BoardFault records "0"; any other
  // exception, such as the logic_error for a name not in the map, propagates. pcs() later turns
  // that text back into a number.
  void probe(const std::string& name) override {
    try {
      (void)read(name);
      results["pcs"] = "1";
    } catch (const eyeboard::BoardFault&) {
      results["pcs"] = "0";
    }
  }
  // If probe never ran, operator[] inserts an empty entry and this returns 0.
  Num pcs() override { return Num::of(results["pcs"] == "1" ? 1 : 0); }
  void setup_data() override {}

  // Both record kinds live in one vector, and a RecordId is just the index that add returned.
  RecordId new_dac_record() override { return add(); }
  RecordId new_iqc_record() override { return add(); }
  void set_field(RecordId r, const char* field, const Num& v) override { records_[r].nums[field] = v; }
  void set_text(RecordId r, const char* field, const std::string& v) override { records_[r].texts[field] = v; }

  // Missing fields fall back to 256, 8, 16 and 0.5. The engine's real dac_search then runs with
  // this port as its io, so the engine's own search is what drives the model.
  std::optional<Num> dac_search(RecordId r) override {
    auto& rec = records_[r];
    DacSearchSettings s;
    s.init_dac_code = rec.num("init_dac_code", Num::of(256));
    s.num_bin_steps = rec.num("num_bin_steps", Num::of(8));
    s.num_lin_steps = rec.num("num_lin_steps", Num::of(16));
    s.corr_lvl = rec.num("corr_lvl", Num::of_float(0.5));
    return eyescope::dac_search(*this, lane, s);
  }
  // Dereferences table, so the test must set it before a run. A nullopt from the engine search, as
  // on cancel, passes straight through; a found index is wrapped as a Num.
  std::optional<Num> iqc_search(RecordId r) override {
    auto& rec = records_[r];
    IqcSearchSettings s{Num::of_float(0.5), Suffix::of(rec.texts["reg_iqc_val"]), Suffix::of(rec.texts["reg_iqc_clk"]),
                        rec.num("init_iqc_code", Num::of(0))};
    auto found = eyescope::iqc_search(*this, lane, *table, s);
    if (!found) return std::nullopt;
    return Num::of(*found);
  }
  // Unset fields default to 0 steps, direction 1 and start position 0.
  Num walk(RecordId r) override {
    auto& rec = records_[r];
    WalkSettings s{rec.num("num_iqc_steps", Num::of(0)), rec.num("incdec", Num::of(1)),
                   rec.num("init_iqc_code", Num::of(0)), Suffix::of(rec.texts["reg_iqc_val"]),
                   Suffix::of(rec.texts["reg_iqc_clk"]), Suffix::of(rec.texts["reg_iqc_enb"])};
    return walk_pmix(*this, lane, *table, s);
  }

  // Fixed answers: debug off, an alignment threshold of 0.9, no linear correction, and a correct
  // that returns the code unchanged.
  bool debug_on() override { return false; }
  Num align_threshold() override { return Num::of_float(0.9); }
  bool lin_correction() override { return false; }
  Num correct(bool, const Num& code) override { return code; }

  // Results are stored as Num's text, so the tests compare strings such as "39".
  void store(const char* attr, const Num& v) override { results[attr] = v.str(); }
  void store_flag(const char* attr, bool v) override { results[attr] = v ? "True" : "False"; }
  // Only the two list lengths are kept, for example 4 even and 4 odd give "4/4".
  void store_patterns(const char* attr, const std::vector<std::int64_t>& even,
                      const std::vector<std::int64_t>& odd) override {
    results[attr] = std::to_string(even.size()) + "/" + std::to_string(odd.size());
  }
  void store_record(const char* attr, RecordId) override { results[attr] = "record"; }

  // Every search call passes this lane, not the lane in BringupLocals.
  std::string lane = "0";
  CodeTable* table = nullptr;
  std::map<std::string, std::string> results;
  std::vector<std::string> lines;

 private:
  struct Record {
    std::map<std::string, Num> nums;
    std::map<std::string, std::string> texts;
    // Returns the stored value for k, or fallback when the engine never set that field.
    Num num(const std::string& k, Num fallback) const {
      auto it = nums.find(k);
      return it == nums.end() ? fallback : it->second;
    }
  };
  // Appends an empty record and returns its index, so the first record gets 0.
  RecordId add() {
    records_.emplace_back();
    return static_cast<RecordId>(records_.size() - 1);
  }
  std::vector<Record> records_;
};

}  // namespace

// The expected codes fit the floor of the mean, always as an int. (301+100)/2 = 200.5 gives 200,
// (−3+0)/2 = −1.5 gives −2, and (300.5+101)/2 = 200.75 gives 200 even though one input is a float.
TEST(Bringup, MidpointCode) {
  struct Case {
    Num a, b;
    std::int64_t code;
  };
  for (const Case& k :
       {Case{Num::of(301), Num::of(100), 200}, Case{Num::of(300), Num::of(101), 200}, Case{Num::of(0), Num::of(0), 0},
        Case{Num::of(-3), Num::of(0), -2}, Case{Num::of_float(300.5), Num::of(101), 200}}) {
    SCOPED_TRACE(k.a.str() + ", " + k.b.str());
    const Num m = midpoint_code(k.a, k.b);
    EXPECT_TRUE(m.is_int());
    EXPECT_EQ(m.int_value(), k.code);
  }
}

// position_of returns the table index that holds the code, for example 6 at 36. A code that is
// absent (7) throws ScopeError, and so does a code present twice.
TEST(Bringup, StartCodePositions) {
  VectorCodeTable table(build_code_spaces().pmix_code_space);
  EXPECT_EQ(position_of(table, 6), 36);
  EXPECT_EQ(position_of(table, 112), 56);
  EXPECT_EQ(position_of(table, 46), 16);
  EXPECT_THROW(position_of(table, 7), ScopeError);
  VectorCodeTable twice({6.0, 6.0});
  EXPECT_THROW(position_of(twice, 6), ScopeError);
}

// For every lane 0 to 3, each of the more than 100 names bring-up uses must exist in the built-in
// map.
TEST(Bringup, EveryNameIsInTheMapForLanesZeroToThree) {
  for (const char* lane : {"0", "1", "2", "3"}) {
    const auto names = bringup_names(lane);
    EXPECT_GT(names.size(), 100u);
    for (const auto& n : names) EXPECT_TRUE(phymap::PhyMap::builtin().find(n).has_value()) << n;
  }
}

// Lane "4" must fail with a Value error, and the board's access count proves that the check comes
// before any register access.
TEST(Bringup, UnknownLaneIsRefusedBeforeAnyAccess) {
  auto model = std::make_shared<phymodel::PhyModel>();
  eyeboard::Board board(model);
  ModelPort port(board);
  VectorCodeTable pmix(build_code_spaces().pmix_code_space);
  BringupLocals l{"4", Num::of(2048), &pmix, Num::of(40), &pmix};
  try {
    scope_init(port, l);
    FAIL() << "no error";
  } catch (const ScopeError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Value);
  }
  EXPECT_EQ(board.access_count(), 0u);
}

// Runs the full bring-up twice on a model with gates on, once with the DFE bypass off and once
// with it on. The planted DAC thresholds, IQC index and slicers decide which results are expected.
TEST(Bringup, WholeRunOnTheGatedModel) {
  for (int byp : {0, 1}) {
    SCOPED_TRACE("byp " + std::to_string(byp));
    phymodel::ModelConfig c;
    c.gates = true;
    auto& lane = c.lanes[0];
    lane.asic_dfe_bypass = byp;
    // The DAC selects and their thresholds differ with the bypass; after the run, the model's DAC
    // code for each select must equal its planted threshold.
    lane.dac_threshold = byp ? std::map<int, int>{{22, 241}, {21, 263}} : std::map<int, int>{{18, 237}, {17, 275}};
    lane.iqc_index = 39;
    lane.eye.centre = 32.0;
    // The slicer index depends on the bypass. The first value is the expected 1X code; without
    // bypass the second value is the expected 0X code, and with bypass the 0X code repeats the 1X
    // one.
    lane.slicers[byp ? 25 : 33] = {250.0, 262.0, 40.0, 4.0};
    lane.slicers[byp ? 29 : 34] = {245.0, 270.0, 37.0, 5.0};
    auto model = std::make_shared<phymodel::PhyModel>(c);
    eyeboard::Board board(model);
    ModelPort port(board);
    const CodeSpaces spaces = build_code_spaces();
    VectorCodeTable pmix(spaces.pmix_code_space);
    VectorCodeTable phs(spaces.phs_code_space);
    port.table = &pmix;
    // port.table points at the same pmix table that is passed in the locals, so the searches run
    // through the port see the table that bring-up uses.
    ASSERT_TRUE(scope_init(port, BringupLocals{"0", Num::of(2048), &pmix, Num::of(40), &phs}));
    for (const auto& [select, code] : lane.dac_threshold) EXPECT_EQ(model->dac_codes(0).at(select), code);
    EXPECT_EQ(port.results["iqc_code"], "39");
    EXPECT_EQ(port.results["phs_code"], "35");
    EXPECT_EQ(port.results["cal_slc_evn_1x_code"], "250");
    EXPECT_EQ(port.results["cal_slc_odd_1x_code"], "245");
    EXPECT_EQ(port.results["cal_slc_evn_0x_code"], byp ? "250" : "262");
    EXPECT_EQ(port.results["cal_slc_odd_0x_code"], byp ? "245" : "270");
    EXPECT_EQ(port.results["pttrn_list"], "4/4");
    EXPECT_EQ(port.results["nyquist"], "False");
    EXPECT_TRUE(port.lines.empty());
  }
}
