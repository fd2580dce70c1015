/*
 * Runs one BLAS GEMM throughput case for a data type chosen by the caller. run first stores the
 * fill mode in g_random_mode, then calls run_gemm_blas. run_gemm_blas indexes a table of run_case
 * instantiations by dtype. Each run_case builds its test for A times B transposed, with alpha 1
 * and beta 0, and returns runTest's result scaled by 1000; runTest gets ten warm-up calls and the
 * requested number of timed ones.
 */
#include "gemmgauge.h"

#include <chrono>
#include <iterator>
#include <memory>

#include "gemm_cases.h"

int g_random_mode = 0;

double get_time_us_sync(hxStream_t stream) {
  hxStreamSynchronize(stream);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

namespace {

template <class Test>
double run_case(int iterations, int64_t m, int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  // transA false, transB true, alpha 1, beta 0; sizes widened with their sign.
  auto u64 = [](int64_t v) { return static_cast<uint64_t>(v); };
  Test test(gemmgauge::Shape{false, true, u64(m), u64(n), u64(k), u64(lda), u64(ldb), u64(ldc)}, 1, 0);
  return test.runTest(10, iterations) * 1000;
}

}  // namespace

double run_gemm_blas(int dtype, int iterations, int m, int n, int k, int lda, int ldb, int ldc) {
  using namespace gemmgauge;
  using Case = double (*)(int, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
  // By dtype: FP16, BF16, I8, TF32, FP32, FP64.
  static constexpr Case kCases[] = {&run_case<blasTestFP16>, &run_case<blasTestBF16>, &run_case<blasTestI8>,
                                    &run_case<blasTestTF32>, &run_case<blasTestFP32>, &run_case<blasTestFP64>};
  // The bound comes from the table itself, so adding an entry widens the accepted range; dtype -1
  // or 6 returns -1000.0 and builds no test.
  if (dtype < 0 || dtype >= static_cast<int>(std::size(kCases))) return -1000.0;
  return kCases[dtype](iterations, m, n, k, lda, ldb, ldc);
}

double run(int dtype, int random_mode, int iterations, int m, int n, int k, int lda, int ldb, int ldc) {
  // The mode is stored before the case runs, so the case about to run sees this call's mode rather
  // than a previous caller's.
  g_random_mode = random_mode;
  return run_gemm_blas(dtype, iterations, m, n, k, lda, ldb, ldc);
}
