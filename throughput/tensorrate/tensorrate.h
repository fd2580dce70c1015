// libtensorrate_<arch>: peak FMA and matrix-tile rates of the current device,
// measured with the library's own kernels. One source, built once per
// architecture (TENSORRATE_ARCH and the feature switches below).
//
// Every entry point returns FLOP/s truncated to a long, -1 when the runtime
// reported a failure (allocation, clearing, copy, configuration push, launch,
// wait, or a last error left set), and 0 for a test this build lacks.
#pragma once

#include <cstdint>

#define TENSORRATE_API __attribute__((visibility("default")))

extern "C" {
// Settings kept between calls.
TENSORRATE_API extern bool s_sgpuMode;  // sgpu mode: smaller FMA geometry, one timed matrix launch
TENSORRATE_API extern int g_random;     // matrix fill: 1 sine/cosine, 2 raw random values, else zeros
TENSORRATE_API extern int64_t g_m, g_n, g_k;

TENSORRATE_API void SetSgpuMode(bool mode);

// FMA rates; the first two parameters are not used.
TENSORRATE_API long FMA_PERF_bf16_vector(int, long, int grid_x, int grid_y, int grid_z);
TENSORRATE_API long FMA_PERF_fp16_vector(int, long, int grid_x, int grid_y, int grid_z);
TENSORRATE_API long FMA_PERF_fp32_vector(int, long, int grid_x, int grid_y, int grid_z);
TENSORRATE_API long FMA_PERF_fp64_vector(int, long, int grid_x, int grid_y, int grid_z);

// Matrix-tile rates; each sets g_random, g_m, g_n, g_k from its arguments.
TENSORRATE_API long MMA_PERF_int8(int random_mode, long iterations, int m, int n, int k);
TENSORRATE_API long MMA_PERF_bfloat16(int random_mode, long iterations, int m, int n, int k);
TENSORRATE_API long MMA_PERF_fp16_matrix(int random_mode, long iterations, int m, int n, int k);
TENSORRATE_API long MMA_PERF_tf32(int random_mode, long iterations, int m, int n, int k);
TENSORRATE_API long MMA_PERF_fp32_matrix(int random_mode, long iterations, int m, int n, int k);
TENSORRATE_API long MMA_PERF_fp64_matrix(int random_mode, long iterations, int m, int n, int k);
}
