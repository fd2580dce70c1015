// Shared helpers of the bandwidth library: result values, sizes, rates, the
// steady clock, kernel look-up and launches of the embedded module.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "bandcheck/bandcheck.h"
#include "hx/hx_runtime.h"

namespace bandcheck {

inline constexpr float kRuntimeFailure = -1.0f;
inline constexpr float kMismatch = -2.0f;

inline constexpr int kStatusRuntime = -1;
inline constexpr int kStatusNullRecord = -2;
inline constexpr int kStatusTellisInit = -3;
inline constexpr int kStatusAffinity = -4;

inline constexpr uint32_t kHostDefaultKb = 0x100000;    // 1 GiB
inline constexpr uint32_t kKernelDefaultKb = 0x300000;  // 3 GiB
inline constexpr uint32_t kPassCopies = 100;
inline constexpr uint32_t kBlock = 1024;

extern const char* const kernel_name_bwt_kernel_wo;
extern const char* const kernel_name_bwt_kernel_ro;
extern const char* const kernel_name_bwt_kernel_copy;
extern const char* const kernel_name_bwt_kernel_copy_1_N;
extern const char* const kernel_name_verify_data;
extern const char* const kernel_name_fill_data;

inline uint64_t bytes_of(uint32_t size_kb) { return static_cast<uint64_t>(size_kb) * 1024u; }
inline uint64_t words32_of(uint32_t size_kb) { return static_cast<uint64_t>(size_kb) * 256u; }
inline uint32_t or_default(uint32_t size_kb, uint32_t dflt) { return size_kb ? size_kb : dflt; }
inline uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// GB/s from a byte count moved `factor` times in `seconds`.
inline float rate(uint64_t bytes, double seconds, double factor) {
  const float gb = static_cast<float>(bytes) / 1000.0f / 1000.0f / 1000.0f;
  return static_cast<float>(gb / seconds * factor);
}

class Stopwatch {
 public:
  void start() { t0_ = std::chrono::steady_clock::now(); }
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count(); }

 private:
  std::chrono::steady_clock::time_point t0_{};
};

// Runs the body of an exported entry point: no exception leaves the library.
// One that comes (memory for the call's own bookkeeping ran out, say) fails
// the call with `failure`, once what the body had made is released on the way out.
template <class R, class Body>
R guarded(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception&) {
    return failure;
  }
}

inline bool ok(hxError_t e) { return e == hxSuccess; }
inline bool use_device(uint32_t dev) { return ok(hxSetDevice(static_cast<int>(dev))); }

// Looks up a kernel of the embedded module (loading the module first).
bool get_kernel(const char* name, hxFunction_t* fn);

// One-dimensional launch of a module kernel, no dynamic shared memory.
bool launch(hxFunction_t fn, uint64_t grid, uint32_t block, hxStream_t stream, void** args);

// After a failed launch or wait: waits for the current device's work once
// more, so that a failed call leaves none of its work running behind it (what
// that wait reports is no news any more).
inline void drain_device() { (void)hxDeviceSynchronize(); }

// `times` calls of `op`; false at the first that fails.
template <class Op>
bool repeat(uint32_t times, Op op) {
  for (uint32_t i = 0; i < times; ++i)
    if (!op()) return false;
  return true;
}

// One launch of the copy kernel (bwt_kernel_copy): `words` 64-bit words from
// `in` to `out` on `stream` (the null stream by default).
inline bool launch_copy(hxFunction_t fn, double* in, double* out, uint64_t words, hxStream_t stream = nullptr) {
  void* args[] = {&in, &out, &words};
  return launch(fn, ceil_div(words, kBlock), kBlock, stream, args);
}

// `times` launches of a block-1024 kernel on the null stream, then a device wait.
inline bool launch_and_wait(hxFunction_t fn, uint64_t grid, void** args, uint32_t times) {
  return repeat(times, [&] { return launch(fn, grid, kBlock, nullptr, args); }) && ok(hxDeviceSynchronize());
}

// Pattern fill and count of mismatching words, on the host.
void fill_host(void* p, uint64_t words);
uint64_t check_host(const void* p, uint64_t words);

// Pattern fill and check of device memory on the current device.
bool fill_device(void* p, uint64_t words);
// Number of words breaking the pattern, or -1 on a runtime failure.
int64_t check_device(void* p, uint64_t words);

// Selects `dev`, fills `p` with the pattern, then selects `back`.
bool fill_device_on(uint32_t dev, void* p, uint64_t words, uint32_t back);
// Outcome of a data check: the data holds, a runtime call failed (the check
// could not be made), or words break the pattern.
enum class Check { kHolds = 0, kCallFailed = -1, kBreaks = -2 };

inline Check host_check(const void* p, uint64_t words) {
  return check_host(p, words) == 0 ? Check::kHolds : Check::kBreaks;
}
Check device_check(void* p, uint64_t words);
// Selects `dev`, checks `p`, then selects `back`.
Check check_device_on(uint32_t dev, void* p, uint64_t words, uint32_t back);
// The first of two checks that does not hold (the second is made only when the first holds).
template <class Second>
Check check_both(Check first, Second second) {
  return first != Check::kHolds ? first : second();
}

}  // namespace bandcheck
