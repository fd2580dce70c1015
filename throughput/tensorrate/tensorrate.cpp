/*
 * Measures device peak throughput with two kinds of kernels: chains of dependent FMAs and 16 x 16
 * matrix tiles. Two static Bundle objects register every kernel with its host stub when the
 * library loads. Each stub is then launched through launch(), which pushes the grid first and
 * reads the last error afterwards. The FMA entry points time one warm-up and ten launches over a
 * grid the caller gives. The matrix entry points first store the mode and sizes in shared globals;
 * MMA_PERF_1 then allocates, fills and times the buffers. s_sgpuMode, set by SetSgpuMode, shrinks
 * both tests. Failures return -1, and kinds left out of the build return 0.
 */
#include "tensorrate.h"

#include <sys/time.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "flops.h"
#include "hx/hx_fp16.h"
#include "hx/hx_hostmath.h"
#include "hx/hx_kernel.h"
#include "hx/hx_runtime.h"
#include "kernels.h"

#ifndef TENSORRATE_ARCH
#error "TENSORRATE_ARCH names the architecture of the build"
#endif

// When true, the FMA test uses 128 threads, kSgpuFmaSteps and the sgpu kernels, and the matrix
// test times one launch instead of ten; it is read on each call.
bool s_sgpuMode = false;
// Fill mode of A and B: 1 sine and cosine, 2 raw rand() values; anything else leaves both buffers
// all zero from the memset.
int g_random = 0;
// Defaults only; every matrix entry point overwrites them through set_matrix_globals before
// MMA_PERF_1 reads them.
int64_t g_m = 4096, g_n = 6656, g_k = 4096;

void SetSgpuMode(bool mode) { s_sgpuMode = mode; }

namespace hxblas {

// A device buffer made from a host vector.
template <class T>
class HxShared {
 public:
  // The destructor does not run for an object whose constructor throws, so a failed copy frees the
  // allocation here before throwing.
  explicit HxShared(const std::vector<T>& host) : bytes_(host.size() * sizeof(T)) {
    if (hxMalloc(&ptr_, bytes_) != hxSuccess) throw std::runtime_error("hxMalloc fail");
    if (hxMemcpy(ptr_, host.data(), bytes_, hxMemcpyHostToDevice) != hxSuccess) {
      hxFree(ptr_);
      throw std::runtime_error("hxMemcpy fail");
    }
  }
  // Queued launches may still use the buffer when a wait failed: drain the
  // device before the memory goes back.
  ~HxShared() {
    hxDeviceSynchronize();
    hxFree(ptr_);
  }
  // A copy would free the same device pointer twice.
  HxShared(const HxShared&) = delete;
  HxShared& operator=(const HxShared&) = delete;
  T* get() const { return static_cast<T*>(ptr_); }

 private:
  void* ptr_ = nullptr;
  size_t bytes_;
};

}  // namespace hxblas

