// Tests of libbandcheck on the runtime stand-in: rates, the operations each
// test issues (from the runtime's trace), failures, default sizes, records.
#include "bandcheck/bandcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char FIGURE_HELPER[];

namespace {

using hx::testing::TraceRecord;

constexpr uint32_t kKb = 64;  // 64 KiB buffers
constexpr size_t kBytes = kKb * 1024;
constexpr uint64_t kWords = kBytes / 8;    // 64-bit words
// With 64 KiB buffers this is 65536 / 8 = 8192 words, and 8192 / 1024 = 8 blocks.
constexpr unsigned kGrid = kWords / 1024;  // copy-kernel grid

class Bandcheck : public ::testing::Test {
 protected:
  // Four cards whose allocations of 1M and more are backed lazily; the 64 KiB buffers stay below
  // that threshold.
  void SetUp() override { load("cards 4\nmemory 256M\nlazy 1M\n"); }
  // Faults and tracing are reset after each test so that injected faults cannot leak into the next
  // one. HX_FAULTS is not reset here, so the tests that set it clear it themselves.
  void TearDown() override {
    hx::testing::clear_faults();
    hx::testing::enable_trace(false);
    hx::testing::clear_trace();
  }
  // Reloading a topology also drops earlier faults and trace records, so a test may call this part
  // way through.
  static void load(const std::string& topology) {
    ASSERT_EQ(hx::testing::load_topology_text(topology), hxSuccess);
    hx::testing::clear_faults();
    hx::testing::clear_trace();
    hx::testing::enable_trace(true);
  }
  static void Faults(const std::string& spec) { ASSERT_EQ(hx::testing::set_faults(spec), hxSuccess); }
  // The system-management library takes its faults from HX_FAULTS at its next initialisation.
  static void tellis_faults(const std::string& spec) {
    // An empty spec removes the variable instead of setting it to an empty value.
    if (spec.empty())
      unsetenv("HX_FAULTS");
    else
      setenv("HX_FAULTS", spec.c_str(), 1);
  }

