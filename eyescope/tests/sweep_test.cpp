// The eye sweep's control against a scripted ScopeIo and a recording host:
// geometry, the golden access log of a tiny window, access counts, the seven
// cancel places, failures, and what the plotter is handed.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include "eyescope/sweep.hpp"
#include "fake_io.hpp"

// Paths the build writes for this test program (suite_test_paths).
extern const char EYESCOPE_TEST_DATA[];

using namespace eyescope;
using eyescope::testing::FakeIo;

namespace {

// Suffixes for the bypass mixer fields; the lane prefix goes in front, as in "LANE0" + kBypVal.
const char* kBypVal = "_ANA_RX_ANA_IQC_BYP_OVRD_VAL";
const char* kBypClk = "_ANA_RX_ANA_IQC_BYPASS_ADJUST_CLK_VAL";
const char* kBypEnb = "_ANA_RX_ANA_IQC_BYP_OVRD_EN";

// The host records into the io's log, so the log shows delayed writes and
// flushes in their place among the register accesses.
class FakeHost : public SweepHost {
 public:
  // The host writes 'D' and 'F' entries into the io's log. accesses() skips them, while render
  // shows them.
  explicit FakeHost(FakeIo& io) : io_(io) {}
  void set_delayed_write(bool on) override {
    delayed = on;
    io_.log.push_back({'D', "delayed_write", on ? "1" : "0"});
  }
  // Throws once the flush count reaches fail_flush_at; 0 never throws.
  void flush() override {
    ++flushes;
    io_.log.push_back({'F', "flush", ""});
    if (fail_flush_at && flushes == fail_flush_at) throw std::runtime_error("board gone");
  }
  bool debug_enabled() override { return debug; }
  // A name is unknown only if it contains `unknown`; with unknown empty, every name counts as
  // known.
  bool knows(const std::string& name) override { return name.find(unknown) == std::string::npos || unknown.empty(); }
  void store_walk(std::int64_t init, std::int64_t steps, std::int64_t incdec) override {
    walks.push_back({init, steps, incdec});
  }
  // Keeps a copy of the combined matrix from each call, so earlier frames stay as they were.
  void column_done(const SweepGeometry&, const Matrix& combined) override { plots.push_back(combined); }

  bool delayed = false;
  bool debug = false;
  int flushes = 0;
  int fail_flush_at = 0;
  std::string unknown;
  std::vector<std::array<std::int64_t, 3>> walks;
  std::vector<Matrix> plots;

