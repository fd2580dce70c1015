// In one run:
//  - gemmgauge run() for fp32 and fp64 at n = 2048 against cblas_sgemm /
//    cblas_dgemm called directly on the same shapes (target >= 0.95);
//  - FMA_PERF fp32 and fp64 of libtensorrate_kv210 against the machine's
//    theoretical FMA peak, cores x clock x FMA units x SIMD lanes x 2
//    (target >= 0.4), with how the peak was derived, beside the same FMA
//    chains run on plain threads without the runtime.
#include <cblas.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "gemmgauge.h"
#include "kernels.h"
#include "tensorrate.h"

namespace {

constexpr int kN = 2048;
constexpr int kIterations = 10;

// Direct OpenBLAS on the shape gemmgauge runs (A not transposed, B
// transposed), one warm-up then kIterations timed calls: GFLOP/s.
template <class T>
double direct_gflops() {
  std::vector<T> a(size_t(kN) * kN), b(a.size()), c(a.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = T((i * 2654435761u) % 1000) / T(1000);
  auto once = [&] {
    if constexpr (sizeof(T) == 8)
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, kN, kN, kN, 1.0, a.data(), kN, b.data(), kN, 0.0, c.data(),
                  kN);
    else
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, kN, kN, kN, 1.0f, a.data(), kN, b.data(), kN, 0.0f, c.data(),
                  kN);
  };
  once();
  const double s = bench::seconds_of([&] {
    for (int i = 0; i < kIterations; ++i) once();
  });
  return 2.0 * kN * kN * kN * kIterations / s / 1e9;
}

struct Peak {
  int cores = 1;
  double ghz = 0;
  int vector_bits = 128;
  int fma_units = 2;
  std::string clock_source, isa;
};

// No core runs above this; a measured clock beyond it is a fault of the
// measurement, not a faster core.
constexpr double kSaneGhzCeiling = 6.5;

// The clock a core really runs at under load (turbo included), measured with
// a chain of dependent 64-bit multiplies. A multiply takes 3 cycles on every
// x86-64 core of the last generations and no core can fold a chain of them
// away (dependent immediate adds can be: recent cores execute them at rename,
// several per cycle). Best of many rounds of a few milliseconds, shorter than
// a scheduler time slice, so that on a loaded machine some round runs
// uninterrupted; 0 where it can't be measured.
double measured_ghz() {
#if defined(__x86_64__)
  constexpr long kMultiplies = 4'000'000;
  constexpr double kLatencyCycles = 3;
  double best = 0;
  for (int round = 0; round < 40; ++round) {
    long x = 3;
    const long factor = 1;
    const double s = bench::seconds_of([&] {
      for (long i = 0; i < kMultiplies; i += 8)
        asm volatile(
            "imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0\n\t"
            "imul %1, %0\n\timul %1, %0\n\timul %1, %0\n\timul %1, %0"
            : "+r"(x)
            : "r"(factor));
    });
    if (x == 3 && s > 0) best = std::max(best, kMultiplies * kLatencyCycles / s / 1e9);
  }
  return best;
#else
  return 0;
#endif
}

Peak machine_peak() {
  Peak p;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) p.cores = CPU_COUNT(&set);
  std::ifstream maxf("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  long khz = 0;
  if (maxf >> khz && khz > 0) {
    p.ghz = khz / 1e6;
    p.clock_source = "cpufreq cpuinfo_max_freq";
  } else {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line))
      if (line.rfind("cpu MHz", 0) == 0) {
        p.ghz = std::stod(line.substr(line.find(':') + 1)) / 1000.0;
        p.clock_source = "/proc/cpuinfo cpu MHz";
        break;
      }
  }
  if (p.ghz <= 0) {
    p.ghz = 2.0;
    p.clock_source = "no clock reported, assumed";
  }
  // A reported base clock understates a core that boosts: take the measured
  // one when it is higher, so the peak stays a ceiling; never one above any
  // real core's clock.
  const double ghz = measured_ghz();
  char text[160];
  if (ghz > kSaneGhzCeiling) {
    std::snprintf(text, sizeof text, "%s; measured %.3f GHz with dependent multiplies, above %.1f GHz, not taken",
                  p.clock_source.c_str(), ghz, kSaneGhzCeiling);
    p.clock_source = text;
  } else if (ghz > p.ghz) {
    std::snprintf(text, sizeof text, "measured with dependent multiplies; %s said %.3f GHz", p.clock_source.c_str(),
                  p.ghz);
    p.ghz = ghz;
    p.clock_source = text;
  } else if (ghz > 0) {
    std::snprintf(text, sizeof text, "%s; measured %.3f GHz with dependent multiplies", p.clock_source.c_str(), ghz);
    p.clock_source = text;
  }
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    p.vector_bits = 512;
    p.isa = "AVX-512";
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    p.vector_bits = 256;
    p.isa = "AVX2+FMA";
  } else {
    p.vector_bits = 128;
    p.isa = "SSE2";
  }
