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

#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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

// Median of `runs` timings of `reps` calls of f, in seconds per call.
template <class F>
double median(int runs, int reps, F f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto a = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    t.push_back(seconds(a, Clock::now()) / reps);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void copyBench() {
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
  std::vector<double> rt, ref;
  for (int round = 0; round < 11; ++round) {
    rt.push_back(median(1, 3, [&] { check(hxMemcpy(b, a, bytes, hxMemcpyDeviceToDevice), "hxMemcpy"); }));
    ref.push_back(median(1, 3, [&] {
      std::memcpy(b, a, bytes);
      asm volatile("" ::"r"(b) : "memory");
    }));
  }
  // Best round of each: the least disturbed by other work on the machine.
  const double tRt = *std::min_element(rt.begin(), rt.end());
  const double tRef = *std::min_element(ref.begin(), ref.end());
  const double gbRt = bytes / tRt / 1e9, gbRef = bytes / tRef / 1e9;
  std::printf("device-to-device hxMemcpy, 256 MiB: %.2f GB/s (%.2f ms)\n", gbRt, tRt * 1e3);
  std::printf("plain memcpy, 256 MiB:              %.2f GB/s (%.2f ms)\n", gbRef, tRef * 1e3);
  std::printf("ratio hxMemcpy / memcpy: %.3f (goal >= 0.9) %s\n", gbRt / gbRef, gbRt / gbRef >= 0.9 ? "OK" : "BELOW GOAL");
  check(hxFree(a), "hxFree");
  check(hxFree(b), "hxFree");
}

void launchBench() {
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
  const double tLaunch = median(9, 2000, once);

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
  auto roundTrip = [&] {
    std::unique_lock<std::mutex> lk(mu);
    const uint64_t ticket = ++asked;
    cv.notify_all();
    cv.wait(lk, [&] { return answered >= ticket; });
  };
  for (int i = 0; i < 1000; ++i) roundTrip();
  const double tCv = median(9, 2000, roundTrip);
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
  }
  cv.notify_all();
  peer.join();
  std::printf("empty kernel launch + hxStreamSynchronize: %.2f us\n", tLaunch * 1e6);
  std::printf("bare condition-variable round trip:        %.2f us\n", tCv * 1e6);
  std::printf("ratio launch+sync / round trip: %.2f\n", tLaunch / tCv);
  check(hxStreamDestroy(s), "hxStreamDestroy");
  __hxUnregisterFatBinary(h);
}

}  // namespace

int main() {
  check(hxInit(0), "hxInit");
  copyBench();
  launchBench();
  return 0;
}
