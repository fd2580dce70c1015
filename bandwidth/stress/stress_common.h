// Pieces shared by the interconnect stress programs: mode parsing, runtime
// error checks, partner search and the copy-job threads with their results.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hx/hx_runtime.h"

namespace stress {

using DeviceSet = std::set<uint32_t>;

// Size every copy job passes: 3 GiB in KiB.
inline constexpr uint32_t kJobSizeKb = 0x300000;

// Start-up of both programs: every output line is flushed when complete;
// without exactly one argument prints the help text and returns false (the
// program ends with status 255), else prints the local time as ctime gives it.
bool start_up(int argc, void (*print_help)());

// Reads a decimal int: leading blanks and a sign allowed, anything after the
// number ignored. False when there is no number or it does not fit an int.
bool parse_mode(const char* text, int* mode);

// Ends the program with status 1 after "PIRA error: ..." when `e` is a failure.
void check_pira(hxError_t e, int line, const char* file);

// Partners of device i: devices j != i reached (queried as (j, i)) over a link
// of `link_type` with exactly one hop, whose memory i can access as a peer.
// A failing link or peer-access query (other than "no link") ends the program
// through check_pira.
DeviceSet find_partners(int i, int count, uint32_t link_type, const char* file);

// " GPU#a GPU#b ..." for the members of a set, in order.
std::string gpu_list(const DeviceSet& devices);

// Bodies of the copy-job threads: the one-to-many kernel copy from `src` to
// its partners (in the set's order; nothing to do for an empty set, result 0),
// and the device-to-device DMA copy, both endless and in direction 1.
float run_kernel_copy_job(uint32_t src, const DeviceSet& partners, uint32_t size_kb);
float run_dma_copy_job(uint32_t src, uint32_t dst, uint32_t size_kb);

// Jobs wait at a gate once their threads exist and begin their copies only
// when it opens: a run that cannot start every job stops the ones it started
// before any of them copied.
class StartGate {
 public:
  // go: the waiting jobs run; otherwise they end without running.
  void open(bool go);
  // Waits for the gate to open; true when the job is to run.
  bool wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  enum class State { kClosed, kGo, kStop } state_ = State::kClosed;
};

// One thread per copy job; each job's result is kept. A job's body returns
// the copy test's result (negative: it failed) or 0 when it ran no test.
class Jobs {
 public:
  // A job that fails is named on `report` (standard error) as it fails.
  explicit Jobs(StartGate& gate, std::FILE* report = stderr) : gate_(gate), report_(report) {}
  // Starts the job's thread, which waits at the gate. When the thread cannot
  // be created, prints "Cannot start copy job <label>: <reason>" on standard
  // error and returns false.
  bool start(std::string label, std::function<float()> body);
  size_t size() const { return jobs_.size(); }
  // Joins in start order and returns the number of failed jobs, each named
  // already when it failed ("Stress job failed: <label> (result <r>)"), so
  // that a job failing behind one that still runs is not named only once
  // the run is stopped. The gate must be open.
  int join_all();

 private:
  struct Job {
    std::string label;
    float result = 0;
    std::thread thread;
  };
  StartGate& gate_;
  std::FILE* report_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

// What an exception says of its cause: "out of memory" for std::bad_alloc.
const char* reason(const std::exception& e);

// Runs `start` (partner search and job starts; true when every job started).
// What cannot be had on the way ends the starts: "Cannot start copy jobs:
// <reason>" on standard error, and false, so that the jobs started are
// stopped and joined as for a thread that cannot start.
template <class Start>
bool start_guarded(Start&& start) noexcept {
  try {
    return start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start copy jobs: %s\n", reason(e));
    return false;
  }
}

// Ends a run whose jobs have all ended, some of them by failing, with status
// 1. A failed copy test may leave device work queued that the runtime
// refused to wait for; the program does not wait for it either (the runtime
// would, as it unloads at exit): the standard streams are flushed and the
// process ends at once, taking that work with it.
[[noreturn]] void exit_after_failed_jobs();

}  // namespace stress
