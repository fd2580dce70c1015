/*
 * Runs a stress test by starting one worker thread per record, each on its own stream, then
 * joining them all and printing one summary of the rounds they completed. run_stress is shared by
 * the copy test and the allocation test; only the record type and its PerfTest body differ.
 * Workers share one atomic stop flag, which the launching thread sets when a later thread cannot
 * be created. A sweep runs the copy test over a fixed table of thread, round and size settings.
 */
#include "dma_stress.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "video_options.h"

namespace {

// True when the call succeeded; else says which call of which thread failed.
bool call_ok(int32_t index, const char* call, hxError_t e) {
  if (e == hxSuccess) return true;
  std::printf("thread %d: %s failed with error %d\n", index, call, static_cast<int>(e));
  std::fflush(stdout);
  return false;
}

template <typename Record>
bool select_thread_device(Record* t) {
  // Runs on the launching thread before its stream is created, and again inside each worker before
  // its first call.
  return call_ok(t->index, selects_die(g_video) ? "hxSetSubDevice" : "hxSetDevice", select_device(g_video));
}

template <typename Record>
int run_stress(int32_t threads, uint64_t rounds, uint64_t bytes) {
  std::vector<std::unique_ptr<Record>> records;
  std::atomic<bool> stop{false};
  bool failed = false;
  try {
    // Clamping to zero means a negative thread count reserves nothing and the launch loop below
    // never runs.
    records.reserve(static_cast<size_t>(std::max(threads, 0)));
  } catch (const std::bad_alloc&) {
    std::printf("cannot allocate the table of %d threads\n", threads);
    std::fflush(stdout);
    // With threads at zero the launch loop is skipped, and the report shows zero channels.
    threads = 0;  // nothing runs: the report says so
    failed = true;
  }
  for (int32_t i = 0; i < threads && !failed; ++i) {
    // The nothrow form returns nullptr on failure instead of throwing, which the next check
    // handles.
    std::unique_ptr<Record> r(new (std::nothrow) Record());
    if (r == nullptr) {
      std::printf("thread %d: cannot allocate %zu bytes for its record\n", i, sizeof(Record));
      std::fflush(stdout);
      stop = true;  // the run ends: the started threads stop at their next round
      failed = true;
      break;
    }
    r->test_round = rounds;
    r->transaction_size = bytes;
    r->index = i;
    r->stop = &stop;
    // If the device or the stream fails, the record is not kept and no thread was started for it;
    // threads already running are not stopped.
    if (!select_thread_device(r.get()) || !call_ok(i, "hxStreamCreate", hxStreamCreate(&r->stream))) {
      failed = true;
      break;
    }
    try {
      r->th_put = std::thread(Record::PerfTest, r.get());
    } catch (const std::exception& e) {  // std::system_error: refused; std::bad_alloc: no memory for its state
      std::printf("Cannot start thread %d: %s\n", i, e.what());
      std::fflush(stdout);
      stop = true;  // the run ends: the started threads stop at their next round
      failed = true;
    }
    // A record whose thread failed to start is still kept, so its stream is destroyed in the join
    // loop below.
    records.push_back(std::move(r));  // room reserved
  }
  // The clock starts once every launch has been attempted, so the measured time covers only the
  // wait for the workers.
  const int64_t start = steady_ms();
  uint64_t done = 0;
  for (auto& r : records) {
    // joinable is false for a record whose thread never started, so joining is skipped for it.
    if (r->th_put.joinable()) r->th_put.join();
    if (r->stream != nullptr) hxStreamDestroy(r->stream);
    done += r->rounds_done;
    // One failed worker is enough to make the whole run return 1.
    failed = failed || r->failed;
  }
  const int64_t end = steady_ms();
  print_done_report(static_cast<double>(end - start) / 1000.0, threads, done, bytes);
  return failed ? 1 : 0;
}

}  // namespace

void print_done_report(double seconds, int32_t threads, uint64_t done, uint64_t bytes) {
  // No time measured: report the rate as 0 rather than divide by zero.
  const int perf = seconds > 0 ? static_cast<int>(static_cast<double>(done) / seconds) : 0;
  const char* plus56 = "++++++++++++++++++++++++++++++++++++++++++++++++++++++++";
  std::printf("\n%s\n", plus56);
  // The size is shown in whole MiB, rounded down: 3145727 >> 20 is 2.
  std::printf("total tasks finished in %lf sec with %d channels [data size: %ld MB] [perf: %d ]\r\n", seconds, threads,
              static_cast<long>(bytes >> 20), perf);
  std::printf("%s+\n", plus56);
  std::fflush(stdout);
}