  static std::vector<TraceRecord> Trace() { return hx::testing::trace_records(); }
  // Copy records of `bytes` and `kind`.
  static std::vector<TraceRecord> copy_records(int kind, size_t bytes = kBytes) {
    std::vector<TraceRecord> out;
    for (const auto& r : Trace())
      if (r.op == "memcpy" && r.kind == kind && r.bytes == bytes) out.push_back(r);
    return out;
  }
  static std::vector<TraceRecord> kernel_records(const std::string& name) {
    std::vector<TraceRecord> out;
    for (const auto& r : Trace())
      if (r.op == "kernel" && r.kernel == name) out.push_back(r);
    return out;
  }
  // True when some traced call of op with exactly this byte count returned a nonzero status. The
  // tests use it to learn which size a failed allocation asked for.
  static bool failed(const std::string& op, size_t bytes) {
    for (const auto& r : Trace())
      if (r.op == op && r.bytes == bytes && r.status != 0) return true;
    return false;
  }
  static size_t on_device(const std::vector<TraceRecord>& rs, int dev) {
    return std::count_if(rs.begin(), rs.end(), [dev](const TraceRecord& r) { return r.device == dev; });
  }
  // An empty list returns false, so asserting one stream also asserts that something was issued.
  // id receives the first record's stream.
  static bool one_stream(const std::vector<TraceRecord>& rs, uint64_t* id) {
    if (rs.empty()) return false;
    *id = rs.front().stream;
    for (const auto& r : rs)
      if (r.stream != *id) return false;
    return true;
  }
};

// ---- rates ------------------------------------------------------------------

TEST_F(Bandcheck, EveryTestReturnsARate) {
  // The third argument runs the test endlessly, the fourth involves CPU affinity and the fifth
  // checks the data, as the later tests show.
  EXPECT_GT(BandcheckHostToDevice(0, kKb, false, false, true), 0);
  EXPECT_GT(BandcheckDeviceToHost(1, 256, false, false, true), 0);
  EXPECT_GT(BandcheckHostDeviceBidirection(2, kKb, false, false, true), 0);
  // All three directions are accepted by every device-to-device variant.
  for (int dir : {0, 1, 2}) {
    SCOPED_TRACE(dir);
    EXPECT_GT(BandcheckDeviceToDeviceSdma(0, 1, kKb, false, dir, true), 0);
    EXPECT_GT(BandcheckDeviceBidirectionSdma(1, 2, kKb, false, dir, true), 0);
    EXPECT_GT(BandcheckDeviceToDeviceKernel(2, 3, kKb, false, dir, true), 0);
    EXPECT_GT(BandcheckDeviceBidirectionKernel(3, 0, kKb, false, dir, true), 0);
  }
  uint32_t dsts[] = {1, 2, 3};
  EXPECT_GT(BandcheckSingleDeviceToMultiDeviceKernel(0, dsts, 3, kKb, false, 1), 0);
  EXPECT_GT(BandcheckSingleDeviceToMultiDeviceKernel(0, dsts, 3, kKb, false, 0), 0);
  // The last argument of the read sweep is its pass count, and the fourth argument of the mixed
  // test is the DMA percent.
  EXPECT_GT(BandcheckDeviceHbm(0, kKb, false, 3), 0);
  EXPECT_GT(BandcheckDeviceHbmWO(1, kKb, false), 0);
  EXPECT_GT(BandcheckDeviceHbmKernelCopy(2, 1024, false, 5), 0);
  EXPECT_GT(BandcheckDeviceHbmDma(3, kKb, false), 0);
  EXPECT_GT(BandcheckDeviceHbmBoth(0, kKb, 30, false), 0);
}

TEST_F(Bandcheck, ZeroItersGiveZeroRate) {
  // With no passes there is nothing to time, so the result is exactly 0 and not a failure code.
  EXPECT_EQ(BandcheckDeviceHbm(0, kKb, false, 0), 0.0f);
  EXPECT_EQ(BandcheckDeviceHbmKernelCopy(0, kKb, false, 0), 0.0f);
}

TEST_F(Bandcheck, AffinityIsOptionalForHostTests) {
  // A failing init or affinity call in the system-management library does not stop the host tests,
  // which still return a rate.
  EXPECT_GT(BandcheckHostToDevice(1, kKb, false, true, false), 0);
  tellis_faults("tellisInit:1");
  EXPECT_GT(BandcheckDeviceToHost(1, kKb, false, true, false), 0);
  tellis_faults("tellisSetCpuAffinity:1");
  EXPECT_GT(BandcheckHostDeviceBidirection(1, kKb, false, true, true), 0);
  // The variable is removed again so that later tests initialise the library without faults.
  tellis_faults("");
}

// ---- operations of each test (trace) --------------------------------------

TEST_F(Bandcheck, HostToDeviceIsWarmUpThenOneCopy) {
  // Two copies are expected: the warm-up and the timed one, both on the default stream (id 0).
  ASSERT_GT(BandcheckHostToDevice(2, kKb, false, false, false), 0);
  const auto copies = copy_records(hxMemcpyHostToDevice);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(on_device(copies, 2), 2u);
  EXPECT_EQ(copies[0].stream, 0u);
  // With the check off, no full-size copy comes back to the host.
  EXPECT_TRUE(copy_records(hxMemcpyDeviceToHost).empty());
}

TEST_F(Bandcheck, DeviceToHostIsWarmUpThenOneCopy) {
  ASSERT_GT(BandcheckDeviceToHost(1, kKb, false, false, true), 0);
  const auto copies = copy_records(hxMemcpyDeviceToHost);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(on_device(copies, 1), 2u);
  // The check filled the device buffer with the fill kernel.
  EXPECT_EQ(kernel_records("fill_data").size(), 1u);
}

TEST_F(Bandcheck, HostDeviceBidirectionUsesTwoStreams) {
  // Each direction runs on its own non-default stream, and the two streams must differ.
  ASSERT_GT(BandcheckHostDeviceBidirection(0, kKb, false, false, true), 0);
  const auto up = copy_records(hxMemcpyHostToDevice), down = copy_records(hxMemcpyDeviceToHost);
  ASSERT_EQ(up.size(), 2u);
  ASSERT_EQ(down.size(), 2u);
  uint64_t s1 = 0, s2 = 0;
  ASSERT_TRUE(one_stream(up, &s1));
  ASSERT_TRUE(one_stream(down, &s2));
  EXPECT_NE(s1, 0u);
  EXPECT_NE(s2, 0u);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(kernel_records("fill_data").size(), 1u);    // D0
  EXPECT_EQ(kernel_records("verify_data").size(), 1u);  // D1
}

TEST_F(Bandcheck, DeviceToDeviceSdmaIssuesHundredCopiesOnTheSourceStream) {
  // Only direction 1 pushes: 2 pulls like 0.
  for (int dir : {1, 0, 2}) {
    SCOPED_TRACE(dir);
    hx::testing::clear_trace();
    ASSERT_GT(BandcheckDeviceToDeviceSdma(1, 3, kKb, false, dir, true), 0);
    const auto copies = copy_records(hxMemcpyDeviceToDevice);
    // 101 copies = one warm-up + 100 timed copies, all on the source device's stream whatever the
    // direction.
    ASSERT_EQ(copies.size(), 101u);
    EXPECT_EQ(on_device(copies, 1), 101u);
    uint64_t s = 0;
    ASSERT_TRUE(one_stream(copies, &s));
    EXPECT_NE(s, 0u);
    // The pattern went into the copy's source and was checked at its destination.
    const auto fills = kernel_records("fill_data"), checks = kernel_records("verify_data");
    ASSERT_EQ(fills.size(), 1u);
    ASSERT_EQ(checks.size(), 1u);
    // With direction 1 the pattern is written on device 1 and verified on device 3; with
    // directions 0 and 2 this is reversed.
    EXPECT_EQ(fills[0].device, dir == 1 ? 1 : 3);
    EXPECT_EQ(checks[0].device, dir == 1 ? 3 : 1);
  }
}

TEST_F(Bandcheck, BidirectionSdmaCopiesOnBothDevices) {
  ASSERT_GT(BandcheckDeviceBidirectionSdma(0, 2, kKb, false, 1, true), 0);
  const auto copies = copy_records(hxMemcpyDeviceToDevice);
  // 202 = 101 copies for each of the two directions.
  ASSERT_EQ(copies.size(), 202u);
  EXPECT_EQ(copies[0].device, 2);  // warm-up of pair 2 first
  EXPECT_EQ(copies[1].device, 0);
  EXPECT_EQ(on_device(copies, 0), 101u);
  EXPECT_EQ(on_device(copies, 2), 101u);
  const auto checks = kernel_records("verify_data");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].device, 2);
  EXPECT_EQ(checks[1].device, 0);
}

TEST_F(Bandcheck, DeviceToDeviceKernelLaunchesOnTheSourceDevice) {
  // Any nonzero direction pushes.
  for (int dir : {1, 0, 2}) {
    SCOPED_TRACE(dir);
    hx::testing::clear_trace();
    ASSERT_GT(BandcheckDeviceToDeviceKernel(2, 0, kKb, false, dir, true), 0);
    const auto k = kernel_records("bwt_kernel_copy");
    // 101 launches = warm-up + 100, all on the source device's default stream, with a grid of 8
    // blocks of 1024.
    ASSERT_EQ(k.size(), 101u);
    EXPECT_EQ(on_device(k, 2), 101u);
    EXPECT_EQ(k[0].stream, 0u);
    EXPECT_EQ(k[0].grid.x, kGrid);
    EXPECT_EQ(k[0].block.x, 1024u);
    const auto fills = kernel_records("fill_data"), checks = kernel_records("verify_data");
    ASSERT_EQ(fills.size(), 1u);
    ASSERT_EQ(checks.size(), 1u);
    // Unlike the DMA test, direction 2 behaves like 1 here.
    EXPECT_EQ(fills[0].device, dir ? 2 : 0);
    EXPECT_EQ(checks[0].device, dir ? 0 : 2);
  }
}

TEST_F(Bandcheck, BidirectionKernelLaunchesOnBothDevices) {
  // The bidirectional kernel test is run with direction 0.
  ASSERT_GT(BandcheckDeviceBidirectionKernel(1, 2, kKb, false, 0, true), 0);
  const auto k = kernel_records("bwt_kernel_copy");
  ASSERT_EQ(k.size(), 202u);
  EXPECT_EQ(k[0].device, 2);  // warm-up on the destination first
  EXPECT_EQ(k[1].device, 1);
  EXPECT_EQ(on_device(k, 1), 101u);
  EXPECT_EQ(on_device(k, 2), 101u);
  const auto checks = kernel_records("verify_data");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].device, 2);  // B1 first, then A1
  EXPECT_EQ(checks[1].device, 1);
}

