// The GEMM test cases of gemmgauge: one class per data type over a common
// template that owns the device buffers and the BLAS handle.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "gemmgauge.h"
#include "hx/hx_fp16.h"
#include "hx/hx_hostmath.h"
#include "hx/hx_runtime.h"
#include "hx/hxblas.h"

namespace gemmgauge {

// Host fill values converted to each element type (the 16-bit float types by
// the platform's host conversions).
template <class T>
T from_float(float v);
template <>
inline float from_float<float>(float v) {
  return v;
}
template <>
inline double from_float<double>(float v) {
  return static_cast<double>(v);
}
template <>
inline int8_t from_float<int8_t>(float v) {
  // Truncated toward zero, low 8 bits kept. Through 64 bits so that values
  // at and above 2^31 (rand() rounded up as a float) stay defined.
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<int64_t>(v) & 0xff));
}
template <>
inline __half from_float<__half>(float v) {
  return hx_math_func_host___float2half(v);
}
template <>
inline __pira_bfloat16 from_float<__pira_bfloat16>(float v) {
  return hxFloatToBfloat16(v);
}

[[noreturn]] inline void fail(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// Transposes and sizes of one case, as given (leading dimensions before the
// minimum rule).
struct Shape {
  bool transA, transB;
  uint64_t m, n, k, lda, ldb, ldc;
};

template <class A, class B, class C, class Compute>
class blasTest {
 public:
  blasTest(std::string name_, int typeA_, int typeB_, int typeC_, int computeType_, const Shape& s, Compute alpha_,
           Compute beta_)
      : name(std::move(name_)),
        transA(s.transA),
        transB(s.transB),
        m(s.m),
        n(s.n),
        k(s.k),
        alpha(alpha_),
        beta(beta_),
        typeA(typeA_),
        typeB(typeB_),
        typeC(typeC_),
        computeType(computeType_) {
    const uint64_t lda_ = s.lda, ldb_ = s.ldb, ldc_ = s.ldc;
    const uint64_t min_lda = transA ? k : m, min_ldb = transB ? n : k, min_ldc = m;
    lda = lda_ > min_lda ? lda_ : min_lda;
    ldb = ldb_ > min_ldb ? ldb_ : min_ldb;
    ldc = ldc_ > min_ldc ? ldc_ : min_ldc;
    // Element counts; sizes widened from negative ints can make them wrap,
    // which ends the process like a failed allocation.
    uint64_t countA = 0, countB = 0, countC = 0;
    const bool wrapA = __builtin_mul_overflow(lda, transA ? m : k, &countA);
    const bool wrapB = __builtin_mul_overflow(ldb, transB ? k : n, &countB);
    const bool wrapC = __builtin_mul_overflow(ldc, n, &countC);

    // Host buffers; a count the host cannot hold ends the process like a
    // failed device allocation.
    hA = wrapA ? nullptr : static_cast<A*>(host_alloc(countA, sizeof(A)));
    if (hA == nullptr) host_fail("hA");
    hB = wrapB ? nullptr : static_cast<B*>(host_alloc(countB, sizeof(B)));
    if (hB == nullptr) host_fail("hB");
    if (g_random_mode == 1) {
      for (uint64_t i = 0; i < countA; ++i) hA[i] = from_float<A>(std::sin(static_cast<float>(rand())));
      for (uint64_t i = 0; i < countB; ++i) hB[i] = from_float<B>(std::cos(static_cast<float>(rand())));
    } else if (g_random_mode == 2) {
      for (uint64_t i = 0; i < countA; ++i) hA[i] = from_float<A>(static_cast<float>(rand()));
      for (uint64_t i = 0; i < countB; ++i) hB[i] = from_float<B>(static_cast<float>(rand()));
    }

    const hxError_t ea = device_alloc(&dA, countA, sizeof(A));
    const hxError_t eb = device_alloc(&dB, countB, sizeof(B));
    const hxError_t ec = wrapC ? hxErrorMemoryAllocation : device_alloc(&dC, countC, sizeof(C));
    if (ea != hxSuccess) alloc_fail("dA", ea);
    if (eb != hxSuccess) alloc_fail("dB", eb);
    if (ec != hxSuccess) alloc_fail("dC", ec);

    const hxError_t ca = hxMemcpy(dA, hA, countA * sizeof(A), hxMemcpyHostToDevice);
    const hxError_t cb = hxMemcpy(dB, hB, countB * sizeof(B), hxMemcpyHostToDevice);
    if (ca != hxSuccess) {
      std::printf("Error copying data from hA to dA:%d\n", static_cast<int>(ca));
      fail(2);
    }
    if (cb != hxSuccess) {
      std::printf("Error copying data from hB to dB:%d\n", static_cast<int>(cb));
      fail(2);
    }
    std::free(hA);
    std::free(hB);
    hA = nullptr;
    hB = nullptr;
    hxblasCreate(&handle);
    ready = true;
  }

  virtual ~blasTest() {
    if (ready) {
      hxblasDestroy(handle);
      hxFree(dA);
      hxFree(dB);
      hxFree(dC);
      ready = false;
    }
  }

  blasTest(const blasTest&) = delete;
  blasTest& operator=(const blasTest&) = delete;

  virtual int runSingleTest() {
    return hxblasGemmEx(handle, transA ? HXBLAS_OP_T : HXBLAS_OP_N, transB ? HXBLAS_OP_T : HXBLAS_OP_N,
                        static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), &alpha, dA,
                        static_cast<hxblasDataType_t>(typeA), static_cast<int>(lda), dB,
                        static_cast<hxblasDataType_t>(typeB), static_cast<int>(ldb), &beta, dC,
                        static_cast<hxblasDataType_t>(typeC), static_cast<int>(ldc),
                        static_cast<hxblasComputeType_t>(computeType), HXBLAS_GEMM_DEFAULT);
  }

  double runTest(int warmup, int iterations) {
    for (int i = 0; i < warmup; ++i) runSingleTest();
    hxDeviceSynchronize();
    const double t0 = get_time_us_sync(nullptr);
    for (int i = 0; i < iterations; ++i) blas_status(runSingleTest());
    // The timed calls end with the stream: a failed wait fails them too (it
    // would otherwise time only their queueing).
    blas_status(hxStreamSynchronize(nullptr));
    double t = get_time_us_sync(nullptr) - t0;
    if (iterations > 0) t = t / iterations;
    const double gflop =
        static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n) * 2 / 1000 / 1000 / 1000;
    std::printf("[DataType:%s]isEx:%d,trans:%s%s,m:%ld,n:%ld,k:%ld,lda:%ld,ldb:%ld,ldc:%ld\n", name.c_str(), 1,
                transA ? "T" : "N", transB ? "T" : "N", static_cast<long>(m), static_cast<long>(n),
                static_cast<long>(k), static_cast<long>(lda), static_cast<long>(ldb), static_cast<long>(ldc));
    // No timed call (0 iterations) or no measured time is no work measured:
    // rate 0, whatever the clock read in between.
    const double rate = iterations > 0 && t > 0 ? gflop / t * 1000 : 0.0;
    std::printf("Time(us):%f,Tflops:%lf\n", t, rate);
    return rate;
  }

  std::string name;
  bool transA, transB;
  bool ready = false;
  uint64_t m, n, k;
  uint64_t lda = 0, ldb = 0, ldc = 0;
  Compute alpha, beta;
  void* dA = nullptr;
  A* hA = nullptr;
  void* dB = nullptr;
  B* hB = nullptr;
  void* dC = nullptr;
  hxblasHandle_t handle = nullptr;
  int typeA, typeB, typeC, computeType;

 private:
  // count * size bytes, or null when that does not fit in size_t or the host
  // has no room.
  static void* host_alloc(uint64_t count, size_t size) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(size), &bytes)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
  }
  static hxError_t device_alloc(void** p, uint64_t count, size_t size) {
    uint64_t bytes = 0;
    *p = nullptr;
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(size), &bytes)) return hxErrorMemoryAllocation;
    return hxMalloc(p, bytes);
  }
  static void blas_status(int status) {
    if (status == 0) return;
    std::printf("BLAS FAILED WITH ERROR CODE:%d\n", status);
    fail(3);
  }
  [[noreturn]] static void host_fail(const char* what) {
    std::printf("Error Allocating Memory for %s:%d\n", what, static_cast<int>(hxErrorMemoryAllocation));
    fail(1);
  }
  [[noreturn]] static void alloc_fail(const char* what, hxError_t status) {
    std::printf("Error Allocating Memory for %s:%d\n", what, static_cast<int>(status));
    fail(1);
  }
};

