// Operation counts of the peak-throughput tests.
#pragma once

#include <cstdint>

#include "hx/hx_runtime.h"

namespace tensorrate {

// FLOPs of one FMA launch: every thread of the grid runs `steps` FMAs of two
// FLOPs each, `multiplier` times. The thread count is a 64-bit product and
// the step product is formed in double, so no grid size wraps.
inline double fmaloop_get_total_flops(dim3 grid, dim3 block, int steps, int multiplier) {
  const uint64_t threads = static_cast<uint64_t>(grid.x) * grid.y * grid.z * block.x * block.y * block.z;
  return static_cast<double>(threads) * (static_cast<double>(steps) * 2.0 * static_cast<double>(multiplier));
}

// FLOPs of the timed matrix-tile launches: repeat * iterations * M * N * TK * 2.
inline double mma_total_flops(int repeat, int iterations, int64_t m, int64_t n, int tk) {
  return static_cast<double>(repeat) * static_cast<double>(iterations) * static_cast<double>(m) *
         static_cast<double>(n) * static_cast<double>(tk) * 2.0;
}

}  // namespace tensorrate