TEST_F(Bandcheck, OneToManyLaunchesHundredKernelsOnAStream) {
  uint32_t dsts[] = {3, 1};
  ASSERT_GT(BandcheckSingleDeviceToMultiDeviceKernel(2, dsts, 2, kKb, false, 1), 0);
  const auto k = kernel_records("bwt_kernel_copy_1_N");
  // The launches count no warm-up and all run on the source device 2, whatever the destinations.
  ASSERT_EQ(k.size(), 100u);  // no warm-up
  EXPECT_EQ(on_device(k, 2), 100u);
  uint64_t s = 0;
  ASSERT_TRUE(one_stream(k, &s));
  EXPECT_NE(s, 0u);
  EXPECT_EQ(k[0].grid.x, kGrid);
}

TEST_F(Bandcheck, DeviceMemoryTestsIssueTheirPasses) {
  ASSERT_GT(BandcheckDeviceHbm(1, kKb, false, 4), 0);
  auto ro = kernel_records("bwt_kernel_ro");
  // 4 passes give 5 launches (warm-up + 4). The read grid is half the copy grid: 8192 / 2 / 1024 =
  // 4 blocks.
  ASSERT_EQ(ro.size(), 5u);
  EXPECT_EQ(ro[0].grid.x, kWords / 2 / 1024);
  EXPECT_EQ(ro[0].device, 1);

  hx::testing::clear_trace();
  ASSERT_GT(BandcheckDeviceHbmWO(1, kKb, false), 0);
  EXPECT_EQ(kernel_records("bwt_kernel_wo").size(), 100u);  // no warm-up

  hx::testing::clear_trace();
  ASSERT_GT(BandcheckDeviceHbmKernelCopy(1, kKb, false, 7), 0);
  // 7 passes give 8 launches: warm-up + 7.
  EXPECT_EQ(kernel_records("bwt_kernel_copy").size(), 8u);

  hx::testing::clear_trace();
  ASSERT_GT(BandcheckDeviceHbmDma(1, kKb, false), 0);
  // 11 copies = warm-up + 10.
  EXPECT_EQ(copy_records(hxMemcpyDeviceToDevice).size(), 11u);
}

TEST_F(Bandcheck, MixedTestSplitsTheSizeOverTwoStreams) {
  ASSERT_GT(BandcheckDeviceHbmBoth(0, kKb, 25, false), 0);
  // The DMA share is (65536 / 100) * 25 = 655 * 25 = 16375 bytes, because the integer division
  // rounds the percent step down.
  const auto dma = copy_records(hxMemcpyDeviceToDevice, kBytes / 100 * 25);
  const auto k = kernel_records("bwt_kernel_copy");
  ASSERT_EQ(dma.size(), 11u);
  ASSERT_EQ(k.size(), 11u);
  uint64_t sd = 0, sk = 0;
  ASSERT_TRUE(one_stream(dma, &sd));
  ASSERT_TRUE(one_stream(k, &sk));
  EXPECT_NE(sd, sk);
  // The kernel gets 655 * 75 = 49125 bytes = 6140 words, and (6140 + 1023) / 1024 = 6 blocks.
  // There are 11 launches, like the 11 DMA copies.
  EXPECT_EQ(k[0].grid.x, (kBytes / 100 * 75 / 8 + 1023) / 1024);
}

TEST_F(Bandcheck, MixedTestCapsThePercentAt100) {
  ASSERT_GT(BandcheckDeviceHbmBoth(0, kKb, 150, false), 0);
  // 150 is treated as 100: the DMA copies 655 * 100 = 65500 bytes and the kernel share is empty.
  EXPECT_EQ(copy_records(hxMemcpyDeviceToDevice, kBytes / 100 * 100).size(), 11u);
  const auto k = kernel_records("bwt_kernel_copy");
  ASSERT_EQ(k.size(), 11u);
  EXPECT_EQ(k[0].grid.x, 0u);  // empty kernel share
}

// ---- failures ------------------------------------------------------------------

// One test call under an injected fault, and the result it must give.
struct FaultCase {
  const char* label;
  const char* faults;
  std::function<float()> call;
  float expected;
};

// Each case installs its own fault spec, the name of a call and the occurrence that fails, as the
// case comments count them.
void run_fault_cases(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(hx::testing::set_faults(c.faults), hxSuccess);
    // Exact equality: an injected failure must give -1, and a detected corruption must give -2.
    EXPECT_EQ(c.call(), c.expected);
  }
}

// A one-element destination list for the cases whose lambdas capture nothing.
uint32_t g_dst = 1;

TEST_F(Bandcheck, InjectedRuntimeFailureGivesMinusOne) {
  run_fault_cases({
      {"DMA copy, copy fails", "hxMemcpyAsync:5",
       [] { return BandcheckDeviceToDeviceSdma(0, 1, kKb, false, 1, false); }, -1},
      {"kernel copy, launch fails", "kernel:3",
       [] { return BandcheckDeviceToDeviceKernel(0, 1, kKb, false, 1, false); }, -1},
      {"host to device, allocation fails", "hxMalloc:1",
       [] { return BandcheckHostToDevice(0, kKb, false, false, false); }, -1},
      {"bidirection, stream fails", "hxStreamCreate:2",
       [] { return BandcheckHostDeviceBidirection(0, kKb, false, false, false); }, -1},
      {"one to many, event record fails", "hxEventRecord:1",
       [] { return BandcheckSingleDeviceToMultiDeviceKernel(0, &g_dst, 1, kKb, false, 1); }, -1},
      {"write sweep, kernel look-up fails", "hxModuleGetFunction:1", [] { return BandcheckDeviceHbmWO(0, kKb, false); },
       -1},
      {"device DMA, device selection fails", "hxSetDevice:1", [] { return BandcheckDeviceHbmDma(0, kKb, false); }, -1},
      {"mixed, stream wait fails", "hxStreamSynchronize:2", [] { return BandcheckDeviceHbmBoth(0, kKb, 50, false); },
       -1},
      {"read sweep, pitched allocation fails", "hxMallocPitch:1", [] { return BandcheckDeviceHbm(0, kKb, false, 1); },
       -1},
      // A check kernel that cannot run is a runtime failure, not a mismatch.
      {"kernel copy, check kernel fails", "kernel:103",  // fill, warm-up, 100 copies, then the check
       [] { return BandcheckDeviceToDeviceKernel(0, 1, kKb, false, 1, true); }, -1},
      {"host to device, check's copy back fails", "hxMemcpy:3",  // warm-up, timed copy, the counter's copy back
       [] { return BandcheckHostToDevice(0, kKb, false, false, true); }, -1},
  });
}

