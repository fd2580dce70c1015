// Copy and allocation stress: many threads each copying (or allocating and
// freeing) frame-sized buffers, one report per run.
#pragma once

#include <cstdint>
#include <thread>

#include "hx/hx_runtime.h"

struct DmaPerfTest {
  hxStream_t stream = nullptr;
  uint64_t test_round = 0;
  uint64_t transaction_size = 0;
  std::thread th_put;
  static void PerfTest(DmaPerfTest* t);
};

struct MallocPerfTest {
  hxStream_t stream = nullptr;
  uint64_t test_round = 0;
  uint64_t transaction_size = 0;
  std::thread th_put;
  static void PerfTest(MallocPerfTest* t);
};

void DmaTestStress(int32_t threads, uint64_t rounds, uint64_t bytes);
void MallocfTestStress(int32_t threads, uint64_t rounds, uint64_t bytes);

// One step of the copy-rate sweep.
struct DmaSweepStep {
  int32_t threads;
  uint64_t rounds;
  uint64_t bytes;
};
// The sweep's thirteen steps in order.
const DmaSweepStep* dma_sweep_steps(int* count);
void DmaPerfSweep();

// The report line of a run (without the framing lines).
void print_stress_report(double seconds, int32_t threads, uint64_t rounds, uint64_t bytes);
