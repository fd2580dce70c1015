// gemmgauge: sustained GEMM throughput of the platform BLAS for six data types.
//
// Loaded by an outside harness, which calls run(). Failures end the process:
// status 1 (allocation), 2 (copy to the device), 3 (BLAS error or a type
// combination the BLAS does not support).
#pragma once

#include "hx/hx_runtime.h"

#define GEMMGAUGE_API __attribute__((visibility("default")))

extern "C" {
// Host fill mode of A and B: 1 sine and cosine of random numbers, 2 raw
// random numbers, anything else leaves the host buffers unfilled.
GEMMGAUGE_API extern int g_random_mode;

// Sets g_random_mode, then returns run_gemm_blas(...): GFLOP/s, or -1000.0
// for a dtype outside 0..5 (FP16, BF16, I8, TF32, FP32, FP64).
GEMMGAUGE_API double run(int dtype, int random_mode, int iterations, int m, int n, int k, int lda, int ldb, int ldc);
}

// One case C = A * B^T (column-major, alpha 1, beta 0), ten warm-up calls,
// `iterations` timed calls; prints two lines and returns GFLOP/s.
GEMMGAUGE_API double run_gemm_blas(int dtype, int iterations, int m, int n, int k, int lda, int ldb, int ldc);

// Waits for `stream` (null: the default stream), then returns the steady
// clock in whole microseconds.
GEMMGAUGE_API double get_time_us_sync(hxStream_t stream);