TEST_F(Bandcheck, CorruptedCopyWithCheckGivesMinusTwo) {
  run_fault_cases({
      {"host to device", "corrupt:2",  // the timed copy (the first is the warm-up)
       [] { return BandcheckHostToDevice(0, kKb, false, false, true); }, -2},
      {"device to host", "corrupt:2", [] { return BandcheckDeviceToHost(0, kKb, false, false, true); }, -2},
      {"DMA copy, last timed copy", "corrupt:101",  // the last of the hundred timed copies
       [] { return BandcheckDeviceToDeviceSdma(0, 1, kKb, false, 1, true); }, -2},
      {"bidirection", "corrupt:3", [] { return BandcheckHostDeviceBidirection(0, kKb, false, false, true); }, -2},
  });
  // Without the check the same corruption goes unseen.
  Faults("corrupt:2");
  // With the check off the test cannot see the corrupted copy, so it reports a positive rate.
  EXPECT_GT(BandcheckHostToDevice(0, kKb, false, false, false), 0);
}

TEST_F(Bandcheck, EndlessModeEndsOnlyOnAFailure) {
  run_fault_cases({
      {"DMA copy, fourth pass's wait fails", "hxStreamSynchronize:5",  // warm-up wait, then the fourth pass
       [] { return BandcheckDeviceToDeviceSdma(0, 1, kKb, true, 1, false); }, -1},
  });
  // The wait of the fourth pass fails after its 100 copies were issued: 1 warm-up + 4 * 100 = 401
  // copies.
  EXPECT_EQ(copy_records(hxMemcpyDeviceToDevice).size(), 401u);
  run_fault_cases({
      {"host to device, checked after every pass", "corrupt:4",
       [] { return BandcheckHostToDevice(0, kKb, true, false, true); }, -2},
      {"device DMA", "hxDeviceSynchronize:4", [] { return BandcheckDeviceHbmDma(0, kKb, true); }, -1},
      {"write sweep", "kernel:50", [] { return BandcheckDeviceHbmWO(0, kKb, true); }, -1},
      {"read sweep", "hxDeviceSynchronize:3", [] { return BandcheckDeviceHbm(0, kKb, true, 2); }, -1},
      {"one to many", "hxStreamSynchronize:3",
       [] { return BandcheckSingleDeviceToMultiDeviceKernel(0, &g_dst, 1, kKb, true, 1); }, -1},
      {"bidirection kernel", "hxDeviceSynchronize:6",
       [] { return BandcheckDeviceBidirectionKernel(0, 1, kKb, true, 1, false); }, -1},
  });
}

TEST_F(Bandcheck, FailedTestsReleaseWhatTheyAllocated) {
  // The failure comes part way through the bidirectional copies; the one-to-many test below fails
  // on its third allocation.
  Faults("hxMemcpyAsync:50");
  EXPECT_EQ(BandcheckDeviceBidirectionSdma(0, 1, kKb, false, 1, false), -1);
  Faults("hxMalloc:3");
  uint32_t dsts[] = {1, 2};
  EXPECT_EQ(BandcheckSingleDeviceToMultiDeviceKernel(0, dsts, 2, kKb, false, 1), -1);
  hx::testing::clear_faults();
  // Every card must be back to zero bytes, showing that both failed tests released their buffers.
  for (int d = 0; d < 4; ++d) EXPECT_EQ(hx::testing::device_memory_in_use(d), 0u) << d;
}

// ---- default sizes -----------------------------------------------------------

