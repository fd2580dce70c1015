// The five libtensorrate builds loaded with dlopen: which entry points each
// build carries, the FLOP formulas, the matrix-tile kernel's result, sgpu
// mode, registration, and failures reported as -1.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "flops.h"
#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"
#include "hx/hx_testing.h"
#include "kernels.h"

namespace {

using FmaFn = long (*)(int, long, int, int, int);
using MmaFn = long (*)(int, long, int, int, int);

// The order must match kTopology: SetUpTestSuite pairs library kArchs[i] with device i.
const char* const kArchs[] = {"kv210", "kv215", "kv320", "kv325", "kv430"};
const char* const kFma[] = {"FMA_PERF_bf16_vector", "FMA_PERF_fp16_vector", "FMA_PERF_fp32_vector",
                            "FMA_PERF_fp64_vector"};
const char* const kMma[] = {"MMA_PERF_int8", "MMA_PERF_bfloat16",    "MMA_PERF_fp16_matrix",
                            "MMA_PERF_tf32", "MMA_PERF_fp32_matrix", "MMA_PERF_fp64_matrix"};

// Device i has architecture kArchs[i].
const char* kTopology = "cards 5\nmemory 1G\narch 0 kv210\narch 1 kv215\narch 2 kv320\narch 3 kv325\narch 4 kv430\n";

// A loaded build and the device it must run on. sym returns dlsym's result cast to T, so an absent
// symbol comes back null; OnlyTheEntryPointsAreExported relies on this.
struct Library {
  void* handle = nullptr;
  int device = 0;
  template <class T>
  T sym(const char* name) const {
    return reinterpret_cast<T>(dlsym(handle, name));
  }
};

class Tensorrate : public ::testing::Test {
 protected:
  // The topology is loaded before any library is opened. TENSORRATE_LIB_DIR must be set. RTLD_NOW
  // makes an unresolved symbol fail here rather than at first call. RTLD_LOCAL keeps the five
  // builds' same-named symbols (g_m, s_sgpuMode, ...) apart, so each sym lookup sees its own
  // build's copy.
  static void SetUpTestSuite() {
    ASSERT_EQ(hx::testing::load_topology_text(kTopology), hxSuccess);
    const char* dir = std::getenv("TENSORRATE_LIB_DIR");
    ASSERT_NE(dir, nullptr);
    for (int i = 0; i < 5; ++i) {
      const std::string path = std::string(dir) + "/libtensorrate_" + kArchs[i] + ".so";
      libs_[kArchs[i]].handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(libs_[kArchs[i]].handle, nullptr) << dlerror();
      libs_[kArchs[i]].device = i;
    }
  }
  // Clearing the map after closing leaves no dangling handles for a later setup of the suite.
  static void TearDownTestSuite() {
    for (auto& [arch, lib] : libs_) dlclose(lib.handle);
    libs_.clear();
  }
  // Faults, tracing and the runtime's last error are reset so a failure injected or left by an
  // earlier test cannot change this test's results.
  void SetUp() override {
    hx::testing::clear_faults();
    hx::testing::enable_trace(false);
    hxGetLastError();
  }
  // s_sgpuMode persists in each library between calls, and several tests switch it on. Turning it
  // off in every build restores the default mode that DefaultModeLaunchesTheLongChains expects.
  void TearDown() override {
    hx::testing::clear_faults();
    hx::testing::enable_trace(false);
    for (auto& [arch, lib] : libs_) lib.sym<void (*)(bool)>("SetSgpuMode")(false);
  }

  // Makes the build's own device current. It uses EXPECT, not ASSERT, because ASSERT cannot be
  // used in a function returning a value.
  static const Library& use(const char* arch) {
    const Library& lib = libs_.at(arch);
    EXPECT_EQ(hxSetDevice(lib.device), hxSuccess);
    return lib;
  }

