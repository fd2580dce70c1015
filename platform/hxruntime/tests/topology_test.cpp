// Device topology as the runtime reports it, from two configuration files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "test_env.h"

namespace {

using Topology = hxtest::CleanRuntime;

const std::string kData = HXRT_TEST_DATA;

TEST_F(Topology, TwoDieCardsFromAFile) {
  setenv("HX_TOPOLOGY", (kData + "/two_dies.topo").c_str(), 1);
  ASSERT_EQ(hx::testing::reloadConfiguration(), hxSuccess);
  int n = 0, dies = 0, can = -1;
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, 4);
  ASSERT_EQ(hxGetSubDeviceCount(1, &dies), hxSuccess);
  EXPECT_EQ(dies, 2);
  uint32_t type = 0, hops = 0;
  ASSERT_EQ(hxExtGetLinkTypeAndHopCount(1, 0, &type, &hops), hxSuccess);
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(hops, 1u);
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 0, 1), hxSuccess);
  EXPECT_EQ(can, 0);
  ASSERT_EQ(hxExtGetLinkTypeAndHopCount(0, 3, &type, &hops), hxSuccess);
  EXPECT_EQ(type, 4u);
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 3, 0), hxSuccess);
  EXPECT_EQ(can, 1);
  EXPECT_EQ(hxExtGetLinkTypeAndHopCount(2, 3, &type, &hops), hxErrorNoKernelLink);
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 2, 3), hxSuccess);
  EXPECT_EQ(can, 0);
  // Device 3 holds 1 MiB.
  ASSERT_EQ(hxSetDevice(3), hxSuccess);
  void* p = nullptr;
  EXPECT_EQ(hxMalloc(&p, 2 << 20), hxErrorMemoryAllocation);
  ASSERT_EQ(hxSetDevice(2), hxSuccess);
  ASSERT_EQ(hxMalloc(&p, 2 << 20), hxSuccess);
  EXPECT_EQ(hxFree(p), hxSuccess);
}

TEST_F(Topology, EightCardsFromAnotherFile) {
  setenv("HX_TOPOLOGY", (kData + "/eight_cards.topo").c_str(), 1);
  ASSERT_EQ(hx::testing::reloadConfiguration(), hxSuccess);
  int n = 0, dies = 0, can = -1;
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, 8);
  ASSERT_EQ(hxGetSubDeviceCount(7, &dies), hxSuccess);
  EXPECT_EQ(dies, 1);
  uint32_t type = 0, hops = 0;
  ASSERT_EQ(hxExtGetLinkTypeAndHopCount(3, 4, &type, &hops), hxSuccess);
  EXPECT_EQ(type, 5u);
  EXPECT_EQ(hops, 2u);
  ASSERT_EQ(hxExtGetLinkTypeAndHopCount(7, 0, &type, &hops), hxSuccess);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(hops, 1u);
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 0, 7), hxSuccess);
  EXPECT_EQ(can, 1);
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 0, 6), hxSuccess);
  EXPECT_EQ(can, 0);
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 5, 5), hxSuccess);
  EXPECT_EQ(can, 0);
  EXPECT_EQ(hxExtGetLinkTypeAndHopCount(5, 5, &type, &hops), hxErrorInvalidValue);
}

TEST_F(Topology, BadFileKeepsThePreviousTopology) {
  setenv("HX_TOPOLOGY", (kData + "/bad.topo").c_str(), 1);
  EXPECT_EQ(hx::testing::reloadConfiguration(), hxErrorInitializationError);
  int n = 0;
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, 4);
  setenv("HX_TOPOLOGY", (kData + "/missing.topo").c_str(), 1);
  EXPECT_EQ(hx::testing::reloadConfiguration(), hxErrorInitializationError);
  EXPECT_EQ(hx::testing::loadTopologyText("cards 0\n"), hxErrorInitializationError);
  EXPECT_EQ(hx::testing::loadTopologyText("frobnicate 3\n"), hxErrorInitializationError);
  EXPECT_EQ(hx::testing::loadTopologyText("memory 12Q\n"), hxErrorInitializationError);
}

}  // namespace
