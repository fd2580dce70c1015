/*
 * Shared helpers for the stress programs: start-up and mode parsing, runtime error checks, the
 * search for directly linked peer devices, and the copy-job threads. Jobs::start creates a thread
 * per job, and each thread blocks in StartGate::wait until the program calls open. Only then does
 * a job run its body and store its result, so join_all must follow open or it blocks for good. A
 * job that throws or returns a negative result is reported from its own thread as it ends, and the
 * process keeps running.
 */
#include "stress_common.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <new>

#include "bandcheck/bandcheck.h"

namespace stress {

const char* reason(const std::exception& e) {
  // dynamic_cast on a pointer yields null instead of throwing, so any other exception type falls
  // through to its own what() text.
  return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
}

bool start_up(int argc, void (*print_help)()) {
  // setvbuf is only allowed before any other operation on the stream, so this must come before
  // anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    print_help();
    return false;
  }
  const std::time_t now = std::time(nullptr);
  std::fputs(std::ctime(&now), stdout);
  std::fflush(stdout);
  return true;
}

bool parse_mode(const char* text, int* mode) {
  if (!text) return false;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // digits skips one optional sign. Requiring a digit there rejects input such as "+" or "x",
  // which strtol would otherwise read as 0; "-3" passes and gives -3.
  const char* digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(p, &end, 10);
  // ERANGE catches values beyond long. The INT bounds catch values that fit a wider long but not
  // an int, such as "3000000000" with a 64-bit long.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *mode = static_cast<int>(v);
  return true;
}

void check_pira(hxError_t e, int line, const char* file) {
  if (e == hxSuccess) return;
  std::fprintf(stderr, "PIRA error: %s at line %d in file %s\n", hxGetErrorString(e), line, file);
  std::exit(1);
}

DeviceSet find_partners(int i, int count, uint32_t link_type, const char* file) {
  DeviceSet partners;
  for (int j = 0; j < count; ++j) {
    if (j == i) continue;
    uint32_t type = 0, hops = 0;
    // "No link" is an answer; any other failure of the query ends the run.
    const hxError_t linked = hxExtGetLinkTypeAndHopCount(j, i, &type, &hops);
    if (linked == hxErrorNoKernelLink) continue;
    check_pira(linked, __LINE__, file);
    // Only partners of the requested link type that are exactly one hop away count; the
    // peer-access query is not made for the others.
    if (type != link_type || hops != 1) continue;
    int can = 0;
    check_pira(hxDeviceCanAccessPeer(&can, i, j), __LINE__, file);
    // Only a reported value of exactly 1 makes j a partner.
    if (can == 1) partners.insert(static_cast<uint32_t>(j));
  }
  return partners;
}

std::string gpu_list(const DeviceSet& devices) {
  std::string s;
  for (uint32_t d : devices) s += " GPU#" + std::to_string(d);
  return s;
}

float run_kernel_copy_job(uint32_t src, const DeviceSet& partners, uint32_t size_kb) {
  std::vector<uint32_t> dsts(partners.begin(), partners.end());
  // An empty set never reaches the copy test; its 0 result is not negative, so Jobs does not count
  // it as a failure.
  if (dsts.empty()) return 0;
  return BandcheckSingleDeviceToMultiDeviceKernel(src, dsts.data(), static_cast<uint32_t>(dsts.size()), size_kb, true,
                                                  1);
}

float run_dma_copy_job(uint32_t src, uint32_t dst, uint32_t size_kb) {
  return BandcheckDeviceToDeviceSdma(src, dst, size_kb, true, 1, false);
}

void StartGate::open(bool go) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The state is written under the mutex, so a waiter cannot miss the change between testing its
    // predicate and blocking.
    state_ = go ? State::kGo : State::kStop;
  }
  cv_.notify_all();
}

bool StartGate::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate guards against spurious wakeups. It also returns at once when open ran before
  // this thread reached wait.
  cv_.wait(lk, [this] { return state_ != State::kClosed; });
  return state_ == State::kGo;
}

bool Jobs::start(std::string label, std::function<float()> body) {
  try {
    // The Job is owned by jobs_ on the heap before its thread exists, so the raw pointer the
    // thread captures stays valid when the vector later grows.
    jobs_.push_back(std::make_unique<Job>());
    Job* raw = jobs_.back().get();
    raw->label = label;
    // The thread uses only its Job, the gate and the report stream, and never this Jobs object.
    raw->thread = std::thread([raw, gate = &gate_, report = report_, body = std::move(body)] {
      if (!gate->wait()) return;
      // What the job's own bookkeeping cannot get fails the job, not the process.
      try {
        raw->result = body();
      } catch (const std::exception& e) {
        std::fprintf(report, "Copy job %s ended: %s\n", raw->label.c_str(), reason(e));
        // -1 marks the job as failed, so join_all counts it like a negative result from the copy
        // test.
        raw->result = -1;
      }
      // Named as it fails: the join, in start order, may wait for an
      // earlier job that runs until the run is stopped.
      if (raw->result < 0) {
        std::fprintf(report, "Stress job failed: %s (result %g)\n", raw->label.c_str(),
                     static_cast<double>(raw->result));
        std::fflush(report);
      }
    });
  } catch (const std::exception& e) {
    // Keep only jobs that have their thread.
    if (!jobs_.empty() && !jobs_.back()->thread.joinable()) jobs_.pop_back();
    // The label parameter is used here because the Job holding its copy may just have been
    // removed.
    std::fprintf(stderr, "Cannot start copy job %s: %s\n", label.c_str(), reason(e));
    return false;
  }
  return true;
}

int Jobs::join_all() {
  int failed = 0;
  for (auto& job : jobs_) {
    job->thread.join();
    // A job that ended at a closed gate keeps its result of 0 and is not counted.
    if (job->result < 0) ++failed;
  }
  return failed;
}

void exit_after_failed_jobs() {
  // Passing null flushes every output stream, because _Exit skips the flushing and exit handlers
  // that exit performs.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace stress
