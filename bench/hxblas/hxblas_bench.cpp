// hxblasGemmEx (fp32 and fp64, m = n = k = 2048) against cblas_sgemm and
// cblas_dgemm called directly on the same buffers, in one run.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hxblas.h"

namespace {

constexpr int kN = 2048;
constexpr int kReps = 5;

double seconds_of(const std::function<void()>& once) {
  const auto t0 = std::chrono::steady_clock::now();
  once();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best time of each of two calls over kReps rounds, the two alternating so
// that both see the same machine load; one warm-up call each first.
void best_of_pair(const std::function<void()>& x, const std::function<void()>& y, double* bx, double* by) {
  x();
  y();
  *bx = *by = 1e30;
  for (int r = 0; r < kReps; ++r) {
    *bx = std::min(*bx, seconds_of(x));
    *by = std::min(*by, seconds_of(y));
  }
}

template <class T>
bool compare(hxblasHandle_t h, const char* name) {
  const bool dbl = sizeof(T) == 8;
  const size_t count = size_t(kN) * kN, bytes = count * sizeof(T);
  std::vector<T> host(count);
  for (size_t i = 0; i < count; ++i) host[i] = T((i * 2654435761u) % 1000) / T(1000);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  if (hxMalloc(&a, bytes) || hxMalloc(&b, bytes) || hxMalloc(&c, bytes) ||
      hxMemcpy(a, host.data(), bytes, hxMemcpyHostToDevice) || hxMemcpy(b, host.data(), bytes, hxMemcpyHostToDevice)) {
    std::printf("%s: device buffers failed\n", name);
    return false;
  }
  const T one = 1, zero = 0;
  bool ok = true;
  double ex = 0, direct = 0;
  best_of_pair([&] {
    ok &= hxblasGemmEx(h, HXBLAS_OP_N, HXBLAS_OP_T, kN, kN, kN, &one, a, dbl ? HXBLAS_R_64F : HXBLAS_R_32F, kN, b,
                       dbl ? HXBLAS_R_64F : HXBLAS_R_32F, kN, &zero, c, dbl ? HXBLAS_R_64F : HXBLAS_R_32F, kN,
                       dbl ? HXBLAS_COMPUTE_64F : HXBLAS_COMPUTE_32F, HXBLAS_GEMM_DEFAULT) == HXBLAS_STATUS_SUCCESS;
    ok &= hxStreamSynchronize(nullptr) == hxSuccess;
  }, [&] {
    if constexpr (sizeof(T) == 8)
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, kN, kN, kN, 1.0, static_cast<double*>(a), kN,
                  static_cast<double*>(b), kN, 0.0, static_cast<double*>(c), kN);
    else
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, kN, kN, kN, 1.0f, static_cast<float*>(a), kN,
                  static_cast<float*>(b), kN, 0.0f, static_cast<float*>(c), kN);
  }, &ex, &direct);
  hxFree(a);
  hxFree(b);
  hxFree(c);
  const double flop = 2.0 * kN * kN * kN;
  const double ratio = direct / ex;
  std::printf("%s m=n=k=%d: hxblasGemmEx %.1f GFLOP/s, direct %s %.1f GFLOP/s, ratio %.3f (target >= 0.95)%s\n",
              name, kN, flop / ex / 1e9, dbl ? "cblas_dgemm" : "cblas_sgemm", flop / direct / 1e9, ratio,
              ok ? "" : "  [GemmEx FAILED]");
  return ok;
}

}  // namespace

int main() {
  hxblasHandle_t h = nullptr;
  if (hxSetDevice(0) != hxSuccess || hxblasCreate(&h) != HXBLAS_STATUS_SUCCESS) {
    std::printf("hxblas: no device or handle\n");
    return 1;
  }
  bool ok = compare<float>(h, "fp32");
  ok &= compare<double>(h, "fp64");
  hxblasDestroy(h);
  return ok ? 0 : 1;
}
