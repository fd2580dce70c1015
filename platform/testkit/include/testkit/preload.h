// The failures of the operating system that tests plant in the programs they
// start (platform/osfaults), as paths to preload (Program::preload).
#pragma once

#include <string>

namespace testkit {

// True in the sanitizer builds (SUITE_SANITIZED, set by CMake): their runtimes
// own malloc and thread starts, so a preload cannot take those over in a
// program of such a build started afresh from the test (a death test's child).
// The one way a test asks whether it runs in a sanitizer build.
bool sanitizer_build();

// The allocation-failure library (STRESS_FAIL_ALLOC=N, STRESS_FAIL_ALLOC_MIN,
// STRESS_FAIL_ALLOC_COUNT); "" in the sanitizer builds: a test that needs it
// skips there.
std::string alloc_fault_lib();

// The thread-start failure library (STRESS_FAIL_THREAD_START=N), in every
// build: a program of an AddressSanitizer build takes it with
// verify_asan_link_order=0 in ASAN_OPTIONS.
std::string thread_start_fault_lib();

// LD_PRELOAD set to `lib` for the programs started while it lives (a death
// test's child started afresh included); the earlier value comes back after.
class ScopedPreload {
 public:
  explicit ScopedPreload(const std::string& lib);
  ~ScopedPreload();
  ScopedPreload(const ScopedPreload&) = delete;
  ScopedPreload& operator=(const ScopedPreload&) = delete;

 private:
  bool had_ = false;
  std::string kept_;
};

// In a program started with the allocation-failure library: from this call
// on, the nth allocation of at most `max_bytes` (0: of any size) is refused,
// once; nth 0 refuses none. False when the program runs without the library.
bool refuse_allocation(long nth, long max_bytes = 0);

// The allocations refused since the last refuse_allocation.
long allocations_refused();

}  // namespace testkit
