// A process started with an unreadable topology: every call reports an
// initialisation error until a good topology is loaded.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"

namespace {

TEST(BadConfiguration, CallsFailUntilAGoodTopologyIsLoaded) {
  ASSERT_NE(std::getenv("HX_TOPOLOGY"), nullptr);
  int n = 0;
  EXPECT_EQ(hxGetDeviceCount(&n), hxErrorInitializationError);
  EXPECT_EQ(hxGetLastError(), hxErrorInitializationError);
  void* p = nullptr;
  EXPECT_EQ(hxMalloc(&p, 16), hxErrorInitializationError);
  EXPECT_EQ(hxStreamSynchronize(nullptr), hxErrorInitializationError);
  ASSERT_EQ(hx::testing::loadTopologyText("cards 2\n"), hxSuccess);
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, 2);
}

}  // namespace
