// gemmgauge: result lines, unsupported types, the raised leading dimension,
// the process exits on injected failures, and results against the oracle.
#include "gemmgauge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gemm_cases.h"
#include "gemm_core.h"
#include "hx/hx_testing.h"
#include "testkit/capture.h"

using testing::HasSubstr;

namespace {

class GemmGauge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hx::testing::load_topology_text("cards 1\n"), hxSuccess);
    hx::testing::clear_faults();
    ASSERT_EQ(hxSetDevice(0), hxSuccess);
    hxGetLastError();
  }
  void TearDown() override { hx::testing::clear_faults(); }
};

// Runs the case's BLAS call once and compares the device C with the oracle
// computed from the device copies of A and B.
template <class Test>
void check_against_oracle(int random_mode, uint64_t m, uint64_t n, uint64_t k, uint64_t lda, uint64_t ldb,
                          uint64_t ldc) {
  g_random_mode = random_mode;
  Test t(gemmgauge::Shape{false, true, m, n, k, lda, ldb, ldc}, 1, 0);
  SCOPED_TRACE(t.name);
  ASSERT_EQ(t.runSingleTest(), 0);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  const size_t a_bytes = t.lda * t.k * sizeof(*t.hA), b_bytes = t.ldb * t.k * sizeof(*t.hB);
  const size_t c_elem = t.typeC == HXBLAS_R_64F ? 8 : t.typeC == HXBLAS_R_32F ? 4 : 2;
  std::vector<unsigned char> A(a_bytes), B(b_bytes), C(t.ldc * t.n * c_elem), want;
  ASSERT_EQ(hxMemcpy(A.data(), t.dA, a_bytes, hxMemcpyDeviceToHost), hxSuccess);
  ASSERT_EQ(hxMemcpy(B.data(), t.dB, b_bytes, hxMemcpyDeviceToHost), hxSuccess);
  ASSERT_EQ(hxMemcpy(C.data(), t.dC, C.size(), hxMemcpyDeviceToHost), hxSuccess);
  want = C;
  hxblas_core::GemmArgs args;
  ASSERT_EQ(
      hxblas_core::prepare(args, 0, 1, int(t.m), int(t.n), int(t.k), &t.alpha, A.data(), t.typeA, int(t.lda), B.data(),
                           t.typeB, int(t.ldb), &t.beta, want.data(), t.typeC, int(t.ldc), t.computeType, -1),
      HXBLAS_STATUS_SUCCESS);
  hxblas_core::gemm_reference(args);
  size_t mismatches = 0;
  for (uint64_t j = 0; j < t.n; ++j)
    for (uint64_t i = 0; i < t.m; ++i) {
      const size_t at = (j * t.ldc + i) * c_elem;
      if (c_elem == 8) {
        double g, w;
        std::memcpy(&g, &C[at], 8);
        std::memcpy(&w, &want[at], 8);
        mismatches += std::abs(g - w) > 1e-12 * (1 + std::abs(w));
      } else if (c_elem == 4) {
        float g, w;
        std::memcpy(&g, &C[at], 4);
        std::memcpy(&w, &want[at], 4);
        mismatches += std::abs(g - w) > 1e-4f * (1 + std::abs(w));
      } else {
        // 16-bit outputs: the fast path and the oracle round one float each,
        // so they may differ by one unit in the last place.
        uint16_t g, w;
        std::memcpy(&g, &C[at], 2);
        std::memcpy(&w, &want[at], 2);
        mismatches += std::abs(int(g) - int(w)) > 1;
      }
    }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace

TEST_F(GemmGauge, EveryTypeMatchesTheOracle) {
  using namespace gemmgauge;
  check_against_oracle<blasTestFP16>(1, 24, 20, 16, 0, 0, 0);
  check_against_oracle<blasTestBF16>(1, 24, 20, 16, 30, 0, 0);
  check_against_oracle<blasTestI8>(2, 24, 20, 16, 0, 25, 0);
  check_against_oracle<blasTestTF32>(1, 24, 20, 16, 0, 0, 26);
  check_against_oracle<blasTestFP32>(1, 17, 9, 33, 20, 11, 19);
  check_against_oracle<blasTestFP64>(2, 17, 9, 33, 0, 0, 0);
}

TEST_F(GemmGauge, PrintsTwoLinesAndReturnsTheRate) {
  testkit::Capture capture(testkit::Stream::out);
  const double rate = run(4, 1, 3, 32, 16, 8, 0, 0, 0);
  const std::string out = capture.text();
  EXPECT_GT(rate, 0.0);
  EXPECT_THAT(out, testing::StartsWith("[DataType:FP32]isEx:1,trans:NT,m:32,n:16,k:8,lda:32,ldb:16,ldc:32\n"
                                       "Time(us):"));
  EXPECT_THAT(out, HasSubstr(",Tflops:"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_EQ(g_random_mode, 1);
}

TEST_F(GemmGauge, RaisedLeadingDimensionIsPrintedAsUsed) {
  testkit::Capture capture(testkit::Stream::out);
  run(5, 2, 1, 16, 8, 4, 40, 3, 2);  // lda above its minimum kept, ldb and ldc raised
  const std::string out = capture.text();
  EXPECT_THAT(out, HasSubstr("[DataType:FP64]isEx:1,trans:NT,m:16,n:8,k:4,lda:40,ldb:8,ldc:16\n"));
}

TEST_F(GemmGauge, UnsupportedTypeReturnsAndPrintsNothing) {
  testkit::Capture capture(testkit::Stream::out);
  EXPECT_EQ(run(6, 1, 1, 8, 8, 8, 0, 0, 0), -1000.0);
  EXPECT_EQ(run(-1, 1, 1, 8, 8, 8, 0, 0, 0), -1000.0);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(GemmGauge, ZeroIterationsTakeTheRawClockDifference) {
  testkit::Capture capture(testkit::Stream::out);
  run(0, 0, 0, 8, 8, 8, 0, 0, 0);
  const std::string out = capture.text();
  EXPECT_THAT(out, HasSubstr("[DataType:FP16]isEx:1,trans:NT,m:8,n:8,k:8,lda:8,ldb:8,ldc:8\nTime(us):"));
}

// Nothing timed (no iterations, so mostly no clock tick between the two reads)
// is no work measured: rate 0, never an infinite one; the printed rate is the
// returned one.
TEST_F(GemmGauge, ZeroMeasuredTimeGivesRateZero) {
  for (int dtype : {5, 0, 4}) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      SCOPED_TRACE("dtype " + std::to_string(dtype) + ", attempt " + std::to_string(attempt));
      testkit::Capture capture(testkit::Stream::out);
      const double rate = run(dtype, 1, 0, 128, 128, 128, 128, 128, 128);
      const std::string out = capture.text();
      const std::size_t time_at = out.find("Time(us):");
      const std::size_t rate_at = out.find(",Tflops:");
      ASSERT_NE(time_at, std::string::npos) << out;
      ASSERT_NE(rate_at, std::string::npos) << out;
      const double time_us = std::strtod(out.c_str() + time_at + 9, nullptr);
      const double printed = std::strtod(out.c_str() + rate_at + 8, nullptr);
      EXPECT_TRUE(std::isfinite(rate)) << out;
      EXPECT_GE(rate, 0.0) << out;
      EXPECT_NEAR(printed * 1000, rate, 0.001) << out;  // printed in TFLOP/s to 6 places
      if (time_us == 0.0) {
        EXPECT_EQ(rate, 0.0) << out;
        EXPECT_THAT(out, HasSubstr("Time(us):0.000000,Tflops:0.000000\n"));
      }
    }
  }
}

// No timed call (0 or fewer iterations) is no work measured: rate 0 whatever
// the clock read between its two waits, also when it ticked. The runs go on
// until the clock has ticked in a few of them (about one run in six here).
TEST_F(GemmGauge, NoTimedCallGivesRateZeroWhateverTheClockReads) {
  int ticked = 0;
  for (int attempt = 0; attempt < 1000 && ticked < 5; ++attempt) {
    const int iterations = attempt % 2 ? 0 : -1;
    SCOPED_TRACE("attempt " + std::to_string(attempt) + ", iterations " + std::to_string(iterations));
    testkit::Capture capture(testkit::Stream::out);
    const double rate = run(4, 1, iterations, 8, 8, 8, 8, 8, 8);
    const std::string out = capture.text();
    const std::size_t time_at = out.find("Time(us):");
    ASSERT_NE(time_at, std::string::npos) << out;
    ticked += std::strtod(out.c_str() + time_at + 9, nullptr) > 0.0;
    ASSERT_EQ(rate, 0.0) << out;
    ASSERT_THAT(out, testing::EndsWith(",Tflops:0.000000\n"));
  }
  EXPECT_GT(ticked, 0) << "the clock never ticked between the two waits";
}

TEST_F(GemmGauge, EverySixTypesRun) {
  testkit::Capture capture(testkit::Stream::out);
  for (int dtype = 0; dtype < 6; ++dtype) EXPECT_GT(run(dtype, 1, 2, 16, 16, 16, 0, 0, 0), 0.0) << dtype;
  const std::string out = capture.text();
  for (const char* name : {"FP16", "BF16", "I8", "TF32", "FP32", "FP64"})
    EXPECT_THAT(out, HasSubstr(std::string("[DataType:") + name + "]"));
}

using GemmGaugeDeath = GemmGauge;

// In the child, standard output goes to standard error so that the message
// the library prints before it exits can be matched.
static void run_failing(const char* faults, int dtype) {
  dup2(2, 1);
  hx::testing::set_faults(faults);
  run(dtype, 1, 2, 8, 8, 8, 0, 0, 0);
}

TEST_F(GemmGaugeDeath, FailedAllocationExitsWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_failing("hxMalloc:1", 4), testing::ExitedWithCode(1), "Error Allocating Memory for dA:999\n");
  EXPECT_EXIT(run_failing("hxMalloc:3:2", 1), testing::ExitedWithCode(1), "Error Allocating Memory for dC:2\n");
}

TEST_F(GemmGaugeDeath, NegativeSizeExitsAsAnAllocationFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        run(4, 1, 1, -1, 8, 8, 0, 0, 0);
      },
      testing::ExitedWithCode(1), "Error Allocating Memory for hA:2\n");
}

