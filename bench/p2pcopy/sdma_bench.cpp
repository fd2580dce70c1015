// Simulated SDMA copy rate against single-thread memcpy of the same bytes,
// and doorbell-to-event latency beside a condition-variable round trip.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "common.h"
#include "int-event.h"
#include "memory.h"
#include "ringbuf.h"
#include "rings.h"
#include "sdma.h"
#include "sim_host.h"

namespace {

using Clock = std::chrono::steady_clock;
// Builds a simulated two-GPU host with 64 MiB to spare beyond the largest buffer, then sets up the
// driver and a peer buffer pair. It times SDMA submissions against memcpy loops over the same
// bytes for nine sizes, from 4 KiB up to 256 MiB in steps of four. It then measures
// doorbell-to-event latency with copy-free submissions on one ring, beside a two-thread
// condition-variable ping, and tears everything down in reverse order of set-up.
constexpr uint64_t kMaxBytes = 256ull << 20;

// Subtracting seconds and nanoseconds separately stays exact when the nanosecond part goes
// negative: from {1, 900000000} to {2, 100000000} gives 1 - 0.8 = 0.2 s.
double seconds(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

using simhost::make_ring;

// One timed submission of `count` copies of `size` bytes; seconds between doorbell and event.
double sdma_once(device_memory* src, device_memory* dst, uint64_t size, uint32_t count) {
  // Each call creates and destroys its own ring; -1 marks a failed ring or copy, and main rejects
  // any result not above 0.
  ringbuf r;
  if (make_ring(&r, 0) != 0) return -1;
  int ret = sdma_copy_loop(&r, src, dst, size, count);
  destroy_ringbuf(&r, 0);
  return ret == 0 ? seconds(tv0, tv1) : -1;
}

double memcpy_once(void* dst, const void* src, uint64_t size, uint32_t count) {
  return bench::seconds_of([&] {
    for (uint32_t i = 0; i < count; ++i) memcpy(dst, src, size);
    // Acts as a compiler barrier that keeps the copies inside the timed lambda.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  });
}

// Sorts a copy of the input. For an even count it picks the upper middle, for example index 950 of
// the 1,900 latencies. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cv_round_trip_us(int reps) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main's, 1: echo's
  bool stop = false;
  std::thread echo([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 0;
      cv.notify_all();
    }
  });
  std::vector<double> us;
  // Each timed trip includes taking the lock, handing the turn to the echo thread and waiting
  // until it hands the turn back.
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    std::unique_lock<std::mutex> lk(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return turn == 0; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  {
    std::lock_guard<std::mutex> lk(m);
    stop = true;
  }
  cv.notify_all();
  echo.join();
  return median(us);
}

}  // namespace

int main() {
  quillsim::Config cfg;
  cfg.topo = quillsim::two_gpus(kMaxBytes + (64ull << 20));
  simhost::SimHost host(cfg);
  log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (test_init() != 0) {
    fprintf(stderr, "sdma_bench: driver set-up on the simulator failed\n");
    return 1;
  }
  // The destination's pages are imported on the source GPU at their own address.
  simhost::PeerPair pair;
  if (pair.setup(kMaxBytes) != 0) {
    fprintf(stderr, "sdma_bench: buffer set-up failed\n");
    return 1;
  }
  device_memory &src = pair.local, &dst = pair.peer;
  // Source and destination get different fills, so copied bytes differ from what the destination
  // held.
  memset(src.cpu_addr, 0x5A, kMaxBytes);
  memset(dst.cpu_addr, 0, kMaxBytes);

  printf("SDMA copy on the simulated engine vs single-thread memcpy of the same bytes\n");
  bool target_met = true;
  for (uint64_t size = 4096; size <= kMaxBytes; size *= 4) {
    // At least 64 MiB per submission (and at most what one ring holds).
    uint32_t copies = static_cast<uint32_t>(std::max<uint64_t>(1, (64ull << 20) / size));
    // The 16,384 cap only binds at 4 KiB, where 64 MiB / 4 KiB is exactly 16,384; at 256 MiB the
    // max leaves one copy.
    copies = std::min<uint32_t>(copies, 16384);
    int reps = size >= (64ull << 20) ? 3 : 7;
    sdma_once(&src, &dst, size, copies);  // warm-up
    memcpy_once(dst.cpu_addr, src.cpu_addr, size, copies);
    std::vector<double> ts, tm;
    // SDMA and memcpy passes alternate so that both see the same load on the machine.
    for (int i = 0; i < reps; ++i) {
      ts.push_back(sdma_once(&src, &dst, size, copies));
      tm.push_back(memcpy_once(dst.cpu_addr, src.cpu_addr, size, copies));
    }
    double bytes = static_cast<double>(size) * copies;
    // Best of the runs for both: the least disturbed pass of each.
    double s = *std::min_element(ts.begin(), ts.end()), m = *std::min_element(tm.begin(), tm.end());
    if (s <= 0) {
      fprintf(stderr, "sdma_bench: copy of %llu bytes failed\n", (unsigned long long)size);
      return 1;
    }
    char label[64];
    if (size >= (1ull << 20))
      snprintf(label, sizeof label, "sdma copy %llu MiB x %u", (unsigned long long)(size >> 20), copies);
    else
      snprintf(label, sizeof label, "sdma copy %llu KiB x %u", (unsigned long long)(size >> 10), copies);
    // Sizes below 1 MiB are reported without a target and leave target_met untouched.
    const bool targeted = size >= (1ull << 20);
    const double ratio = bench::report(label, bytes / s / 1e9, "single-thread memcpy", bytes / m / 1e9, "GB/s",
                                       targeted ? bench::Target::at_least(0.8) : bench::Target{});
    if (targeted && ratio < 0.8) target_met = false;
  }
  printf("target sdma/memcpy >= 0.80 from 1 MiB up: %s\n", target_met ? "met" : "NOT met");

  // Doorbell-to-event: a submission holding only the fence and the trap, on one ring.
  ringbuf r;
  if (make_ring(&r, 0) != 0) return 1;
  std::vector<double> lat;
  for (int i = 0; i < 2000; ++i) {
    if (sdma_copy_loop(&r, &src, &dst, 4096, 0) != 0) return 1;
    lat.push_back(seconds(tv0, tv1) * 1e6);
  }
  destroy_ringbuf(&r, 0);
  // The first 100 samples are dropped as warm-up, leaving 1,900 for the median.
  double l = median(std::vector<double>(lat.begin() + 100, lat.end()));
  double cvrt = cv_round_trip_us(20000);
  bench::report("doorbell-to-event latency (median)", l, "condition-variable round trip (median)", cvrt, "us");

  // Teardown runs in reverse order of set-up: the buffers, the event page, the driver, then the
  // platform binding and the log descriptor.
  pair.release();
  event_page_exit();
  test_exit();
  qv_platform_bind(nullptr);
  close(log_fd);
  return 0;
}
