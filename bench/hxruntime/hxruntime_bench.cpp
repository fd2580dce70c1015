// hxruntime_bench: the two speed goals of the runtime stand-in.
//  1. Device-to-device hxMemcpy of 256 MiB against plain memcpy of the same
//     bytes (goal: ratio >= 0.9).
//  2. An empty kernel launch plus hxStreamSynchronize, in microseconds, beside
//     a bare condition-variable round trip between two threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"

namespace {

void check(hxError_t e, const char* what) {
  if (e != hxSuccess) {
    std::fprintf(stderr, "%s failed: %s\n", what, hxGetErrorString(e));
    std::exit(1);
  }
}

void empty_body(const hxKernelContext*) {}
HX_KERNEL_LOCAL(empty_desc, "empty", empty_body)
const hxKernelDescriptor* const kKernels[] = {&empty_desc};
const hxFatBinary kBundle = {HX_FATBIN_MAGIC, HX_KERNEL_ABI_VERSION, "", 1, kKernels};
void empty() { hxStubLaunch(reinterpret_cast<const void*>(&empty)); }

// Best of `runs` timings of `reps` calls of f, in seconds per call.
template <class F>
double per_call(int runs, int reps, F f) {
  return bench::best_of(runs,
                        [&] {
                          for (int i = 0; i < reps; ++i) f();
                        }) /
         reps;
}

void copy_bench() {
  const size_t bytes = 256ull << 20;
  void *a = nullptr, *b = nullptr;
  check(hxMalloc(&a, bytes), "hxMalloc");
  check(hxMalloc(&b, bytes), "hxMalloc");
  check(hxMemset(a, 1, bytes), "hxMemset");
  check(hxMemset(b, 2, bytes), "hxMemset");
  // The reference copies the same bytes between the same buffers. Warm-up of
  // both paths, then alternate rounds so that both see the same machine.
  check(hxMemcpy(b, a, bytes, hxMemcpyDeviceToDevice), "hxMemcpy");
  std::memcpy(b, a, bytes);
  // Best of 33 copies each (the least disturbed by other work on the machine).
  const auto [t_rt, t_ref] = bench::best_of_pair(
      33, [&] { check(hxMemcpy(b, a, bytes, hxMemcpyDeviceToDevice), "hxMemcpy"); },
      [&] {
        std::memcpy(b, a, bytes);
        asm volatile("" ::"r"(b) : "memory");
      });
  bench::report("device-to-device hxMemcpy, 256 MiB", bytes / t_rt / 1e9, "plain memcpy", bytes / t_ref / 1e9, "GB/s",
                bench::Target::at_least(0.9));
  check(hxFree(a), "hxFree");
  check(hxFree(b), "hxFree");
}

void launch_bench() {
  void** h = __hxRegisterFatBinary(&kBundle);
  __hxRegisterFunction(h, reinterpret_cast<const char*>(&empty), const_cast<char*>("empty"), "empty", -1, nullptr,
                       nullptr, nullptr, nullptr, nullptr);
  hxStream_t s;
  check(hxStreamCreate(&s), "hxStreamCreate");
  auto once = [&] {
    check(__hxPushCallConfiguration(dim3(1), dim3(1), 0, s), "__hxPushCallConfiguration");
    empty();
    check(hxStreamSynchronize(s), "hxStreamSynchronize");
  };
  for (int i = 0; i < 1000; ++i) once();
  const double t_launch = per_call(9, 2000, once);

  // Bare round trip: post a request to a waiting thread and wait for its answer.
  std::mutex mu;
  std::condition_variable cv;
  uint64_t asked = 0, answered = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || asked > answered; });
      if (stop) return;
      answered = asked;
      cv.notify_all();
    }
  });
  auto round_trip = [&] {
    std::unique_lock<std::mutex> lk(mu);
    const uint64_t ticket = ++asked;
    cv.notify_all();
    cv.wait(lk, [&] { return answered >= ticket; });
  };
  for (int i = 0; i < 1000; ++i) round_trip();
  const double t_cv = per_call(9, 2000, round_trip);
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
  }
  cv.notify_all();
  peer.join();
  bench::report("empty kernel launch + hxStreamSynchronize", t_launch * 1e6, "bare condition-variable round trip",
                t_cv * 1e6, "us");
  check(hxStreamDestroy(s), "hxStreamDestroy");
  __hxUnregisterFatBinary(h);
}

}  // namespace

int main() {
  check(hxInit(0), "hxInit");
  copy_bench();
  launch_bench();
  return 0;
}