  // Keeps only kernel-launch records from the trace, so launch counts ignore copies and other
  // traced operations.
  static std::vector<hx::testing::TraceRecord> kernels() {
    std::vector<hx::testing::TraceRecord> out;
    for (auto& r : hx::testing::trace_records())
      if (r.op == "kernel") out.push_back(r);
    return out;
  }

  // Static and keyed by architecture name, so each build is loaded once and shared by every test
  // in the suite.
  static std::map<std::string, Library> libs_;
};
std::map<std::string, Library> Tensorrate::libs_;

// Which builds carry a real matrix test. fp32 matrix exists only on kv210 and kv215, int8 on all
// but kv430. The symbol is exported everywhere: a build without the test returns 0.
bool built(const std::string& arch, const std::string& entry) {
  if (entry == "MMA_PERF_fp32_matrix") return arch == "kv210" || arch == "kv215";
  if (entry == "MMA_PERF_int8") return arch != "kv430";
  return true;
}

}  // namespace

TEST_F(Tensorrate, EveryBuildCarriesItsOwnEntryPoints) {
  for (const char* arch : kArchs) {
    const Library& lib = use(arch);
    // The globals hold these values only until a matrix entry point runs in that build, since each
    // matrix call overwrites them.
    EXPECT_EQ(*lib.sym<int64_t*>("g_m"), 4096);  // initial settings
    EXPECT_EQ(*lib.sym<int64_t*>("g_n"), 6656);
    EXPECT_EQ(*lib.sym<int64_t*>("g_k"), 4096);
    EXPECT_FALSE(*lib.sym<bool*>("s_sgpuMode"));
    lib.sym<void (*)(bool)>("SetSgpuMode")(true);  // short chains keep the test quick
    for (const char* name : kFma) {
      SCOPED_TRACE(std::string(arch) + " " + name);
      auto fn = lib.sym<FmaFn>(name);
      ASSERT_NE(fn, nullptr);
      // A 1x1x1 grid; the first two arguments are ignored by the FMA entry points.
      EXPECT_GT(fn(0, 0, 1, 1, 1), 0);
    }
    for (const char* name : kMma) {
      SCOPED_TRACE(std::string(arch) + " " + name);
      auto fn = lib.sym<MmaFn>(name);
      ASSERT_NE(fn, nullptr);
      // Random mode 1, two iterations, and a 64x64x32 problem.
      const long rate = fn(1, 2, 64, 64, 32);
      if (built(arch, name))
        EXPECT_GT(rate, 0);
      else
        EXPECT_EQ(rate, 0);
    }
  }
}

TEST_F(Tensorrate, OnlyTheEntryPointsAreExported) {
  const Library& lib = use("kv210");
  EXPECT_NE(lib.sym<void*>("s_sgpuMode"), nullptr);
  EXPECT_NE(lib.sym<void*>("g_random"), nullptr);
  EXPECT_NE(lib.sym<void*>("g_m"), nullptr);
  // An internal helper that the flop tests below reach directly through flops.h; it must not be
  // visible through dlsym.
  EXPECT_EQ(lib.sym<void*>("fmaloop_get_total_flops"), nullptr);
}

TEST_F(Tensorrate, DefaultModeLaunchesTheLongChains) {
  for (const char* arch : {"kv210", "kv320"}) {
    const Library& lib = use(arch);
    hx::testing::enable_trace(true);
    hx::testing::clear_trace();
    EXPECT_GT(lib.sym<FmaFn>("FMA_PERF_fp32_vector")(7, 9, 1, 1, 1), 0);
    const auto k = kernels();
    // The count stays at eleven whatever the first two arguments are (7 and 9 here), since those
    // are not used.
    ASSERT_EQ(k.size(), 11u);  // one warm-up, ten timed
    EXPECT_EQ(k[0].block.x, 256u);
    // The kv320 build launches the pk2 variant of the FMA loop; kv210 launches the plain one.
    EXPECT_EQ(k[0].kernel, std::string(arch) == "kv320" ? "fmaloop_pk2<float>" : "fmaloop<float>");
  }
}