TEST_F(GemmGaugeDeath, FailedCopyExitsWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_failing("hxMemcpy:2", 5), testing::ExitedWithCode(2), "Error copying data from hB to dB:999\n");
}

TEST_F(GemmGaugeDeath, FailedBlasCallExitsWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The ten warm-up calls are not checked; the 11th queued product is the
  // first timed call.
  EXPECT_EXIT(run_failing("hxLaunchHostFunc:11", 0), testing::ExitedWithCode(3), "BLAS FAILED WITH ERROR CODE:4\n");
}

TEST_F(GemmGaugeDeath, FailedSynchroniseAfterTheTimedCallsExitsWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first stream wait starts the clock; the second ends the timed calls.
  EXPECT_EXIT(run_failing("hxStreamSynchronize:2", 4), testing::ExitedWithCode(3), "BLAS FAILED WITH ERROR CODE:999\n");
}

// A case whose type combination the BLAS does not provide (float inputs with
// a double compute type).
static void run_unsupported() {
  dup2(2, 1);
  using Case = gemmgauge::blasTest<float, float, float, float>;
  Case t("X", HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_64F,
         gemmgauge::Shape{false, true, 8, 8, 8, 0, 0, 0}, 1, 0);
  t.runTest(1, 1);
}

TEST_F(GemmGaugeDeath, UnsupportedModeExitsWithStatus3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_unsupported(), testing::ExitedWithCode(3), "BLAS FAILED WITH ERROR CODE:5\n");
}
