// hxblasGemmEx (fp32 and fp64, m = n = k = 2048) against cblas_sgemm and
// cblas_dgemm called directly on the same buffers, in one run.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "hx/hx_runtime.h"
#include "hx/hxblas.h"

namespace {

// Each matrix is kN by kN, so one product costs 2·2048³ ≈ 1.72e10 flops.
constexpr int kN = 2048;
constexpr int kReps = 5;

// Uploads one deterministic matrix as both A and B, times C = A·Bᵀ through hxblasGemmEx and
// through cblas on the same three buffers, prints the GFLOP/s pair and returns whether every
// hxblas call succeeded.
template <class T>
bool compare(hxblasHandle_t h, const char* name) {
  const bool dbl = sizeof(T) == 8;
  const size_t count = size_t(kN) * kN, bytes = count * sizeof(T);
  std::vector<T> host(count);
  // Each value is (i·2654435761) mod 1000 over 1000, so it lies in [0, 0.999].
  for (size_t i = 0; i < count; ++i) host[i] = T((i * 2654435761u) % 1000) / T(1000);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  // The || chain stops at the first call that returns nonzero.
  if (hxMalloc(&a, bytes) || hxMalloc(&b, bytes) || hxMalloc(&c, bytes) ||
      hxMemcpy(a, host.data(), bytes, hxMemcpyHostToDevice) || hxMemcpy(b, host.data(), bytes, hxMemcpyHostToDevice)) {
    std::printf("%s: device buffers failed\n", name);
    return false;
  }
  const T one = 1, zero = 0;
  bool ok = true;
  // ok collects every call, warm-up included, so a single failure fails the comparison. The
  // synchronize keeps the product's completion inside the timed interval.
  auto gemm_ex = [&] {
    ok &= hxblasGemmEx(h, HXBLAS_OP_N, HXBLAS_OP_T, kN, kN, kN, &one, a, dbl ? HXBLAS_R_64F : HXBLAS_R_32F, kN, b,
                       dbl ? HXBLAS_R_64F : HXBLAS_R_32F, kN, &zero, c, dbl ? HXBLAS_R_64F : HXBLAS_R_32F, kN,
                       dbl ? HXBLAS_COMPUTE_64F : HXBLAS_COMPUTE_32F, HXBLAS_GEMM_DEFAULT) == HXBLAS_STATUS_SUCCESS;
    ok &= hxStreamSynchronize(nullptr) == hxSuccess;
  };
  auto gemm_direct = [&] {
    if constexpr (sizeof(T) == 8)
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, kN, kN, kN, 1.0, static_cast<double*>(a), kN,
                  static_cast<double*>(b), kN, 0.0, static_cast<double*>(c), kN);
    else
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, kN, kN, kN, 1.0f, static_cast<float*>(a), kN,
                  static_cast<float*>(b), kN, 0.0f, static_cast<float*>(c), kN);
  };
  // The untimed first calls keep start-up costs out of the timed rounds.
  gemm_ex();  // warm-up
  gemm_direct();
  const auto [ex, direct] = bench::best_of_pair(kReps, gemm_ex, gemm_direct);
  hxFree(a);
  hxFree(b);
  hxFree(c);
  // At 1 second per call this gives 17.18 GFLOP/s.
  const double flop = 2.0 * kN * kN * kN;
  bench::report(std::string(name) + " hxblasGemmEx m=n=k=" + std::to_string(kN), flop / ex / 1e9,
                dbl ? "cblas_dgemm" : "cblas_sgemm", flop / direct / 1e9, "GFLOP/s", bench::Target::at_least(0.95));
  if (!ok) std::printf("%s: hxblasGemmEx FAILED\n", name);
  return ok;
}

}  // namespace

int main() {
  hxblasHandle_t h = nullptr;
  // The device is set before the handle is created.
  if (hxSetDevice(0) != hxSuccess || hxblasCreate(&h) != HXBLAS_STATUS_SUCCESS) {
    std::printf("hxblas: no device or handle\n");
    return 1;
  }
  bool ok = compare<float>(h, "fp32");
  // &= runs fp64 even when fp32 has failed.
  ok &= compare<double>(h, "fp64");
  hxblasDestroy(h);
  return ok ? 0 : 1;
}
