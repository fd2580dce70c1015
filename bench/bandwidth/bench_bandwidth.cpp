// Bandwidth benchmark: the library's device-to-device DMA and kernel copies
// and the aggregate of prepared multi-device copies, each against a memcpy
// reference measured in the same run on the same machine.
//
// bench_bandwidth [size_mib]   (needs a topology with at least 8 devices)
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bandcheck/bandcheck.h"
#include "bench/bench.hpp"

namespace {

constexpr int kReps = 100;

double gbps(double bytes, double seconds) { return bytes / 1e9 / seconds; }

// Rate of kReps single-thread memcpy calls of `bytes`.
double memcpy_single(size_t bytes) {
  std::vector<char> a(bytes, 1), b(bytes, 0);
  std::memcpy(b.data(), a.data(), bytes);
  const double s = bench::seconds_of([&] {
    for (int i = 0; i < kReps; ++i) std::memcpy(b.data(), a.data(), bytes);
  });
  if (b[bytes / 2] != 1) std::abort();
  return gbps(double(bytes) * kReps, s);
}

// Rate of kReps parallel memcpy calls of `bytes`: each call splits the buffer
// over every core and ends when all of them are done, as a copy kernel's
// launch does.
double memcpy_parallel(size_t bytes, unsigned threads) {
  std::vector<char> a(bytes, 1), b(bytes, 0);
  const size_t slice = (bytes + threads - 1) / threads;
  std::barrier sync(threads);
  auto run = [&](int reps) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const size_t begin = std::min(bytes, t * slice), end = std::min(bytes, begin + slice);
        for (int i = 0; i < reps; ++i) {
          std::memcpy(b.data() + begin, a.data() + begin, end - begin);
          sync.arrive_and_wait();
        }
      });
    for (auto& th : pool) th.join();
  };
  run(1);
  return gbps(double(bytes) * kReps, bench::seconds_of([&] { run(kReps); }));
}

// Aggregate rate of `pairs` prepared copies (device 2k -> 2k+1) run together.
double multi_devices(uint32_t pairs, uint32_t size_kb, bool dma) {
  std::vector<BandcheckDeviceToDeviceContext> ctx(pairs);
  for (uint32_t k = 0; k < pairs; ++k) {
    ctx[k] = BandcheckDeviceToDeviceContext{};
    ctx[k].src = 2 * k;
    ctx[k].dst = 2 * k + 1;
    ctx[k].size_kb = size_kb;
    ctx[k].block = 1024;
    ctx[k].direction = 1;
    if (BandcheckDeviceToDeviceMalloc(&ctx[k], false) != 0) return -1;
  }
  auto exec = [&](uint32_t reps) {
    return dma ? BandcheckMultiDevicesSdmaExec(ctx.data(), pairs, false, reps)
               : BandcheckMultiDevicesKernelExec(ctx.data(), pairs, false, reps);
  };
  double rate = -1;
  if (exec(1) == 0) {
    int status = -1;
    const double s = bench::seconds_of([&] { status = exec(kReps / 4); });
    if (status == 0) rate = gbps(double(size_kb) * 1024 * pairs * (kReps / 4), s);
  }
  for (auto& c : ctx) BandcheckDeviceToDeviceFree(&c);
  return rate;
}

// Best of `rounds` runs of each of two measurements taken in turn, so that
// both see the same machine load.
std::pair<double, double> best_pair(int rounds, const std::function<double()>& a, const std::function<double()>& b) {
  double ba = -1, bb = -1;
  for (int r = 0; r < rounds; ++r) {
    ba = std::max(ba, a());
    bb = std::max(bb, b());
  }
  return {ba, bb};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || mib > 4096 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_bandwidth [size_mib 1-4096] [rounds]\n");
    return 2;
  }
  const uint32_t size_kb = static_cast<uint32_t>(mib * 1024);
  const size_t bytes = mib << 20;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // On a loaded host a single round can land on a busy moment for one side of
  // a pair only: the load average tells how far the ratios can be trusted.
  double load[1] = {-1};
  if (getloadavg(load, 1) != 1) load[0] = -1;
  std::printf(
      "bandwidth benchmark: %zu MiB buffers, %d copies per pass, %u cores, best of %d rounds, load average %.1f\n", mib,
      kReps, cores, rounds, load[0]);

  const auto [dma, single] = best_pair(
      rounds, [&] { return double(BandcheckDeviceToDeviceSdma(0, 1, size_kb, false, 1, false)); },
      [&] { return memcpy_single(bytes); });
  bench::report("device-to-device DMA copy", dma, "single-thread memcpy", single, "GB/s", bench::Target::at_least(0.9));

  const auto [kernel, parallel] = best_pair(
      rounds, [&] { return double(BandcheckDeviceToDeviceKernel(0, 1, size_kb, false, 1, false)); },
      [&] { return memcpy_parallel(bytes, cores); });
  const std::string threads = std::to_string(cores) + "-thread memcpy";
  bench::report("device-to-device kernel copy", kernel, threads, parallel, "GB/s", bench::Target::at_least(0.8));

  std::printf("MultiDevices aggregate (pairs 2k -> 2k+1), against the %u-thread memcpy above:\n", cores);
  for (uint32_t pairs = 1; pairs <= 4; ++pairs) {
    double k = -1, d = -1;
    for (int r = 0; r < rounds; ++r) {
      k = std::max(k, multi_devices(pairs, size_kb, false));
      d = std::max(d, multi_devices(pairs, size_kb, true));
    }
    const std::string what = "MultiDevices " + std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs");
    bench::report(what + ", kernel", k, threads, parallel, "GB/s");
    bench::report(what + ", DMA", d, threads, parallel, "GB/s");
  }
  return dma > 0 && kernel > 0 ? 0 : 1;
}