void print_stress_report(double seconds, int32_t threads, uint64_t rounds, uint64_t bytes) {
  // Assumes every thread finished every round; print_done_report is the form to use when only some
  // rounds completed.
  print_done_report(seconds, threads, static_cast<uint64_t>(threads) * rounds, bytes);
}

void DmaPerfTest::PerfTest(DmaPerfTest* t) {
  void* managed = nullptr;
  void* host = nullptr;
  const int32_t i = t->index;
  bool ok = select_thread_device(t) && call_ok(i, "hxMallocManaged", hxMallocManaged(&managed, t->transaction_size, 1));
  // Resetting the pointer after a failed allocation keeps the cleanup below from freeing it.
  if (!ok) managed = nullptr;
  ok = ok && call_ok(i, "hxMemset", hxMemset(managed, 0xA5, t->transaction_size));
  if (ok && !call_ok(i, "hxMallocHost", hxMallocHost(&host, t->transaction_size, 0))) {
    host = nullptr;
    ok = false;
  }
  // The stop flag is checked before each round, so a worker finishes the copy in progress before
  // it ends.
  for (uint64_t k = 0; ok && k < t->test_round && !t->stop->load(); ++k) {
    ok = call_ok(i, "hxMemcpyAsync",
                 hxMemcpyAsync(managed, host, t->transaction_size, hxMemcpyHostToDevice, t->stream)) &&
         call_ok(i, "hxStreamSynchronize", hxStreamSynchronize(t->stream));
    if (ok) ++t->rounds_done;
  }
  t->failed = !ok;
  if (host != nullptr) hxFreeHost(host);
  if (managed != nullptr) hxFree(managed);
}

void MallocPerfTest::PerfTest(MallocPerfTest* t) {
  bool ok = select_thread_device(t);
  const int32_t i = t->index;
  // Each round allocates and frees its own pair of buffers, and a round counts as done only if
  // both allocations succeeded.
  for (uint64_t k = 0; ok && k < t->test_round && !t->stop->load(); ++k) {
    void* managed = nullptr;
    void* host = nullptr;
    ok = call_ok(i, "hxMallocManaged", hxMallocManaged(&managed, t->transaction_size, 1));
    if (!ok) managed = nullptr;
    if (ok && !call_ok(i, "hxMallocHost", hxMallocHost(&host, t->transaction_size, 0))) {
      host = nullptr;
      ok = false;
    }
    if (host != nullptr) hxFreeHost(host);
    if (managed != nullptr) hxFree(managed);
    if (ok) ++t->rounds_done;
  }
  t->failed = !ok;
}

int DmaTestStress(int32_t threads, uint64_t rounds, uint64_t bytes) {
  return run_stress<DmaPerfTest>(threads, rounds, bytes);
}

int MallocfTestStress(int32_t threads, uint64_t rounds, uint64_t bytes) {
  return run_stress<MallocPerfTest>(threads, rounds, bytes);
}

const DmaSweepStep* dma_sweep_steps(int* count) {
  // Each entry holds a thread count, a round count and a size in bytes, in that order.
  static const DmaSweepStep steps[] = {
      {32, 1000, 1382400}, {64, 1000, 1382400}, {32, 1000, 3110400},  {64, 1000, 3110400}, {32, 300, 12441600},
      {64, 300, 12441600}, {32, 300, 26542080}, {64, 300, 26542080},  {32, 300, 35389440}, {64, 300, 35389440},
      {32, 150, 49766400}, {64, 150, 49766400}, {32, 150, 132710400},
  };
  *count = static_cast<int>(sizeof steps / sizeof steps[0]);
  return steps;
}

int DmaPerfSweep() {
  int n = 0;
  const DmaSweepStep* s = dma_sweep_steps(&n);
  for (int i = 0; i < n; ++i)
    if (DmaTestStress(s[i].threads, s[i].rounds, s[i].bytes) != 0) return 1;
  return 0;
}