 private:
  FakeIo& io_;
};

// The expected geometry fits a sweep offset equal to the smallest distance of the four slicer
// codes from 0 or 512. Here that is min(190, 512 − 310) = 190; in tiny it is min(20, 512 − 500) =
// 12.
SweepSettings defaults() {
  const CodeSpaces t = build_code_spaces();
  SweepSettings s;
  s.pmix_code_space = t.pmix_code_space;
  s.iqc_code_space = t.iqc_code_space;
  s.phs_steps_pmix = t.phs_steps_pmix;
  s.iqc_code = 36;
  s.phs_code = 32;
  for (int p : {0, 2, 4, 6}) s.patterns.push_back({p, std::to_string(p)});
  s.cal_slc_evn_1x_code = 300;
  s.cal_slc_evn_0x_code = 200;
  s.cal_slc_odd_1x_code = 310;
  s.cal_slc_odd_0x_code = 190;
  s.reg_iqc_val = Suffix::of(kBypVal);
  s.reg_iqc_clk = Suffix::of(kBypClk);
  s.reg_iqc_enb = Suffix::of(kBypEnb);
  return s;
}

// A small window: 4 columns on a grid of 2 phases per unit interval, 4 DAC rows
// of 6 codes of which the middle two are measured.
SweepSettings tiny() {
  SweepSettings s = defaults();
  s.pmix_code_space = {10, 12, 14, 16, 18};
  s.iqc_code_space = {0, 1, 3, 4};
  s.phs_steps_pmix = 2;
  s.phs_step = 1;
  s.iqc_code = 1;
  s.phs_code = 1;
  s.patterns = {{4, "4"}};
  s.cal_slc_evn_1x_code = 500;
  s.cal_slc_odd_1x_code = 20;
  s.cal_slc_evn_0x_code = 300;
  s.cal_slc_odd_0x_code = 300;
  s.dac_step = 6;  // sweep offset 12: 4 rows
  s.dac_step_offset = 1;
  return s;
}

// One line per log entry, "kind name value", with the value left out when it is empty as for
// flushes. The output is compared byte for byte with the golden file.
std::string render(const FakeIo& io) {
  std::ostringstream out;
  for (const auto& a : io.log) out << a.kind << ' ' << a.name << (a.value.empty() ? "" : " " + a.value) << '\n';
  return out.str();
}

// Counts only register writes and reads, not the host's delayed-write and flush entries.
size_t accesses(const FakeIo& io) {
  size_t n = 0;
  for (const auto& a : io.log) n += (a.kind == 'W' || a.kind == 'R') ? 1 : 0;
  return n;
}

// The default 1024 in 2048 is exactly half.
FakeIo counting_io(int corr = 1024, int samp = 2048) {
  FakeIo io;
  io.scripts["LANE0_RX_STAT_STAT_CNT_3_STAT_CNT_3"] = [corr] { return Num::of(corr); };
  io.scripts["LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_14_0"] = [samp] { return Num::of(samp); };
  return io;
}

}  // namespace

// There are 189 y points spanning a scale of 475 from −237.5. The 27 columns run from −17 to +9
// steps of 2/35 UI, so column 17 is x = 0.
TEST(SweepGeometry, DefaultsAndTheEdgeCodes) {
  const SweepGeometry g = sweep_geometry(defaults());
  EXPECT_EQ(g.sweep_offset, 190);
  EXPECT_EQ(g.num_dac_steps, 190);
  EXPECT_DOUBLE_EQ(g.scale, 475.0);
  ASSERT_EQ(g.y_axis.size(), 189u);
  EXPECT_DOUBLE_EQ(g.y_axis[0], -237.5);
  EXPECT_NEAR(g.y_axis[1] - g.y_axis[0], 475.0 / 189, 1e-12);
  EXPECT_DOUBLE_EQ(g.phs_step_ui, 2.0 / 35);
  EXPECT_EQ(g.num_phs_steps, 27);
  EXPECT_EQ(g.walk_in, 18);
  ASSERT_EQ(g.x_axis.size(), 27u);
  EXPECT_NEAR(g.x_axis.front(), -17 * 2.0 / 35, 1e-12);
  EXPECT_NEAR(g.x_axis.back(), 9 * 2.0 / 35, 1e-12);
  EXPECT_NEAR(g.x_axis[17], 0.0, 1e-12);
}

