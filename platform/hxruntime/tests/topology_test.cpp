// Device topology as the runtime reports it, from two configuration files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "test_env.h"
#include "testkit/topologies.h"

namespace {

using Topology = hxtest::CleanRuntime;

const std::string kData = testkit::topology();

// ASSERT inside this void helper only returns from it; the calling test goes on after a failed
// reload.
void useFile(const char* name) {
  setenv("HX_TOPOLOGY", (kData + "/" + name).c_str(), 1);
  ASSERT_EQ(hx::testing::reload_configuration(), hxSuccess);
}

// Sub-devices are checked on the last device, devices - 1, only.
void expectShape(int devices, int dies) {
  int n = 0, d = 0;
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  EXPECT_EQ(n, devices);
  ASSERT_EQ(hxGetSubDeviceCount(devices - 1, &d), hxSuccess);
  EXPECT_EQ(d, dies);
}

// Messages name the pair a-b, so a failing link is found.
void expectLink(int a, int b, uint32_t type, uint32_t hops, int peer) {
  uint32_t t = 0, h = 0;
  int can = -1;
  ASSERT_EQ(hxExtGetLinkTypeAndHopCount(a, b, &t, &h), hxSuccess) << a << "-" << b;
  EXPECT_EQ(t, type) << a << "-" << b;
  EXPECT_EQ(h, hops) << a << "-" << b;
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, a, b), hxSuccess);
  EXPECT_EQ(can, peer) << a << "-" << b;
}

TEST_F(Topology, TwoDieCardsFromAFile) {
  useFile("two_dies.topo");
  expectShape(4, 2);
  expectLink(1, 0, 5, 1, 0);
  // Checked in both directions: 0-3 and 3-0 report the same link and both allow peer access.
  expectLink(0, 3, 4, 1, 1);
  expectLink(3, 0, 4, 1, 1);
  uint32_t type = 0, hops = 0;
  int can = -1;
  // No link between 2 and 3: the query fails, yet peer access answers 0, not an error.
  EXPECT_EQ(hxExtGetLinkTypeAndHopCount(2, 3, &type, &hops), hxErrorNoKernelLink);
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 2, 3), hxSuccess);
  EXPECT_EQ(can, 0);
  // Device 3 holds 1 MiB.
  ASSERT_EQ(hxSetDevice(3), hxSuccess);
  void* p = nullptr;
  // 2 << 20 is 2 MiB, over device 3's 1 MiB; device 2 takes it.
  EXPECT_EQ(hxMalloc(&p, 2 << 20), hxErrorMemoryAllocation);
  ASSERT_EQ(hxSetDevice(2), hxSuccess);
  ASSERT_EQ(hxMalloc(&p, 2 << 20), hxSuccess);
  EXPECT_EQ(hxFree(p), hxSuccess);
}

TEST_F(Topology, EightCardsFromAnotherFile) {
  useFile("eight_cards.topo");
  expectShape(8, 1);
  expectLink(3, 4, 5, 2, 0);
  expectLink(7, 0, 4, 1, 1);
  expectLink(0, 7, 4, 1, 1);
  int can = -1;
  // A device with itself: no peer access, and the link query calls the pair invalid.
  ASSERT_EQ(hxDeviceCanAccessPeer(&can, 5, 5), hxSuccess);
  EXPECT_EQ(can, 0);
  uint32_t type = 0, hops = 0;
  EXPECT_EQ(hxExtGetLinkTypeAndHopCount(5, 5, &type, &hops), hxErrorInvalidValue);
}

TEST_F(Topology, BadFileKeepsThePreviousTopology) {
  setenv("HX_TOPOLOGY", (kData + "/bad.topo").c_str(), 1);
  EXPECT_EQ(hx::testing::reload_configuration(), hxErrorInitializationError);
  int n = 0;
  ASSERT_EQ(hxGetDeviceCount(&n), hxSuccess);
  // Still 4 devices after the failed reload: the configuration SetUp loaded stays.
  EXPECT_EQ(n, 4);
  setenv("HX_TOPOLOGY", (kData + "/missing.topo").c_str(), 1);
  EXPECT_EQ(hx::testing::reload_configuration(), hxErrorInitializationError);
  // Text with zero cards, an unknown keyword or an unknown memory suffix is each refused.
  EXPECT_EQ(hx::testing::load_topology_text("cards 0\n"), hxErrorInitializationError);
  EXPECT_EQ(hx::testing::load_topology_text("frobnicate 3\n"), hxErrorInitializationError);
  EXPECT_EQ(hx::testing::load_topology_text("memory 12Q\n"), hxErrorInitializationError);
}

}  // namespace