TEST_F(Bandcheck, SizeZeroSelectsTheDefault) {
  // With only 1M per card, a default-size allocation fails, and the trace shows the size it asked
  // for.
  load("cards 4\nmemory 1M\nlazy 1M\n");
  // 0x100000 KiB is 1 GiB and 0x300000 KiB is 3 GiB. The host and DMA tests default to the first;
  // the kernel and device-memory tests default to the second.
  constexpr size_t k1G = 0x100000ull * 1024, k3G = 0x300000ull * 1024;
  EXPECT_EQ(BandcheckHostToDevice(0, 0, false, false, false), -1);
  EXPECT_TRUE(failed("hxMalloc", k1G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceToDeviceSdma(0, 1, 0, false, 1, false), -1);
  EXPECT_TRUE(failed("hxMalloc", k1G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceBidirectionSdma(0, 1, 0, false, 1, false), -1);
  EXPECT_TRUE(failed("hxMalloc", k1G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceToDeviceKernel(0, 1, 0, false, 1, false), -1);
  EXPECT_TRUE(failed("hxMalloc", k3G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceBidirectionKernel(0, 1, 0, false, 1, false), -1);
  EXPECT_TRUE(failed("hxMalloc", k3G));
  hx::testing::clear_trace();
  uint32_t dst = 1;
  EXPECT_EQ(BandcheckSingleDeviceToMultiDeviceKernel(0, &dst, 1, 0, false, 1), -1);
  EXPECT_TRUE(failed("hxMalloc", k3G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceHbmWO(0, 0, false), -1);
  EXPECT_TRUE(failed("hxMalloc", k3G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceHbmKernelCopy(0, 0, false, 1), -1);
  EXPECT_TRUE(failed("hxMalloc", k3G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceHbmDma(0, 0, false), -1);
  EXPECT_TRUE(failed("hxMalloc", k3G));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceHbmBoth(0, 0, 100, false), -1);
  // The mixed test at 100% asks for its DMA share of 3 GiB / 100 * 100 bytes.
  EXPECT_TRUE(failed("hxMalloc", k3G / 100 * 100));
  hx::testing::clear_trace();
  EXPECT_EQ(BandcheckDeviceHbm(0, 0, false, 1), -1);
  // The read sweep allocates pitched memory, so only the failure of such an allocation is looked
  // for.
  bool pitched = false;
  for (const auto& r : Trace()) pitched |= r.op == "hxMallocPitch" && r.status != 0;
  EXPECT_TRUE(pitched);

  BandcheckDeviceToDeviceContext ctx{};
  ctx.src = 0;
  ctx.dst = 1;
  ctx.block = 1024;
  ctx.direction = 1;
  EXPECT_EQ(BandcheckDeviceToDeviceMalloc(&ctx, false), -1);
  // A size of 0 is replaced by the 3 GiB default before the allocation fails, and count becomes 3
  // GiB / 8 words.
  EXPECT_EQ(ctx.size_kb, 0x300000u);
  EXPECT_EQ(ctx.count, k3G / 8);
}

// ---- records -------------------------------------------------------------------

TEST_F(Bandcheck, NullRecordsGiveMinusTwo) {
  // A null record is reported as -2 by every record call.
  EXPECT_EQ(BandcheckMalloc(nullptr), -2);
  EXPECT_EQ(BandcheckFree(nullptr), -2);
  EXPECT_EQ(BandcheckHostToDeviceExec(nullptr), -2);
  EXPECT_EQ(BandcheckDeviceToHostExec(nullptr), -2);
  EXPECT_EQ(BandcheckFillHostData(nullptr), -2);
  EXPECT_EQ(BandcheckCheckHostData(nullptr), -2);
  EXPECT_EQ(BandcheckFillDeviceData(nullptr), -2);
  EXPECT_EQ(BandcheckCheckDeviceData(nullptr), -2);
  EXPECT_EQ(BandcheckDeviceToDeviceMalloc(nullptr, false), -2);
  EXPECT_EQ(BandcheckDeviceToDeviceFree(nullptr), -2);
  EXPECT_EQ(BandcheckDeviceToDeviceKernelExec(nullptr, false, 1), -2);
  EXPECT_EQ(BandcheckMultiDevicesKernelExec(nullptr, 1, false, 1), -2);
  EXPECT_EQ(BandcheckMultiDevicesSdmaExec(nullptr, 1, false, 1), -2);
}

TEST_F(Bandcheck, NullArraysAreCallerErrors) {
  // A timed test measures nothing (-1; -2 would claim a data check found a
  // mismatch); a status call reports the null array (-2). Nothing is issued.
  struct Case {
    const char* label;
    std::function<double()> call;
    double want;
  } cases[] = {
      {"one to many", [] { return BandcheckSingleDeviceToMultiDeviceKernel(0, nullptr, 2, kKb, false, 1); }, -1},
      {"one to many, endless", [] { return BandcheckSingleDeviceToMultiDeviceKernel(1, nullptr, 1, 0, true, 0); }, -1},
      {"multi-device kernel exec", [] { return BandcheckMultiDevicesKernelExec(nullptr, 0, false, 1); }, -2},
      {"multi-device DMA exec", [] { return BandcheckMultiDevicesSdmaExec(nullptr, 0, true, 1); }, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    hx::testing::clear_trace();
    EXPECT_EQ(c.call(), c.want);
    EXPECT_TRUE(Trace().empty());
  }
}

TEST_F(Bandcheck, HostDeviceBufferRoundTrip) {
  // The record holds the device, its size in KiB and the two buffer pointers, which
  // BandcheckMalloc fills in.
  BandcheckHostDeviceBuffer rec{2, kKb, nullptr, nullptr};
  ASSERT_EQ(BandcheckMalloc(&rec), 0);
  ASSERT_NE(rec.host, nullptr);
  ASSERT_NE(rec.device, nullptr);
  EXPECT_EQ(BandcheckFillHostData(&rec), 0);
  EXPECT_EQ(BandcheckCheckHostData(&rec), 0);
  EXPECT_EQ(BandcheckHostToDeviceExec(&rec), 0);
  ASSERT_EQ(hxSetDevice(2), hxSuccess);
  // Device 2 is made current before the device-side check runs.
  EXPECT_EQ(BandcheckCheckDeviceData(&rec), 0);
  std::memset(rec.host, 0, kBytes);
  EXPECT_EQ(BandcheckDeviceToHostExec(&rec), 0);
  EXPECT_EQ(BandcheckCheckHostData(&rec), 0);
  // One broken host word.
  reinterpret_cast<uint32_t*>(rec.host)[77] = 5;
  // Exactly one 32-bit word is broken, and the check counts one mismatch.
  EXPECT_EQ(BandcheckCheckHostData(&rec), 1);
  // Device fill, then back to the host.
  std::memset(rec.host, 0xff, kBytes);
  EXPECT_EQ(BandcheckFillDeviceData(&rec), 0);
  EXPECT_EQ(BandcheckDeviceToHostExec(&rec), 0);
  EXPECT_EQ(BandcheckCheckHostData(&rec), 0);
  EXPECT_EQ(BandcheckFree(&rec), 0);
  // Free clears the host pointer and returns every byte of device 2.
  EXPECT_EQ(rec.host, nullptr);
  EXPECT_EQ(hx::testing::device_memory_in_use(2), 0u);
}

TEST_F(Bandcheck, DeviceCheckCountsWordsBreakingThePattern) {
  BandcheckHostDeviceBuffer rec{0, kKb, nullptr, nullptr};
  ASSERT_EQ(BandcheckMalloc(&rec), 0);
  ASSERT_EQ(hxMemset(rec.device, 0x5a, kBytes), hxSuccess);
  // Setting every byte to 0x5a breaks every 32-bit word: 65536 / 4 = 16384 mismatches.
  EXPECT_EQ(BandcheckCheckDeviceData(&rec), static_cast<int>(kBytes / 4));
  Faults("kernel:1");
  EXPECT_EQ(BandcheckCheckDeviceData(&rec), -1);
  Faults("hxMemcpy:1");  // the counter's copy back
  EXPECT_EQ(BandcheckCheckDeviceData(&rec), -1);
  Faults("kernel:1");
  EXPECT_EQ(BandcheckFillDeviceData(&rec), -1);
  hx::testing::clear_faults();
  EXPECT_EQ(BandcheckFree(&rec), 0);
}

TEST_F(Bandcheck, EmptyHostBufferIsTouchedNowhere) {
  BandcheckHostDeviceBuffer rec{0, 0, nullptr, nullptr};
  // A size of 0 allocates and checks nothing, and every call still returns 0.
  ASSERT_EQ(BandcheckMalloc(&rec), 0);
  EXPECT_EQ(BandcheckFillHostData(&rec), 0);
  EXPECT_EQ(BandcheckCheckHostData(&rec), 0);
  EXPECT_EQ(BandcheckFree(&rec), 0);
}

TEST_F(Bandcheck, StatusCallsReportEachFailure) {
  EXPECT_EQ(BandcheckInit(), 0);
  EXPECT_EQ(BandcheckSetCpuAffinity(0), 0);
  tellis_faults("tellisInit:1");
  // An init failure is reported as -3 and an affinity failure as -4; the affinity fault alone
  // leaves init succeeding.
  EXPECT_EQ(BandcheckInit(), -3);
  tellis_faults("tellisSetCpuAffinity:1");
  EXPECT_EQ(BandcheckInit(), 0);
  EXPECT_EQ(BandcheckSetCpuAffinity(0), -4);
  tellis_faults("");
  Faults("hxMallocHost:1");
  BandcheckHostDeviceBuffer rec{0, kKb, nullptr, nullptr};
  EXPECT_EQ(BandcheckMalloc(&rec), -1);
  // A failed device allocation gives the host buffer back.
  Faults("hxMalloc:1");
  hx::testing::clear_trace();
  // The device allocation fails after the host buffer was obtained, so exactly one successful
  // hxFreeHost must appear.
  EXPECT_EQ(BandcheckMalloc(&rec), -1);
  EXPECT_EQ(rec.host, nullptr);
  size_t host_frees = 0;
  for (const auto& r : Trace()) host_frees += r.op == "hxFreeHost" && r.status == 0;
  EXPECT_EQ(host_frees, 1u);
  Faults("hxSetDevice:1");
  EXPECT_EQ(BandcheckHostToDeviceExec(&rec), -1);
}

// ---- prepared contexts -----------------------------------------------------------

BandcheckDeviceToDeviceContext context(uint32_t src, uint32_t dst, uint32_t direction, uint32_t block = 1024) {
  // Leaves the derived fields at zero so that BandcheckDeviceToDeviceMalloc must fill them in.
  BandcheckDeviceToDeviceContext c{};
  c.src = src;
  c.dst = dst;
  c.size_kb = kKb;
  c.block = block;
  c.direction = direction;
  return c;
}

std::vector<uint32_t> test_pattern() {
  std::vector<uint32_t> v(kBytes / 4);
  // Word i holds i, so any word that is moved, dropped or zeroed shows up in the comparison.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint32_t>(i);
  return v;
}

TEST_F(Bandcheck, ContextMallocDerivesItsFields) {
  // A block size of 0 must give a grid of 0.
  auto c = context(0, 1, 0, 0);
  ASSERT_EQ(BandcheckDeviceToDeviceMalloc(&c, true), 0);
  EXPECT_EQ(c.count, kWords);
  EXPECT_EQ(c.grid, 0u);  // block 0
  EXPECT_NE(c.function, nullptr);
  EXPECT_NE(c.stream, nullptr);
  EXPECT_EQ(c.args[0], &c.dst_buf);  // direction 0 copies the other way
  EXPECT_EQ(c.args[1], &c.src_buf);
  EXPECT_EQ(c.args[2], &c.count);
  EXPECT_EQ(BandcheckDeviceToDeviceFree(&c), 0);
  EXPECT_EQ(hx::testing::device_memory_in_use(0), 0u);
  EXPECT_EQ(hx::testing::device_memory_in_use(1), 0u);

  auto d = context(0, 1, 1, 256);
  ASSERT_EQ(BandcheckDeviceToDeviceMalloc(&d, false), 0);
  // With blocks of 256 the grid is 8192 / 256 = 32.
  EXPECT_EQ(d.grid, kWords / 256);
  EXPECT_EQ(BandcheckDeviceToDeviceFree(&d), 0);
}

TEST_F(Bandcheck, ContextKernelExecCopiesInItsDirection) {
  const auto pattern = test_pattern();
  for (uint32_t dir : {1u, 0u}) {
    SCOPED_TRACE(dir);
    auto c = context(2, 3, dir);
    ASSERT_EQ(BandcheckDeviceToDeviceMalloc(&c, false), 0);
    // The pattern goes into the buffer that the direction copies from, and is read back from the
    // other one.
    void* from = dir ? static_cast<void*>(c.src_buf) : static_cast<void*>(c.dst_buf);
    void* to = dir ? static_cast<void*>(c.dst_buf) : static_cast<void*>(c.src_buf);
    ASSERT_EQ(hxMemcpy(from, pattern.data(), kBytes, hxMemcpyHostToDevice), hxSuccess);
    hx::testing::clear_trace();
    ASSERT_EQ(BandcheckDeviceToDeviceKernelExec(&c, false, 3), 0);
    const auto k = kernel_records("bwt_kernel_copy");
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(on_device(k, 2), 3u);
    // The three launches run on the context's own stream, not on the default one.
    EXPECT_NE(k[0].stream, 0u);
    std::vector<uint32_t> back(pattern.size());
    ASSERT_EQ(hxMemcpy(back.data(), to, kBytes, hxMemcpyDeviceToHost), hxSuccess);
    EXPECT_EQ(back, pattern);
    EXPECT_EQ(BandcheckDeviceToDeviceFree(&c), 0);
  }
}

TEST_F(Bandcheck, MultiDevicesRunEveryContext) {
  const auto pattern = test_pattern();
  std::vector<BandcheckDeviceToDeviceContext> ctx = {context(0, 1, 1), context(2, 3, 2)};
  for (auto& c : ctx) ASSERT_EQ(BandcheckDeviceToDeviceMalloc(&c, false), 0);
  ASSERT_EQ(hxMemcpy(ctx[0].src_buf, pattern.data(), kBytes, hxMemcpyHostToDevice), hxSuccess);
  // ctx[1] uses direction 2, which copies dst_buf into src_buf, so its pattern starts in dst_buf.
  ASSERT_EQ(hxMemcpy(ctx[1].dst_buf, pattern.data(), kBytes, hxMemcpyHostToDevice), hxSuccess);

  ASSERT_EQ(BandcheckMultiDevicesSdmaExec(ctx.data(), 2, false, 4), 0);
  auto copies = copy_records(hxMemcpyDeviceToDevice);
  // 4 copies for each of the two contexts, issued on each context's source device.
  ASSERT_EQ(copies.size(), 8u);
  EXPECT_EQ(on_device(copies, 0), 4u);
  EXPECT_EQ(on_device(copies, 2), 4u);
  std::vector<uint32_t> back(pattern.size());
  ASSERT_EQ(hxMemcpy(back.data(), ctx[0].dst_buf, kBytes, hxMemcpyDeviceToHost), hxSuccess);
  EXPECT_EQ(back, pattern);  // direction 1: source into destination
  ASSERT_EQ(hxMemcpy(back.data(), ctx[1].src_buf, kBytes, hxMemcpyDeviceToHost), hxSuccess);
  EXPECT_EQ(back, pattern);  // direction 2: the other way

  hx::testing::clear_trace();
  ASSERT_EQ(BandcheckMultiDevicesKernelExec(ctx.data(), 2, false, 5), 0);
  const auto k = kernel_records("bwt_kernel_copy");
  EXPECT_EQ(on_device(k, 0), 5u);
  EXPECT_EQ(on_device(k, 2), 5u);

  hx::testing::clear_trace();
  // A count of 0 launches nothing and only waits, returning 0.
  EXPECT_EQ(BandcheckMultiDevicesKernelExec(ctx.data(), 2, false, 0), 0);  // only waits
  EXPECT_TRUE(kernel_records("bwt_kernel_copy").empty());

  Faults("hxStreamSynchronize:3");
  EXPECT_EQ(BandcheckMultiDevicesKernelExec(ctx.data(), 2, true, 2), -1);
  Faults("hxMemcpyAsync:1");
  EXPECT_EQ(BandcheckMultiDevicesSdmaExec(ctx.data(), 2, false, 1), -1);
  hx::testing::clear_faults();
  for (auto& c : ctx) EXPECT_EQ(BandcheckDeviceToDeviceFree(&c), 0);
}

// A call that fails leaves none of its work queued: what it queued before the
// failure has run when it returns. A host function ahead of that work on its
// stream holds it back for a while, so a call that returned without waiting
// for it would find it still queued.
TEST_F(Bandcheck, FailedCallsLeaveNothingQueued) {
  auto ctx = context(0, 1, 1);
  ASSERT_EQ(BandcheckDeviceToDeviceMalloc(&ctx, false), 0);
  BandcheckHostDeviceBuffer rec{0, kKb, nullptr, nullptr};
  ASSERT_EQ(BandcheckMalloc(&rec), 0);
  const auto stream = static_cast<hxStream_t>(ctx.stream);
  // Makes a counter of how many launches of a named kernel the trace holds.
  auto kernels = [](const char* name) { return [name] { return kernel_records(name).size(); }; };
  struct Case {
    const char* label;
    const char* faults;
    hxStream_t held;  // the stream the call's work queues on (null: device 0's default stream)
    std::function<int()> call;
    std::function<size_t()> ran;  // how much of that work has run
    size_t queued;                // how much the call queued before it failed
  };
  // A call that fails on its third launch or copy has queued two before it, and those must have
  // run when it returns. A failed wait must have let all five run.
  const std::vector<Case> cases{
      {"kernel exec, third launch fails", "hxModuleLaunchKernel:3", stream,
       [&] { return BandcheckDeviceToDeviceKernelExec(&ctx, false, 5); }, kernels("bwt_kernel_copy"), 2},
      {"kernel exec, wait fails", "hxStreamSynchronize:1", stream,
       [&] { return BandcheckDeviceToDeviceKernelExec(&ctx, true, 5); }, kernels("bwt_kernel_copy"), 5},
      {"multi-device kernel exec, third launch fails", "hxModuleLaunchKernel:3", stream,
       [&] { return BandcheckMultiDevicesKernelExec(&ctx, 1, false, 5); }, kernels("bwt_kernel_copy"), 2},
      {"multi-device DMA exec, third copy fails", "hxMemcpyAsync:3", stream,
       [&] { return BandcheckMultiDevicesSdmaExec(&ctx, 1, false, 5); },
       [] { return copy_records(hxMemcpyDeviceToDevice).size(); }, 2},
      {"device fill, wait fails", "hxDeviceSynchronize:1", nullptr, [&] { return BandcheckFillDeviceData(&rec); },
       kernels("fill_data"), 1},
      {"device check, wait fails", "hxDeviceSynchronize:1", nullptr, [&] { return BandcheckCheckDeviceData(&rec); },
       kernels("verify_data"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(hxSetDevice(0), hxSuccess);
    hx::testing::clear_trace();
    // The host function sleeps 200 ms ahead of the call's work, so a call that returned without
    // waiting would see fewer records.
    ASSERT_EQ(hxLaunchHostFunc(
                  c.held, [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }, nullptr),
              hxSuccess);
    Faults(c.faults);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(c.ran(), c.queued);
    hx::testing::clear_faults();
    // The stream is drained before the next case, so its work cannot mix with the next case's
    // trace.
    ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  }
  EXPECT_EQ(BandcheckFree(&rec), 0);
  EXPECT_EQ(BandcheckDeviceToDeviceFree(&ctx), 0);
}

TEST_F(Bandcheck, ContextFailuresGiveMinusOne) {
  auto c = context(0, 1, 1);
  Faults("hxExtMallocWithFlags:1");
  // The allocation with flags is taken with the second argument true; the kernel lookup fails in
  // the case with false.
  EXPECT_EQ(BandcheckDeviceToDeviceMalloc(&c, true), -1);
  auto d = context(0, 1, 1);
  Faults("hxModuleGetFunction:1");
  EXPECT_EQ(BandcheckDeviceToDeviceMalloc(&d, false), -1);
  hx::testing::clear_faults();
  // A failed set-up keeps nothing; freeing its record is harmless.
  EXPECT_EQ(hx::testing::device_memory_in_use(0), 0u);
  EXPECT_EQ(hx::testing::device_memory_in_use(1), 0u);
  // The failed set-up clears its buffer pointer, so the Free calls below release nothing twice.
  EXPECT_EQ(c.src_buf, nullptr);
  EXPECT_EQ(BandcheckDeviceToDeviceFree(&c), 0);
  EXPECT_EQ(BandcheckDeviceToDeviceFree(&d), 0);
}

// ---- kernel bounds ----------------------------------------------------------------

// The write-only and one-to-many kernels stop at the word count they are given,
// so sizes that do not fill whole blocks stay inside their buffers.
TEST_F(Bandcheck, PartialBlockKernelsStayInsideTheirBuffers) {
  hxModule_t m = nullptr;
  // The kernels are loaded directly so that a single block can be launched with fewer words than
  // it covers.
  ASSERT_EQ(hxModuleLoadData(&m, bandcheck_kernel_bc), hxSuccess);
  hxFunction_t wo = nullptr, one_to_many = nullptr;
  ASSERT_EQ(hxModuleGetFunction(&wo, m, "bwt_kernel_wo"), hxSuccess);
  ASSERT_EQ(hxModuleGetFunction(&one_to_many, m, "bwt_kernel_copy_1_N"), hxSuccess);
  ASSERT_EQ(hxSetDevice(0), hxSuccess);

  constexpr uint64_t kSpan = 2048;  // words one block of the write sweep covers
  void* buf = nullptr;
  ASSERT_EQ(hxMalloc(&buf, kSpan * 8), hxSuccess);
  ASSERT_EQ(hxMemset(buf, 0, kSpan * 8), hxSuccess);
  double* data = static_cast<double*>(buf);
  double value = 3.5;
  uint64_t words = 512;  // a 4 KiB buffer
  void* wo_args[] = {&data, &value, &words};
  // One block of 1024 threads covers 2048 words, but it is told 512. Only the first 512 words may
  // take 3.5, and the other 1536 stay 0.
  ASSERT_EQ(hxModuleLaunchKernel(wo, 1, 1, 1, 1024, 1, 1, 0, nullptr, wo_args, nullptr), hxSuccess);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  std::vector<double> host(kSpan);
  ASSERT_EQ(hxMemcpy(host.data(), buf, kSpan * 8, hxMemcpyDeviceToHost), hxSuccess);
  EXPECT_EQ(std::count(host.begin(), host.end(), 3.5), 512);
  EXPECT_EQ(std::count(host.begin(), host.end(), 0.0), static_cast<long>(kSpan - 512));

  void *in = nullptr, *out = nullptr, *ins = nullptr, *outs = nullptr;
  ASSERT_EQ(hxMalloc(&in, 1024 * 8), hxSuccess);
  ASSERT_EQ(hxMalloc(&out, 1024 * 8), hxSuccess);
  ASSERT_EQ(hxMallocManaged(&ins, sizeof(void*), 1), hxSuccess);
  ASSERT_EQ(hxMallocManaged(&outs, sizeof(void*), 1), hxSuccess);
  ASSERT_EQ(hxMemset(in, 0x11, 1024 * 8), hxSuccess);
  ASSERT_EQ(hxMemset(out, 0, 1024 * 8), hxSuccess);
  *static_cast<void**>(ins) = in;
  *static_cast<void**>(outs) = out;
  uint32_t count = 1;
  uint64_t copy_words = 100;
  void* copy_args[] = {&ins, &outs, &count, &copy_words};
  // 100 words = 800 bytes are copied, and the rest of the 8192-byte output must stay zero.
  ASSERT_EQ(hxModuleLaunchKernel(one_to_many, 1, 1, 1, 1024, 1, 1, 0, nullptr, copy_args, nullptr), hxSuccess);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  std::vector<unsigned char> bytes(1024 * 8);
  ASSERT_EQ(hxMemcpy(bytes.data(), out, bytes.size(), hxMemcpyDeviceToHost), hxSuccess);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x11), 800);

  for (void* p : {buf, in, out, ins, outs}) EXPECT_EQ(hxFree(p), hxSuccess);
  EXPECT_EQ(hxModuleUnload(m), hxSuccess);
  // Through the entry points: sizes below a block.
  EXPECT_GT(BandcheckDeviceHbmWO(0, 4, false), 0);
  uint32_t dst = 1;
  EXPECT_GT(BandcheckSingleDeviceToMultiDeviceKernel(0, &dst, 1, 3, false, 1), 0);
}

}  // namespace

namespace {

// Lines of `text` that are the runtime's note on lazily backed memory.
int lazy_notes(const std::string& text) {
  int n = 0;
  // Counts occurrences of the phrase, and each search restarts one character past the last match.
  for (size_t at = text.find("are backed lazily"); at != std::string::npos; at = text.find("are backed lazily", at + 1))
    ++n;
  return n;
}

// A figure measured on lazily backed memory, whose unwritten pages read the
// kernel's zero page, comes with the runtime's word that it is no memory
// figure (once per process); one on backed memory comes without it.
TEST(BandcheckFigures, LazilyBackedMemoryIsSaidOnce) {
  struct Row {
    const char* name;
    const char* test;
    const char* topology;
    std::vector<std::string> env;
    // The expected number of notes in the helper's standard error: 0 or 1, since each row runs its
    // own process.
    int notes;
  };
  const Row rows[] = {
      {"read sweep on the topology's lazy memory", "read", "cards 1\nmemory 1G\nlazy 1M\n", {}, 1},
      {"kernel copy under HX_LAZY_ALLOC", "copy", "cards 1\nmemory 1G\n", {"HX_LAZY_ALLOC=1M"}, 1},
      {"DMA copy on the topology's lazy memory", "dma", "cards 1\nmemory 1G\nlazy 1M\n", {}, 1},
      {"read sweep on backed memory", "read", "cards 1\nmemory 1G\n", {}, 0},
      {"buffers below the lazy threshold", "dma", "cards 1\nmemory 1G\nlazy 64M\n", {}, 0},
  };
  testkit::TempDir dir("bandcheck-figures");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string topo = dir / "t.topo";
    std::FILE* f = std::fopen(topo.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(r.topology, f);
    std::fclose(f);
    testkit::Program p;
    p.argv = {FIGURE_HELPER, r.test, "1024"};
    // These variables are removed so that faults, tracing or a lazy threshold in the parent cannot
    // change the helper's output.
    p.unset = {"HX_FAULTS", "HX_TRACE", "HX_LAZY_ALLOC"};
    p.env = r.env;
    p.env.push_back("HX_TOPOLOGY=" + topo);
    const testkit::Outcome o = testkit::run(p);
    // Each row writes the same file path, so the file is removed as soon as the helper has run.
    std::remove(topo.c_str());
    EXPECT_TRUE(o.exited && o.status == 0) << o.err;
    EXPECT_NE(o.out.find(" GB/s"), std::string::npos) << o.out;
    EXPECT_EQ(lazy_notes(o.err), r.notes) << o.err;
    if (r.notes) {
      EXPECT_NE(o.err.find("hxruntime: allocations of 1M and more are backed lazily"), std::string::npos);
    }
  }
}

}  // namespace