// Each edit is applied alone to the defaults. The empty log shows that every check runs before the
// first register access.
TEST(SweepGeometry, DegenerateWindowsFailBeforeAnyAccess) {
  struct Case {
    const char* label;
    void (*edit)(SweepSettings&);
    ErrorKind kind;
  };
  const Case cases[] = {
      {"dac_step 0", [](SweepSettings& s) { s.dac_step = 0; }, ErrorKind::ZeroDivision},
      {"phs_step 0", [](SweepSettings& s) { s.phs_step = 0; }, ErrorKind::ZeroDivision},
      {"code at 0", [](SweepSettings& s) { s.cal_slc_odd_0x_code = 0; }, ErrorKind::Value},
      {"code at 512", [](SweepSettings& s) { s.cal_slc_evn_1x_code = 512; }, ErrorKind::Value},
      {"dac_step beyond the window", [](SweepSettings& s) { s.dac_step = 400; }, ErrorKind::Value},
      {"one column", [](SweepSettings& s) { s.phs_step = 60; }, ErrorKind::Value},
      {"negative row offset", [](SweepSettings& s) { s.dac_step_offset = -1; }, ErrorKind::Value},
      {"rate beyond 7", [](SweepSettings& s) { s.rate_rx = 9; }, ErrorKind::Value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SweepSettings s = defaults();
    c.edit(s);
    FakeIo io;
    FakeHost host(io);
    try {
      (void)run_sweep(io, host, s);
      ADD_FAILURE() << "no error";
    } catch (const ScopeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    EXPECT_TRUE(io.log.empty());
  }
}

TEST(Sweep, GoldenAccessLogOfATinyWindow) {
  SweepSettings s = tiny();
  FakeIo io = counting_io();
  io.demo = false;
  // The first measurement polls once more; after the queue empties, reads fall back on last, so
  // every later wait ends on its first poll.
  io.queues["LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE"] = {Num::of(0), Num::of(1)};  // reference waits once
  io.last["LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE"] = Num::of(1);
  FakeHost host(io);
  host.debug = true;
  ASSERT_TRUE(run_sweep(io, host, s));
  std::ifstream golden(std::string(EYESCOPE_TEST_DATA) + "/sweep_tiny.log");
  ASSERT_TRUE(golden) << "golden file missing";
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(render(io), want.str());
  // With debug on, exactly one header line is printed for the single pattern.
  EXPECT_EQ(io.lines, std::vector<std::string>{"EYE PLOT: pattern =  4, corr =  0.5\n"});
}

// A = P [27 + 2m + 4W + k0 + R N (6 + S (3 + k))], W the mixer positions
// walked per pattern (counted here from the walk's value-field writes).
TEST(Sweep, AccessCountsFollowTheFormula) {
  struct Case {
    const char* label;
    std::vector<int> patterns;
    const char* data_msk;
    int polls;  // done-bit reads per measurement (0: demo)
    std::int64_t sample_loop;
    int corr;
    std::int64_t offset;
    std::int64_t rate;
  };
  const Case cases[] = {
      {"defaults, four patterns", {0, 2, 4, 6}, "all", 0, 1, 1024, 0, 0},
      {"even mask, polled twice", {2, 6}, "even", 2, 1, 1024, 0, 0},
      {"odd mask, three tries of zero", {4}, "odd", 0, 3, 0, 0, 0},
      {"no tries", {0, 2}, "all", 1, 0, 7, 0, 0},
      {"rows skipped at both ends", {6}, "all", 0, 1, 99, 40, 0},
      {"rate 1", {0}, "all", 0, 1, 5, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SweepSettings s = defaults();
    s.patterns.clear();
    for (int p : c.patterns) s.patterns.push_back({p, std::to_string(p)});
    s.data_msk = c.data_msk;
    s.sample_loop = c.sample_loop;
    s.dac_step_offset = c.offset;
    s.rate_rx = c.rate;
    FakeIo io = counting_io(c.corr);
    io.demo = c.polls == 0;
    int polls_left = c.polls;
    // Returns 1 on every polls-th read and then restarts the count, so each measurement reads the
    // done bit exactly polls times. With polls 0, demo mode is on and the script is never read.
    io.scripts["LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE"] = [&polls_left, &c] {
      if (--polls_left == 0) {
        polls_left = c.polls;
        return Num::of(1);
      }
      return Num::of(0);
    };
    FakeHost host(io);
    auto r = run_sweep(io, host, s);
    ASSERT_TRUE(r);
    const std::int64_t P = static_cast<std::int64_t>(c.patterns.size());
    const std::int64_t N = r->geometry.num_phs_steps;
    // The offset rows are left out at both ends, for example 190 − 2·40 = 110.
    const std::int64_t R = r->geometry.num_dac_steps - 2 * c.offset;
    const std::int64_t m = std::string(c.data_msk) == "all" ? 0 : 1;
    const std::int64_t k = c.polls;
    // A nonzero counter ends the tries after one, so three tries with a counter of 7 count 1. A
    // zero counter uses every try (3), and sample_loop 0 gives 0.
    const std::int64_t S = c.corr > 0 ? std::min<std::int64_t>(1, c.sample_loop) : c.sample_loop;
    const std::int64_t walked = static_cast<std::int64_t>(io.count('W', std::string("LANE0") + kBypVal));
    ASSERT_EQ(walked % P, 0);
    const std::int64_t W = walked / P;
    // For the defaults case, P = 4, N = 27, R = 190, S = 1, k = m = 0, so A = 4·(27 + 4W + 5130·9)
    // = 4·(46197 + 4W).
    const std::int64_t A = P * (27 + 2 * m + 4 * W + k + R * N * (6 + S * (3 + k)));
    EXPECT_EQ(static_cast<std::int64_t>(accesses(io)), A);
    // Two flushes per measured point.
    EXPECT_EQ(host.flushes, P * R * N * 2);
    EXPECT_FALSE(host.delayed);
    // The mixer ends every pattern where bring-up left it, moved only by one
    // position per latch.
    EXPECT_EQ(host.walks.size(), static_cast<size_t>(P * 2 * N));
    // iqc_code in the defaults is 36.
    EXPECT_EQ(io.last.at(std::string("LANE0") + kBypVal).int_value(), static_cast<std::int64_t>(s.pmix_code_space[36]));
  }
}

TEST(Sweep, CancelAtEachOfTheSevenPlaces) {
  // Each place is reached on a known cancel check; demo off so the waits check.
  struct Case {
    const char* label;
    int check;  // 1-based number of the cancel check that sees the flag
  };
  // Checks in order: pattern start (1), reference wait (2), 18 walk-in steps
  // (3..20), first column (21), first row (22), first point's wait (23), ...
  const Case cases[] = {{"pattern start", 1}, {"reference wait", 2}, {"walk to the window", 10},
                        {"column", 21},       {"row", 22},           {"point wait", 23},
                        {"walk back", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SweepSettings s = defaults();
    s.patterns = {{2, "2"}};
    s.cal_slc_evn_1x_code = s.cal_slc_evn_0x_code = s.cal_slc_odd_1x_code = s.cal_slc_odd_0x_code = 256;
    s.dac_step = 128;  // 4 rows
    FakeIo io = counting_io();
    io.demo = false;
    io.last["LANE0_RX_STAT_SMPL_CNT1_SMPL_CNT1_DONE"] = Num::of(1);
    FakeHost host(io);
    int target = c.check;
    if (target == 0) {
      // The first walk-back check: after 27 columns of 4 rows with one wait each.
      target = 2 + 18 + 27 * (1 + 4 * 2) + 1;
    }
    io.cancel_when = [&io, target] { return io.cancel_checks == target; };
    auto r = run_sweep(io, host, s);
    EXPECT_FALSE(r);
    // The check count stopping at the target shows the run ends at that check without making
    // another.
    EXPECT_EQ(io.cancel_checks, target);
    EXPECT_FALSE(host.delayed);
    if (c.check == 0) {
      ASSERT_FALSE(io.log.empty());
      // When cancel comes on the walk back, all 27 columns have already been plotted.
      EXPECT_EQ(host.plots.size(), 27u);
    }
  }
}

TEST(Sweep, ZeroSampleCountRaisesAndLeavesDelayedWriteOff) {
  SweepSettings s = defaults();
  FakeIo io = counting_io(5, 0);
  FakeHost host(io);
  try {
    (void)run_sweep(io, host, s);
    FAIL() << "no error";
  } catch (const ScopeError& e) {
    // A sample count of 0 gives ZeroDivision, and delayed write is still turned off afterwards.
    EXPECT_EQ(e.kind(), ErrorKind::ZeroDivision);
  }
  EXPECT_FALSE(host.delayed);
}

TEST(Sweep, AFailingFlushClearsDelayedWrite) {
  for (int at : {1, 2, 7}) {
    SCOPED_TRACE(at);
    FakeIo io = counting_io();
    FakeHost host(io);
    host.fail_flush_at = at;
    // The host's runtime_error reaches the caller unchanged. The last log entry is the delayed
    // write being turned off, so nothing is accessed after that.
    EXPECT_THROW((void)run_sweep(io, host, defaults()), std::runtime_error);
    EXPECT_FALSE(host.delayed);
    EXPECT_EQ(io.log.back().kind, 'D');
  }
}

TEST(Sweep, UnknownNamesFailBeforeTheFirstAccess) {
  for (const char* unknown : {"LANE0_RX_STAT_STAT_CNT_3", "_IQC_BYP_OVRD_EN"}) {
    SCOPED_TRACE(unknown);
    FakeIo io = counting_io();
    FakeHost host(io);
    host.unknown = unknown;
    try {
      (void)run_sweep(io, host, defaults());
      ADD_FAILURE() << "no error";
    } catch (const ScopeError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Value);
      // The message must name the unknown part, and the empty log shows the check comes first.
      EXPECT_NE(std::string(e.what()).find(unknown), std::string::npos) << e.what();
    }
    EXPECT_TRUE(io.log.empty());
  }
}

TEST(Sweep, PlotterGetsOneSumPerColumnAndPattern) {
  SweepSettings s = defaults();
  FakeIo io = counting_io();
  // A ratio that rises with the even slicer's code gives a nonzero difference.
  io.scripts["LANE0_RX_STAT_STAT_CNT_3_STAT_CNT_3"] = [&io] {
    // The counter equals the last DAC code written, so its ratio rises with the code.
    return Num::of(io.last["LANE0_ANA_RX_DAC_CTRL_RX_ANA_CAL_DAC_CTRL"].int_value());
  };
  FakeHost host(io);
  auto r = run_sweep(io, host, s);
  ASSERT_TRUE(r);
  // There are 4 patterns × 27 columns = 108 frames, each 189 × 27.
  ASSERT_EQ(host.plots.size(), 4u * 27u);
  for (const Matrix& m : host.plots) {
    EXPECT_EQ(m.rows, 189u);
    EXPECT_EQ(m.cols, 27u);
  }
  // Patterns fill in column by column: the first frame has one column.
  EXPECT_GT(host.plots.front().at(5, 0), 0.0);
  EXPECT_EQ(host.plots.front().at(5, 1), 0.0);
  EXPECT_EQ(r->diff.n, 4u);
  ASSERT_TRUE(r->pairs);
  // Both pairs are present because patterns 0, 2, 4 and 6 are all swept.
  EXPECT_TRUE(r->pairs->one_x.present && r->pairs->zero_x.present);
}

TEST(Sweep, WalkBackEndsOnBringUpsExactIndex) {
  struct Case {
    const char* label;
    std::int64_t iqc, phs, phs_step, rate;
  };
  const Case cases[] = {{"on the grid", 36, 32, 2, 0},
                        {"off the grid (7)", 7, 7, 2, 0},
                        {"off the grid (79)", 79, 0, 2, 1},
                        {"off the grid, no walk-back step", 15, 14, 35, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SweepSettings s = defaults();
    s.patterns = {{0, "0"}, {6, "6"}};
    s.iqc_code = c.iqc;
    s.phs_code = c.phs;
    s.phs_step = c.phs_step;
    s.rate_rx = c.rate;
    s.dac_step = 95;
    FakeIo io = counting_io();
    FakeHost host(io);
    ASSERT_TRUE(run_sweep(io, host, s));
    // Even when iqc_code is off the phase grid, the mixer must end on exactly that index,
    // including with phs_step 35.
    EXPECT_EQ(io.last.at(std::string("LANE0") + kBypVal).int_value(),
              static_cast<std::int64_t>(s.pmix_code_space[static_cast<size_t>(c.iqc)]));
    // The second pattern starts from the same index.
    const size_t per_pattern = host.walks.size() / 2;
    // Each pattern records the same number of walks, so this index is the first walk of the second
    // pattern.
    EXPECT_EQ(host.walks[per_pattern][0], c.iqc);
  }
}

TEST(Sweep, EmptyPatternListTouchesNothing) {
  SweepSettings s = defaults();
  s.patterns.clear();
  FakeIo io;
  FakeHost host(io);
  auto r = run_sweep(io, host, s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(io.log.empty());
  EXPECT_TRUE(host.plots.empty());
  EXPECT_EQ(r->diff.n, 0u);
  // Even with no pattern the combined matrix keeps the geometry's 189 rows; the diff count is 0
  // and there are no pairs.
  EXPECT_EQ(r->combined.rows, 189u);
  EXPECT_FALSE(r->pairs);
}

TEST(EyeMatrices, DifferencesSmoothingAndPairs) {
  // D = 6 rows (5 differences), N = 2 columns, patterns 0, 2, 4.
  EyeMatrices m(3, 6, 2);
  const double ramp[3][6] = {{0, 1, 3, 6, 10, 15}, {0, 0, 0, 0, 0, 0}, {5, 4, 3, 2, 1, 0}};
  for (size_t p = 0; p < 3; ++p)
    for (size_t r = 0; r < 6; ++r) m.raw(p, r, 0) = ramp[p][r];
  // Only column 0 is filled and updated, so column 1 of every sum stays 0.
  for (size_t p = 0; p < 3; ++p) (void)m.column_update(p, 0);
  // Pattern 0's differences 1 2 3 4 5, pattern 4's 1 1 1 1 1: sums 2 3 4 5 6;
  // smoothing A changes rows 2..3 (D - 3 = 3) to three-row sums.
  const Matrix& xd = m.combined();
  const double want[5] = {2, 3, 3 + 4 + 5, 4 + 5 + 6, 6};
  for (size_t r = 0; r < 5; ++r) {
    EXPECT_DOUBLE_EQ(xd.at(r, 0), want[r]) << r;
    EXPECT_DOUBLE_EQ(xd.at(r, 1), 0.0);
  }
  auto pairs = m.pair_sums({0, 2, 4}, false);
  ASSERT_TRUE(pairs);
  EXPECT_FALSE(pairs->one_x.present);  // pattern 6 missing
  ASSERT_TRUE(pairs->zero_x.present);
  // 0X = patterns 2 + 0: 1 2 3 4 5, smoothing B changes row 2 only (D - 4 = 2).
  const double want0x[5] = {1, 2, 2 + 3 + 4, 4, 5};
  for (size_t r = 0; r < 5; ++r) EXPECT_DOUBLE_EQ(pairs->zero_x.sum.at(r, 0), want0x[r]) << r;
  // The test expects no pairs when the flag is true, or when the list holds only patterns 0 and 2.
  EXPECT_FALSE(m.pair_sums({0, 2, 4}, true));
  EXPECT_FALSE(m.pair_sums({0, 2}, false));
}

TEST(EyeMatrices, FourDifferenceRows) {
  Matrix a(4, 1), b(4, 1);
  for (size_t r = 0; r < 4; ++r) a.at(r, 0) = b.at(r, 0) = static_cast<double>(r + 1);
  // With 1, only row 2 becomes the three-row sum 2 + 3 + 4 = 9; with 2, no row changes.
  smooth_rows(a, 1);
  smooth_rows(b, 2);
  EXPECT_EQ(a.v, (std::vector<double>{1, 2, 2 + 3 + 4, 4}));
  EXPECT_EQ(b.v, (std::vector<double>{1, 2, 3, 4}));
}
