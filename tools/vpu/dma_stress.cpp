#include "dma_stress.h"

#include <cstdio>
#include <string>
#include <vector>

#include "video_options.h"

namespace {

template <typename Record>
void run_stress(int32_t threads, uint64_t rounds, uint64_t bytes) {
  std::vector<Record*> records;
  for (int32_t i = 0; i < threads; ++i) {
    auto* r = new Record;
    r->test_round = rounds;
    r->transaction_size = bytes;
    select_device(g_video);
    hxStreamCreate(&r->stream);
    r->th_put = std::thread(Record::PerfTest, r);
    records.push_back(r);
  }
  const int64_t start = steady_ms();
  for (Record* r : records) {
    r->th_put.join();
    hxStreamDestroy(r->stream);
  }
  const int64_t end = steady_ms();
  print_stress_report(static_cast<double>(end - start) / 1000.0, threads, rounds, bytes);
  for (Record* r : records) delete r;
}

}  // namespace

void print_stress_report(double seconds, int32_t threads, uint64_t rounds, uint64_t bytes) {
  // No time measured: report the rate as 0 rather than divide by zero.
  const int perf =
      seconds > 0 ? static_cast<int>(static_cast<double>(threads) * static_cast<double>(rounds) / seconds) : 0;
  std::printf("\n%s\n", std::string(56, '+').c_str());
  std::printf("total tasks finished in %lf sec with %d channels [data size: %ld MB] [perf: %d ]\r\n", seconds, threads,
              static_cast<long>(bytes >> 20), perf);
  std::printf("%s\n", std::string(57, '+').c_str());
  std::fflush(stdout);
}

void DmaPerfTest::PerfTest(DmaPerfTest* t) {
  select_device(g_video);
  void* managed = nullptr;
  void* host = nullptr;
  hxMallocManaged(&managed, t->transaction_size, 1);
  if (managed != nullptr) hxMemset(managed, 0xA5, t->transaction_size);
  hxMallocHost(&host, t->transaction_size, 0);
  for (uint64_t k = 0; k < t->test_round && managed != nullptr && host != nullptr; ++k) {
    hxMemcpyAsync(managed, host, t->transaction_size, hxMemcpyHostToDevice, t->stream);
    hxStreamSynchronize(t->stream);
  }
  if (host != nullptr) hxFreeHost(host);
  if (managed != nullptr) hxFree(managed);
}

void MallocPerfTest::PerfTest(MallocPerfTest* t) {
  select_device(g_video);
  for (uint64_t k = 0; k < t->test_round; ++k) {
    void* managed = nullptr;
    void* host = nullptr;
    hxMallocManaged(&managed, t->transaction_size, 1);
    hxMallocHost(&host, t->transaction_size, 0);
    if (host != nullptr) hxFreeHost(host);
    if (managed != nullptr) hxFree(managed);
  }
}

void DmaTestStress(int32_t threads, uint64_t rounds, uint64_t bytes) {
  run_stress<DmaPerfTest>(threads, rounds, bytes);
}

void MallocfTestStress(int32_t threads, uint64_t rounds, uint64_t bytes) {
  run_stress<MallocPerfTest>(threads, rounds, bytes);
}

const DmaSweepStep* dma_sweep_steps(int* count) {
  static const DmaSweepStep steps[] = {
      {32, 1000, 1382400}, {64, 1000, 1382400}, {32, 1000, 3110400},  {64, 1000, 3110400}, {32, 300, 12441600},
      {64, 300, 12441600}, {32, 300, 26542080}, {64, 300, 26542080},  {32, 300, 35389440}, {64, 300, 35389440},
      {32, 150, 49766400}, {64, 150, 49766400}, {32, 150, 132710400},
  };
  *count = static_cast<int>(sizeof steps / sizeof steps[0]);
  return steps;
}

void DmaPerfSweep() {
  int n = 0;
  const DmaSweepStep* s = dma_sweep_steps(&n);
  for (int i = 0; i < n; ++i) DmaTestStress(s[i].threads, s[i].rounds, s[i].bytes);
}
