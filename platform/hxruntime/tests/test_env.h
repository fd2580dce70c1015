// Fixture that gives every test the runtime's built-in configuration.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"

namespace hxtest {

// Both SetUp and TearDown reset, so settings one test changes never reach the next.
class CleanRuntime : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    // Unset first, so the reload takes the built-in configuration rather than one the environment
    // names.
    for (const char* v : {"HX_TOPOLOGY", "HX_FAULTS", "HX_TRACE", "HX_LAZY_ALLOC"}) unsetenv(v);
    ASSERT_EQ(hx::testing::reload_configuration(), hxSuccess);
    hx::testing::enable_trace(false);
    hx::testing::clear_trace();
    hx::testing::set_lazy_alloc_threshold(0);
    hxSetDevice(0);
    hxGetLastError();
  }
};

}  // namespace hxtest
