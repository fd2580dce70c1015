// The failures of the operating system that tests plant in the programs they
// start (platform/osfaults), as paths to preload (Program::preload).
#pragma once

#include <string>

namespace testkit {

// The allocation-failure library (STRESS_FAIL_ALLOC=N, STRESS_FAIL_ALLOC_MIN,
// STRESS_FAIL_ALLOC_COUNT); "" in the sanitizer builds, whose runtimes own
// malloc: a test that needs it skips there.
std::string alloc_fault_lib();

// The thread-start failure library (STRESS_FAIL_THREAD_START=N).
std::string thread_start_fault_lib();

}  // namespace testkit