TEST_F(Tensorrate, SgpuModeLaunch) {
  const Library& lib = use("kv215");
  lib.sym<void (*)(bool)>("SetSgpuMode")(true);
  EXPECT_TRUE(*lib.sym<bool*>("s_sgpuMode"));
  hx::testing::enable_trace(true);
  hx::testing::clear_trace();
  EXPECT_GT(lib.sym<FmaFn>("FMA_PERF_fp64_vector")(0, 0, 2, 1, 1), 0);
  auto k = kernels();
  ASSERT_EQ(k.size(), 11u);
  // In sgpu mode the FMA test uses a 128-thread block, and the caller's grid_x (2) is used
  // unchanged.
  EXPECT_EQ(k[0].kernel, "sgpu_fmaloop<double>");
  EXPECT_EQ(k[0].block.x, 128u);
  EXPECT_EQ(k[0].grid.x, 2u);
  // The matrix test times one launch in sgpu mode.
  hx::testing::clear_trace();
  EXPECT_GT(lib.sym<MmaFn>("MMA_PERF_fp16_matrix")(0, 1, 64, 64, 16), 0);
  k = kernels();
  // In sgpu mode the matrix test makes one warm-up launch and one timed launch, in 256x4 blocks.
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[1].block.x, 256u);
  EXPECT_EQ(k[1].block.y, 4u);
}

TEST_F(Tensorrate, FlopFormulas) {
  using tensorrate::fmaloop_get_total_flops;
  EXPECT_EQ(fmaloop_get_total_flops(dim3(1, 1, 1), dim3(256, 1, 1), 1000000, 1), 256.0 * 1000000 * 2);
  EXPECT_EQ(fmaloop_get_total_flops(dim3(1, 1, 1), dim3(128, 1, 1), 100000, 1), 128.0 * 100000 * 2);
  // 2^24 blocks of 256 threads: 2^32 threads no longer wrap to zero.
  EXPECT_EQ(fmaloop_get_total_flops(dim3(1u << 24, 1, 1), dim3(256, 1, 1), 1000000, 1), 4294967296.0 * 2000000);
  EXPECT_EQ(fmaloop_get_total_flops(dim3(2, 3, 4), dim3(8, 2, 1), 10, 3), 24.0 * 16 * 10 * 2 * 3);
  // M = N = 64, one iteration, 16x16x16 tiles: 10 x 64 x 64 x 32 over the timed launches.
  EXPECT_EQ(tensorrate::mma_total_flops(10, 1, 64, 64, 16), 10.0 * 64 * 64 * 32);
  EXPECT_EQ(tensorrate::mma_total_flops(1, 1000000, 4096, 6656, 32), 1e6 * 4096 * 6656 * 64);
}

