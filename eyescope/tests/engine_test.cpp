/*
 * Exercises the engine's measurement, searches and helpers against FakeIo, a scripted port whose
 * reads come from per-name lambdas, queues or the last written value. Its log of every access lets
 * each test count writes and reads exactly. plant_threshold ties the correlation counter to the
 * last DAC code written, so the searches can be checked for convergence to a known code. The tests
 * cover demo and polled measurement, cancellation and timeouts, the DAC and IQC searches with
 * their access counts and traces, walks that wrap the table, misalignment, rate decoding, the exit
 * writes and the code tables.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "eyescope/engine.hpp"
#include "fake_io.hpp"

using namespace eyescope;
using eyescope::testing::FakeIo;

namespace {

// These are the full lane-0 names the engine builds from lane and suffix; tests match log entries
// against them.
const std::string kCode = "LANE0_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL";
const std::string kEnable = "LANE0_ANA_RX_ANA_CAL_DAC_CTRL_EN_RX_ANA_CAL_DAC_CTRL_EN";
const std::string kStartName = "LANE0_RX_STAT_LD_VAL_1_SC1_START";
const std::string kDoneName = "LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE";
const std::string kCorrName = "LANE0_RX_STAT_STAT_CNT_3_STAT_CNT_3";
const std::string kSampName = "LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_14_0";
const std::string kVal = "LANE0_ANA_RX_ANA_IQC_BYP_OVRD_VAL";
const std::string kClk = "LANE0_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL";
const std::string kEnb = "LANE0_ANA_RX_ANA_IQC_BYP_OVRD_EN";

// Counters that fall with the DAC code: half the samples correlate at `threshold`.
void plant_threshold(FakeIo& io, std::int64_t threshold) {
  // Every measurement sees 2048 samples.
  io.scripts[kSampName] = [] { return Num::of(2048); };
  // Captures io by reference, so the script must not outlive it. For example, a code 10 above the
  // threshold gives p = 0.5 − 0.2 = 0.3 and a count of 614, and a code equal to the threshold
  // gives exactly 1024. At 25 or more codes away, p clamps to 0 or to 1.
  io.scripts[kCorrName] = [&io, threshold] {
    // count is used instead of operator[], so an unwritten code reads as 256 without being
    // inserted into last.
    std::int64_t code = io.last.count(kCode) ? io.last[kCode].int_value() : 256;
    double p = 0.5 - 0.02 * static_cast<double>(code - threshold);
    p = std::clamp(p, 0.0, 1.0);
    return Num::of(static_cast<std::int64_t>(std::lround(p * 2048)));
  };
}

}  // namespace

// In demo mode the log holds exactly the start write and then the two requested counters in order,
// and no cancel check is made.
TEST(Measure, DemoModeIsOneWriteThenTheCounterReads) {
  FakeIo io;
  auto counts = measure(io, "0", {reg::kCorr, reg::kSamp}, DoneRule::EqualsOne);
  ASSERT_TRUE(counts);
  ASSERT_EQ(io.log.size(), 3u);
  EXPECT_EQ(io.log[0].kind, 'W');
  EXPECT_EQ(io.log[0].name, kStartName);
  EXPECT_EQ(io.log[1].name, kCorrName);
  EXPECT_EQ(io.log[2].name, kSampName);
  EXPECT_EQ(io.cancel_checks, 0);
}

// With demo off, the done bit is read until it reads 1, and each poll checks for cancel once:
// three reads and three checks. The last access is the sample counter.
TEST(Measure, PollsTheDoneBitUntilItReadsOne) {
  FakeIo io;
  io.demo = false;
  io.queues[kDoneName] = {Num::of(0), Num::of(0), Num::of(1)};
  auto counts = measure(io, "0", {reg::kCorr, reg::kSamp}, DoneRule::EqualsOne);
  ASSERT_TRUE(counts);
  EXPECT_EQ(io.count('R', kDoneName), 3u);
  EXPECT_EQ(io.cancel_checks, 3);
  EXPECT_EQ(io.log.back().name, kSampName);
}

// The done bit stays 0 and cancel turns true once two polls have been made. measure then returns
// nothing without polling a third time.
TEST(Measure, CancelDuringTheWaitStopsBeforeTheNextRead) {
  FakeIo io;
  io.demo = false;
  int polls = 0;
  io.scripts[kDoneName] = [&polls] {
    ++polls;
    return Num::of(0);
  };
  io.cancel_when = [&polls] { return polls >= 2; };
  auto counts = measure(io, "0", {reg::kCorr, reg::kSamp}, DoneRule::EqualsOne);
  EXPECT_FALSE(counts);
  EXPECT_EQ(polls, 2);
}

// No script, queue or earlier write exists for the done bit, so it reads 0 forever. The 0.02 s
// limit then ends the wait with a Timeout whose message names lane 3.
TEST(Measure, ADoneBitThatNeverSetsTimesOutNamingTheLane) {
  FakeIo io;
  io.demo = false;
  io.limit = 0.02;
  try {
    (void)measure(io, "3", {reg::kCorr}, DoneRule::EqualsOne);
    FAIL() << "no timeout";
  } catch (const ScopeError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    EXPECT_NE(std::string(e.what()).find("lane 3"), std::string::npos);
  }
}

// Under the Truthy rule, a done value of 2 ends the wait on the first read, where EqualsOne would
// keep polling.
TEST(Measure, TruthyRuleEndsOnAnyTrueDoneValue) {
  FakeIo io;
  io.demo = false;
  io.queues["LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE"] = {Num::of(2)};
  ASSERT_TRUE(measure(io, "0", {reg::kCorr}, DoneRule::Truthy));
  EXPECT_EQ(io.count('R', kDoneName), 1u);
}

TEST(ClosestDelta, TieAndSignRules) {
  EXPECT_TRUE(closer(Num::of_float(3.0), Num::of_float(-3.0)));
  EXPECT_FALSE(closer(Num::of_float(-3.0), Num::of_float(-3.0)));
  EXPECT_TRUE(closer(Num::of_float(2.5), Num::of_float(-3.0)));
  EXPECT_TRUE(closer(Num::of(0), Num::of(0)));
  EXPECT_EQ(corr_delta(Num::of(1024), Num::of(2048), Num::of_float(0.5)).str(), "0.0");
}

// The 124 accesses are 2 + 8·5 + 16·5 + 2: two before the stages, five per binary and per linear
// step, and two after. The last access writes the enable, and the code is left at the threshold.
TEST(DacSearch, DefaultsMake124AccessesAndFindTheThreshold) {
  FakeIo io;
  plant_threshold(io, 300);
  auto best = dac_search(io, "0", DacSearchSettings{});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->str(), "300");
  EXPECT_EQ(io.log.size(), 124u);
  EXPECT_EQ(io.last[kCode].str(), "300");
  EXPECT_EQ(io.log.back().name, kEnable);
}

// With only seven binary steps and no linear stage, the log is 2 + 35 + 2 long. The final code
// write repeats the best code written during the last step, and the test expects that code to be
// even.
TEST(DacSearch, SevenBinaryStepsAndNoLinearStepRewriteTheLastCode) {
  FakeIo io;
  plant_threshold(io, 100);
  DacSearchSettings s;
  s.num_bin_steps = Num::of(7);
  s.num_lin_steps = Num::of(0);
  auto best = dac_search(io, "0", s);
  ASSERT_TRUE(best);
  EXPECT_EQ(io.log.size(), 2u + 7 * 5 + 2);
  const auto n = io.log.size();
  EXPECT_EQ(io.log[n - 2].value, best->str());
  EXPECT_EQ(io.log[n - 4].value, best->str());
  EXPECT_EQ(best->int_value() % 2, 0);
}

// A counter of 1024 in 2048 at level 0.5 gives a delta of exactly 0 at every code. Starting at 1,
// the three linear steps move down and clamp at 0, and the code is written 1 + 3 + 1 = 5 times.
TEST(DacSearch, ZeroDeltaMovesDownAndClampsHoldTheRange) {
  FakeIo io;
  io.scripts[kSampName] = [] { return Num::of(2048); };
  io.scripts[kCorrName] = [] { return Num::of(1024); };  // delta exactly 0 everywhere
  DacSearchSettings s;
  s.num_bin_steps = Num::of(0);
  s.num_lin_steps = Num::of(3);
  s.init_dac_code = Num::of(1);
  auto best = dac_search(io, "0", s);
  ASSERT_TRUE(best);
  // 1 -> 0 -> 0 -> 0; every zero delta replaces the best, the last measured code wins.
  EXPECT_EQ(best->str(), "0");
  EXPECT_EQ(io.count('W', kCode), 1u + 3 + 1);
}

// The trace has 27 lines: a header, 8 binary steps, a best line, a linear header and 16 linear
// steps. The best delta is printed as 32767 before any step has improved it.
TEST(DacSearch, TracesAtDebug99) {
  FakeIo io;
  io.debug99 = true;
  plant_threshold(io, 256);
  ASSERT_TRUE(dac_search(io, "0", DacSearchSettings{}));
  ASSERT_EQ(io.lines.size(), 1u + 8 + 1 + 1 + 16);
  EXPECT_EQ(io.lines[0], "init_dac_code = 256,init_bin_Step = 128,num_Bin_Steps = 8");
  EXPECT_EQ(io.lines[1].rfind("dac_code = ", 0), 0u);
  EXPECT_NE(io.lines[1].find(",bin_Step = 64"), std::string::npos);
  EXPECT_EQ(io.lines[9].rfind("best_corr_delta = 32767,best_dac_code = ", 0), 0u);
  EXPECT_EQ(io.lines[10], "num_lin_Steps = 16");
}

// Cancel is seen on the sixth check, so the search returns nothing, yet its last access still
// writes the enable.
TEST(DacSearch, CancelMidStageReturnsNothing) {
  FakeIo io;
  plant_threshold(io, 256);
  io.cancel_when = [&io] { return io.cancel_checks > 5; };
  EXPECT_FALSE(dac_search(io, "0", DacSearchSettings{}));
  EXPECT_EQ(io.log.back().name, kEnable);
}

// The planted counter follows a sine of the index distance to 37 with period 80, so it equals 1024
// at index 37. For example, index 30 gives p ≈ 0.5 + 0.5·sin(2π·7/80) ≈ 0.76. After 2 + 20·5
// search accesses the remaining accesses come in pairs, and the mixer ends on table[37].
TEST(IqcSearch, TwentyPassesThenWalkBack) {
  FakeIo io;
  const std::int64_t planted = 37;
  VectorCodeTable table(build_code_spaces().pmix_code_space);
  auto tbl = build_code_spaces().pmix_code_space;
  io.scripts[kSampName] = [] { return Num::of(2048); };
  io.scripts[kCorrName] = [&io, &tbl, planted] {
    // index of the code last written
    std::int64_t code = io.last[kVal].int_value();
    // Finds the table index of the last written value; a value not in the table gives the table
    // size.
    std::int64_t idx = std::find(tbl.begin(), tbl.end(), static_cast<double>(code)) - tbl.begin();
    double p = 0.5 + 0.5 * std::sin(2 * M_PI * static_cast<double>(planted - idx) / 80.0);
    return Num::of(std::lround(p * 2048));
  };
  IqcSearchSettings s{Num::of_float(0.5), Suffix::of("_ANA_RX_ANA_IQC_BYP_OVRD_VAL"),
                      Suffix::of("_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL"), Num::of(30)};
  auto best = iqc_search(io, "0", table, s);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, planted);
  const size_t walk_writes = io.log.size() - (2 + 20 * 5);
  EXPECT_EQ(walk_writes % 2, 0u);
  EXPECT_EQ(io.last[kVal].int_value(), static_cast<std::int64_t>(tbl[planted]));
}

// A count of 2000 gives a delta of 2000 − 2048·0.5 = 976.0. Moving up from index 3 of the
// four-entry table wraps to index 0, as the trace's iqc_code = 0 shows.
TEST(IqcSearch, OneEntryTableAndWrapping) {
  FakeIo io;
  io.scripts[kSampName] = [] { return Num::of(2048); };
  io.scripts[kCorrName] = [] { return Num::of(2000); };  // always positive: moves up
  VectorCodeTable table({10, 20, 30, 40});
  IqcSearchSettings s{Num::of_float(0.5), Suffix::of("_V"), Suffix::of("_C"), Num::of(3)};
  io.debug99 = true;
  auto best = iqc_search(io, "0", table, s);
  ASSERT_TRUE(best);
  EXPECT_EQ(*best, 3);  // the same delta every pass: the first index stays best
  EXPECT_EQ(io.lines[1], "best_corr_delta = 976.0,best_iqc_code = 3,iqc_code = 0");
}

// A suffix that is not text fails with this exact message, and the log proves it fails before any
// access.
TEST(IqcSearch, ANonTextSuffixFailsBeforeAnyAccess) {
  FakeIo io;
  VectorCodeTable table({10, 20});
  IqcSearchSettings s{Num::of_float(0.5), Suffix::other("int"), Suffix::other("int"), Num::of(0)};
  try {
    (void)iqc_search(io, "0", table, s);
    FAIL();
  } catch (const ScopeError& e) {
    EXPECT_STREQ(e.what(), "can only concatenate str (not \"int\") to str");
  }
  EXPECT_TRUE(io.log.empty());
}

// From position 78, three upward steps visit 79, 0 and 1 modulo 80. Each step takes four accesses
// (value, enable, clock, read), giving 12 entries, and the walk returns the last position, 1.
TEST(Walk, WrapsAroundTheTable) {
  auto spaces = build_code_spaces();
  VectorCodeTable table(spaces.pmix_code_space);
  FakeIo io;
  WalkSettings s{Num::of(3),
                 Num::of(1),
                 Num::of(78),
                 Suffix::of("_ANA_RX_ANA_IQC_BYP_OVRD_VAL"),
                 Suffix::of("_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL"),
                 Suffix::of("_ANA_RX_ANA_IQC_BYP_OVRD_EN")};
  EXPECT_EQ(walk_pmix(io, "0", table, s).str(), "1");
  ASSERT_EQ(io.log.size(), 12u);
  EXPECT_EQ(io.log[0].value, "94");  // position 79
  EXPECT_EQ(io.log[4].value, "78");  // position 0
  EXPECT_EQ(io.log[8].value, "76");  // position 1
  EXPECT_EQ(io.log[1].name, kEnb);
  EXPECT_EQ(io.log[2].name, kClk);
  EXPECT_EQ(io.log[3].kind, 'R');

  // One step down from 0 wraps to (0 − 1) mod 80 = 79.
  FakeIo back;
  s.num_iqc_steps = Num::of(1);
  s.incdec = Num::of(-1);
  s.init_iqc_code = Num::of(0);
  EXPECT_EQ(walk_pmix(back, "0", table, s).str(), "79");

  // −5 mod 80 = 75 steps, at four accesses each.
  FakeIo neg;
  s.num_iqc_steps = Num::of(-5);
  s.incdec = Num::of(1);
  walk_pmix(neg, "0", table, s);
  EXPECT_EQ(neg.log.size(), 75u * 4);

  // −80 mod 80 = 0 steps, so nothing is accessed and the start value 123 is returned unchanged.
  FakeIo none;
  s.num_iqc_steps = Num::of(-80);
  s.init_iqc_code = Num::of(123);
  EXPECT_EQ(walk_pmix(none, "0", table, s).str(), "123");
  EXPECT_TRUE(none.log.empty());
}

// A zero-length table makes the modulo by its size throw before any access.
TEST(Walk, EmptyTableFailsOnTheModulo) {
  VectorCodeTable table({});
  FakeIo io;
  WalkSettings s{Num::of(1), Num::of(1), Num::of(0), Suffix::of("_V"), Suffix::of("_C"), Suffix::of("_E")};
  EXPECT_THROW(walk_pmix(io, "0", table, s), ScopeError);
  EXPECT_TRUE(io.log.empty());
}

// Each row plants one value for each of the three counters and the expected flag; every call makes
// exactly four accesses.
TEST(Misalign, ClassifiesTheCounters) {
  struct Row {
    int corr1, corr3, samp, expect;
  } rows[] = {
      {1024, 1024, 2048, 2}, {512, 1024, 2048, 0}, {1024, 1800, 2048, 1}, {100, 2000, 2048, 1}, {0, 0, 2048, 0}};
  for (const auto& r : rows) {
    FakeIo io;
    io.queues["LANE0_RX_STAT_STAT_CNT_1_STAT_CNT_1"] = {Num::of(r.corr1)};
    io.queues[kCorrName] = {Num::of(r.corr3)};
    io.queues[kSampName] = {Num::of(r.samp)};
    auto flag = meas_misalign(io, "0");
    ASSERT_TRUE(flag);
    EXPECT_EQ(*flag, r.expect) << r.corr1 << " " << r.corr3;
    EXPECT_EQ(io.log.size(), 4u);
  }
  FakeIo zero;
  // With no scripts every counter reads 0, the sample count included, and the call throws.
  EXPECT_THROW((void)meas_misalign(zero, "0"), ScopeError);
}

// With the override enable at 1, the rate comes from the override field (2) and generation 2 is
// printed. For lane 2 the enable reads 0, so the ASIC rate field is read instead of the override
// rate, and adapt select 1 gives 4.
TEST(PhyRate, GenerationFromRateAndAdaptSelect) {
  FakeIo io;
  io.queues["LANE0.ASIC_RX_OVRD_IN_1.RATE_OVRD_EN"] = {Num::of(1)};
  io.queues["LANE0.ASIC_RX_OVRD_IN_1.RATE"] = {Num::of(2)};
  EXPECT_EQ(phy_rate(io, "0").str(), "2");
  ASSERT_EQ(io.lines.size(), 2u);
  EXPECT_EQ(io.lines[0], "PHY: rxX_rate= 2 rxX_adapt_sel= 0");
  EXPECT_EQ(io.lines[1], "PCIe GEN2");

  FakeIo asic;
  asic.queues["RAWLANE2.PCS_XF_RX_PCS_IN_5.RX_ADAPT_SEL"] = {Num::of(1)};
  EXPECT_EQ(phy_rate(asic, "2").str(), "4");
  EXPECT_EQ(asic.log[1].name, "LANE2.ASIC_RX_ASIC_IN_0.RATE");
  EXPECT_EQ(asic.count('R', "LANE2.ASIC_RX_OVRD_IN_1.RATE"), 0u);
}

// With pcs true there are eight writes: the fifth takes the callback's suffix behind LANE1, and
// the last writes 0x123, logged as 291, to the RAWLANE1 FSM control. Without pcs there are seven
// writes and none under RAWLANE.
TEST(ExitScope, SevenOrEightWrites) {
  FakeIo io;
  exit_scope(io, "1", true, Num::of(0x123), [] { return Suffix::of("_ANA_RX_ANA_IQC_DATA_OVRD_EN"); });
  ASSERT_EQ(io.log.size(), 8u);
  EXPECT_EQ(io.log[4].name, "LANE1_ANA_RX_ANA_IQC_DATA_OVRD_EN");
  EXPECT_EQ(io.log[7].name, "RAWLANE1_FSM_FSM_OVRD_CTL");
  EXPECT_EQ(io.log[7].value, "291");

  FakeIo no_pcs;
  exit_scope(no_pcs, "1", false, Num::of(0), [] { return Suffix::of("_ANA_RX_ANA_IQC_BYP_OVRD_EN"); });
  ASSERT_EQ(no_pcs.log.size(), 7u);
  for (const auto& a : no_pcs.log) EXPECT_EQ(a.name.find("RAWLANE"), std::string::npos);
}

// The pmix table is a permutation of 0, 2, …, 158, since sorted[i] = 2i. phs_code_space inverts
// the IQC table, so phs[iqc[j]] = j; for example iqc[7] = 8 gives phs[8] = 7.
TEST(CodeSpaces, TablesAndTheirInvariants) {
  auto t = build_code_spaces();
  ASSERT_EQ(t.pmix_code_space.size(), 80u);
  ASSERT_EQ(t.phs_code_space.size(), 80u);
  ASSERT_EQ(t.iqc_code_space.size(), 70u);
  ASSERT_EQ(t.pmux_code_space.size(), 80u);
  EXPECT_EQ(t.pmix_code_space[0], 78);
  EXPECT_EQ(t.pmix_code_space[39], 0);
  EXPECT_EQ(t.pmix_code_space[40], 144);
  EXPECT_EQ(t.pmix_code_space[79], 94);
  EXPECT_EQ(t.iqc_code_space[7], 8);
  EXPECT_EQ(t.iqc_code_space[69], 78);
  EXPECT_EQ(t.phs_code_space[7], 7);
  EXPECT_EQ(t.phs_code_space[8], 7);
  EXPECT_EQ(t.phs_code_space[79], 0);
  for (size_t j = 0; j < 70; ++j) {
    EXPECT_EQ(t.phs_code_space[static_cast<size_t>(t.iqc_code_space[j])], static_cast<double>(j));
  }
  std::vector<double> sorted = t.pmix_code_space;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < 80; ++i) EXPECT_EQ(sorted[i], 2.0 * static_cast<double>(i));
}

// A float 1.0 as direction or start makes the table position a non-integer. The walk fails with an
// Index error and the IQC search with a ScopeError, both before any access.
TEST(Walk, APositionThatIsNoIntegerFailsInTheTable) {
  VectorCodeTable table({10, 20, 30});
  FakeIo io;
  WalkSettings s{Num::of(1), Num::of_float(1.0), Num::of(0), Suffix::of("_V"), Suffix::of("_C"), Suffix::of("_E")};
  try {
    walk_pmix(io, "0", table, s);
    FAIL() << "no error";
  } catch (const ScopeError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Index);
  }
  EXPECT_TRUE(io.log.empty());
  IqcSearchSettings q{Num::of_float(0.5), Suffix::of("_V"), Suffix::of("_C"), Num::of_float(1.0)};
  EXPECT_THROW((void)iqc_search(io, "0", table, q), ScopeError);
  EXPECT_TRUE(io.log.empty());
}