// The six data types.
struct blasTestFP16 : blasTest<__half, __half, __half, float> {
  blasTestFP16(const Shape& s, float alpha_, float beta_)
      : blasTest("FP16", HXBLAS_R_16F, HXBLAS_R_16F, HXBLAS_R_16F, HXBLAS_COMPUTE_32F, s, alpha_, beta_) {}
};
struct blasTestBF16 : blasTest<__pira_bfloat16, __pira_bfloat16, __pira_bfloat16, float> {
  blasTestBF16(const Shape& s, float alpha_, float beta_)
      : blasTest("BF16", HXBLAS_R_16BF, HXBLAS_R_16BF, HXBLAS_R_16BF, HXBLAS_COMPUTE_32F, s, alpha_, beta_) {}
};
struct blasTestI8 : blasTest<int8_t, int8_t, float, float> {
  blasTestI8(const Shape& s, float alpha_, float beta_)
      : blasTest("I8", HXBLAS_R_8I, HXBLAS_R_8I, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, s, alpha_, beta_) {}
};
struct blasTestTF32 : blasTest<float, float, float, float> {
  blasTestTF32(const Shape& s, float alpha_, float beta_)
      : blasTest("TF32", HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F_FAST_TF32, s, alpha_, beta_) {}
};
struct blasTestFP32 : blasTest<float, float, float, float> {
  blasTestFP32(const Shape& s, float alpha_, float beta_)
      : blasTest("FP32", HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_R_32F, HXBLAS_COMPUTE_32F, s, alpha_, beta_) {}
};
struct blasTestFP64 : blasTest<double, double, double, double> {
  blasTestFP64(const Shape& s, double alpha_, double beta_)
      : blasTest("FP64", HXBLAS_R_64F, HXBLAS_R_64F, HXBLAS_R_64F, HXBLAS_COMPUTE_64F, s, alpha_, beta_) {}
};

}  // namespace gemmgauge
