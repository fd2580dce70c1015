/*
 * Answers build-dependent questions for tests: whether this is a sanitizer build, which fault
 * libraries exist and where topologies are; sets LD_PRELOAD for a scope; and arms the
 * allocation-refusing library through symbols looked up at run time.
 */
#include <dlfcn.h>

#include <cstdlib>

#include "testkit/preload.h"
#include "testkit/topologies.h"

namespace testkit {

bool sanitizer_build() {
#ifdef SUITE_SANITIZED
  return true;
#else
  return false;
#endif
}

// Sanitizer builds get an empty path: no allocation fault library there.
std::string alloc_fault_lib() { return sanitizer_build() ? "" : TESTKIT_ALLOC_FAULT_LIB; }

std::string thread_start_fault_lib() { return TESTKIT_THREAD_START_FAULT_LIB; }

// The earlier LD_PRELOAD, if set, is put back on destruction; otherwise the variable is removed.
ScopedPreload::ScopedPreload(const std::string& lib) {
  if (const char* v = std::getenv("LD_PRELOAD")) {
    had_ = true;
    kept_ = v;
  }
  setenv("LD_PRELOAD", lib.c_str(), 1);
}

ScopedPreload::~ScopedPreload() {
  if (had_)
    setenv("LD_PRELOAD", kept_.c_str(), 1);
  else
    unsetenv("LD_PRELOAD");
}

bool refuse_allocation(long nth, long max_bytes) {
  using Arm = void (*)(long, long, long, long);
  // Looked up once; when the fault library is not loaded the symbol is absent and the call reports
  // false without arming anything.
  static const auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "stress_fail_alloc_arm"));
  if (!arm) return false;
  arm(nth, 1, 1, max_bytes);
  return true;
}

long allocations_refused() {
  using Refused = long (*)();
  static const auto refused = reinterpret_cast<Refused>(dlsym(RTLD_DEFAULT, "stress_fail_alloc_refused"));
  return refused ? refused() : 0;
}

std::string topology(const std::string& name) {
  return name.empty() ? std::string(TESTKIT_TOPOLOGIES) : std::string(TESTKIT_TOPOLOGIES) + "/" + name;
}

}  // namespace testkit