TEST_F(Tensorrate, MatrixCallsSetTheGlobals) {
  const Library& lib = use("kv210");
  // 80 and 48 are not multiples of the 64-wide regions the grid is cut into.
  EXPECT_GT(lib.sym<MmaFn>("MMA_PERF_bfloat16")(2, 1, 80, 48, 20), 0);  // partial regions
  EXPECT_EQ(*lib.sym<int*>("g_random"), 2);
  EXPECT_EQ(*lib.sym<int64_t*>("g_m"), 80);
  EXPECT_EQ(*lib.sym<int64_t*>("g_n"), 48);
  EXPECT_EQ(*lib.sym<int64_t*>("g_k"), 20);
  // fp32 matrix is built for kv210, so this call overwrites g_n as well.
  EXPECT_GT(lib.sym<MmaFn>("MMA_PERF_fp32_matrix")(1, 1, 64, 128, 8), 0);
  EXPECT_EQ(*lib.sym<int64_t*>("g_n"), 128);

  // A test the build lacks returns 0 and leaves the globals alone.
  const Library& kv325 = use("kv325");
  EXPECT_GT(kv325.sym<MmaFn>("MMA_PERF_int8")(1, 1, 64, 64, 64), 0);
  // kv325 has no fp32 matrix test. g_random and g_m keep the values (1 and 64) from the int8 call
  // just before it.
  EXPECT_EQ(kv325.sym<MmaFn>("MMA_PERF_fp32_matrix")(2, 5, 128, 128, 128), 0);
  EXPECT_EQ(*kv325.sym<int*>("g_random"), 1);
  EXPECT_EQ(*kv325.sym<int64_t*>("g_m"), 64);
  const Library& kv430 = use("kv430");
  const int64_t m_before = *kv430.sym<int64_t*>("g_m");
  // Asking for m_before + 64 guarantees a value different from the current one, so an unchanged
  // g_m proves the absent test wrote nothing.
  EXPECT_EQ(kv430.sym<MmaFn>("MMA_PERF_int8")(2, 5, m_before + 64, 128, 128), 0);
  EXPECT_EQ(*kv430.sym<int64_t*>("g_m"), m_before);
}

TEST_F(Tensorrate, BuildForAnotherArchitectureIsRefused) {
  const Library& lib = libs_.at("kv320");
  // The kv320 build runs on a kv210 device, so its kernels cannot run there; both kinds of entry
  // point must report -1.
  ASSERT_EQ(hxSetDevice(0), hxSuccess);  // a kv210 device
  lib.sym<void (*)(bool)>("SetSgpuMode")(true);
  EXPECT_EQ(lib.sym<FmaFn>("FMA_PERF_fp32_vector")(0, 0, 1, 1, 1), -1);
  EXPECT_EQ(lib.sym<MmaFn>("MMA_PERF_tf32")(1, 1, 64, 64, 8), -1);
}

TEST_F(Tensorrate, FailuresReturnMinusOne) {
  const Library& lib = use("kv210");
  lib.sym<void (*)(bool)>("SetSgpuMode")(true);
  auto fma = lib.sym<FmaFn>("FMA_PERF_fp32_vector");
  auto mma = lib.sym<MmaFn>("MMA_PERF_fp64_matrix");
  // Each fault spec names a runtime call (or kernel) and which occurrence of it fails, as the
  // per-row notes show. The matrix flag picks the entry point to run under that fault.
  const struct {
    const char* faults;
    bool matrix;
  } cases[] = {
      {"hxMalloc:1", false},                   // buffer allocation: caught, not thrown across the entry point
      {"hxMemcpy:1", false},                   // copy into the buffer
      {"__hxPushCallConfiguration:1", false},  // warm-up push
      {"__hxPushCallConfiguration:5", false},  // a timed push
      {"hxLaunchKernel:3", false},             // a timed launch
      {"kernel:2", false},                     // a kernel failing while it runs
      {"hxDeviceSynchronize:2", false},        // the closing wait
      {"hxMalloc:3", true},                    // dC
      {"hxMemset:2", true},                    // clearing dB
      {"hxMemcpy:2", true},                    // filling dB
      {"__hxPushCallConfiguration:1", true},   // warm-up push
      {"kernel:2", true},                      // the timed kernel (one in sgpu mode)
      {"hxStreamSynchronize:2", true},         // the closing wait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    ASSERT_EQ(hx::testing::set_faults(c.faults), hxSuccess);
    EXPECT_EQ(c.matrix ? mma(1, 1, 64, 64, 8) : fma(0, 0, 1, 1, 1), -1);
    hx::testing::clear_faults();
    // Waiting and reading the last error after each case keeps one case's failure from being seen
    // by the next.
    hxDeviceSynchronize();
    hxGetLastError();
  }
  // An error left over from before the call is not the call's failure.
  void* p = nullptr;
  // Leaves a failure in the runtime's last error; the next line restores device 0. The positive
  // rate that follows shows the entry point does not count that earlier error as its own failure.
  EXPECT_NE(hxSetDevice(99), hxSuccess);
  ASSERT_EQ(hxSetDevice(0), hxSuccess);
  EXPECT_GT(fma(0, 0, 1, 1, 1), 0);
  (void)p;
}