#else
  p.isa = "128-bit SIMD";
#endif
  return p;
}

// The same chains as FMA_PERF's default launch (blocks of 256 threads, one
// million steps) run on plain threads, one per CPU, without the runtime:
// FLOP/s. Beside FMA_PERF it shows what the launch path costs and what the
// machine's current load leaves.
template <class T>
double plain_thread_flops(int blocks, int threads) {
  constexpr uint32_t kLanes = 256;
  std::atomic<int> next{0};
  std::atomic<float> sink{0};
  const double s = bench::seconds_of([&] {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&] {
        float total = 0;
        for (int b; (b = next.fetch_add(1)) < blocks;)
          total += tensorrate::fma_lanes_of<T>(kLanes, tensorrate::kFmaSteps, static_cast<uint64_t>(b));
        sink.store(total);
      });
    for (auto& t : pool) t.join();
  });
  return 2.0 * kLanes * tensorrate::kFmaSteps * blocks / s;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  return f >> one ? one : std::string("unknown");
}

}  // namespace

int main() {
  std::printf("== GEMM: gemmgauge run() vs direct OpenBLAS, n = %d, %d timed calls\n", kN, kIterations);
  struct {
    int dtype;
    const char* name;
    double (*direct)();
  } gemms[] = {{4, "fp32", &direct_gflops<float>}, {5, "fp64", &direct_gflops<double>}};
  for (const auto& g : gemms) {
    // Alternate the two, best of three each, so both see the same load.
    double rate = 0, ref = 0;
    for (int round = 0; round < 3; ++round) {
      rate = std::max(rate, run(g.dtype, 1, kIterations, kN, kN, kN, kN, kN, kN));
      ref = std::max(ref, g.direct());
    }
    bench::report(std::string(g.name) + " gemmgauge", rate, "direct OpenBLAS", ref, "GFLOP/s",
                  bench::Target::at_least(0.95));
  }

  const Peak p = machine_peak();
  std::printf("\n== FMA: libtensorrate_kv210 FMA_PERF vs theoretical peak\n");
  std::printf(
      "peak = cores %d x clock %.3f GHz (%s) x FMA units %d (assumed: two FMA pipes per core) x "
      "SIMD lanes (%s, %d-bit) x 2 FLOPs\n",
      p.cores, p.ghz, p.clock_source.c_str(), p.fma_units, p.isa.c_str(), p.vector_bits);
  const int blocks = p.cores * 8;  // enough blocks to keep every pool thread busy
  struct {
    const char* name;
    long (*fn)(int, long, int, int, int);
    int lanes;
    double (*plain)(int, int);
  } fmas[] = {{"fp32", &FMA_PERF_fp32_vector, p.vector_bits / 32, &plain_thread_flops<float>},
              {"fp64", &FMA_PERF_fp64_vector, p.vector_bits / 64, &plain_thread_flops<double>}};
  std::printf("load average (1 min) %s on %d CPUs\n", load_average().c_str(), p.cores);
  for (const auto& f : fmas) {
    const double peak = p.cores * p.ghz * 1e9 * p.fma_units * f.lanes * 2;
    // Alternate the two, best of three each, so both see the same load.
    long rate = 0;
    double plain = 0;
    for (int round = 0; round < 3; ++round) {
      rate = std::max(rate, f.fn(0, 0, blocks, 1, 1));
      plain = std::max(plain, f.plain(blocks, p.cores));
    }
    const std::string what = std::string(f.name) + " FMA_PERF grid (" + std::to_string(blocks) + ",1,1)";
    bench::report(what, rate / 1e9, "peak (" + std::to_string(f.lanes) + " lanes)", peak / 1e9, "GFLOP/s",
                  bench::Target::at_least(0.4));
    bench::report(what, rate / 1e9, "same chains on " + std::to_string(p.cores) + " plain threads", plain / 1e9,
                  "GFLOP/s");
  }
  return 0;
}
