// Both builds of the library, loaded as the outside harness loads them:
// every entry point is found by name, and only the kv320 build runs the
// kv320 read sweep.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"

// Paths the build writes for this test program (suite_test_paths).
extern const char BANDCHECK_KV320_LIB[];
extern const char BANDCHECK_LIB[];

namespace {

// The exact set of dynamic symbols each build must define. ExportsEveryEntryPoint resolves each
// name, and ExportsNothingElse compares the nm output with this set for equality, so adding or
// removing an export means changing this list. The write sweep appears only under its mangled
// name.
const char* const kExports[] = {
    "bandcheck_kernel_bc",
    "bandcheck_kernel_bc_len",
    "BandcheckInit",
    "BandcheckSetCpuAffinity",
    "BandcheckMalloc",
    "BandcheckFree",
    "BandcheckHostToDeviceExec",
    "BandcheckDeviceToHostExec",
    "BandcheckFillHostData",
    "BandcheckCheckHostData",
    "BandcheckFillDeviceData",
    "BandcheckCheckDeviceData",
    "BandcheckHostToDevice",
    "BandcheckDeviceToHost",
    "BandcheckHostDeviceBidirection",
    "BandcheckDeviceToDeviceSdma",
    "BandcheckDeviceBidirectionSdma",
    "BandcheckDeviceToDeviceKernel",
    "BandcheckDeviceBidirectionKernel",
    "BandcheckSingleDeviceToMultiDeviceKernel",
    "BandcheckDeviceToDeviceMalloc",
    "BandcheckDeviceToDeviceFree",
    "BandcheckDeviceToDeviceKernelExec",
    "BandcheckMultiDevicesKernelExec",
    "BandcheckMultiDevicesSdmaExec",
    "BandcheckDeviceHbm",
    "_Z20BandcheckDeviceHbmWOjjb",  // float BandcheckDeviceHbmWO(unsigned, unsigned, bool)
    "BandcheckDeviceHbmKernelCopy",
    "BandcheckDeviceHbmDma",
    "BandcheckDeviceHbmBoth",
};

using HbmFn = float (*)(uint32_t, uint32_t, bool, uint32_t);
using WoFn = float (*)(unsigned, unsigned, bool);

// Parameterised on a library path. Each test opens its own handle to that build and closes it
// afterwards, so no test sees state left by another.
class BandcheckBuild : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every undefined reference at load time, so a library with a missing symbol
    // fails here in SetUp instead of at its first call. RTLD_LOCAL keeps this build's symbols from
    // resolving references of libraries loaded later.
    handle_ = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, so the handle may be null here.
    if (handle_) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_P(BandcheckBuild, ExportsEveryEntryPoint) {
  for (const char* name : kExports) EXPECT_NE(dlsym(handle_, name), nullptr) << name;
  // The plain name of the write sweep is not exported: it has C++ linkage.
  EXPECT_EQ(dlsym(handle_, "BandcheckDeviceHbmWO"), nullptr);
  // The length symbol is data and is read as an unsigned count. The test requires it to exceed 64.
  const auto* len = static_cast<const unsigned*>(dlsym(handle_, "bandcheck_kernel_bc_len"));
  ASSERT_NE(len, nullptr);
  EXPECT_GT(*len, 64u);
}

TEST_P(BandcheckBuild, ExportsNothingElse) {
  // The library's dynamic symbol table holds exactly the entry points and the module image.
  const std::string cmd = std::string("nm -D --defined-only ") + GetParam() + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, type, name;
    // AddressSanitizer adds its own ODR markers beside exported data.
    if (in >> addr >> type >> name && name.rfind("__odr_asan", 0) != 0) exported.insert(name);
  }
  // The test is skipped only when nm both failed and printed nothing. A nonzero status that still
  // produced symbols is compared as usual.
  if (pclose(p) != 0 && exported.empty()) GTEST_SKIP() << "nm is not available";
  const std::set<std::string> expected(std::begin(kExports), std::end(kExports));
  EXPECT_EQ(exported, expected);
}

TEST_P(BandcheckBuild, EmbeddedModuleLoadsAndHoldsEveryKernel) {
  const auto* image = dlsym(handle_, "bandcheck_kernel_bc");
  ASSERT_NE(image, nullptr);
  hxModule_t m = nullptr;
  // Loads the embedded image through the runtime and then looks up each kernel by name. The EXPECT
  // failures below still reach the unload.
  ASSERT_EQ(hxModuleLoadData(&m, image), hxSuccess);
  for (const char* k :
       {"fill_data", "verify_data", "bwt_kernel_copy", "bwt_kernel_copy_1_N", "bwt_kernel_ro", "bwt_kernel_wo"}) {
    hxFunction_t f = nullptr;
    EXPECT_EQ(hxModuleGetFunction(&f, m, k), hxSuccess) << k;
  }
  EXPECT_EQ(hxModuleUnload(m), hxSuccess);
}

// Every TEST_P runs twice: once against the generic build and once against the kv320 build.
INSTANTIATE_TEST_SUITE_P(Builds, BandcheckBuild, ::testing::Values(BANDCHECK_LIB, BANDCHECK_KV320_LIB));

