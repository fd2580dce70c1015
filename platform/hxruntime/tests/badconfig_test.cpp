// A process started with an unusable configuration (a bad topology file, a
// directory as the topology, a fault set that cannot fire, a lazy threshold
// that is no size): every call reports an initialisation error until a good
// configuration is loaded.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"

namespace {

// One executable per case, each named by its build.
#ifndef BADCONFIG_CASE
#define BADCONFIG_CASE CallsFailUntilAGoodTopologyIsLoaded
#endif

TEST(BadConfiguration, BADCONFIG_CASE) {
  ASSERT_TRUE(std::getenv("HX_TOPOLOGY") || std::getenv("HX_FAULTS") || std::getenv("HX_LAZY_ALLOC"));
  int n = 0;
  EXPECT_EQ(hxGetDeviceCount(&n), hxErrorInitializationError);
  EXPECT_EQ(hxGetLastError(), hxErrorInitializationError);
  void* p = nullptr;
  EXPECT_EQ(hxMalloc(&p, 16), hxErrorInitializationError);
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxErrorInitializationError);
  ASSERT_EQ(hx::testing::load_topology_text("cards 2\n"), hxSuccess);
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, 2);
}

}  // namespace