// The matrix-tile kernel itself, registered here from the same source: each
// 16 x 16 tile of C ends as iterations x (A tile . B tile).
namespace {
// Host stubs whose addresses are registered as kernel handles; calling one launches the kernel
// with the most recently pushed configuration.
void tile_stub(__half* a, __half* b, float* c, int ldk, int iterations) {
  hxStubLaunch(reinterpret_cast<const void*>(&tile_stub), a, b, c, ldk, iterations);
}
void tile_stub_i8(int8_t* a, int8_t* b, int32_t* c, int ldk, int iterations) {
  hxStubLaunch(reinterpret_cast<const void*>(&tile_stub_i8), a, b, c, ldk, iterations);
}
// Instances of the library's wmma_block, registered from this test: a half 16x16x16 tile
// accumulating in float, and an int8 16x16x32 tile accumulating in int32.
HX_KERNEL_LOCAL(k_tile, "wmma_test<half>", (tensorrate::wmma_block<__half, __half, float, 16, 16, 16, false>), __half*,
                __half*, float*, int, int)
HX_KERNEL_LOCAL(k_tile_i8, "wmma_test<int8>", (tensorrate::wmma_block<int8_t, int8_t, int32_t, 16, 16, 32, false>),
                int8_t*, int8_t*, int32_t*, int, int)
}  // namespace