namespace {

using namespace tensorrate;

// ---- kernels and their host stubs ----------------------------------------------
template <class T>
void fmaloop(T* out) {
  // Each stub hands its own address to hxStubLaunch; Bundle registers that same address next to
  // the kernel descriptor, so the two must stay paired in the entry tables.
  hxStubLaunch(reinterpret_cast<const void*>(&fmaloop<T>), out);
}
template <class T>
void sgpu_fmaloop(T* out) {
  hxStubLaunch(reinterpret_cast<const void*>(&sgpu_fmaloop<T>), out);
}
template <class T>
void fmaloop_pk2(T* out) {
  hxStubLaunch(reinterpret_cast<const void*>(&fmaloop_pk2<T>), out);
}
template <class T>
void sgpu_fmaloop_pk2(T* out) {
  hxStubLaunch(reinterpret_cast<const void*>(&sgpu_fmaloop_pk2<T>), out);
}
template <class A, class B, class C, int TM, int TN, int TK>
void wmma_kernel_flops(A* a, B* b, C* c, int ldk, int iterations) {
  hxStubLaunch(reinterpret_cast<const void*>(&wmma_kernel_flops<A, B, C, TM, TN, TK>), a, b, c, ldk, iterations);
}

// Launch outcome of a stub: the stub itself cannot return one, so the launch
// is checked through the thread's last error right after it.
template <class... P, class... Args>
hxError_t launch(void (*stub)(P...), dim3 grid, dim3 block, Args... args) {
  // Clears any stale error so that the value read after the stub belongs to this launch; a failed
  // push returns before the stub is called.
  hxGetLastError();
  hxError_t e = __hxPushCallConfiguration(grid, block, 0, nullptr);
  if (e != hxSuccess) return e;
  stub(args...);
  return hxGetLastError();
}

// Declares two kernel descriptors per type with fma_block bodies, one with kFmaSteps and one with
// kSgpuFmaSteps; FMA_KERNELS(float, float) yields k_fmaloop_float, named "fmaloop<float>", the
// name Bundle registers for the stub fmaloop<float>.
#define FMA_KERNELS(T, tname)                                                                     \
  HX_KERNEL_LOCAL(k_fmaloop_##tname, "fmaloop<" #tname ">", (fma_block<T, kFmaSteps, false>), T*) \
  HX_KERNEL_LOCAL(k_sgpu_fmaloop_##tname, "sgpu_fmaloop<" #tname ">", (fma_block<T, kSgpuFmaSteps, false>), T*)
FMA_KERNELS(__pira_bfloat16, __pira_bfloat16)
FMA_KERNELS(__half, __half)
FMA_KERNELS(float, float)
FMA_KERNELS(double, double)
#if TENSORRATE_PK2
HX_KERNEL_LOCAL(k_fmaloop_pk2_half, "fmaloop_pk2<__half>", (fma_block<__half, kFmaSteps, true>), __half*)
HX_KERNEL_LOCAL(k_sgpu_fmaloop_pk2_half, "sgpu_fmaloop_pk2<__half>", (fma_block<__half, kSgpuFmaSteps, true>), __half*)
HX_KERNEL_LOCAL(k_fmaloop_pk2_float, "fmaloop_pk2<float>", (fma_block<float, kFmaSteps, true>), float*)
HX_KERNEL_LOCAL(k_sgpu_fmaloop_pk2_float, "sgpu_fmaloop_pk2<float>", (fma_block<float, kSgpuFmaSteps, true>), float*)
#endif

#if TENSORRATE_INT8_TILE32
inline constexpr int kInt8TileK = 32;
#else
// The int8 depth feeds the kernel, its stub type and, as TK, the FLOP count, so all three agree.
inline constexpr int kInt8TileK = 16;
#endif

// The argument lists match the stub's (a, b, c, ldk, iterations) in order, since wmma_block reads
// them by position 0 to 4; tf32 uses float inputs rounded in widen, with depth 8.
HX_KERNEL_LOCAL(k_wmma_int8, "wmma_kernel_flops<int8>",
                (wmma_block<int8_t, int8_t, int32_t, 16, 16, kInt8TileK, false>), int8_t*, int8_t*, int32_t*, int, int)
HX_KERNEL_LOCAL(k_wmma_bf16, "wmma_kernel_flops<bfloat16>",
                (wmma_block<__pira_bfloat16, __pira_bfloat16, float, 16, 16, 16, false>), __pira_bfloat16*,
                __pira_bfloat16*, float*, int, int)
HX_KERNEL_LOCAL(k_wmma_fp16, "wmma_kernel_flops<half>", (wmma_block<__half, __half, float, 16, 16, 16, false>), __half*,
                __half*, float*, int, int)
HX_KERNEL_LOCAL(k_wmma_tf32, "wmma_kernel_flops<tf32>", (wmma_block<float, float, float, 16, 16, 8, true>), float*,
                float*, float*, int, int)
HX_KERNEL_LOCAL(k_wmma_fp32, "wmma_kernel_flops<float>", (wmma_block<float, float, float, 16, 16, 4, false>), float*,
                float*, float*, int, int)
HX_KERNEL_LOCAL(k_wmma_fp64, "wmma_kernel_flops<double>", (wmma_block<double, double, double, 16, 16, 4, false>),
                double*, double*, double*, int, int)

// ---- the two kernel bundles, registered at load and unregistered at unload ----
struct Entry {
  // Descriptor of the kernel the runtime runs.
  const hxKernelDescriptor* kernel;
  // Address of the host stub that launches it, registered as the function's handle.
  const void* stub;
};

#define STUB(f) reinterpret_cast<const void*>(&f)
// Table order fixes the order of the bundle's kernel list; the pk2 entries exist only when
// TENSORRATE_PK2 is set.
const Entry kFmaEntries[] = {
    {&k_fmaloop___pira_bfloat16, STUB(fmaloop<__pira_bfloat16>)},
    {&k_sgpu_fmaloop___pira_bfloat16, STUB(sgpu_fmaloop<__pira_bfloat16>)},
    {&k_fmaloop___half, STUB(fmaloop<__half>)},
    {&k_sgpu_fmaloop___half, STUB(sgpu_fmaloop<__half>)},
    {&k_fmaloop_float, STUB(fmaloop<float>)},
    {&k_sgpu_fmaloop_float, STUB(sgpu_fmaloop<float>)},
    {&k_fmaloop_double, STUB(fmaloop<double>)},
    {&k_sgpu_fmaloop_double, STUB(sgpu_fmaloop<double>)},
#if TENSORRATE_PK2
    {&k_fmaloop_pk2_half, STUB(fmaloop_pk2<__half>)},
    {&k_sgpu_fmaloop_pk2_half, STUB(sgpu_fmaloop_pk2<__half>)},
    {&k_fmaloop_pk2_float, STUB(fmaloop_pk2<float>)},
    {&k_sgpu_fmaloop_pk2_float, STUB(sgpu_fmaloop_pk2<float>)},
#endif
};
// With a NO_ macro set, the int8 or fp32 kernel is left unregistered, and its entry point returns
// 0 without launching.
const Entry kMmaEntries[] = {
#if !TENSORRATE_NO_INT8_MMA
    {&k_wmma_int8, STUB((wmma_kernel_flops<int8_t, int8_t, int32_t, 16, 16, kInt8TileK>))},
#endif
    {&k_wmma_bf16, STUB((wmma_kernel_flops<__pira_bfloat16, __pira_bfloat16, float, 16, 16, 16>))},
    {&k_wmma_fp16, STUB((wmma_kernel_flops<__half, __half, float, 16, 16, 16>))},
    {&k_wmma_tf32, STUB((wmma_kernel_flops<float, float, float, 16, 16, 8>))},
#if !TENSORRATE_NO_FP32_MMA
    {&k_wmma_fp32, STUB((wmma_kernel_flops<float, float, float, 16, 16, 4>))},
#endif
    {&k_wmma_fp64, STUB((wmma_kernel_flops<double, double, double, 16, 16, 4>))},
};
#undef STUB

// A kernel bundle registered with the runtime for as long as the library is
// loaded: the static objects below are built at load and destroyed at unload.
template <size_t N>
class Bundle {
 public:
  // list_ and fatbin_ are members because the registered fat binary points into them, so they must
  // live as long as the registration does; each kernel's name serves as both device and host
  // function name.
  explicit Bundle(const Entry (&entries)[N]) {
    for (size_t i = 0; i < N; ++i) list_[i] = entries[i].kernel;
    fatbin_ = {HX_FATBIN_MAGIC, HX_KERNEL_ABI_VERSION, TENSORRATE_ARCH, static_cast<uint32_t>(N), list_};
    handle_ = __hxRegisterFatBinary(&fatbin_);
    for (size_t i = 0; i < N; ++i)
      __hxRegisterFunction(handle_, static_cast<const char*>(entries[i].stub),
                           const_cast<char*>(entries[i].kernel->name), entries[i].kernel->name, -1, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
  }
  // Unregisters the whole fat binary at unload; copying is deleted because two copies would
  // unregister one handle twice.
  ~Bundle() { __hxUnregisterFatBinary(handle_); }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

 private:
  const hxKernelDescriptor* list_[N] = {};
  hxFatBinary fatbin_{};
  void** handle_ = nullptr;
};

// The FMA kernels and the matrix kernels, two bundles.
const Bundle<std::size(kFmaEntries)> g_fma_bundle(kFmaEntries);
// Built during the library's static initialisation, so every kernel is registered before an
// exported entry point can launch it.
const Bundle<std::size(kMmaEntries)> g_mma_bundle(kMmaEntries);

// A rate as the entry points return it: no work is a rate of 0; a clock that
// did not move, or a rate past the range of long, saturates instead of
// overflowing the conversion.
long to_rate(double flops, double seconds) {
  // Worked cases: 0 flops gives 0; negative or NaN flops give -1; 0 seconds gives LONG_MAX; 1e12
  // flops in 0.5 s gives 2000000000000.
  if (flops == 0.0) return 0;
  if (!(flops > 0.0)) return -1;
  if (!(seconds > 0.0) || flops / seconds >= static_cast<double>(LONG_MAX)) return LONG_MAX;
  return static_cast<long>(flops / seconds);
}

// ---- FMA ---------------------------------------------------------------------------
// Seconds per launch, or -1 when any push, launch or wait failed.
template <class T>
double highlevel_fma_performance_test(void (*kernel)(T*), dim3 grid, dim3 block, int repeat, int warmup) {
  // One zeroed element per block along x, matching fma_block's store to out[blockIdx.x].
  hxblas::HxShared<T> buffer(std::vector<T>(grid.x, T{}));
  bool failed = false;
  // Failures accumulate instead of returning early, so every queued launch is still waited on
  // before the buffer is freed.
  for (int i = 0; i < warmup; ++i) failed |= launch(kernel, grid, block, buffer.get()) != hxSuccess;
  // Waiting here keeps the warm-up work out of the timed span.
  failed |= hxDeviceSynchronize() != hxSuccess;
  timeval t0{}, t1{};
  gettimeofday(&t0, nullptr);
  for (int i = 0; i < repeat; ++i) failed |= launch(kernel, grid, block, buffer.get()) != hxSuccess;
  // The clock stops only after all repeat launches have finished.
  failed |= hxDeviceSynchronize() != hxSuccess;
  gettimeofday(&t1, nullptr);
  if (failed) return -1.0;
  // Borrows a second when microseconds go negative: 5 s 900000 us to 6 s 100000 us gives 1 and
  // -800000, then 0 and 200000, which is 0.2 s.
  long sec = t1.tv_sec - t0.tv_sec, usec = t1.tv_usec - t0.tv_usec;
  if (usec < 0) {
    --sec;
    usec += 1000000;
  }
  const double elapsed = static_cast<double>(sec) + static_cast<double>(usec) / 1000000.0;
  return elapsed / repeat;
}

// One FMA measurement: builds the grid, picks the kernel variant, and converts FLOPs per launch
// over seconds per launch into a rate.
template <class T>
long fma_perf(int gx, int gy, int gz, bool packed_pair) {
  // A negative dimension would become a grid of some 2^32 blocks.
  if (gx < 0 || gy < 0 || gz < 0) return -1;
  try {
    hxGetLastError();  // a failure left over from before this call is not ours
    // Steps and kernel are chosen together, so the FLOP count uses the step count of the kernel
    // actually launched.
    int threads = 256, steps = kFmaSteps;
    void (*kernel)(T*) = packed_pair ? &fmaloop_pk2<T> : &fmaloop<T>;
    if (s_sgpuMode) {
      threads = 128;
      steps = kSgpuFmaSteps;
      kernel = packed_pair ? &sgpu_fmaloop_pk2<T> : &sgpu_fmaloop<T>;
    }
    const dim3 grid(static_cast<unsigned>(gx), static_cast<unsigned>(gy), static_cast<unsigned>(gz));
    const dim3 block(static_cast<unsigned>(threads), 1, 1);
    const double seconds = highlevel_fma_performance_test<T>(kernel, grid, block, 10, 1);
    // A second error check catches a failure reported after the waits.
    if (seconds < 0.0 || hxGetLastError() != hxSuccess) return -1;
    // 80 x 1 x 1 blocks of 256 threads at 1000000 steps count 80 * 256 * 1000000 * 2 = 4.096e10
    // FLOPs per launch.
    const double flops = fmaloop_get_total_flops(grid, block, steps, 1);
    const long rate = to_rate(flops, seconds);
    // Pair kernels run two chains per thread, while the count above assumes one, so the rate is
    // doubled; it saturates at LONG_MAX instead of overflowing.
    return packed_pair ? (rate > LONG_MAX / 2 ? LONG_MAX : rate * 2) : rate;
  } catch (const std::exception&) {  // "hxMalloc fail" and friends: report, do not abort the harness
    return -1;
  }
}

#if TENSORRATE_PK2
// Only fp16 and fp32 switch to the pair kernels; bf16 and fp64 always use single chains.
constexpr bool kPackedPair = true;
#else
constexpr bool kPackedPair = false;
#endif

// ---- matrix tiles -------------------------------------------------------------------
template <class T>
T sin_value(float v) {
  // Integer types truncate toward zero and keep the low byte, so 0.7 becomes 0 and -1.0 becomes
  // 0xff, read as -1.
  if constexpr (std::is_same_v<T, int8_t>)
    return static_cast<int8_t>(static_cast<int>(v) & 0xff);
  else if constexpr (std::is_same_v<T, __half>)
    return hx_math_func_host___float2half(v);
  else if constexpr (std::is_same_v<T, __pira_bfloat16>)
    return hxFloatToBfloat16(v);
  else
    return static_cast<T>(v);
}

template <class T>
T norm_value(int r) {
  // int8 keeps the low byte (300 becomes 44); half first takes r modulo 60000, which keeps the
  // value below half's maximum of 65504.
  if constexpr (std::is_same_v<T, int8_t>)
    return static_cast<int8_t>(r & 0xff);
  else if constexpr (std::is_same_v<T, __half>)
    return hx_math_func_host___int2half_rn(r % 60000);
  else if constexpr (std::is_same_v<T, __pira_bfloat16>)
    return hx_math_func_host___int2bfloat16_rn(r);
  else if constexpr (std::is_same_v<T, float>)
    return static_cast<float>(r);
  else
    return static_cast<double>(r);
}

// Fills rows x cols elements of `dev` from fresh rand() values.
template <class T, class Make>
hxError_t fill_device(void* dev, size_t rows, size_t cols, Make make) {
  // One rand() call per element in order, so the values follow rand's current sequence. An
  // oversized vector throws, and MMA_PERF_1 catches it.
  std::vector<T> host(rows * cols);
  for (T& v : host) v = make(rand());
  return hxMemcpy(dev, host.data(), host.size() * sizeof(T), hxMemcpyHostToDevice);
}
template <class T>
hxError_t random_sin_init(void* dev, size_t rows, size_t cols) {
  // A gets sines; B gets cosines in random_cos_init.
  return fill_device<T>(dev, rows, cols, [](int r) { return sin_value<T>(std::sin(static_cast<float>(r))); });
}
template <class T>
hxError_t random_cos_init(void* dev, size_t rows, size_t cols) {
  return fill_device<T>(dev, rows, cols, [](int r) { return sin_value<T>(std::cos(static_cast<float>(r))); });
}
template <class T>
hxError_t random_norm(void* dev, size_t rows, size_t cols) {
  return fill_device<T>(dev, rows, cols, [](int r) { return norm_value<T>(r); });
}

// Device buffers of one matrix test, freed on the way out.
struct DeviceBuffers {
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  // The wait runs only when something was allocated, so queued launches finish before their memory
  // is freed.
  ~DeviceBuffers() {
    if (a != nullptr || b != nullptr || c != nullptr) hxDeviceSynchronize();  // see HxShared
    hxFree(a);
    hxFree(b);
    hxFree(c);
  }
};

// elements * size in bytes, false when it does not fit.
bool byte_count(uint64_t elements, size_t size, size_t* bytes) {
  // For 1000 elements of size 4 this gives 4000 bytes; a product past 64 bits returns false.
  return !__builtin_mul_overflow(elements, static_cast<uint64_t>(size), bytes);
}

// Allocates, clears and fills the buffers, runs the warm-up and `repeat`
// timed launches and frees the buffers; false when any step failed.
template <class A, class B, class C, int TM, int TN, int TK>
bool timed_mma(int64_t M, int64_t N, int64_t K, int repeat, int iterations, double* seconds) {
  // The kernel works on whole 64 x 64 regions and reads TK deep: the buffers
  // are rounded up to whole regions, with TK elements of slack.
  const uint64_t mr = (static_cast<uint64_t>(M) + kRegion - 1) / kRegion;
  // M = 100 gives mr = 2, that is 128 rows, because the kernel covers whole 64-row regions.
  const uint64_t nr = (static_cast<uint64_t>(N) + kRegion - 1) / kRegion;
  // The grid dimensions are unsigned ints, so larger region counts cannot be launched.
  if (mr > UINT_MAX || nr > UINT_MAX) return false;
  uint64_t a_elems = 0, b_elems = 0, c_elems = 0;
  size_t a_bytes = 0, b_bytes = 0, c_bytes = 0;
  // With the default sizes, mr = 64 and nr = 104, giving 4096 * 4096, 6656 * 4096 and 4096 * 6656
  // elements; the TK slack is added before the bytes are computed.
  if (__builtin_mul_overflow(mr * kRegion, static_cast<uint64_t>(K), &a_elems) ||
      __builtin_mul_overflow(nr * kRegion, static_cast<uint64_t>(K), &b_elems) ||
      __builtin_mul_overflow(mr * kRegion, nr * kRegion, &c_elems) || !byte_count(a_elems + TK, sizeof(A), &a_bytes) ||
      !byte_count(b_elems + TK, sizeof(A), &b_bytes) || !byte_count(c_elems, sizeof(C), &c_bytes))
    return false;

  // Declared before the first allocation, so every early return frees whatever was allocated.
  DeviceBuffers d;
  if (hxMalloc(&d.a, a_bytes) != hxSuccess || hxMalloc(&d.b, b_bytes) != hxSuccess ||
      hxMalloc(&d.c, c_bytes) != hxSuccess)
    return false;
  // Zeroing makes padding rows, padding columns and slack read as 0, since the fill writes only M
  // * K and K * N elements from the start.
  if (hxMemset(d.a, 0, a_bytes) != hxSuccess || hxMemset(d.b, 0, b_bytes) != hxSuccess ||
      hxMemset(d.c, 0, c_bytes) != hxSuccess)
    return false;
  hxError_t filled = hxSuccess;
  if (g_random == 1) {
    filled = random_sin_init<A>(d.a, M, K);
    if (filled == hxSuccess) filled = random_cos_init<A>(d.b, K, N);
  } else if (g_random == 2) {
    filled = random_norm<A>(d.a, M, K);
    if (filled == hxSuccess) filled = random_norm<A>(d.b, K, N);
  }
  if (filled != hxSuccess) return false;

  // One block per 64 x 64 region, x over row regions and y over column regions; wmma_block derives
  // C's row length from gridDim.y.
  const dim3 block(256, 4, 1);
  const dim3 grid(static_cast<unsigned>(mr), static_cast<unsigned>(nr), 1);
  auto* kernel = &wmma_kernel_flops<A, B, C, TM, TN, TK>;
  A* pa = static_cast<A*>(d.a);
  B* pb = static_cast<B*>(d.b);
  C* pc = static_cast<C*>(d.c);
  // Fits because MMA_PERF_1 rejects K above INT_MAX.
  const int ldk = static_cast<int>(K);
  // One warm-up launch of a single iteration, then a wait, so the timed span starts on an idle
  // device.
  bool ok = launch(kernel, grid, block, pa, pb, pc, ldk, 1) == hxSuccess;
  ok &= hxStreamSynchronize(nullptr) == hxSuccess;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < repeat; ++i) ok &= launch(kernel, grid, block, pa, pb, pc, ldk, iterations) == hxSuccess;
  ok &= hxStreamSynchronize(nullptr) == hxSuccess;
  const auto t1 = std::chrono::steady_clock::now();
  *seconds = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() * 1e-9;
  return ok;
}

// Runs one timed matrix test with the globals set by the caller and returns its rate, or -1 on any
// failure.
template <class A, class B, class C, int TM, int TN, int TK>
long MMA_PERF_1(int iterations) {
  try {
    hxGetLastError();  // a failure left over from before this call is not ours
    const int repeat = s_sgpuMode ? 1 : 10;
    const int64_t M = g_m, N = g_n, K = g_k;
    // Negative sizes would wrap in the unsigned region arithmetic of timed_mma.
    if (M < 0 || N < 0 || K < 0 || K > INT_MAX) return -1;
    double seconds = 0.0;
    const bool ok = timed_mma<A, B, C, TM, TN, TK>(M, N, K, repeat, iterations, &seconds);
    // Read after the buffers are freed, so a failed free counts too.
    if (hxGetLastError() != hxSuccess || !ok) return -1;
    // The count uses TK, not K: repeat 10, 100 iterations, M 4096, N 6656 and TK 16 give 10 * 100
    // * 4096 * 6656 * 16 * 2, about 8.72e11 FLOPs.
    return to_rate(mma_total_flops(repeat, iterations, M, N, TK), seconds);
  } catch (const std::exception&) {  // host buffers of the fill
    return -1;
  }
}

// The matrix entry points must call this before MMA_PERF_1, which reads these globals rather than
// parameters.
void set_matrix_globals(int random_mode, int m, int n, int k) {
  g_random = random_mode;
  g_m = m;
  g_n = n;
  g_k = k;
}

}  // namespace

// ---- exported entry points ------------------------------------------------------------
long FMA_PERF_bf16_vector(int, long, int gx, int gy, int gz) { return fma_perf<__pira_bfloat16>(gx, gy, gz, false); }
// The first two parameters are ignored; only the grid and the build's kPackedPair choose what
// runs.
long FMA_PERF_fp16_vector(int, long, int gx, int gy, int gz) { return fma_perf<__half>(gx, gy, gz, kPackedPair); }
long FMA_PERF_fp32_vector(int, long, int gx, int gy, int gz) { return fma_perf<float>(gx, gy, gz, kPackedPair); }
long FMA_PERF_fp64_vector(int, long, int gx, int gy, int gz) { return fma_perf<double>(gx, gy, gz, false); }

// Returns 0 without touching the globals when int8 tiles are left out of the build.
long MMA_PERF_int8(int random_mode, long iterations, int m, int n, int k) {
#if TENSORRATE_NO_INT8_MMA
  (void)random_mode, (void)iterations, (void)m, (void)n, (void)k;
  return 0;
#else
  set_matrix_globals(random_mode, m, n, k);
  // iterations is narrowed from long to int.
  return MMA_PERF_1<int8_t, int8_t, int32_t, 16, 16, kInt8TileK>(static_cast<int>(iterations));
#endif
}

long MMA_PERF_bfloat16(int random_mode, long iterations, int m, int n, int k) {
  set_matrix_globals(random_mode, m, n, k);
  return MMA_PERF_1<__pira_bfloat16, __pira_bfloat16, float, 16, 16, 16>(static_cast<int>(iterations));
}

long MMA_PERF_fp16_matrix(int random_mode, long iterations, int m, int n, int k) {
  set_matrix_globals(random_mode, m, n, k);
  return MMA_PERF_1<__half, __half, float, 16, 16, 16>(static_cast<int>(iterations));
}

long MMA_PERF_tf32(int random_mode, long iterations, int m, int n, int k) {
  set_matrix_globals(random_mode, m, n, k);
  return MMA_PERF_1<float, float, float, 16, 16, 8>(static_cast<int>(iterations));
}

// Like int8, returns 0 when fp32 tiles are left out of the build.
long MMA_PERF_fp32_matrix(int random_mode, long iterations, int m, int n, int k) {
#if TENSORRATE_NO_FP32_MMA
  (void)random_mode, (void)iterations, (void)m, (void)n, (void)k;
  return 0;
#else
  set_matrix_globals(random_mode, m, n, k);
  return MMA_PERF_1<float, float, float, 16, 16, 4>(static_cast<int>(iterations));
#endif
}

long MMA_PERF_fp64_matrix(int random_mode, long iterations, int m, int n, int k) {
  set_matrix_globals(random_mode, m, n, k);
  return MMA_PERF_1<double, double, double, 16, 16, 4>(static_cast<int>(iterations));
}