// Device 1 is a kv320 device; the others are not.
class BandcheckReadSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The topology gives two cards, with device 1 marked kv320. Faults and trace are cleared
    // before tracing is switched on, so the counts in each test see only that test's calls.
    ASSERT_EQ(hx::testing::load_topology_text("cards 2\nmemory 1G\narch 1 kv320\nlazy 1M\n"), hxSuccess);
    hx::testing::clear_faults();
    hx::testing::clear_trace();
    hx::testing::enable_trace(true);
    generic_ = dlopen(BANDCHECK_LIB, RTLD_NOW | RTLD_LOCAL);
    kv320_ = dlopen(BANDCHECK_KV320_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(generic_, nullptr) << dlerror();
    ASSERT_NE(kv320_, nullptr) << dlerror();
  }
  void TearDown() override {
    hx::testing::clear_faults();
    hx::testing::enable_trace(false);
    if (generic_) dlclose(generic_);
    if (kv320_) dlclose(kv320_);
  }
  static size_t count(const std::string& op, const std::string& kernel = "") {
    size_t n = 0;
    // The bool adds 0 or 1. An empty kernel name counts every record of that op; for example,
    // count("kernel") counts every launch.
    for (const auto& r : hx::testing::trace_records()) n += r.op == op && (kernel.empty() || r.kernel == kernel);
    return n;
  }
  void* generic_ = nullptr;
  void* kv320_ = nullptr;
};

TEST_F(BandcheckReadSweep, Kv320BuildReadsItsFixedBufferWithTheRegisteredKernel) {
  auto hbm = reinterpret_cast<HbmFn>(dlsym(kv320_, "BandcheckDeviceHbm"));
  ASSERT_NE(hbm, nullptr);
  EXPECT_GT(hbm(1, 64, false, 1), 0);  // size_kb is not used
  std::vector<hx::testing::TraceRecord> launches;
  for (const auto& r : hx::testing::trace_records())
    if (r.op == "kernel" && r.kernel == "bwt_kernel_b128_ro") launches.push_back(r);
  ASSERT_EQ(launches.size(), 2u);  // warm-up and one timed launch
  EXPECT_EQ(launches[0].grid.x, 12294u);
  EXPECT_EQ(launches[0].block.x, 256u);
  EXPECT_EQ(launches[0].stream, 0u);
  EXPECT_EQ(count("kernel", "bwt_kernel_ro"), 0u);
  bool input = false, output = false;
  for (const auto& r : hx::testing::trace_records()) {
    // The two allocations are told apart only by their byte sizes.
    input |= r.op == "hxExtMallocWithFlags" && r.bytes == 201424896u;
    output |= r.op == "hxExtMallocWithFlags" && r.bytes == 4096u;
  }
  EXPECT_TRUE(input);
  EXPECT_TRUE(output);
  // Both buffers are released.
  EXPECT_EQ(hx::testing::device_memory_in_use(1), 0u);
}

TEST_F(BandcheckReadSweep, GenericBuildSweepsPitchedRows) {
  auto hbm = reinterpret_cast<HbmFn>(dlsym(generic_, "BandcheckDeviceHbm"));
  ASSERT_NE(hbm, nullptr);
  EXPECT_GT(hbm(0, 64, false, 2), 0);
  // Unlike the kv320 build, the generic build launches bwt_kernel_ro and never bwt_kernel_b128_ro.
  EXPECT_EQ(count("kernel", "bwt_kernel_ro"), 3u);
  EXPECT_EQ(count("kernel", "bwt_kernel_b128_ro"), 0u);
}

TEST_F(BandcheckReadSweep, Kv320ReadFailsWhenTheConfigurationCannotBePushed) {
  auto hbm = reinterpret_cast<HbmFn>(dlsym(kv320_, "BandcheckDeviceHbm"));
  // The plan fails only the second configuration push. The warm-up launch therefore goes through,
  // the timed launch fails, and the sweep returns -1. Both buffers must still be released on that
  // path.
  ASSERT_EQ(hx::testing::set_faults("__hxPushCallConfiguration:2"), hxSuccess);
  EXPECT_EQ(hbm(1, 0, false, 3), -1);
  EXPECT_EQ(count("kernel", "bwt_kernel_b128_ro"), 1u);  // only the warm-up ran
  hx::testing::clear_faults();
  EXPECT_EQ(hx::testing::device_memory_in_use(1), 0u);
}

TEST_F(BandcheckReadSweep, Kv320ReadRefusesAnotherArchitecture) {
  auto hbm = reinterpret_cast<HbmFn>(dlsym(kv320_, "BandcheckDeviceHbm"));
  // Device 0 is not kv320, so the kv320 build refuses it with -1 and allocates nothing there.
  EXPECT_EQ(hbm(0, 0, false, 1), -1);
  EXPECT_EQ(hx::testing::device_memory_in_use(0), 0u);
}

TEST_F(BandcheckReadSweep, Kv320ReadEndlessEndsOnAFailure) {
  auto hbm = reinterpret_cast<HbmFn>(dlsym(kv320_, "BandcheckDeviceHbm"));
  ASSERT_EQ(hx::testing::set_faults("hxDeviceSynchronize:2"), hxSuccess);  // the first pass
  // With endless set, only the injected synchronize failure makes the call return; a loop that
  // ignored it would never end.
  EXPECT_EQ(hbm(1, 0, true, 1), -1);
}

TEST_F(BandcheckReadSweep, OtherTestsAreTheSameInBothBuilds) {
  for (void* lib : {generic_, kv320_}) {
    // The write sweep is looked up by its mangled name, and both builds must give a positive rate
    // on device 1.
    auto wo = reinterpret_cast<WoFn>(dlsym(lib, "_Z20BandcheckDeviceHbmWOjjb"));
    ASSERT_NE(wo, nullptr);
    EXPECT_GT(wo(1, 64, false), 0);
  }
}

}  // namespace