TEST_F(Tensorrate, TileKernelAccumulatesIterationsOfTheTileProduct) {
  static const hxKernelDescriptor* const list[] = {&k_tile, &k_tile_i8};
  static const hxFatBinary bundle = {HX_FATBIN_MAGIC, HX_KERNEL_ABI_VERSION, "", 2, list};
  void** h = __hxRegisterFatBinary(&bundle);
  __hxRegisterFunction(h, reinterpret_cast<const char*>(&tile_stub), const_cast<char*>("wmma_test<half>"),
                       "wmma_test<half>", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  __hxRegisterFunction(h, reinterpret_cast<const char*>(&tile_stub_i8), const_cast<char*>("wmma_test<int8>"),
                       "wmma_test<int8>", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(hxSetDevice(0), hxSuccess);

  // M = 80, N = 40: two regions down, one across; K = 40 (deeper than both tiles).
  const int M = 80, N = 40, K = 40, iterations = 3;
  // M and N rounded up to whole 64-wide regions. C is allocated and checked over the full 128x64,
  // so the check also covers the partial regions.
  const int Mp = 128, Np = 64;
  std::vector<__half> A(size_t(Mp) * K + 32), B(size_t(Np) * K + 32);
  std::vector<int8_t> A8(A.size()), B8(B.size());
  for (size_t i = 0; i < A.size(); ++i) {
    A[i] = hxFloatToHalf(float(int(i % 7) - 3));
    A8[i] = int8_t(int(i % 11) - 5);
  }
  for (size_t i = 0; i < B.size(); ++i) {
    B[i] = hxFloatToHalf(float(int(i % 5) - 2));
    B8[i] = int8_t(int(i % 13) - 6);
  }
  void *dA, *dB, *dC, *dA8, *dB8, *dC8;
  ASSERT_EQ(hxMalloc(&dA, A.size() * 2), hxSuccess);
  ASSERT_EQ(hxMalloc(&dB, B.size() * 2), hxSuccess);
  ASSERT_EQ(hxMalloc(&dC, size_t(Mp) * Np * 4), hxSuccess);
  ASSERT_EQ(hxMalloc(&dA8, A8.size()), hxSuccess);
  ASSERT_EQ(hxMalloc(&dB8, B8.size()), hxSuccess);
  ASSERT_EQ(hxMalloc(&dC8, size_t(Mp) * Np * 4), hxSuccess);
  ASSERT_EQ(hxMemcpy(dA, A.data(), A.size() * 2, hxMemcpyHostToDevice), hxSuccess);
  ASSERT_EQ(hxMemcpy(dB, B.data(), B.size() * 2, hxMemcpyHostToDevice), hxSuccess);
  ASSERT_EQ(hxMemcpy(dA8, A8.data(), A8.size(), hxMemcpyHostToDevice), hxSuccess);
  ASSERT_EQ(hxMemcpy(dB8, B8.data(), B8.size(), hxMemcpyHostToDevice), hxSuccess);
  // (80+63)/64 = 2 regions down and (40+63)/64 = 1 across.
  const dim3 grid((M + 63) / 64, (N + 63) / 64, 1), block(256, 4, 1);
  ASSERT_EQ(__hxPushCallConfiguration(grid, block, 0, nullptr), hxSuccess);
  tile_stub(static_cast<__half*>(dA), static_cast<__half*>(dB), static_cast<float*>(dC), K, iterations);
  ASSERT_EQ(__hxPushCallConfiguration(grid, block, 0, nullptr), hxSuccess);
  tile_stub_i8(static_cast<int8_t*>(dA8), static_cast<int8_t*>(dB8), static_cast<int32_t*>(dC8), K, iterations);
  ASSERT_EQ(hxGetLastError(), hxSuccess);
  ASSERT_EQ(hxDeviceSynchronize(), hxSuccess);
  std::vector<float> C(size_t(Mp) * Np);
  std::vector<int32_t> C8(C.size());
  ASSERT_EQ(hxMemcpy(C.data(), dC, C.size() * 4, hxMemcpyDeviceToHost), hxSuccess);
  ASSERT_EQ(hxMemcpy(C8.data(), dC8, C8.size() * 4, hxMemcpyDeviceToHost), hxSuccess);
  for (int i = 0; i < Mp; ++i)
    for (int j = 0; j < Np; ++j) {
      double want = 0;
      int64_t want8 = 0;
      // Only the first 16 (half) or 32 (int8) k positions of each row count: one tile depth. K =
      // 40 is just the row stride of A and B. C is row-major with stride Np.
      for (int k = 0; k < 16; ++k)
        want += double(hxHalfToFloat(A[size_t(i) * K + k])) * hxHalfToFloat(B[size_t(j) * K + k]);
      for (int k = 0; k < 32; ++k) want8 += int64_t(A8[size_t(i) * K + k]) * B8[size_t(j) * K + k];
      ASSERT_EQ(C[size_t(i) * Np + j], float(want * iterations)) << i << "," << j;
      ASSERT_EQ(C8[size_t(i) * Np + j], want8 * iterations) << i << "," << j;
    }
  for (void* p : {dA, dB, dC, dA8, dB8, dC8}) hxFree(p);
  __hxUnregisterFatBinary(h);
}

TEST_F(Tensorrate, EmptyAndNegativeGeometry) {
  const Library& lib = use("kv215");
  auto fma = lib.sym<FmaFn>("FMA_PERF_fp32_vector");
  // Zero blocks do no work, so the rate is 0. A negative extent is not a valid grid and is
  // reported as -1.
  EXPECT_EQ(fma(0, 0, 0, 1, 1), 0);    // no blocks, no work: a rate of 0
  EXPECT_EQ(fma(0, 0, -1, 1, 1), -1);  // not a grid
  EXPECT_EQ(fma(0, 0, 1, 1, -2), -1);
  EXPECT_EQ(lib.sym<MmaFn>("MMA_PERF_fp64_matrix")(1, 3, 0, 64, 16), 0);
  // No iterations means no work is counted, so the rate is 0; M = 0 above also gives 0, and a
  // negative M gives -1.
  EXPECT_EQ(lib.sym<MmaFn>("MMA_PERF_fp64_matrix")(1, 0, 64, 64, 16), 0);  // no iterations: no work counted
  EXPECT_EQ(lib.sym<MmaFn>("MMA_PERF_fp64_matrix")(1, 3, -64, 64, 16), -1);
}

TEST_F(Tensorrate, UnloadUnregistersAndReloadRegistersAgain) {
  Library& lib = libs_.at("kv215");
  const std::string path = std::string(std::getenv("TENSORRATE_LIB_DIR")) + "/libtensorrate_kv215.so";
  // dlclose returning 0, followed by a RTLD_NOLOAD lookup that finds nothing, shows the build
  // really left the process. The calls after reloading show its kernels were registered again.
  ASSERT_EQ(dlclose(lib.handle), 0);  // the kernel bundles go with the library
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  use("kv215");
  // The fresh copy starts with s_sgpuMode false, so sgpu mode is set again to keep the runs short.
  lib.sym<void (*)(bool)>("SetSgpuMode")(true);
  EXPECT_GT(lib.sym<FmaFn>("FMA_PERF_fp64_vector")(0, 0, 1, 1, 1), 0);
  EXPECT_GT(lib.sym<MmaFn>("MMA_PERF_tf32")(1, 1, 64, 64, 8), 0);
}

// The tile loop at each vector width it is built with, for every
// accumulator type and depth of the library, against a plain loop.
namespace {
// at is a kTile x TK block and bt a TK x kTile block. acc and want start equal at i - j, and want
// gets iterations x (at . bt) from a plain loop. For uint32_t the negative starting values wrap
// modulo 2^32 on both sides alike, so exact equality still holds.
template <class Acc, int TK, int kBytes>
void check_tile_steps() {
  using tensorrate::kTile;
  Acc at[kTile][TK], bt[TK][kTile], acc[kTile][kTile], want[kTile][kTile];
  for (int i = 0; i < kTile; ++i)
    for (int k = 0; k < TK; ++k) {
      at[i][k] = static_cast<Acc>((i * 7 + k * 3) % 11) - static_cast<Acc>(5);
      bt[k][i] = static_cast<Acc>((i * 5 + k) % 9) - static_cast<Acc>(4);
    }
  for (int i = 0; i < kTile; ++i)
    for (int j = 0; j < kTile; ++j) acc[i][j] = want[i][j] = static_cast<Acc>(i - j);
  const int iterations = 5;
  for (int it = 0; it < iterations; ++it)
    for (int k = 0; k < TK; ++k)
      for (int i = 0; i < kTile; ++i)
        for (int j = 0; j < kTile; ++j) want[i][j] += at[i][k] * bt[k][j];
  tensorrate::tile_steps<Acc, TK, kBytes>(acc, at, bt, iterations);
  for (int i = 0; i < kTile; ++i)
    for (int j = 0; j < kTile; ++j) ASSERT_EQ(acc[i][j], want[i][j]) << kBytes << " bytes, " << i << "," << j;
}
// Runs the same check with the tile loop built for 16-, 32- and 64-byte vectors.
template <class Acc, int TK>
void check_tile_widths() {
  check_tile_steps<Acc, TK, 16>();
  check_tile_steps<Acc, TK, 32>();
  check_tile_steps<Acc, TK, 64>();
}
}  // namespace

// Covers float at depths 16, 8 and 4, double at depth 4, and uint32_t at depths 16 and 32.
TEST(TensorrateTiles, TileStepsMatchAPlainLoopAtEveryWidth) {
  check_tile_widths<float, 16>();
  check_tile_widths<float, 8>();
  check_tile_widths<float, 4>();
  check_tile_widths<double, 4>();
  check_tile_widths<uint32_t, 16>();
  check_tile_widths<uint32_t, 32>();
}
