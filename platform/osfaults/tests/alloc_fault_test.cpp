// The allocation-failure preload: which requests it refuses, by size and count.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "testkit/preload.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char PROBE_BIN[];

namespace {

// The probe's one line under the preload and the given settings.
std::string Probe(const std::string& settings) {
  const std::string cmd = "env LD_PRELOAD=" + testkit::alloc_fault_lib() + " " + settings + " " + PROBE_BIN;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
  const int status = pclose(f);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " status " + std::to_string(status);
  return out;
}

TEST(AllocFault, RefusesLargeRequestsFromTheNthOn) {
  if (testkit::alloc_fault_lib().empty()) GTEST_SKIP() << "a sanitizer runtime owns malloc";
  struct Case {
    const char* settings;
    const char* line;
  } cases[] = {
      {"STRESS_FAIL_ALLOC=0", "ok ok ok ok ok ok\n"},
      {"STRESS_FAIL_ALLOC=1 STRESS_FAIL_ALLOC_MIN=65536", "fail fail fail fail fail ok\n"},
      {"STRESS_FAIL_ALLOC=3 STRESS_FAIL_ALLOC_MIN=1048576", "ok ok fail fail fail ok\n"},
      {"STRESS_FAIL_ALLOC=2 STRESS_FAIL_ALLOC_MIN=1048576 STRESS_FAIL_ALLOC_COUNT=2", "ok fail fail ok ok ok\n"},
      {"STRESS_FAIL_ALLOC=1 STRESS_FAIL_ALLOC_MIN=2097152", "ok ok ok ok ok ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(Probe(c.settings), c.line);
  }
}

}  // namespace
