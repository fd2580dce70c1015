// Copy and allocation stress: many threads each copying (or allocating and
// freeing) frame-sized buffers, one report per run.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "hx/hx_runtime.h"

// Each thread's record. A thread whose call fails says which, with its code,
// and ends; `stop` ends every thread of the run at its next round (a thread
// that could not start).
struct DmaPerfTest {
  hxStream_t stream = nullptr;
  uint64_t test_round = 0;
  uint64_t transaction_size = 0;
  std::thread th_put;
  int32_t index = 0;         // the thread's number in its run
  uint64_t rounds_done = 0;  // rounds whose every call succeeded
  bool failed = false;       // a call failed
  const std::atomic<bool>* stop = nullptr;
  static void PerfTest(DmaPerfTest* t);
};

struct MallocPerfTest {
  hxStream_t stream = nullptr;
  uint64_t test_round = 0;
  uint64_t transaction_size = 0;
  std::thread th_put;
  int32_t index = 0;
  uint64_t rounds_done = 0;
  bool failed = false;
  const std::atomic<bool>* stop = nullptr;
  static void PerfTest(MallocPerfTest* t);
};

// Each returns 0, or 1 when a call failed or a thread could not start; the
// rate counts only the rounds done.
int DmaTestStress(int32_t threads, uint64_t rounds, uint64_t bytes);
int MallocfTestStress(int32_t threads, uint64_t rounds, uint64_t bytes);

// One step of the copy-rate sweep.
struct DmaSweepStep {
  int32_t threads;
  uint64_t rounds;
  uint64_t bytes;
};
// The sweep's thirteen steps in order.
const DmaSweepStep* dma_sweep_steps(int* count);
// 0, or 1 when a step failed (the sweep ends there).
int DmaPerfSweep();

// The report line of a run (with its framing lines): `threads` x `rounds`
// rounds over `seconds`; print_done_report takes the rounds done in all.
void print_stress_report(double seconds, int32_t threads, uint64_t rounds, uint64_t bytes);
void print_done_report(double seconds, int32_t threads, uint64_t done, uint64_t bytes);
